#include "platform/StringList.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gander {

namespace {

using namespace std::string_view_literals;
using TItems = std::vector<std::string>;

TItems ItemsOf(const TStringList& list) {
  TItems items;
  for (int i = 0; i < list.Count(); ++i) {
    items.push_back(list.Strings(i));
  }
  return items;
}

struct TCommaCase {
  const char* name;
  std::string_view text;
  TItems items;
};

void PrintTo(const TCommaCase& c, std::ostream* os) {
  *os << c.name;
}

class CommaTextTest : public testing::TestWithParam<TCommaCase> {};

TEST_P(CommaTextTest, Splits) {
  TStringList list;
  list.Add("left over");
  list.SetCommaText(GetParam().text);
  EXPECT_EQ(ItemsOf(list), GetParam().items);
}

const TCommaCase CommaCases[] = {
    {"Empty", ""sv, {}},
    {"OnlyBlanks", " \t\r\n"sv, {}},
    {"One", "eth0"sv, {"eth0"}},
    {"Two", "eth0,lo"sv, {"eth0", "lo"}},
    {"BlanksAroundComma", "  a \t, \n b  "sv, {"a", "b"}},
    {"Codes1To32AreBlanks",
     "\x01"
     "a\x1f,\x02"
     "b\x20"sv,
     {"a", "b"}},
    {"SpaceEndsPlainItem", "a b"sv, {"a", "b"}},
    {"TabEndsPlainItem", "a\tb,c"sv, {"a", "b", "c"}},
    // The loop adds an item only while text is left, and the blanks and the
    // one comma after an item are skipped before it looks: a trailing comma
    // gives no empty last item.
    {"TrailingComma", "a,"sv, {"a"}},
    {"TrailingCommaAndBlanks", "a , "sv, {"a"}},
    {"TwoTrailingCommas", "a,,"sv, {"a", ""}},
    {"LoneComma", ","sv, {""}},
    {"LeadingComma", ",a"sv, {"", "a"}},
    {"TwoCommasGiveEmptyItem", "a,,b"sv, {"a", "", "b"}},
    {"BlankBetweenCommas", "a, ,b"sv, {"a", "", "b"}},
    {"Quoted", "\"a b\",c"sv, {"a b", "c"}},
    {"QuotedComma", "\"a,b\""sv, {"a,b"}},
    {"QuotedBlanksKept", "\" a \""sv, {" a "}},
    {"DoubledQuotes", "\"say \"\"hi\"\"\""sv, {"say \"hi\""}},
    {"EmptyQuoted", "\"\",x"sv, {"", "x"}},
    {"OnlyADoubledQuote", "\"\"\"\""sv, {"\""}},
    {"UnterminatedQuoteRunsToEnd", "a,\"b c,d"sv, {"a", "b c,d"}},
    {"UnterminatedWithDoubledQuote", "\"a\"\"b"sv, {"a\"b"}},
    {"LoneQuote", "\""sv, {""}},
    {"ItemAfterQuotedWithoutComma", "\"a\"b"sv, {"a", "b"}},
    {"QuoteInsidePlainItem", "a\"b,c"sv, {"a\"b", "c"}},
    {"NulEndsText", "a\0b,c"sv, {"a"}},
    {"NulAfterComma", "a,\0,b"sv, {"a"}},
    {"NulFirst", "\0a"sv, {}},
    {"NulInsideQuotes", "\"a\0b\""sv, {"a"}},
    {"Code127IsOrdinary",
     "a\x7f"
     "b"sv,
     {"a\x7f"
      "b"}},
    {"Utf8IsOrdinary",
     "caf\xc3\xa9,na\xc3\xafve \xe2\x82\xac"sv,
     {"caf\xc3\xa9", "na\xc3\xafve", "\xe2\x82\xac"}},
    {"HighByteAlone", "\xa0,\xff"sv, {"\xa0", "\xff"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommaTextTest, testing::ValuesIn(CommaCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StringListTest, IndexOfFindsFirstExactMatch) {
  TStringList list;
  list.SetCommaText("eth0,ETH0,eth0,\"\"");
  EXPECT_EQ(list.IndexOf("eth0"), 0);
  EXPECT_EQ(list.IndexOf("ETH0"), 1);
  EXPECT_EQ(list.IndexOf("Eth0"), -1);
  EXPECT_EQ(list.IndexOf("eth"), -1);
  EXPECT_EQ(list.IndexOf(""), 3);
  list.Clear();
  EXPECT_EQ(list.IndexOf("eth0"), -1);
}

TEST(StringListTest, StringsRejectsBadIndex) {
  TStringList list;
  EXPECT_THROW(list.Strings(0), std::out_of_range);
  list.Add("a");
  list.Add("b");
  EXPECT_EQ(list.Strings(1), "b");
  for (int bad : {-1, 2, 1000}) {
    EXPECT_THROW(list.Strings(bad), std::out_of_range) << bad;
  }
}

TEST(StringListTest, CapacityBelowCountIsRefused) {
  TStringList list;
  list.SetCapacity(10);
  list.SetCommaText("a,b,c");
  EXPECT_NO_THROW(list.SetCapacity(3));
  EXPECT_THROW(list.SetCapacity(2), std::out_of_range);
  EXPECT_THROW(list.SetCapacity(-1), std::out_of_range);
  EXPECT_EQ(list.Count(), 3);
}

TEST(StringListTest, CommaTextQuotesOnlyWhatNeedsIt) {
  const struct {
    TItems items;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"eth0", "lo"}, "eth0,lo"},
      {{"a b"}, "\"a b\""},
      {{"a,b"}, "\"a,b\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"a\tb"}, "\"a\tb\""},
      {{"a", ""}, "a,\"\""},
      {{""}, "\"\""},
      {{"caf\xc3\xa9"}, "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    TStringList list;
    for (const auto& item : c.items) {
      list.Add(item);
    }
    EXPECT_EQ(list.CommaText(), c.text);
  }
}

TEST(StringListTest, CommaTextRoundTrips) {
  // Items built from the characters that matter to the rules.
  const std::string alphabet = std::string("ab ,\"\t\x01\x1f\x7f\xc3\xa9\xff");
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> itemCount(0, 5);
  std::uniform_int_distribution<int> itemLength(0, 6);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 2000; ++round) {
    TStringList list;
    for (int i = itemCount(random); i > 0; --i) {
      std::string item;
      for (int j = itemLength(random); j > 0; --j) {
        item += alphabet[pick(random)];
      }
      list.Add(item);
    }
    TStringList copy;
    copy.SetCommaText(list.CommaText());
    ASSERT_EQ(ItemsOf(copy), ItemsOf(list)) << "comma text: " << list.CommaText();
  }
}

TEST(StringListTest, CommaTextRefusesItemWithNul) {
  TStringList list;
  list.Add("ok");
  list.Add(std::string("a\0b", 3));
  EXPECT_THROW(list.CommaText(), std::invalid_argument);
}

}  // namespace

}  // namespace gander
