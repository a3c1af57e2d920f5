// ganderdump: the capture component on the command line. See
// docs/ganderdump.1 and tools/GanderDump.h.
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/Privilege.h"
#include "tools/GanderDump.h"

int main(int argc, char** argv) {
  // Before anything else, while there is one thread for capset to act on.
  if (!gander::ClearCapabilitiesAtStart("ganderdump", stderr)) {
    return gander::DumpExitFailure;
  }
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return gander::RunGanderDump(args, stdout, stderr);
}
