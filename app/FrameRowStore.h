// The list's rows: each a frame's 14 Ethernet header bytes, appended in
// order and kept until cleared.
//
// Rows live in fixed-size chunks, so growing never copies what is stored
// (no pause on the UI thread at ten million rows) and never holds old and
// new storage at once; a row costs its 14 bytes plus a pointer per chunk.
// A chunk's pages are touched only as rows fill them.
//
// Thread rules: none of its own; the owner's thread uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/Ethernet.h"

namespace gander {

using TFrameHeaderBytes = std::array<uint8_t, EthernetHeaderLength>;

class TFrameRowStore {
 public:
  static constexpr size_t RowsPerChunk = size_t{1} << 16;

  void Append(const TFrameHeaderBytes& row);
  // Removes every row and gives the memory back.
  void Clear();

  size_t Size() const { return FSize; }
  // row < Size().
  const TFrameHeaderBytes& operator[](size_t row) const {
    return (*FChunks[row / RowsPerChunk])[row % RowsPerChunk];
  }

 private:
  using TChunk = std::array<TFrameHeaderBytes, RowsPerChunk>;

  std::vector<std::unique_ptr<TChunk>> FChunks;
  size_t FSize = 0;
};

}  // namespace gander
