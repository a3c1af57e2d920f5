// The library's ring file names in the Windows build (gander/RingFileName.cpp),
// where the writer itself is refused: the same table as the Linux test.
// Prints each name that differs and exits 1; exits 0 when all held.
#include <cstdio>
#include <string>

#include "gander/SaveFileWriter.h"
#include "tests/gander/RingFileNameCases.h"

using namespace gander;

int main() {
  bool good = true;
  for (const TRingNameCase& c : RingNameCases) {
    const std::string name = gander::RingFileName("cap", c.Index, c.Count);
    if (name != c.Name) {
      std::printf("file %u of %u: %s, not %s\n", c.Index, c.Count, name.c_str(), c.Name);
      good = false;
    }
  }
  std::printf("RingFileName: %s\n", good ? "ok" : "FAILED");
  return good ? 0 : 1;
}
