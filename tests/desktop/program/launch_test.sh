#!/usr/bin/env bash
# scripts/launch (what scripts/run starts the program with) without a display and without a session
# bus: a later launch hands over quietly, and the program ends first when the terminal's Ctrl-C
# reaches the whole job or a signal reaches the script alone: no X11 error, the session saved by
# the quit, the virtual display and private bus gone with it, and nothing from them on standard
# error. Also with a display and a bus that are slow to start, and without XDG_RUNTIME_DIR (a
# console or ssh login as root), where the program's own standard error stays the sandbox line.
# Usage: launch_test.sh <program>
set -euo pipefail
program=$1
repo=$(cd "$(dirname "$0")/../../.." && pwd)
tmp=$(mktemp -d)
pid=
# Without XDG_RUNTIME_DIR the program keeps its instance in this folder, shared by all of this
# user's launches without one: the round that uses it holds a lock, so that this test run beside
# itself (two suites on one machine) never hands a launch over to the other's program.
shared_instance=/tmp/com.marrowfen.tidewick-$(id -u)
shared_lock=/tmp/quillfern-launch-test-$(id -u).lock
made_shared=0

fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.err; do [[ ! -s "$f" ]] || { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  for p in $(leftovers | cut -d' ' -f1); do kill -KILL "$p" 2>/dev/null || true; done
  ((made_shared == 0)) || rm -rf "$shared_instance"
  rm -rf "$tmp"
}
trap cleanup EXIT
# shellcheck source=../../support/wait_for.sh
source "$repo/tests/support/wait_for.sh"
# Processes started for this test that still run: they alone have its TMPDIR.
leftovers() {
  local p
  for p in /proc/[0-9]*; do
    if grep -qsxz "TMPDIR=$tmp/tmp" "$p/environ"; then echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"; fi
  done
}
# Standard error without the lines that say how the program runs here.
said() { grep -v -e '^scripts/run: no display' -e '^running as root: ' "$1" || true; }

mkdir -p "$tmp/home" "$tmp/run" "$tmp/tmp" "$tmp/downloads" "$tmp/config/com.marrowfen.tidewick" "$tmp/slow"
chmod 700 "$tmp/run"
printf '{"download_dir":"%s","listen_port":0}\n' "$tmp/downloads" >"$tmp/config/com.marrowfen.tidewick/settings.json"
session=$tmp/config/com.marrowfen.tidewick/session.json
# Helpers that take a moment before they start, as on a busy machine.
for helper in Xvfb dbus-daemon; do
  real=$(command -v "$helper")
  printf '#!/bin/sh\nsleep 1\nexec %q "$@"\n' "$real" >"$tmp/slow/$helper"
  chmod +x "$tmp/slow/$helper"
done

# signal, to whom: "job" as a terminal sends it, to the whole process group; "script" to the
# script alone. Then how the launch runs: "plain", "slow" helpers, or "bare" without
# XDG_RUNTIME_DIR.
for round in "INT job plain" "TERM script slow" "INT job bare" "HUP job plain"; do
  read -r sig whom how <<<"$round"
  echo "round: SIG$sig to the $whom, $how"
  launch_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XAUTHORITY -u QT_QPA_PLATFORM
    -u XDG_RUNTIME_DIR HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" TMPDIR="$tmp/tmp")
  instance=$tmp/run/com.marrowfen.tidewick
  case $how in
    slow) launch_env+=(XDG_RUNTIME_DIR="$tmp/run" PATH="$tmp/slow:$PATH") ;;
    bare)
      instance=$shared_instance
      exec {shared_fd}>>"$shared_lock"
      flock -w 600 "$shared_fd" || fail "another run of this test held the shared instance folder for 10 minutes"
      # Another instance of this user's without a runtime folder would take the hand-over.
      if [[ -e "$instance/instance.lock" ]] && ! flock -n "$instance/instance.lock" true; then
        echo "skipped: another instance runs without XDG_RUNTIME_DIR"
        exec {shared_fd}>&-
        continue
      fi
      [[ -e "$shared_instance" ]] || made_shared=1
      ;;
    *) launch_env+=(XDG_RUNTIME_DIR="$tmp/run") ;;
  esac
  # The socket of the last round's program stays behind; the next program makes it anew.
  rm -f "$session" "$instance/instance.sock"
  # In a session of its own, as a terminal's job; Ctrl-C is not ignored as in a script's background job.
  (trap - INT QUIT && exec setsid "${launch_env[@]}" "$repo/scripts/launch" "$program" 2>"$tmp/first.err" >/dev/null) &
  pid=$!
  wait_for 120 test -S "$instance/instance.sock" || fail "no instance socket"
  # A later launch is answered once the first runs its event loop, its signal handlers in place.
  "${launch_env[@]}" "$repo/scripts/launch" "$program" 2>"$tmp/later.err" >/dev/null || fail "the hand-over failed"
  [[ -z "$(said "$tmp/later.err")" ]] || fail "the hand-over said: $(said "$tmp/later.err")"
  # Whatever session.json there is now comes from the quit (the periodic save, every 15 s, finds
  # the same list and writes nothing, unless it comes in the moment between these two lines).
  rm -f "$session"
  if [[ "$whom" == job ]]; then kill "-$sig" -- "-$pid"; else kill "-$sig" "$pid"; fi
  wait_for 120 eval '! kill -0 "$pid" 2>/dev/null' || fail "scripts/launch did not end"
  code=0
  wait "$pid" || code=$?
  pid=
  ((code == 0)) || fail "exit code $code"
  [[ -z "$(said "$tmp/first.err")" ]] || fail "standard error: $(said "$tmp/first.err")"
  [[ -f "$session" ]] || fail "the quit did not save the session"
  wait_for 30 eval '[[ -z "$(leftovers)" ]]' || fail "left running: $(leftovers)"
  [[ -z "$(ls -A "$tmp/tmp")" ]] || fail "left in TMPDIR: $(ls -A "$tmp/tmp")"
  if [[ "$how" == bare ]]; then
    ((made_shared == 0)) || rm -rf "$shared_instance"
    made_shared=0
    exec {shared_fd}>&-
  fi
done
echo "ok"
