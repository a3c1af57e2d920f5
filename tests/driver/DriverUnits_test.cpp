// The driver's pure pieces: ring geometry, link speed in 32 bits, UTF-8
// names and the adapter-name layout for lists no machine here has.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/AdapterNames.h"
#include "driver/Interface.h"
#include "driver/Ring.h"

namespace gander {

namespace {

TEST(RingGeometry, GivesAtLeastTheBytesAskedForInWholeBlocks) {
  for (uint64_t bytes : {uint64_t{1}, uint64_t{262144}, uint64_t{1000000}, uint64_t{4194304},
                         uint64_t{16777216}, uint64_t{67108864}, uint64_t{2147483647}}) {
    TRingGeometry geometry = RingGeometryFor(bytes);
    EXPECT_GE(geometry.Bytes(), bytes) << bytes;
    EXPECT_LT(geometry.Bytes(),
              std::max<uint64_t>(bytes, RingMinimumBlocks * RingBlockSize) + RingBlockSize)
        << bytes;
    EXPECT_GE(geometry.BlockCount, RingMinimumBlocks) << bytes;
    EXPECT_TRUE(ValidRingGeometry(geometry)) << bytes;
  }
}

TEST(RingGeometry, BlockHoldsTheLargestLoopbackFrame) {
  // lo's MTU plus its Ethernet header, the frame header and the address.
  EXPECT_GT(RingBlockSize, 65536u + 14u + 128u);
}

TEST(RingGeometry, RefusesWhatTheKernelWouldRefuse) {
  EXPECT_FALSE(ValidRingGeometry({3 * 4096, 4}));  // not a power of two
  EXPECT_FALSE(ValidRingGeometry({1024, 4}));      // under a page
  EXPECT_FALSE(ValidRingGeometry({65536, 0}));
  EXPECT_TRUE(ValidRingGeometry({65536, 1}));
}

TEST(LinkSpeed, MegabitsBecomeBitsWithoutWrapping) {
  struct TCase {
    uint32_t FMegabits;
    uint32_t FBits;
  };
  for (TCase c : {TCase{0, 0}, TCase{10, 10000000}, TCase{100, 100000000}, TCase{1000, 1000000000},
                  TCase{4294, 4294000000u}, TCase{4295, UINT32_MAX}, TCase{10000, UINT32_MAX},
                  TCase{UINT32_MAX - 1, UINT32_MAX}, TCase{UINT32_MAX, 0}}) {
    EXPECT_EQ(BitsPerSecond(c.FMegabits), c.FBits) << c.FMegabits;
  }
}

TEST(AdapterNameText, Utf8BecomesUtf16AndOtherBytesLoneSurrogates) {
  struct TCase {
    const char* Name;
    std::u16string Expected;
  };
  for (const TCase& c : {
           TCase{"eth0", u"eth0"}, TCase{"\xc3\xa9th", u"\u00e9th"},
           TCase{"\xf0\x9f\x90\x8d", u"\U0001F40D"}, TCase{"\xff", u"\xdcff"},
           TCase{"\xc3", u"\xdcc3"},                                // cut short
           TCase{"n\xe9", u"n\xdce9"},                              // Latin-1
           TCase{"\xc0\x80", u"\xdcc0\xdc80"},                      // overlong
           TCase{"\xed\xa0\x80", u"\xdced\xdca0\xdc80"},            // a surrogate in UTF-8
           TCase{"\xe0\x80\x80x", u"\xdce0\xdc80\xdc80x"},          // overlong, then ASCII
           TCase{"\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"},  // above U+10FFFF
           TCase{"\xc3\xa9\xff\xc3\xa9", u"\u00e9\xdcff\u00e9"},    // mixed
       }) {
    EXPECT_EQ(Utf16FromName(c.Name), c.Expected) << c.Name;
  }
}

TEST(AdapterNameLayout, EmptyListIsTwoNuls) {
  std::vector<char16_t> buffer(4, u'x');
  uint32_t size = 4;
  EXPECT_TRUE(WriteAdapterNames({}, buffer.data(), size));
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buffer, (std::vector<char16_t>{0, 0, u'x', u'x'}));

  std::vector<char16_t> one(2, u'x');
  size = 1;
  EXPECT_FALSE(WriteAdapterNames({}, one.data(), size));
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(one, (std::vector<char16_t>{0, u'x'}));
}

TEST(AdapterNameLayout, NamesWithOneNulBetweenAndTwoAtTheEnd) {
  std::vector<std::u16string> names{u"lo", u"eth0"};
  std::vector<char16_t> buffer(10, u'x');
  uint32_t size = 10;
  EXPECT_TRUE(WriteAdapterNames(names, buffer.data(), size));
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(buffer, (std::vector<char16_t>{u'l', u'o', 0, u'e', u't', u'h', u'0', 0, 0, u'x'}));
}

}  // namespace

}  // namespace gander
