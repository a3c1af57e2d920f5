// The names a ring's files get, as tcpdump names them: one table for the
// Linux test (RingFileName_test) and the Windows build's (tests/windows).
#pragma once

#include <cstdint>

namespace gander {

struct TRingNameCase {
  uint32_t Index;
  uint32_t Count;
  const char* Name;  // of the index-th file of a ring named "cap"
};

inline constexpr TRingNameCase RingNameCases[] = {
    {0, 0, "cap"},     {1, 0, "cap1"},     {12, 0, "cap12"},     {0, 1, "cap"},
    {0, 2, "cap0"},    {1, 2, "cap1"},     {9, 10, "cap9"},      {0, 11, "cap00"},
    {10, 11, "cap10"}, {5, 101, "cap005"}, {100, 101, "cap100"},
};

}  // namespace gander
