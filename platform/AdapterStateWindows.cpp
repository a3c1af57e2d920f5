#include "platform/AdapterState.h"

TAdapterState ReadAdapterState(const std::string&) {
  return {};
}
