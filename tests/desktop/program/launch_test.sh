#!/usr/bin/env bash
# scripts/launch (what scripts/run starts the program with) without a display and without a session
# bus: a later launch hands over quietly, and the program ends first when the terminal's Ctrl-C
# reaches the whole job or a signal reaches the script alone: no X11 error, the session saved, the
# virtual display and private bus gone with it, and nothing from them on standard error.
# Usage: launch_test.sh <program>
set -euo pipefail
program=$1
repo=$(cd "$(dirname "$0")/../../.." && pwd)
tmp=$(mktemp -d)
pid=

fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.err; do [[ ! -s "$f" ]] || { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  for p in $(leftovers | cut -d' ' -f1); do kill -KILL "$p" 2>/dev/null || true; done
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

mkdir -p "$tmp/home" "$tmp/run" "$tmp/tmp" "$tmp/downloads" "$tmp/config/com.marrowfen.tidewick"
chmod 700 "$tmp/run"
printf '{"download_dir":"%s","listen_port":0}\n' "$tmp/downloads" >"$tmp/config/com.marrowfen.tidewick/settings.json"
session=$tmp/config/com.marrowfen.tidewick/session.json
launch_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XAUTHORITY -u QT_QPA_PLATFORM
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run" TMPDIR="$tmp/tmp")

# signal, to whom: "job" as a terminal sends it, to the whole process group; "script" to the
# script alone.
for round in "INT job" "TERM script" "INT job" "HUP job"; do
  read -r sig whom <<<"$round"
  echo "round: SIG$sig to the $whom"
  # The socket of the last round's program stays behind; the next program makes it anew.
  rm -f "$session" "$tmp/run/com.marrowfen.tidewick/instance.sock"
  # In a session of its own, as a terminal's job; Ctrl-C is not ignored as in a script's background job.
  (trap - INT QUIT && exec setsid "${launch_env[@]}" "$repo/scripts/launch" "$program" 2>"$tmp/first.err" >/dev/null) &
  pid=$!
  wait_for 120 test -S "$tmp/run/com.marrowfen.tidewick/instance.sock" || fail "no instance socket"
  # A later launch is answered once the first runs its event loop, its signal handlers in place.
  "${launch_env[@]}" "$repo/scripts/launch" "$program" 2>"$tmp/later.err" >/dev/null || fail "the hand-over failed"
  [[ -z "$(said "$tmp/later.err")" ]] || fail "the hand-over said: $(said "$tmp/later.err")"
  if [[ "$whom" == job ]]; then kill "-$sig" -- "-$pid"; else kill "-$sig" "$pid"; fi
  wait_for 120 eval '! kill -0 "$pid" 2>/dev/null' || fail "scripts/launch did not end"
  code=0
  wait "$pid" || code=$?
  pid=
  ((code == 0)) || fail "exit code $code"
  [[ -z "$(said "$tmp/first.err")" ]] || fail "standard error: $(said "$tmp/first.err")"
  [[ -f "$session" ]] || fail "the session was not saved"
  wait_for 30 eval '[[ -z "$(leftovers)" ]]' || fail "left running: $(leftovers)"
  [[ -z "$(ls -A "$tmp/tmp")" ]] || fail "left in TMPDIR: $(ls -A "$tmp/tmp")"
done
echo "ok"
