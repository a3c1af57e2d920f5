// How much of a frame is kept: the bound every layer that keeps, filters or
// writes frames shares.
//
// Standard headers only, so any layer may include it. Any thread.
#pragma once

#include <cstdint>

// The most bytes of a frame anything here keeps: libpcap's largest snapshot
// length. No frame reaches it, so a filter or a file set to it cuts none.
inline constexpr uint32_t MaxSnapLength = 262144;
