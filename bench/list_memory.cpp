// list_memory: the window's list model's memory per row.
//
// Usage: list_memory ROWS...   e.g. list_memory 1000000 10000000
// For each count, a fresh model takes that many rows (then announces them,
// as the window's timer would) and the program prints
// "rows N heap_bytes_per_row H rss_bytes_per_row R": the growth of the
// heap in use (mallinfo2) and of the resident set, over the row count.
#include <malloc.h>

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/FrameListModel.h"
#include "bench/ResidentMemory.h"

using namespace gander;

namespace {

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void Measure(size_t rows) {
  malloc_trim(0);
  const size_t heapBefore = HeapInUse();
  const size_t residentBefore = ResidentBytes();
  {
    TFrameListModel model;
    uint8_t header[14] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x02, 0, 0, 0, 0, 0, 0x08, 0x00};
    for (size_t i = 0; i < rows; ++i) {
      header[5] = static_cast<uint8_t>(i);
      model.Append(header);
    }
    model.Flush();
    const double heapPerRow = static_cast<double>(HeapInUse() - heapBefore) / rows;
    const double residentPerRow = static_cast<double>(ResidentBytes() - residentBefore) / rows;
    std::printf("rows %zu heap_bytes_per_row %.2f rss_bytes_per_row %.2f\n", rows, heapPerRow,
                residentPerRow);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: list_memory ROWS...\n", stderr);
    return 2;
  }
  QCoreApplication application(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const long long rows = std::atoll(argv[i]);
    if (rows <= 0) {
      std::fprintf(stderr, "list_memory: not a row count: %s\n", argv[i]);
      return 2;
    }
    Measure(static_cast<size_t>(rows));
  }
  return 0;
}
