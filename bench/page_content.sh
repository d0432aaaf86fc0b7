#!/usr/bin/env bash
# The details pane's Content tab with a 10,000-file torrent in the real window: main-thread time
# per second while it refreshes, as a share of the 1000 ms interval and as a ratio to the same
# torrent on the General tab in the same run (target: at most 10 % of the interval).
# Usage: bench/page_content.sh [path to quillfern]   (default: build/release/quillfern)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/web-deps
exec node web/tests/browser/window-details.mjs "${1:-build/release/quillfern}" --bench
