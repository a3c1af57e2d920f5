#include "platform/StringList.h"

#include <stdexcept>

#include "base/CommaText.h"

namespace gander {

namespace {

void SkipBlanks(std::string_view text, size_t& pos) {
  while (pos < text.size() && IsCommaTextBlank(text[pos])) {
    ++pos;
  }
}

// A quoted item from the opening quote at pos; leaves pos after the closing
// quote, or at the end when the quote is never closed.
std::string ReadQuoted(std::string_view text, size_t& pos) {
  std::string item;
  ++pos;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (c != CommaTextQuote) {
      item += c;
    } else if (pos < text.size() && text[pos] == CommaTextQuote) {
      item += CommaTextQuote;
      ++pos;
    } else {
      break;
    }
  }
  return item;
}

std::string ReadPlain(std::string_view text, size_t& pos) {
  const size_t start = pos;
  while (pos < text.size() && !IsCommaTextBlank(text[pos]) && text[pos] != ',') {
    ++pos;
  }
  return std::string(text.substr(start, pos - start));
}

// Quoted more often than the split needs: an empty item, and any with a
// double quote anywhere in it.
bool NeedsQuotes(const std::string& s) {
  return s.empty() || !ReadsBackUnquoted(s) || s.find(CommaTextQuote) != std::string::npos;
}

}  // namespace

const std::string& TStringList::Strings(int index) const {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("TStringList::Strings: index " + std::to_string(index) +
                            " out of range (count " + std::to_string(Count()) + ")");
  }
  return FStrings[index];
}

int TStringList::IndexOf(std::string_view s) const {
  for (int i = 0; i < Count(); ++i) {
    if (FStrings[i] == s) {
      return i;
    }
  }
  return -1;
}

void TStringList::Add(std::string s) {
  FStrings.push_back(std::move(s));
}

void TStringList::Clear() {
  FStrings.clear();
}

void TStringList::SetCapacity(int capacity) {
  if (capacity < Count()) {
    throw std::out_of_range("TStringList::SetCapacity: capacity " + std::to_string(capacity) +
                            " below count " + std::to_string(Count()));
  }
  FStrings.reserve(static_cast<size_t>(capacity));
}

void TStringList::SetCommaText(std::string_view text) {
  Clear();
  text = text.substr(0, text.find('\0'));
  size_t pos = 0;
  SkipBlanks(text, pos);
  while (pos < text.size()) {
    Add(text[pos] == CommaTextQuote ? ReadQuoted(text, pos) : ReadPlain(text, pos));
    SkipBlanks(text, pos);
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      SkipBlanks(text, pos);
    }
  }
}

std::string TStringList::CommaText() const {
  std::string out;
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = FStrings[i];
    if (s.find('\0') != std::string::npos) {
      throw std::invalid_argument("TStringList::CommaText: item " + std::to_string(i) +
                                  " holds a NUL character, which comma text cannot carry");
    }
    if (i > 0) {
      out += ',';
    }
    if (NeedsQuotes(s)) {
      AppendQuotedItem(out, s);
    } else {
      out += s;
    }
  }
  return out;
}

}  // namespace gander
