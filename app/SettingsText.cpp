#include "app/SettingsText.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gander {

namespace {

struct TSettingKey {
  std::string_view Section;
  std::string_view Key;
  int32_t TWindowSettings::*Field;
};

// The order of the file's table: values are read and written in it.
constexpr TSettingKey SettingKeys[] = {
    {"Coord", "Left", &TWindowSettings::Left},
    {"Coord", "Top", &TWindowSettings::Top},
    {"Coord", "Width", &TWindowSettings::Width},
    {"Coord", "Height", &TWindowSettings::Height},
    {"Coord", "ListViewHeight", &TWindowSettings::ListViewHeight},
    {"Option", "AdapterIndex", &TWindowSettings::AdapterIndex},
};

// The one text value, after the integers.
struct TTextKey {
  std::string_view Section;
  std::string_view Key;
};
constexpr TTextKey FilterKey = {"Option", "Filter"};

// ---- Value text -----------------------------------------------------------

bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexDigitValue(char c) {
  if (IsDecimalDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The magnitude of one or more decimal digits, or nothing when another
// character appears. Stops growing just past the largest magnitude an int32_t
// can take, so any run of digits is safe.
std::optional<int64_t> DecimalMagnitude(std::string_view digits) {
  constexpr int64_t beyondRange = int64_t{std::numeric_limits<int32_t>::max()} + 2;
  if (digits.empty()) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : digits) {
    if (!IsDecimalDigit(c)) {
      return std::nullopt;
    }
    value = std::min(value * 10 + (c - '0'), beyondRange);
  }
  return value;
}

std::optional<int32_t> HexPattern(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) {
    return std::nullopt;
  }
  uint32_t bits = 0;
  for (char c : digits) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      return std::nullopt;
    }
    bits = bits << 4 | static_cast<uint32_t>(digit);
  }
  return std::bit_cast<int32_t>(bits);
}

std::optional<std::string_view> AfterHexPrefix(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    return text.substr(2);
  }
  if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
    return text.substr(1);
  }
  return std::nullopt;
}

