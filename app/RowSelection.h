// The selected rows of a list, kept as a small sorted set of disjoint
// [first, last] ranges: selecting a million rows costs one range, never a
// million entries, so selecting and copying all rows stay cheap.
//
// Ranges never overlap or touch; Select merges, Deselect splits.
//
// Thread rules: none of its own; the owner's thread uses it.
#pragma once

#include <map>
#include <vector>

namespace gander {

struct TRowRange {
  int First = 0;
  int Last = 0;  // inclusive
  bool operator==(const TRowRange&) const = default;
};

class TRowSelection {
 public:
  void Clear() { FRanges.clear(); }
  // first <= last; both at least 0.
  void Select(int first, int last);
  void Deselect(int first, int last);
  // Deselects a selected row, selects one that is not.
  void Toggle(int row);
  // Adds every range of other.
  void Merge(const TRowSelection& other);

  bool Contains(int row) const;
  bool Empty() const { return FRanges.empty(); }
  // Selected rows in all; may exceed int at INT_MAX rows.
  long long RowCount() const;
  // In list order.
  std::vector<TRowRange> Ranges() const;

 private:
  // First row to last row.
  std::map<int, int> FRanges;
};

}  // namespace gander
