#!/usr/bin/env bash
# Quillfern at rest against qBittorrent and Transmission (GTK), interleaved in one run: idle CPU and
# memory of each process tree with 0 and 1,000 seeding torrents, and exec -> list painted with 1,000
# paused and 1,000 seeding; ratios to qBittorrent and the targets. `--quick` for a short run; the
# other options are listed at the top of bench/at_rest.mjs (or by --help).
# Usage: bench/at_rest.sh [--program path/to/quillfern] [--quick] [options]
#        (default program: build/release/quillfern)
# The two other clients come from Debian: apt-get install qbittorrent transmission-gtk x11-apps
# python3-dbus python3-gi python3-xlib.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/at_rest.mjs "$@"
