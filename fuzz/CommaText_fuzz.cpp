// TStringList::SetCommaText over arbitrary text, and the round trips its
// header promises: a list written by CommaText reads back the same, and the
// comma text of any parsed list is a fixed point.
//
// Input: the first byte picks the mode; the rest is comma text, or a list
// of items separated by NULs (an item cannot hold a NUL).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Require.h"
#include "platform/StringList.h"

using namespace gander;

namespace {

std::vector<std::string> Items(const TStringList& list) {
  std::vector<std::string> items;
  for (int i = 0; i < list.Count(); ++i) {
    items.push_back(list.Strings(i));
  }
  return items;
}

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// Arbitrary text: what it splits into, written back, splits the same and
// writes back the same.
void CheckText(std::string_view text) {
  TStringList list;
  list.SetCommaText(text);
  const std::vector<std::string> items = Items(list);
  // Each item takes at least one character of the text, or a comma.
  GANDER_REQUIRE(items.size() <= text.size());
  for (const std::string& item : items) {
    GANDER_REQUIRE(item.find('\0') == std::string::npos);
  }

  const std::string written = list.CommaText();
  TStringList again;
  again.SetCommaText(written);
  GANDER_REQUIRE(Items(again) == items);
  GANDER_REQUIRE(again.CommaText() == written);
}

// A list of items without NULs: CommaText then SetCommaText gives it back,
// and an item that needs no quotes is written as it is.
void CheckList(std::string_view joined) {
  TStringList list;
  size_t start = 0;
  while (start <= joined.size()) {
    const size_t end = std::min(joined.find('\0', start), joined.size());
    list.Add(std::string(joined.substr(start, end - start)));
    start = end + 1;
  }
  const std::string written = list.CommaText();
  TStringList again;
  again.SetCommaText(written);
  GANDER_REQUIRE(Items(again) == Items(list));
  if (list.Count() == 1) {
    const std::string& item = list.Strings(0);
    bool plain = !item.empty();
    for (char c : item) {
      plain = plain && !IsBlank(c) && c != ',' && c != '"';
    }
    GANDER_REQUIRE(plain == (written == item));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    CheckList(text);
  } else {
    CheckText(text);
  }
  return 0;
}
