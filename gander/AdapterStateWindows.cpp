#include "gander/AdapterState.h"

namespace gander {

TAdapter DescribeAdapter(const std::string& name) {
  TAdapter adapter;
  adapter.Name = name;
  return adapter;
}

}  // namespace gander
