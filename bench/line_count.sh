#!/usr/bin/env bash
# line_count.sh FILE...: the lines of each C++ file that hold code, i.e. not
# blank and not only a // comment, the same rule for every file. The files
# are compared as clang-format leaves them.
set -euo pipefail
for file in "$@"; do
  printf '%s %s\n' "$(grep -cvE '^[[:space:]]*(//.*)?$' "$file")" "$file"
done
