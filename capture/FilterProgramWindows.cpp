// Filter programs on Windows. Debian carries no libpcap built for Windows,
// and the system's wpcap.dll would be a second driver library to bind and
// test, so this build compiles no expressions: the empty expression (every
// frame) still works, anything else is refused with the reason. The kernel
// and read halves are the Linux build's split made trivial: the Windows
// driver keeps VLAN tags in the frame, and the one program here accepts all.
#include "capture/FilterProgram.h"

#include <cstdio>

#include "base/bpf.h"

namespace gander {

namespace {

constexpr uint16_t ReturnConstant = BPF_RET | BPF_K;

}  // namespace

// No expression compiles here, so no mask is ever needed.
uint32_t AdapterNetmask(const std::string&) {
  return 0;
}

bool CompileFilter(const std::string& expression, uint32_t, TFilterProgram& program,
                   std::string& error) {
  if (!expression.empty()) {
    error = "filter expressions need libpcap, which the Windows build of Gander does not carry";
    return false;
  }
  program.assign(1, TFilterInstruction{ReturnConstant, 0, 0, FilterSnapLength});
  return true;
}

std::string FilterListing(const TFilterProgram& program) {
  std::string text;
  for (size_t i = 0; i < program.size(); ++i) {
    char line[64];
    if (program[i].Code == ReturnConstant) {
      std::snprintf(line, sizeof line, "(%03zu) ret      #%u\n", i, program[i].K);
    } else {
      std::snprintf(line, sizeof line, "(%03zu) code 0x%04x\n", i, program[i].Code);
    }
    text += line;
  }
  return text;
}

bool FilterAccepts(const TFilterProgram& program, const uint8_t*, uint32_t, uint32_t) {
  return program.empty() || AcceptsEveryFrame(program);
}

bool AcceptsEveryFrame(const TFilterProgram& program) {
  return program.size() == 1 && program[0].Code == ReturnConstant && program[0].K != 0;
}

bool KernelSelectsDirection() {
  return false;
}

// The driver keeps what the program returns, as the Linux kernel does.
TFilterProgram KernelProgramOf(const TFilterProgram& program, const TFrameSelection& selection) {
  TFilterProgram kernel = program;
  for (TFilterInstruction& instruction : kernel) {
    if (instruction.Code == ReturnConstant && instruction.K > selection.SnapLength) {
      instruction.K = selection.SnapLength;
    }
  }
  return kernel;
}

bool RecheckAccepts(const TFilterProgram& program, const uint8_t* frame, uint32_t captured,
                    uint32_t wireLength) {
  return FilterAccepts(program, frame, captured, wireLength);
}

}  // namespace gander