std::optional<int32_t> InInt32Range(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::optional<int32_t> ParseValueText(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  if (text.starts_with('-') || text.starts_with('+')) {
    const auto magnitude = DecimalMagnitude(text.substr(1));
    if (!magnitude) {
      return std::nullopt;
    }
    return InInt32Range(text.front() == '-' ? -*magnitude : *magnitude);
  }
  if (const auto hexDigits = AfterHexPrefix(text)) {
    return HexPattern(*hexDigits);
  }
  const auto magnitude = DecimalMagnitude(text);
  return magnitude ? InInt32Range(*magnitude) : std::nullopt;
}

// ---- INI lines ------------------------------------------------------------

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// A line without its "\n" or "\r\n".
std::string_view LineBody(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

std::optional<std::string_view> SectionName(std::string_view body) {
  body = TrimBlanks(body);
  const size_t close = body.find(']');
  if (!body.starts_with('[') || close == std::string_view::npos) {
    return std::nullopt;
  }
  return TrimBlanks(body.substr(1, close - 1));
}

// The text after the first "=" of a "key=value" line for this key, without
// the blanks around it: an INI file's value ends with its last non-blank
// character, so a hand-edited "Left=12 " still reads 12.
std::optional<std::string_view> KeyValue(std::string_view body, std::string_view key) {
  const size_t equals = body.find('=');
  if (equals == std::string_view::npos ||
      !SameNameIgnoringCase(TrimBlanks(body.substr(0, equals)), key)) {
    return std::nullopt;
  }
  return TrimBlanks(body.substr(equals + 1));
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

// The lines of an INI file, each with its own line end, so that a save changes
// only the lines of the keys it writes.
class TIniText {
 public:
  explicit TIniText(std::string_view text)
      : FLines(SplitLines(text)),
        FNewLine(text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n") {}

  std::optional<std::string_view> Value(std::string_view section, std::string_view key) const {
    const auto lines = SectionLines(section);
    const auto line = lines ? KeyLine(*lines, key) : std::nullopt;
    return line ? KeyValue(LineBody(FLines[*line]), key) : std::nullopt;
  }

  void SetValue(std::string_view section, std::string_view key, std::string_view value) {
    std::string entry = std::string(key) + "=" + std::string(value);
    const auto lines = SectionLines(section);
    if (!lines) {
      // Appended piece by piece: GCC 12 at -O3 takes `"[" + std::string(...)`
      // for an overlapping copy (a -Wrestrict false positive).
      std::string header = "[";
      header += section;
      header += ']';
      AppendLine(header);
      AppendLine(entry);
    } else if (const auto line = KeyLine(*lines, key)) {
      std::string& old = FLines[*line];
      old = entry + old.substr(LineBody(old).size());
    } else {
      InsertLine(LastContentLine(*lines) + 1, entry);
    }
  }

  std::string Text() const {
    std::string text;
    for (const std::string& line : FLines) {
      text += line;
    }
    return text;
  }

 private:
  // Line indexes [First, End): a section's header and the lines up to the
  // next header.
  struct TRange {
    size_t First, End;
  };

  // The first section of that name counts, as with the private-profile
  // functions.
  std::optional<TRange> SectionLines(std::string_view section) const {
    for (size_t i = 0; i < FLines.size(); ++i) {
      const auto name = SectionName(LineBody(FLines[i]));
      if (name && SameNameIgnoringCase(*name, section)) {
        size_t end = i + 1;
        while (end < FLines.size() && !SectionName(LineBody(FLines[end]))) {
          ++end;
        }
        return TRange{i, end};
      }
    }
    return std::nullopt;
  }

  std::optional<size_t> KeyLine(TRange lines, std::string_view key) const {
    for (size_t i = lines.First + 1; i < lines.End; ++i) {
      if (KeyValue(LineBody(FLines[i]), key)) {
        return i;
      }
    }
    return std::nullopt;
  }

  // New keys go after the section's last non-blank line, so the blank lines
  // that set sections apart stay between them.
  size_t LastContentLine(TRange lines) const {
    size_t last = lines.First;
    for (size_t i = lines.First + 1; i < lines.End; ++i) {
      if (!TrimBlanks(LineBody(FLines[i])).empty()) {
        last = i;
      }
    }
    return last;
  }

  void InsertLine(size_t index, const std::string& body) {
    TerminateLine(index - 1);
    FLines.insert(FLines.begin() + static_cast<ptrdiff_t>(index), body + FNewLine);
  }

  void AppendLine(const std::string& body) {
    if (!FLines.empty()) {
      TerminateLine(FLines.size() - 1);
    }
    FLines.push_back(body + FNewLine);
  }

  // The file's last line may lack a line end; a line after it needs one. A
  // line cut after its CR only lacks the LF: a whole line end after the CR
  // would leave that CR in the line's value.
  void TerminateLine(size_t index) {
    std::string& line = FLines[index];
    if (line.ends_with('\r')) {
      line += '\n';
    } else if (!line.ends_with('\n')) {
      line += FNewLine;
    }
  }

  std::vector<std::string> FLines;
  std::string FNewLine;
};

}  // namespace

int32_t ParseIniInteger(std::string_view text, int32_t defaultValue) {
  return ParseValueText(text).value_or(defaultValue);
}

TWindowSettings ReadSettingsText(std::string_view text) {
  TWindowSettings settings;
  const TIniText ini(text);
  for (const TSettingKey& key : SettingKeys) {
    int32_t& field = settings.*key.Field;
    const auto value = ini.Value(key.Section, key.Key);
    field = value ? ParseIniInteger(*value, field) : field;
  }
  if (const auto filter = ini.Value(FilterKey.Section, FilterKey.Key)) {
    settings.Filter = *filter;
  }
  return settings;
}

std::string UpdateSettingsText(std::string_view oldText, const TWindowSettings& s) {
  TIniText ini(oldText);
  for (const TSettingKey& key : SettingKeys) {
    ini.SetValue(key.Section, key.Key, std::to_string(s.*key.Field));
  }
  // A file that never had a filter gets none written: it stays as it was.
  if (!s.Filter.empty() || ini.Value(FilterKey.Section, FilterKey.Key)) {
    std::string filter = s.Filter;
    std::ranges::replace_if(
        filter, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    ini.SetValue(FilterKey.Section, FilterKey.Key, filter);
  }
  return ini.Text();
}

}  // namespace gander
