#!/usr/bin/env bash
# DocComments_test.sh SOURCE: scripts/doc-comments, the filter through which
# doxygen reads the headers, turns their comments into documentation and
# leaves every line of code as it was, line for line.
set -euo pipefail
filter=$1/scripts/doc-comments

failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each case: what it shows | a header (\n between lines) | what doxygen must read.
cases=(
  'the opening comment documents the file|// One frame.\n//\n// Thread rules: any.\n#pragma once|/// One frame. @file\n///\n/// Thread rules: any.\n#pragma once'
  'a comment of its own documents what follows|int a;\n  // The count.\n  int Count;|int a;\n  /// The count.\n  int Count;'
  'a comment after a member documents it|  uint32_t Length;  // its size|  uint32_t Length;  ///< its size'
  'a comment after an enumerator documents it|  BadFilter = 1,  // does not compile|  BadFilter = 1,  ///< does not compile'
  'a comment after a brace stays plain|namespace gander {  // ends below|namespace gander {  // ends below'
  'a // inside a string is code|int a;\nconst char* Url = "http://x";  // where|int a;\nconst char* Url = "http://x";  // where'
  'an indented example becomes code|int a;\n// Use:\n//\n//   Open("eth0");\n//     more|int a;\n/// Use:\n///\n///     Open("eth0");\n///       more'
  'e.g. does not end the brief|int a;\n// Why, e.g. a name, i.e. text.|int a;\n/// Why, e.g.\\ a name, i.e.\\ text.'
  'an example keeps its e.g. as written|int a;\n// Use:\n//\n//   Open(x);  // e.g. eth0|int a;\n/// Use:\n///\n///     Open(x);  // e.g. eth0'
  'code is never changed|#include <x.h>\nint f(int a, int b);\nint g() { return 1; }|#include <x.h>\nint f(int a, int b);\nint g() { return 1; }'
)

for entry in "${cases[@]}"; do
  IFS='|' read -r what input expected <<<"$entry"
  printf '%b\n' "$input" >"$work/Case.h"
  actual=$("$filter" "$work/Case.h")
  expected=$(printf '%b' "$expected")
  if [ "$actual" != "$expected" ]; then
    echo "FAILED: $what: got" >&2
    printf '%s\n' "$actual" >&2
    echo "expected" >&2
    printf '%s\n' "$expected" >&2
    failures=$((failures + 1))
  fi
done

# Warnings name the lines of the header itself: the filter keeps their
# number, for every header the reference reads.
for header in "$1"/gander/*.h "$1"/component/Gander.h "$1"/driver/Packet.h "$1"/driver/*.def; do
  if [ "$("$filter" "$header" | wc -l)" != "$(wc -l <"$header")" ]; then
    echo "FAILED: the filter changes the line count of $header" >&2
    failures=$((failures + 1))
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "doc-comments: ${#cases[@]} cases pass"
