// The capture helper's check of a request message (ParseHelperRequest),
// over arbitrary messages: it grants exactly the well-formed ones, as an
// independent reading of the protocol's rules says, fills in the fixed
// part as sent, and points at instructions only inside the message.
//
// Input: the message, as the helper receives it.
#include <linux/filter.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/Require.h"
#include "helper/HelperProtocol.h"

using namespace gander;

namespace {

// Which of the fields after Kind each kind uses; every other one must be 0.
struct TKindRule {
  uint32_t Kind;
  bool Ring;         // BlockSize, BlockCount, ReadTimeoutMs
  bool Promiscuous;  // Promiscuous
  bool Program;      // InstructionCount, and that many instructions after
};

constexpr TKindRule KindRules[] = {
    {HelperSetRing, true, false, false},
    {HelperSetProgram, false, false, true},
    {HelperSetPromiscuous, false, true, false},
    {HelperStatistics, false, false, false},
};

bool WellFormedRing(const THelperRequest& r) {
  return std::has_single_bit(r.BlockSize) && r.BlockSize >= HelperMinimumBlockSize &&
         r.BlockSize <= HelperMaximumBlockSize && r.BlockCount > 0 &&
         uint64_t{r.BlockSize} * r.BlockCount <= HelperMaximumRingBytes &&
         r.ReadTimeoutMs <= 0x7fffffffu;
}

// Whether the protocol's rules, read afresh, call the message well formed.
bool WellFormed(const uint8_t* data, size_t size) {
  THelperRequest r;
  if (size < sizeof r) {
    return false;
  }
  std::memcpy(&r, data, sizeof r);
  for (const TKindRule& rule : KindRules) {
    if (rule.Kind != r.Kind) {
      continue;
    }
    const bool ringFields = r.BlockSize != 0 || r.BlockCount != 0 || r.ReadTimeoutMs != 0;
    if ((rule.Ring ? !WellFormedRing(r) : ringFields) ||
        (rule.Promiscuous ? r.Promiscuous > 1 : r.Promiscuous != 0) ||
        (rule.Program ? r.InstructionCount > BPF_MAXINSNS : r.InstructionCount != 0)) {
      return false;
    }
    return size == sizeof r + uint64_t{r.InstructionCount} * sizeof(sock_filter);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A pattern in the request and a stale instruction pointer, so that a
  // granted request shows whether each was written.
  THelperRequest request;
  std::memset(&request, 0xA5, sizeof request);
  const sock_filter stale{};
  const sock_filter* instructions = &stale;

  const bool granted = ParseHelperRequest(data, size, &request, &instructions);
  GANDER_REQUIRE(granted == WellFormed(data, size));
  if (!granted) {
    return 0;
  }
  GANDER_REQUIRE(std::memcmp(&request, data, sizeof request) == 0);
  GANDER_REQUIRE(request.Kind >= HelperSetRing && request.Kind <= HelperStatistics);
  // The helper reads into HelperMaximumRequestBytes + 1: a longer message
  // arrives cut to that length, which must be refused.
  GANDER_REQUIRE(size <= HelperMaximumRequestBytes);
  if (request.Kind != HelperSetProgram || request.InstructionCount == 0) {
    GANDER_REQUIRE(instructions == nullptr);
    return 0;
  }
  // Wholly inside the message, right after the fixed part; comparing the
  // bytes lets AddressSanitizer check the whole range too.
  const auto* first = reinterpret_cast<const uint8_t*>(instructions);
  const size_t bytes = size_t{request.InstructionCount} * sizeof(sock_filter);
  GANDER_REQUIRE(first == data + sizeof request);
  GANDER_REQUIRE(bytes <= size - sizeof request);
  GANDER_REQUIRE(std::memcmp(first, data + sizeof request, bytes) == 0);
  return 0;
}
