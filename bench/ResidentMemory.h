// The process's resident memory, for the benchmarks that report bytes a row.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace gander {

// Resident bytes now, from /proc/self/statm (second field, in pages).
inline size_t ResidentBytes() {
  std::ifstream status("/proc/self/statm");
  size_t total = 0;
  size_t resident = 0;
  status >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace gander
