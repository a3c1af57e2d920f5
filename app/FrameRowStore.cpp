#include "app/FrameRowStore.h"

namespace gander {

void TFrameRowStore::Append(const TFrameHeaderBytes& row) {
  const size_t slot = FSize % RowsPerChunk;
  if (slot == 0 && FSize / RowsPerChunk == FChunks.size()) {
    // Left uninitialised: a page is touched only when a row is written to it.
    FChunks.push_back(std::make_unique_for_overwrite<TChunk>());
  }
  (*FChunks[FSize / RowsPerChunk])[slot] = row;
  ++FSize;
}

void TFrameRowStore::Clear() {
  FChunks.clear();
  FChunks.shrink_to_fit();
  FSize = 0;
}

}  // namespace gander
