#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. As root it runs apt-get
# itself; otherwise it runs itself again through sudo when sudo exists, and without sudo it
# prints the exact command to run and fails when something is missing. So the same command
# works for a user with sudo and in a root shell that has none (a container).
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

# Extra setup steps (cross toolchains and the like) live in scripts/setup.d/*.sh.
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
elif [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
