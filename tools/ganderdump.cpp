// ganderdump: the capture component on the command line. See
// docs/ganderdump.1 and tools/GanderDump.h.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/GanderDump.h"

namespace {

// Rows leave in large writes; a terminal still sees each row as it comes.
char OutputBuffer[1 << 20];

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, OutputBuffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof OutputBuffer);
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunGanderDump(args, stdout, stderr);
}
