// The names of a ring's files.
#include <gtest/gtest.h>

#include "gander/SaveFileWriter.h"
#include "tests/gander/RingFileNameCases.h"

namespace gander {

namespace {

TEST(RingFileNameTest, NamesFilesAsTcpdumpDoes) {
  for (const TRingNameCase& c : RingNameCases) {
    EXPECT_EQ(gander::RingFileName("cap", c.Index, c.Count), c.Name)
        << c.Index << " of " << c.Count;
  }
}

}  // namespace

}  // namespace gander
