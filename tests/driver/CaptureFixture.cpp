#include "tests/driver/CaptureFixture.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace gander {

bool TRecord::From(const TMacAddress& source) const {
  return FFrame.size() >= 12 && std::equal(source.begin(), source.end(), FFrame.begin() + 6);
}

uint16_t TRecord::EtherType() const {
  return FFrame.size() >= 14 ? static_cast<uint16_t>(FFrame[12] << 8 | FFrame[13]) : 0;
}

std::vector<TRecord> ParseRecords(const uint8_t* buffer, uint32_t bytes) {
  std::vector<TRecord> records;
  uint32_t offset = 0;
  while (offset < bytes) {
    EXPECT_LE(offset + BPF_HDR_LEN, bytes) << "record header past the received bytes";
    if (offset + BPF_HDR_LEN > bytes) {
      break;
    }
    TRecord record;
    record.FOffset = offset;
    std::memcpy(&record.FHeader, buffer + offset, BPF_HDR_LEN);
    const bpf_hdr& header = record.FHeader;
    EXPECT_EQ(header.bh_hdrlen, BPF_HDR_LEN);
    EXPECT_LE(header.bh_caplen, header.bh_datalen);
    EXPECT_LT(header.bh_tstamp.tv_usec, 1000000u);
    uint64_t end = uint64_t{offset} + BPF_HDR_LEN + header.bh_caplen;
    EXPECT_LE(end, bytes) << "frame past the received bytes";
    if (header.bh_hdrlen != BPF_HDR_LEN || end > bytes) {
      break;
    }
    const uint8_t* frame = buffer + offset + BPF_HDR_LEN;
    record.FFrame.assign(frame, frame + header.bh_caplen);
    records.push_back(std::move(record));
    offset = WordAlign(offset + BPF_HDR_LEN + header.bh_caplen);
  }
  return records;
}

std::vector<TRecord> FromPeer(const std::vector<TRecord>& records) {
  std::vector<TRecord> chosen;
  std::copy_if(records.begin(), records.end(), std::back_inserter(chosen),
               [](const TRecord& record) { return record.From(TestPeerMac); });
  return chosen;
}

TAdapterPtr OpenAdapter(const std::string& name) {
  TAdapterPtr adapter(PacketOpenAdapter(name.c_str()));
  EXPECT_NE(adapter, nullptr) << "open " << name << ": " << std::strerror(errno);
  if (adapter != nullptr) {
    EXPECT_TRUE(PacketSetReadTimeout(adapter.get(), 100));
  }
  return adapter;
}

TReceiver::TReceiver(ADAPTER* adapter, uint32_t bufferSize)
    : FAdapter(adapter), FBuffer(bufferSize), FPacket(PacketAllocatePacket()) {
  EXPECT_NE(FPacket, nullptr);
  PacketInitPacket(FPacket.get(), FBuffer.data(), bufferSize);
}

std::vector<TRecord> TReceiver::ReceiveOnce(bool wait) {
  // Stale bytes must not pass for a record.
  std::fill(FBuffer.begin(), FBuffer.end(), 0xee);
  if (!PacketReceivePacket(FAdapter, FPacket.get(), wait ? 1 : 0)) {
    ADD_FAILURE() << "PacketReceivePacket: " << std::strerror(errno);
    return {};
  }
  EXPECT_LE(FPacket->ulBytesReceived, FBuffer.size());
  return ParseRecords(FBuffer.data(), std::min<uint32_t>(FPacket->ulBytesReceived,
                                                         static_cast<uint32_t>(FBuffer.size())));
}

std::vector<TRecord> TReceiver::ReceiveUntil(
    const std::function<bool(const std::vector<TRecord>&)>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<TRecord> collected;
  while (!done(collected) && std::chrono::steady_clock::now() < deadline) {
    std::vector<TRecord> more = FromPeer(ReceiveOnce());
    collected.insert(collected.end(), more.begin(), more.end());
    if (testing::Test::HasFailure()) {
      break;
    }
  }
  return collected;
}

std::vector<TRecord> TReceiver::ReceiveCount(size_t count) {
  return ReceiveUntil([count](const std::vector<TRecord>& got) { return got.size() >= count; });
}

int64_t NowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

int64_t RecordMicroseconds(const TRecord& record) {
  return int64_t{record.FHeader.bh_tstamp.tv_sec} * 1000000 + record.FHeader.bh_tstamp.tv_usec;
}

namespace {

// In a mount namespace of the calling process's own, an empty tmpfs over
// the directory the driver runs the helper from, when it exists.
bool HideInstalledHelper() {
  const std::string directory = std::filesystem::path(GANDER_HELPER_PATH).parent_path();
  std::error_code error;
  if (!std::filesystem::exists(directory, error)) {
    return true;
  }
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("gander-hidden", directory.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

}  // namespace

int RunWithoutCapabilities(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    if (!HideInstalledHelper()) {
      _exit(HelperNotHidden);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    if (syscall(SYS_capset, &header, none) != 0) {
      _exit(254);
    }
    _exit(body());
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

}  // namespace gander
