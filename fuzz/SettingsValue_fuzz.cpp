// ParseIniInteger over arbitrary value text, against a plain reading of its
// rules built on std::from_chars, and with two defaults to tell a refusal
// from a value.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/Settings.h"
#include "fuzz/Require.h"

using namespace gander;

namespace {

bool AllOf(std::string_view text, int (*is)(int)) {
  for (char c : text) {
    if (!is(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return !text.empty();
}

int IsDecimal(int c) {
  return c >= '0' && c <= '9';
}
int IsHex(int c) {
  return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<int32_t> Decimal(std::string_view digits, bool negative) {
  if (!AllOf(digits, &IsDecimal)) {
    return std::nullopt;
  }
  // Leading zeros may make any run of digits long; from_chars takes them.
  uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (magnitude > uint64_t{1} << 31) {
    return std::nullopt;
  }
  const int64_t value =
      negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::optional<int32_t> Hex(std::string_view digits) {
  if (digits.size() > 8 || !AllOf(digits, &IsHex)) {
    return std::nullopt;
  }
  uint32_t bits = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), bits, 16);
  return std::bit_cast<int32_t>(bits);
}

std::optional<int32_t> Expected(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  if (text.starts_with('-') || text.starts_with('+')) {
    return Decimal(text.substr(1), text.front() == '-');
  }
  if (text.starts_with("0x") || text.starts_with("0X")) {
    return Hex(text.substr(2));
  }
  if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
    return Hex(text.substr(1));
  }
  return Decimal(text, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int32_t withZero = ParseIniInteger(text, 0);
  const int32_t withOne = ParseIniInteger(text, 1);
  const std::optional<int32_t> expected = Expected(text);
  if (expected) {
    GANDER_REQUIRE(withZero == *expected && withOne == *expected);
  } else {
    GANDER_REQUIRE(withZero == 0 && withOne == 1);
  }
  return 0;
}
