#!/usr/bin/env bash
# CI lane: every tracked C, C++ and Java source is formatted as the root .clang-format says (its
# Java section for android/'s .java files). Prints each place that differs (clang-format
# --dry-run -Werror) and fails on the first file that does; `clang-format -i FILE` fixes it.
# Seconds. Kotlin (android/examples/*.kt) is left out: clang-format has no Kotlin language, and
# formatting it as another language would mangle it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Cheap when everything is installed; lets the lane run on its own on a fresh machine.
bash "$root/scripts/setup.sh" >/dev/null
cd "$root"
# The files git tracks (outside a checkout: every source below the root but the build trees).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.java')
else
  mapfile -t files < <(find . -path './build*' -prune -o -type f \
    \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \
    -o -name '*.java' \) -print | sort)
fi
clang-format --version
clang-format --dry-run -Werror "${files[@]}"
echo "format: ${#files[@]} files as .clang-format says"
