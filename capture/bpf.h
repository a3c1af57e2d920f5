// The capture record layout and the classic BPF types, as the capture layer
// and the programs above it name them. They live in base/bpf.h, below both
// the driver (which writes the records) and this layer (which walks them),
// so neither includes the other for them.
#pragma once

#include "../base/bpf.h"
