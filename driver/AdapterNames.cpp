#include "driver/AdapterNames.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/FileDescriptor.h"
#include "driver/Interface.h"

namespace gander {

namespace {

struct TNameIndexRelease {
  void operator()(struct if_nameindex* list) const { if_freenameindex(list); }
};

std::expected<TFileDescriptor, int> QuerySocket() {
  // Any socket can ask about interfaces; a datagram one needs no privilege.
  TFileDescriptor socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socketFd.Valid()) {
    socketFd = TFileDescriptor(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }
  if (!socketFd.Valid()) {
    return std::unexpected(errno);
  }
  return socketFd;
}

// Appends the code point of the UTF-8 sequence at text[i], advancing i;
// false for a malformed, overlong or surrogate sequence.
bool AppendCodePoint(std::string_view text, size_t& i, std::u16string& out) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = byte(i);
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xe  ? 3
                  : (lead >> 3) == 0x1e ? 4
                                        : 0;
  if (length == 0 || i + length > text.size()) {
    return false;
  }
  uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) {
      return false;
    }
    code = (code << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < Smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    return false;
  }
  if (code >= 0x10000) {
    code -= 0x10000;
    out.push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
    out.push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
  } else {
    out.push_back(static_cast<char16_t>(code));
  }
  i += length;
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, int> CaptureInterfaceNames() {
  auto querySocket = QuerySocket();
  if (!querySocket) {
    return std::unexpected(querySocket.error());
  }
  std::unique_ptr<struct if_nameindex, TNameIndexRelease> list(if_nameindex());
  if (!list) {
    return std::unexpected(errno);
  }
  std::vector<std::pair<unsigned, std::string>> found;
  for (const struct if_nameindex* entry = list.get(); entry->if_index != 0; ++entry) {
    // An interface that went away since the listing simply is not offered.
    auto type = InterfaceHardwareType(querySocket->Get(), entry->if_name);
    if (type && DeliversEthernetFrames(*type)) {
      found.emplace_back(entry->if_index, entry->if_name);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [index, name] : found) {
    names.push_back(std::move(name));
  }
  return names;
}

std::u16string Utf16FromName(std::string_view name) {
  std::u16string out;
  for (size_t i = 0; i < name.size();) {
    if (!AppendCodePoint(name, i, out)) {
      out.push_back(static_cast<char16_t>(0xdc00 + static_cast<uint8_t>(name[i])));
      ++i;
    }
  }
  return out;
}

bool WriteAdapterNames(std::span<const std::u16string> names, char16_t* buffer, uint32_t& size) {
  uint64_t needed = names.empty() ? 2 : 1;
  for (const std::u16string& name : names) {
    needed += name.size() + 1;
  }
  const uint64_t capacity = size;
  size = needed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(needed);
  if (capacity == 0) {
    return false;  // a query for the size; buffer may be null
  }
  uint64_t used = 0;
  size_t written = 0;
  for (const std::u16string& name : names) {
    // The name, its NUL and the list's closing NUL must all fit.
    if (used + name.size() + 2 > capacity) {
      break;
    }
    std::copy(name.begin(), name.end(), buffer + used);
    used += name.size();
    buffer[used++] = u'\0';
    ++written;
  }
  uint64_t closing = written == 0 ? std::min<uint64_t>(2, capacity) : 1;
  std::fill_n(buffer + used, closing, u'\0');
  return written == names.size() && used + closing == needed;
}

}  // namespace gander
