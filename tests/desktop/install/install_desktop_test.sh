#!/usr/bin/env bash
# scripts/install-desktop into temporary XDG folders for a program whose path has a blank, then the
# system opening a magnet link and a .torrent file (gio open, as a browser or a file manager does)
# with the handler it registered: the first reaches the program's first launch, the second a later
# launch that hands it over. Then `cmake --install` into a temporary prefix.
# Usage: install_desktop_test.sh <program whose page adds every source> <build folder>
set -euo pipefail
program=$1
build=$2
repo=$(cd "$(dirname "$0")/../../.." && pwd)
tmp=$(mktemp -d)
bin="$tmp/program dir"
pid=

fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
# shellcheck source=../../support/wait_for.sh
source "$repo/tests/support/wait_for.sh"

mkdir -p "$bin" "$tmp/home" "$tmp/run" "$tmp/downloads" "$tmp/files" "$tmp/config/com.marrowfen.tidewick"
chmod 700 "$tmp/run"
ln -s "$program" "$bin/quillfern"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/run
export XDG_DATA_DIRS=/usr/local/share:/usr/share QT_QPA_PLATFORM=offscreen
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID

"$repo/scripts/install-desktop" "$bin/quillfern" >/dev/null
desktop=$XDG_DATA_HOME/applications/quillfern.desktop
[[ -f "$desktop" ]] || fail "no $desktop"
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[[ -z "$out" ]] || fail "desktop-file-validate: $out"
line=$(grep '^Exec=' "$desktop")
[[ "$line" == "Exec=\"$bin/quillfern\" %U" ]] || fail "$line"
for type in x-scheme-handler/magnet application/x-bittorrent; do
  handler=$(xdg-mime query default "$type")
  [[ "$handler" == quillfern.desktop ]] || fail "default for $type: '$handler'"
done
for size in 16 24 32 48 64 128 256; do
  [[ -s "$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps/quillfern.png" ]] || fail "no ${size}x${size} icon"
done
[[ -s "$XDG_DATA_HOME/icons/hicolor/scalable/apps/quillfern.svg" ]] || fail "no scalable icon"

# The program: peers on a port of its own choosing, downloads into the temporary folder.
printf '{"download_dir":"%s","listen_port":0}\n' "$tmp/downloads" >"$XDG_CONFIG_HOME/com.marrowfen.tidewick/settings.json"
session=$XDG_CONFIG_HOME/com.marrowfen.tidewick/session.json
in_session() { [[ -f "$session" ]] && grep -q "$1" "$session"; }

magnet_hash=0123456789abcdef0123456789abcdef01234567
gio open "magnet:?xt=urn:btih:$magnet_hash&dn=from%20the%20system"
wait_for 180 in_session "$magnet_hash" || fail "the magnet link did not reach the program"
for p in /proc/[0-9]*; do
  if [[ "$(tr '\0' '\n' <"$p/cmdline" 2>/dev/null | head -n 1)" == "$bin/quillfern" ]]; then pid=${p#/proc/}; fi
done
[[ -n "$pid" ]] || fail "the program's process was not found"

info="d6:lengthi1000e4:name6:a file12:piece lengthi16384e6:pieces20:xxxxxxxxxxxxxxxxxxxxe"
printf 'd4:info%se' "$info" >"$tmp/files/a b#1.torrent"
torrent_hash=$(printf '%s' "$info" | sha1sum | cut -d' ' -f1)
gio open "$tmp/files/a b#1.torrent"
wait_for 180 in_session "$torrent_hash" || fail "the .torrent file did not reach the running program"
kill -0 "$pid" || fail "the first instance ended"

kill -TERM "$pid"
wait_for 60 bash -c "! kill -0 $pid 2>/dev/null" || fail "the program did not end on SIGTERM"
pid=

# cmake --install: the same desktop file with the installed program's path, and the icons.
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
installed=$tmp/prefix/share/applications/quillfern.desktop
out=$(desktop-file-validate "$installed" 2>&1) || fail "installed desktop file: $out"
[[ -z "$out" ]] || fail "installed desktop file: $out"
[[ "$(grep '^Exec=' "$installed")" == "Exec=$tmp/prefix/bin/quillfern %U" ]] || fail "$(grep '^Exec=' "$installed")"
[[ -x "$tmp/prefix/bin/quillfern" ]] || fail "no installed program"
[[ -s "$tmp/prefix/share/icons/hicolor/256x256/apps/quillfern.png" ]] || fail "no installed icon"
echo "install-desktop: ok"
