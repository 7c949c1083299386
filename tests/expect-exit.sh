#!/bin/sh
# Runs a command and fails unless it exits with the expected code:
# expect-exit.sh CODE COMMAND [ARGUMENTS...]. The output passes through for the
# test's regular expression; a wrong exit code prints "UNEXPECTED EXIT".
expected="$1"
shift
"$@"
code=$?
if [ "$code" != "$expected" ]; then
  echo "UNEXPECTED EXIT $code (expected $expected)"
  exit 1
fi
