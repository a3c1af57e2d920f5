// How many CPUs this process may run on, on Windows: its affinity mask (the
// CPUs of its processor group).
#include <windows.h>

#include <bit>

#include "tools/UsableCpus.h"

namespace gander {

unsigned UsableCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  }
  return 1;
}

}  // namespace gander
