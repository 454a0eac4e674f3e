#!/usr/bin/env bash
# Sets up, builds and runs every test: the web tests (Vitest, Playwright in Chromium), then the
# C++ tests and the end-to-end tests of the real program under Xvfb, built with
# AddressSanitizer and UndefinedBehaviorSanitizer. The output ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "[test] web unit tests"
(cd web && npm test)
echo "[test] web browser tests"
(cd web && npm run test:e2e)

cmake --preset asan >/dev/null
cmake --build --preset asan
cd build/asan
exec ctest --output-on-failure -j "$(nproc)" --timeout 600
