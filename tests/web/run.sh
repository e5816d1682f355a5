#!/usr/bin/env bash
# Runs the browser tests: installs the pinned npm packages (never a browser) and runs Playwright
# with Debian's Chromium against the tarnlink built in TARN_BUILD (default: build/).
#   tests/web/run.sh [playwright test options...]
# Screenshots of every view, light and dark, and the axe-core findings land in
# tests/web/artifacts/ (not committed).
set -euo pipefail
cd "$(dirname "$0")"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
[ -x /usr/bin/chromium ] || { echo "web tests: /usr/bin/chromium is missing (scripts/steps/setup.sh)" >&2; exit 1; }
npm ci --no-audit --no-fund --loglevel=error
rm -rf artifacts
npx --no-install playwright test "$@"
