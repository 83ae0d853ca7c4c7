#!/usr/bin/env bash
# scripts/setup.sh against a fake apt-get (and dpkg-query and id) on PATH, in a temporary
# folder: while another apt holds the package lock it waits and says so, then installs; it gives
# up after its limit with apt's message and status; any other apt failure stops it at once.
set -euo pipefail
setup=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
# Root, and every package missing.
printf '#!/bin/sh\necho 0\n' >"$tmp/bin/id"
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
# apt-get: the first $LOCKED calls fail as apt does when another process holds the lock; a
# call after them fails with $OTHER when set, or succeeds. Every call is logged.
cat >"$tmp/bin/apt-get" <<'FAKE'
#!/bin/sh
n=$(( $(cat "$CALLS" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$CALLS"
echo "apt-get $*" >>"$CALLS.log"
if [ "$n" -le "$LOCKED" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
if [ -n "${OTHER:-}" ]; then
  echo "E: $OTHER" >&2
  exit 100
fi
exit 0
FAKE
chmod +x "$tmp/bin/"*
echo "somepackage" >"$tmp/packages.txt"

fail() {
  echo "FAIL: $*" >&2
  echo "--- output:" >&2
  cat "$tmp/out" >&2
  exit 1
}

# run NAME LOCKED [VAR=VALUE...]: setup.sh with the fake tools; its status in $rc, its output
# in $tmp/out, the apt-get calls in $tmp/NAME.log.
run() {
  local name=$1 locked=$2
  shift 2
  rc=0
  env PATH="$tmp/bin:$PATH" CALLS="$tmp/$name" LOCKED="$locked" VQSORT_SETUP_LOCK_POLL=0.1 \
    "$@" bash "$setup" "$tmp/packages.txt" >"$tmp/out" 2>&1 || rc=$?
}

# Locked for the first three tries of `apt-get update`: setup waits, then installs.
run waits 3
[ "$rc" -eq 0 ] || fail "setup gave status $rc while the lock was held for three tries"
grep -q "setup: another apt or dpkg holds the package lock (E: Could not get lock" "$tmp/out" ||
  fail "setup did not say that it waits for the lock"
grep -q "waiting for it, up to 600 s" "$tmp/out" || fail "setup did not say how long it waits"
[ "$(grep -c 'holds the package lock' "$tmp/out")" -eq 1 ] || fail "the wait is announced once"
[ "$(cat "$tmp/waits")" -eq 5 ] || fail "apt-get ran $(cat "$tmp/waits") times, not 3 + update + install"
tail -n1 "$tmp/waits.log" | grep -q "^apt-get install -y -qq --no-install-recommends somepackage$" ||
  fail "the install did not follow the wait"

# Locked for ever: setup gives up after its limit with apt's message and status 100.
start=$SECONDS
run forever 1000000 VQSORT_SETUP_LOCK_WAIT=1
[ "$rc" -eq 100 ] || fail "setup gave status $rc after the lock stayed held"
[ $((SECONDS - start)) -lt 30 ] || fail "setup waited $((SECONDS - start)) s with a limit of 1 s"
grep -q "still held after 1 s; giving up" "$tmp/out" || fail "setup did not say why it gave up"
grep -q "Could not get lock" "$tmp/out" || fail "apt's own message is not shown"

# Another failure is not waited for.
run other 0 OTHER="Unable to locate package somepackage"
[ "$rc" -eq 100 ] || fail "setup gave status $rc for a failed apt-get"
[ "$(cat "$tmp/other")" -eq 1 ] || fail "a failure other than the lock was tried again"
grep -q "E: Unable to locate package somepackage" "$tmp/out" || fail "apt's message is not shown"
! grep -q "holds the package lock" "$tmp/out" || fail "a failure other than the lock was waited for"
echo "setup.sh: waits for a held package lock, gives up after its limit, stops on other failures"
