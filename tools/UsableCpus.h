// How many CPUs this process may run on: its affinity, as nproc counts, so
// that a process restricted with taskset counts only the CPUs it was given.
#pragma once

namespace gander {

// At least 1.
unsigned UsableCpus();

}  // namespace gander
