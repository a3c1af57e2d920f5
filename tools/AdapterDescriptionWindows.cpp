// What ganderdump -D says of an adapter on Windows: the driver's 17 entries
// tell nothing of an adapter's state before it is opened, so only that.
#include "tools/AdapterDescription.h"

namespace gander {

std::string DescribeAdapter(unsigned, int) {
  return "[]";
}

std::string AdapterDescription(const std::string&) {
  return "[]";
}

}  // namespace gander
