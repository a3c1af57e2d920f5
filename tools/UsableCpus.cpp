#include "tools/UsableCpus.h"

#include <sched.h>

#include <thread>

namespace gander {

unsigned UsableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  }
  // More CPUs than the set holds: the count of those online will do.
  const unsigned online = std::thread::hardware_concurrency();
  return online != 0 ? online : 1;
}

}  // namespace gander
