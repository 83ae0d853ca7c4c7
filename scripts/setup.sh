#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. As root it runs apt-get
# itself; otherwise it runs itself again through sudo when sudo exists, and without sudo it
# prints the exact command to run and fails when something is missing. So the same command
# works for a user with sudo and in a root shell that has none (a container). When another apt
# holds the package lock, it waits for it, for up to 10 minutes.
# Arguments: other package lists to install instead of packages-debian.txt (for example
# scripts/packages-video.txt); the extra steps of setup.d/ then do not run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=("$here/packages-debian.txt")

packages=()
while read -r line; do
  line=${line%%#*}
  line=$(echo "$line" | xargs)
  [ -n "$line" ] && packages+=("$line")
done < <(cat "${lists[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Another apt or dpkg may hold the package locks (a freshly booted machine runs its unattended
# upgrades first). apt-get is then tried again every lock_poll seconds for up to lock_wait
# seconds, saying so, before setup gives up with apt's own message and status.
lock_wait=${VQSORT_SETUP_LOCK_WAIT:-600}
lock_poll=${VQSORT_SETUP_LOCK_POLL:-5}
# How apt and dpkg say that a lock is held (their messages in the C locale).
lock_held='Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock (the )?(administration )?directory|is another process using it'

apt_get() {
  local log rc start=$SECONDS said=0
  log=$(mktemp)
  while :; do
    rc=0
    LC_ALL=C apt-get "$@" 2>"$log" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -Eq "$lock_held" "$log"; then
      cat "$log" >&2
      rm -f "$log"
      return "$rc"
    fi
    if [ $((SECONDS - start)) -ge "$lock_wait" ]; then
      cat "$log" >&2
      rm -f "$log"
      echo "setup: the package lock is still held after ${lock_wait} s; giving up" >&2
      return "$rc"
    fi
    if [ "$said" -eq 0 ]; then
      echo "setup: another apt or dpkg holds the package lock ($(grep -Em1 "$lock_held" "$log"));" \
        "waiting for it, up to ${lock_wait} s" >&2
      said=1
    fi
    sleep "$lock_poll"
  done
}

# Extra setup steps (cross toolchains and the like) live in scripts/setup.d/*.sh.
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
elif [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
elif command -v sudo >/dev/null 2>&1; then
  echo "setup: missing packages: ${missing[*]}; installing them through sudo"
  exec sudo bash "$here/setup.sh" "$@"
else
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

if [ $# -eq 0 ] && [ -d "$here/setup.d" ]; then
  for s in "$here"/setup.d/*.sh; do
    [ -e "$s" ] || continue
    bash "$s"
  done
fi
