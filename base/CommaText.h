// Comma text, as platform/StringList.h splits it, from the writing side:
// which characters separate items, which items the split gives back as they
// stand, and how the others are written so that it gives them back too.
// Both the string list and the capture layer's adapter list write it.
//
// Standard headers only, so any layer may include it. Any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace gander {

inline constexpr char CommaTextQuote = '"';

// Characters with codes 1 to 32 separate items (the text ends at a NUL).
constexpr bool IsCommaTextBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// Whether the split gives item back written as it stands between commas: it
// starts with no double quote and holds no comma and no blank. An empty item
// comes back so only between two commas.
inline bool ReadsBackUnquoted(std::string_view item) {
  return !item.starts_with(CommaTextQuote) && item.find(',') == std::string_view::npos &&
         std::none_of(item.begin(), item.end(), IsCommaTextBlank);
}

// Appends item double-quoted, its double quotes doubled: the split gives any
// item without a NUL back from that.
inline void AppendQuotedItem(std::string& out, std::string_view item) {
  out += CommaTextQuote;
  for (char c : item) {
    out += c;
    if (c == CommaTextQuote) {
      out += CommaTextQuote;
    }
  }
  out += CommaTextQuote;
}

}  // namespace gander
