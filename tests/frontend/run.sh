#!/usr/bin/env bash
# Front-end tests: page logic under Node's test runner and page behaviour in headless Chromium.
# Needs node, npm and Debian's chromium (NORVI_CHROMIUM overrides /usr/bin/chromium).
set -u
cd "$(dirname "$0")"

# The driver, playwright-core at the version package-lock.json pins. One of that very version already installed in
# node_modules serves as it is, without asking the registry (npm ci would empty node_modules first, and without the
# registry leave nothing); else npm ci fetches it from the npm registry. Any other version is not used.
pinned=$(node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version')
installed=$(node -p 'try { require("./node_modules/playwright-core/package.json").version } catch (e) { "" }')
if [ "$installed" = "$pinned" ] && node -e 'require("playwright-core")' 2>/dev/null; then
  echo "page tests: using the playwright-core $pinned installed in tests/frontend/node_modules" >&2
elif ! npm ci --no-audit --no-fund --loglevel=error >/dev/null 2>npm-install.log; then
  tail -n 5 npm-install.log >&2
  rm -f npm-install.log
  echo "page tests: could not fetch their driver, playwright-core $pinned, from the npm registry (npm ci failed, above)"
  echo "not ok: fetching the driver playwright-core $pinned from the npm registry"
  echo "0 passed, 1 failed"
  exit 1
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

# The failing tests for the summary: each "not ok" with no failing test of its own inside (TAP lists a test's
# subtests before it, indented deeper), its file's folder left out.
awk '{
  if (!match($0, /^ *(not )?ok [0-9]+ - /)) next
  indent = match($0, /[^ ]/) - 1
  if ($0 ~ /^ *not ok/ && prev <= indent) {
    name = $0
    sub(/^ *not ok [0-9]+ - /, "", name)
    sub(/ # (SKIP|TODO).*$/, "", name)
    sub(/^.*\/tests\/frontend\//, "", name)
    print "not ok: " name
  }
  prev = indent
}' "$log"
passed=$(awk '/^# pass /{print $3}' "$log" | tail -n 1)
failed=$(awk '/^# fail /{print $3}' "$log" | tail -n 1)
passed=${passed:-0}
failed=${failed:-0}
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "${passed} passed, ${failed} failed"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
