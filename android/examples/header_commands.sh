#!/bin/sh
# Runs the build and run commands of a Kotlin example's header exactly as they are written
# there (the indented lines of its leading comment), in a new folder that holds the example and
# the jar, with DIR replaced by the folder of the JNI library: the header's commands are then
# what the test builds and runs.
#   header_commands.sh EXAMPLE.kt VQSORT_JAR JNI_DIR
set -eu
example=$1 jar=$2 jni_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$example" "$work/"
cp "$jar" "$work/vqsort.jar"
# The leading comment block's lines that start with "//   " are the commands.
commands=$(sed -n -e '/^\/\//!q' -e 's|^//   ||p' "$example")
if [ -z "$commands" ]; then
  echo "no commands in the header of $example" >&2
  exit 1
fi
printf '%s\n' "$commands" | sed "s|\\bDIR\\b|$jni_dir|g" > "$work/commands.sh"
cd "$work"
echo "running, in a new folder:"
sed 's/^/  /' commands.sh
exec sh -eu commands.sh
