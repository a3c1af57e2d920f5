#include "platform/AdapterState.h"

namespace gander {

TAdapterState ReadAdapterState(const std::string&) {
  return {};
}

}  // namespace gander
