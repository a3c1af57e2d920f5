// The process's CPU time so far, for the readers' reports.
#pragma once

#include <sys/resource.h>

namespace gander {

// User plus system CPU seconds of this process, all its threads.
inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& value) { return value.tv_sec + value.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace gander
