#include "app/RowSelection.h"

#include <algorithm>

namespace gander {

void TRowSelection::Select(int first, int last) {
  // Every range that overlaps or touches [first, last] merges into it;
  // widened to long long, so INT_MAX + 1 touches nothing.
  auto it = FRanges.upper_bound(first);
  if (it != FRanges.begin()) {
    const auto before = std::prev(it);
    if (static_cast<long long>(before->second) + 1 >= first) {
      it = before;
    }
  }
  while (it != FRanges.end() && it->first <= static_cast<long long>(last) + 1) {
    first = std::min(first, it->first);
    last = std::max(last, it->second);
    it = FRanges.erase(it);
  }
  FRanges.emplace(first, last);
}

void TRowSelection::Deselect(int first, int last) {
  auto it = FRanges.upper_bound(first);
  if (it != FRanges.begin() && std::prev(it)->second >= first) {
    it = std::prev(it);
  }
  while (it != FRanges.end() && it->first <= last) {
    const TRowRange range{it->first, it->second};
    it = FRanges.erase(it);
    if (range.First < first) {
      FRanges.emplace(range.First, first - 1);
    }
    if (range.Last > last) {
      FRanges.emplace(last + 1, range.Last);
      break;
    }
  }
}

void TRowSelection::Toggle(int row) {
  if (Contains(row)) {
    Deselect(row, row);
  } else {
    Select(row, row);
  }
}

void TRowSelection::Merge(const TRowSelection& other) {
  for (const auto& [first, last] : other.FRanges) {
    Select(first, last);
  }
}

bool TRowSelection::Contains(int row) const {
  auto it = FRanges.upper_bound(row);
  return it != FRanges.begin() && std::prev(it)->second >= row;
}

long long TRowSelection::RowCount() const {
  long long count = 0;
  for (const auto& [first, last] : FRanges) {
    count += static_cast<long long>(last) - first + 1;
  }
  return count;
}

std::vector<TRowRange> TRowSelection::Ranges() const {
  std::vector<TRowRange> ranges;
  ranges.reserve(FRanges.size());
  for (const auto& [first, last] : FRanges) {
    ranges.push_back({first, last});
  }
  return ranges;
}

}  // namespace gander
