// RingFileName (declared in gander/SaveFileWriter.h): plain string work, a
// unit of its own so that every platform's build defines it, the Windows
// one included, where the writer itself is refused.
#include <cstdint>
#include <cstdio>
#include <string>

#include "gander/SaveFileWriter.h"

namespace gander {

std::string RingFileName(const std::string& path, uint32_t index, uint32_t count) {
  int width = 0;
  for (uint32_t rest = count == 0 ? 0 : count - 1; rest > 0; rest /= 10) {
    ++width;
  }
  if (index == 0 && width == 0) {
    return path;
  }
  char digits[16];
  std::snprintf(digits, sizeof digits, "%0*u", width, index);
  return path + digits;
}

}  // namespace gander
