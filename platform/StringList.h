// A list of strings that fills itself from comma text.
//
// Comma text, as SetCommaText reads it: characters with codes 1 to 32 before
// an item are skipped; an item that starts with a double quote runs to the
// closing quote (to the end when there is none), two double quotes inside it
// standing for one; any other item runs up to the next character with code
// 32 or below or the next comma; after an item, characters with codes 1 to
// 32, then one comma and the characters with codes 1 to 32 after it are
// skipped. The text ends at its first NUL. So two commas in a row give an
// empty item, a trailing comma gives none, and "a b" gives two items. Bytes
// from 128 up are ordinary characters (UTF-8 text passes through).
//
// Thread rules: none of its own; one thread at a time, as for std::vector.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gander {

class TStringList {
 public:
  int Count() const { return static_cast<int>(FStrings.size()); }
  // Throws std::out_of_range on a bad index.
  const std::string& Strings(int index) const;
  // The first exact, case-sensitive match, or -1.
  int IndexOf(std::string_view s) const;
  void Add(std::string s);
  void Clear();
  // Makes room for capacity items; throws std::out_of_range below Count().
  void SetCapacity(int capacity);
  // Clears, then splits text as described above.
  void SetCommaText(std::string_view text);
  // The items joined by commas, each quoted when it is empty or holds a
  // character of code 32 or below, a comma or a double quote, so that
  // SetCommaText gives the same list back. An item holding a NUL cannot be
  // written that way and gets std::invalid_argument.
  std::string CommaText() const;

 private:
  std::vector<std::string> FStrings;
};

}  // namespace gander
