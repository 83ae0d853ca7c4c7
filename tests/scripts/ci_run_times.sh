#!/usr/bin/env bash
# .ci/run in a temporary copy of the layout it expects, with stand-in steps: it runs the test
# command, then the lanes in name order, prints each one's time as it ends and all of them at
# the end; a failing lane stops the run with its status, its time and the summary printed.
set -euo pipefail
ci_run=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/.ci" "$tmp/scripts/ci"
cp "$ci_run" "$tmp/.ci/run"
echo 'echo "ran tests"' >"$tmp/scripts/run-tests.sh"
echo 'sleep 1; echo "ran 10"' >"$tmp/scripts/ci/10-first.sh"
echo 'echo "ran 20"' >"$tmp/scripts/ci/20-second.sh"

fail() {
  echo "ci_run_times: $*" >&2
  echo "--- output:" >&2
  cat "$tmp/out" >&2
  exit 1
}

bash "$tmp/.ci/run" >"$tmp/out" 2>&1 || fail "a passing run exited with $?"
grep -q '^=== lane: scripts/ci/10-first.sh: [1-9][0-9]* s ===$' "$tmp/out" ||
  fail "no time line for the 1-second lane"
for step in scripts/run-tests.sh scripts/ci/20-second.sh; do
  grep -q "^=== lane: $step: [0-9][0-9]* s ===\$" "$tmp/out" || fail "no time line for $step"
done
order=$(grep '^ran ' "$tmp/out" | tr '\n' ' ')
[ "$order" = "ran tests ran 10 ran 20 " ] || fail "steps ran as: $order"
summary=$(sed -n '/^=== time per lane ===$/,$p' "$tmp/out")
[ "$(echo "$summary" | grep -c ' s  ')" = 3 ] || fail "the summary does not list the three steps"

# A failing lane: its status comes back, the later lane does not run, and the times are there.
echo 'echo "ran 15"; exit 3' >"$tmp/scripts/ci/15-broken.sh"
rc=0
bash "$tmp/.ci/run" >"$tmp/out" 2>&1 || rc=$?
[ "$rc" = 3 ] || fail "a failing lane gave status $rc, not 3"
grep -q '^=== lane: scripts/ci/15-broken.sh: failed (status 3) after [0-9][0-9]* s ===$' "$tmp/out" ||
  fail "no failure line with the time"
! grep -q '^ran 20$' "$tmp/out" || fail "a lane ran after the failing one"
grep -q '^ *[0-9][0-9]* s  scripts/ci/15-broken.sh$' "$tmp/out" || fail "the summary lacks the failing lane"
echo "ci_run_times: ok"
