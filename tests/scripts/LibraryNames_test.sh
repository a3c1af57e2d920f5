#!/usr/bin/env bash
# LibraryNames_test.sh SOURCE BUILD CXX: every name the libraries that make
# install installs (the static libraries and libPacket.so, as
# scripts/install-gander --list names them) define for a program to link is
# in namespace gander, but for the driver's C entries (driver/*.def) and the
# names of the compiler and the standard library (std::, and those that
# begin with an underscore, which are theirs). A program of its own may
# then name its functions and classes as it likes. The check itself is
# first tried on an object file with names of each kind, built with CXX.
set -euo pipefail
source_dir=$1
build_dir=$2
cxx=$3

fail() { echo "FAILED: $*" >&2; exit 1; }

# The C entries of libPacket.so, one a line.
entries=$(sed -n 's/^GANDER_PACKET_ENTRY(\([A-Za-z0-9_]*\),.*/\1/p' \
  "$source_dir"/driver/PacketEntries.def "$source_dir"/driver/PacketExtraEntries.def)
[ -n "$entries" ] || fail "no entries in driver/*.def"

# offenders FILE...: the external names FILE defines outside namespace
# gander, std and the compiler's, one a line: FILE: the name, demangled.
# A C++ name's outermost scope is read from its mangled form (the demangled
# one puts a template function's result type first): the first name after
# the special-name prefixes (vtable, typeinfo, guard variable, thunk, local
# entity) and a nested name's qualifiers. Of the operators at global scope
# only new and delete, the language's, pass. A name without C++ mangling is a C
# function or a variable at global scope: only the entries may be that.
offenders() {
  local file options
  for file in "$@"; do
    options=(--defined-only --extern-only)
    case $file in *.so) options+=(--dynamic) ;; esac
    nm "${options[@]}" "$file" | awk -v file="$file" -v entries="$entries" '
      BEGIN {
        split(entries, list, "\n")
        for (i in list) entry[list[i]] = 1
      }
      function outermost(name,    length_) {
        sub(/^DW\.ref\./, "", name)
        if (name !~ /^_Z/) return name in entry ? "" : name
        name = substr(name, 3)
        while (1) {
          if (sub(/^(T[VITSHWC]|G[VR]|GTt|Z)/, "", name)) continue
          if (sub(/^Th(n?[0-9]+)_/, "", name)) continue
          if (sub(/^Tv(n?[0-9]+)_(n?[0-9]+)_/, "", name)) continue
          if (sub(/^Tc(h(n?[0-9]+)_|v(n?[0-9]+)_(n?[0-9]+)_)(h(n?[0-9]+)_|v(n?[0-9]+)_(n?[0-9]+)_)/, "", name)) continue
          break
        }
        sub(/^N[rVK]*[RO]?/, "", name)
        if (name ~ /^S[tabsiod]/) return ""
        # The language'"'"'s own operator new and delete (<new> has inline ones).
        if (name ~ /^(nw|na|dl|da)/) return ""
        if (!match(name, /^[0-9]+/)) return "an operator or a name it does not know"
        length_ = substr(name, 1, RLENGTH) + 0
        name = substr(name, RLENGTH + 1, length_)
        return name == "gander" || name ~ /^_/ ? "" : name
      }
      NF >= 3 {
        symbol = $3
        plain = symbol
        sub(/^DW\.ref\./, "", plain)
        if (plain ~ /^_[^Z]/ || plain ~ /^__/) next
        if (outermost(symbol) != "") print file ": " symbol
      }' | c++filt
  done
}

# The check, on names of each kind.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/probe.cpp" <<'EOF'
#include <string>
#include <vector>
extern "C" int PacketGetAdapterNames(char*, unsigned*) { return 0; }
extern "C" int ProbeCFunction() { return 0; }
int ProbeGlobalVariable = 1;
bool IsMainThread() { return true; }
struct TProbeThread {
  virtual ~TProbeThread();
  template <typename T> T Value() const { return T{}; }
};
TProbeThread::~TProbeThread() = default;
template <typename T> T ProbeTemplate() { static T value{}; return value; }
namespace gander {
int Variable = 1;
bool IsMainThread() { return true; }
struct TThread {
  virtual ~TThread();
  template <typename T> T Value() const { return T{}; }
};
TThread::~TThread() = default;
template <typename T> T Template() { static T value{}; return value; }
inline int Inline() { static int calls = 0; return ++calls; }
std::vector<TThread> Threads() { return std::vector<TThread>(1); }
}  // namespace gander
int Use() {
  return gander::Template<int>() + ProbeTemplate<long>() + gander::Inline() +
         TProbeThread().Value<int>() + gander::TThread().Value<int>() +
         static_cast<int>(gander::Threads().size() + std::string("x").size());
}
EOF
"$cxx" -std=c++23 -O0 -c -o "$work/probe.o" "$work/probe.cpp"
expected=$(printf '%s\n' 'ProbeCFunction' 'ProbeGlobalVariable' 'IsMainThread()' \
  'TProbeThread::TProbeThread()' 'TProbeThread::~TProbeThread()' 'int TProbeThread::Value<int>() const' \
  'long ProbeTemplate<long>()' 'ProbeTemplate<long>()::value' 'ProbeTemplate<long>()::value' \
  'typeinfo for TProbeThread' 'typeinfo name for TProbeThread' 'vtable for TProbeThread' \
  'Use()' | sort)
found=$(offenders "$work/probe.o" | sed "s|^$work/probe.o: ||" | sort)
# A local static may show once (its guard variable is not always external).
found=$(uniq <<<"$found")
expected=$(uniq <<<"$expected")
[ "$found" = "$expected" ] || fail "the check reads the probe's names wrongly:
expected:
$expected
found:
$found"

# The installed libraries.
mapfile -t libraries < <("$source_dir/scripts/install-gander" --list "$build_dir" |
  awk 'NF == 2 && $1 ~ /\.(a|so)$/ { print $1 }')
[ "${#libraries[@]}" -gt 1 ] || fail "install-gander --list names no libraries"
for library in "${libraries[@]}"; do
  [ -f "$library" ] || fail "$library is not built"
done
found=$(offenders "${libraries[@]}" | sort -u)
if [ -n "$found" ]; then
  fail "names outside namespace gander that a program linking Gander cannot use itself:
$found"
fi
echo "every name the installed libraries define is in namespace gander or a C entry of the driver"
