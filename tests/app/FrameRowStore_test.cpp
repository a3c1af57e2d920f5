// The list's row store: every row reads back as written across chunk
// boundaries, and Clear starts over.
#include "app/FrameRowStore.h"

#include <gtest/gtest.h>

namespace gander {

namespace {

// A row that names its own position.
TFrameHeaderBytes RowFor(size_t position) {
  TFrameHeaderBytes row{};
  for (size_t i = 0; i < row.size(); ++i) {
    row[i] = static_cast<uint8_t>((position >> (8 * (i % 4))) + i);
  }
  return row;
}

void AppendRows(TFrameRowStore& store, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    store.Append(RowFor(i));
  }
}

class TFrameRowStoreTest : public ::testing::TestWithParam<size_t> {};

constexpr size_t Chunk = TFrameRowStore::RowsPerChunk;

INSTANTIATE_TEST_SUITE_P(AroundChunkEnds, TFrameRowStoreTest,
                         ::testing::Values(1, Chunk - 1, Chunk, Chunk + 1, 3 * Chunk + 7));

TEST_P(TFrameRowStoreTest, EveryRowReadsBackAsWritten) {
  TFrameRowStore store;
  AppendRows(store, GetParam());
  ASSERT_EQ(store.Size(), GetParam());
  for (size_t i = 0; i < GetParam(); ++i) {
    ASSERT_EQ(store[i], RowFor(i)) << "row " << i;
  }
}

TEST_P(TFrameRowStoreTest, ClearStartsOver) {
  TFrameRowStore store;
  AppendRows(store, GetParam());
  store.Clear();
  EXPECT_EQ(store.Size(), 0u);
  AppendRows(store, 2);
  ASSERT_EQ(store.Size(), 2u);
  EXPECT_EQ(store[1], RowFor(1));
}

}  // namespace

}  // namespace gander
