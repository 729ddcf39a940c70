#!/usr/bin/env bash
# Front-end tests: page logic under Node's test runner and page behaviour in headless Chromium.
# Needs node, npm and Debian's chromium (NORVI_CHROMIUM overrides /usr/bin/chromium).
set -u
cd "$(dirname "$0")"

if ! npm ci --silent --no-audit --no-fund >/dev/null 2>npm-install.log; then
  if [ -d node_modules/playwright-core ]; then
    echo "front-end tests: npm ci failed, using the installed node_modules" >&2
  else
    cat npm-install.log >&2
    echo "0 passed, 1 failed"
    exit 1
  fi
fi
rm -f npm-install.log

log=$(mktemp)
generated=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$generated"' EXIT
# The files the build writes into the page (the capability catalogue script), written here the same way.
cmake -DJSON=../../frontend/norvi-capability-catalog.json \
      -DTEMPLATE=../../tools/capability_catalog/norvi-capability-catalog.js.in \
      -DOUT="$generated/norvi-capability-catalog.js" -P ../../tools/capability_catalog/gen_capability_catalog.cmake || {
  echo "0 passed, 1 failed"
  exit 1
}
export NORVI_GENERATED_FRONTEND="$generated"
# As many test files at once as the run has cores (Node's own default leaves one idle, none at all on two cores), or
# as NORVI_TEST_JOBS says where other work shares them (./scripts/test).
node --test --test-concurrency="${NORVI_TEST_JOBS:-$(nproc)}" --test-reporter=tap unit/*.test.js browser/*.test.js 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

passed=$(awk '/^# pass /{print $3}' "$log" | tail -n 1)
failed=$(awk '/^# fail /{print $3}' "$log" | tail -n 1)
passed=${passed:-0}
failed=${failed:-0}
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "${passed} passed, ${failed} failed"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
