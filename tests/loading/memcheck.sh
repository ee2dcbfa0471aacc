#!/bin/sh
# Runs a host (with its arguments) under valgrind's memcheck and fails on
# any memory error or lost block; fails too when valgrind is not installed.
set -eu
command -v valgrind > /dev/null || { echo "valgrind is not installed"; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
     --errors-for-leak-kinds=definite,indirect,possible \
     --show-leak-kinds=definite,indirect,possible --log-file="$log" "$@" > /dev/null; then
    cat "$log"
    echo "memcheck failed: $*"
    exit 1
fi
grep -E 'ERROR SUMMARY|in use at exit' "$log"
