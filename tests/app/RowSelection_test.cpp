// Selections as row ranges: selecting merges what overlaps or touches,
// deselecting splits, toggling flips one row, and rows at INT_MAX work.
#include "app/RowSelection.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace gander {

namespace {

// One change: select, deselect or toggle [First, Last].
struct TChange {
  char Kind;  // 's', 'd', 't'
  int First;
  int Last;
};

struct TCase {
  const char* Name;
  std::vector<TChange> Changes;
  std::vector<TRowRange> Ranges;
};

void Apply(TRowSelection& selection, const TChange& change) {
  switch (change.Kind) {
    case 's':
      selection.Select(change.First, change.Last);
      break;
    case 'd':
      selection.Deselect(change.First, change.Last);
      break;
    default:
      selection.Toggle(change.First);
  }
}

class TRowSelectionTest : public testing::TestWithParam<TCase> {};

TEST_P(TRowSelectionTest, KeepsDisjointSortedRanges) {
  TRowSelection selection;
  for (const TChange& change : GetParam().Changes) {
    Apply(selection, change);
  }
  EXPECT_EQ(selection.Ranges(), GetParam().Ranges);
  long long rows = 0;
  for (const TRowRange& range : GetParam().Ranges) {
    rows += static_cast<long long>(range.Last) - range.First + 1;
    EXPECT_TRUE(selection.Contains(range.First));
    EXPECT_TRUE(selection.Contains(range.Last));
    EXPECT_FALSE(selection.Contains(range.First - 1));
    if (range.Last < INT_MAX) {
      EXPECT_FALSE(selection.Contains(range.Last + 1));
    }
  }
  EXPECT_EQ(selection.RowCount(), rows);
  EXPECT_EQ(selection.Empty(), rows == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TRowSelectionTest,
    testing::Values(
        TCase{"one", {{'s', 3, 3}}, {{3, 3}}},
        TCase{"apart", {{'s', 8, 9}, {'s', 1, 2}}, {{1, 2}, {8, 9}}},
        TCase{"touching merge", {{'s', 1, 2}, {'s', 3, 4}}, {{1, 4}}},
        TCase{"touching from above", {{'s', 3, 4}, {'s', 1, 2}}, {{1, 4}}},
        TCase{"overlap", {{'s', 1, 5}, {'s', 4, 9}}, {{1, 9}}},
        TCase{"inside", {{'s', 1, 9}, {'s', 3, 4}}, {{1, 9}}},
        TCase{"bridges several",
              {{'s', 1, 2}, {'s', 5, 6}, {'s', 9, 10}, {'s', 20, 21}, {'s', 3, 9}},
              {{1, 10}, {20, 21}}},
        TCase{"covers several", {{'s', 5, 6}, {'s', 9, 10}, {'s', 0, 30}}, {{0, 30}}},
        TCase{"deselect splits", {{'s', 0, 9}, {'d', 3, 4}}, {{0, 2}, {5, 9}}},
        TCase{"deselect an end", {{'s', 0, 9}, {'d', 7, 20}}, {{0, 6}}},
        TCase{"deselect across ranges",
              {{'s', 0, 3}, {'s', 6, 9}, {'s', 12, 15}, {'d', 2, 13}},
              {{0, 1}, {14, 15}}},
        TCase{"deselect nothing", {{'s', 4, 5}, {'d', 0, 3}, {'d', 6, 9}}, {{4, 5}}},
        TCase{
            "toggle on and off", {{'s', 0, 4}, {'t', 2, 2}, {'t', 7, 7}}, {{0, 1}, {3, 4}, {7, 7}}},
        TCase{"toggle back", {{'s', 0, 4}, {'t', 2, 2}, {'t', 2, 2}}, {{0, 4}}},
        TCase{"every row", {{'s', 0, INT_MAX}}, {{0, INT_MAX}}},
        TCase{
            "at INT_MAX",
            {{'s', INT_MAX - 1, INT_MAX}, {'s', INT_MAX - 5, INT_MAX - 3}, {'d', INT_MAX, INT_MAX}},
            {{INT_MAX - 5, INT_MAX - 3}, {INT_MAX - 1, INT_MAX - 1}}}),
    [](const testing::TestParamInfo<TCase>& info) {
      std::string name = info.param.Name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
          c = '_';
        }
      }
      return name;
    });

TEST(RowSelection, MergeAddsTheOthersRanges) {
  TRowSelection selection;
  selection.Select(0, 1);
  TRowSelection other;
  other.Select(2, 3);
  other.Select(9, 9);
  selection.Merge(other);
  EXPECT_EQ(selection.Ranges(), (std::vector<TRowRange>{{0, 3}, {9, 9}}));
  selection.Clear();
  EXPECT_TRUE(selection.Empty());
  EXPECT_FALSE(selection.Contains(0));
}

}  // namespace

}  // namespace gander
