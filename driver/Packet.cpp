// The C entries of libPacket.so: argument checks, then the adapter's work.
// No exception leaves an entry; failures come back as the entry's failure
// result with errno saying why.

// The entries are the library's exports (Packet.map, written from
// PacketEntries.def); the build hides everything else.
#pragma GCC visibility push(default)
#include "driver/Packet.h"
#pragma GCC visibility pop

#include <cerrno>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "driver/Adapter.h"
#include "driver/AdapterNames.h"
#include "helper/RingGroup.h"

// The entries are C and stay at global scope; what they run is Gander's.
using namespace gander;

namespace {

constexpr PacketBool Success = 1;
constexpr PacketBool Failure = 0;

PacketBool Fail(int error) {
  errno = error;
  return Failure;
}

PacketBool Outcome(int error) {
  return error == 0 ? Success : Fail(error);
}

// Runs an entry's body; an exception becomes failure with an errno, since
// the caller is C and cannot catch it.
template <typename TResult, typename TBody>
TResult Guarded(TResult failure, TBody&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    errno = EIO;
  }
  return failure;
}

std::expected<std::vector<std::u16string>, int> AdapterNamesUtf16() {
  auto names = CaptureInterfaceNames();
  if (!names) {
    return std::unexpected(names.error());
  }
  std::vector<std::u16string> wide;
  for (const std::string& name : *names) {
    wide.push_back(Utf16FromName(name));
  }
  return wide;
}

}  // namespace

PacketBool PacketGetAdapterNames(char16_t* names, uint32_t* size) {
  return Guarded(Failure, [&] {
    if (size == nullptr || (names == nullptr && *size != 0)) {
      return Fail(EINVAL);
    }
    auto wide = AdapterNamesUtf16();
    if (!wide) {
      return Fail(wide.error());
    }
    return WriteAdapterNames(*wide, names, *size) ? Success : Fail(ENOBUFS);
  });
}

ADAPTER* PacketOpenAdapter(const char* name) {
  return Guarded<ADAPTER*>(nullptr, [&]() -> ADAPTER* {
    auto adapter = ADAPTER::Open(name);
    if (!adapter) {
      errno = adapter.error();
      return nullptr;
    }
    return adapter->release();
  });
}

void PacketCloseAdapter(ADAPTER* adapter) {
  if (adapter == nullptr) {
    errno = EINVAL;
    return;
  }
  std::unique_ptr<ADAPTER> closing(adapter);
}

PACKET* PacketAllocatePacket(void) {
  return Guarded<PACKET*>(nullptr, [] { return std::make_unique<PACKET>().release(); });
}

void PacketInitPacket(PACKET* packet, void* buffer, uint32_t length) {
  if (packet == nullptr) {
    errno = EINVAL;
    return;
  }
  *packet = PACKET{};
  packet->Buffer = buffer;
  packet->Length = buffer != nullptr ? length : 0;
}

void PacketFreePacket(PACKET* packet) {
  if (packet == nullptr) {
    errno = EINVAL;
    return;
  }
  std::unique_ptr<PACKET> freeing(packet);
}

PacketBool PacketReceivePacket(ADAPTER* adapter, PACKET* packet, PacketBool wait) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr || packet == nullptr) {
      return Fail(EINVAL);
    }
    packet->ulBytesReceived = 0;
    packet->bIoComplete = 0;
    auto received =
        adapter->Receive(static_cast<uint8_t*>(packet->Buffer), packet->Length, wait != 0);
    if (!received) {
      return Fail(received.error());
    }
    packet->ulBytesReceived = *received;
    packet->bIoComplete = 1;
    return Success;
  });
}

PacketBool PacketWaitPacket(ADAPTER* adapter, PACKET* packet) {
  if (adapter == nullptr || packet == nullptr) {
    return Fail(EINVAL);
  }
  return Success;
}

PacketBool PacketSendPacket(ADAPTER* adapter, PACKET* packet, PacketBool /*wait*/) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr || packet == nullptr || packet->Buffer == nullptr) {
      return Fail(EINVAL);
    }
    return Outcome(adapter->Send({static_cast<const uint8_t*>(packet->Buffer), packet->Length}));
  });
}

PacketBool PacketResetAdapter(ADAPTER* adapter) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr) {
      return Fail(EINVAL);
    }
    return Outcome(adapter->Reset());
  });
}

PacketBool PacketSetHwFilter(ADAPTER* adapter, uint32_t filter) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr) {
      return Fail(EINVAL);
    }
    return Outcome(adapter->SetHwFilter(filter));
  });
}

PacketBool PacketRequest(ADAPTER* adapter, PacketBool /*set*/, PACKET_OID_DATA* oidData) {
  if (adapter == nullptr || oidData == nullptr) {
    return Fail(EINVAL);
  }
  // NDIS object identifiers have no counterpart here.
  return Fail(EOPNOTSUPP);
}

PacketBool PacketSetBuff(ADAPTER* adapter, int bytes) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr) {
      return Fail(EINVAL);
    }
    return Outcome(adapter->SetBuffer(bytes));
  });
}

PacketBool PacketSetBpf(ADAPTER* adapter, bpf_program* program) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr || program == nullptr || program->bf_insns == nullptr) {
      return Fail(EINVAL);
    }
    return Outcome(adapter->SetProgram({program->bf_insns, program->bf_len}));
  });
}

PacketBool PacketGetStats(ADAPTER* adapter, bpf_stat* stats) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr || stats == nullptr) {
      return Fail(EINVAL);
    }
    auto counts = adapter->Statistics();
    if (!counts) {
      return Fail(counts.error());
    }
    *stats = *counts;
    return Success;
  });
}

PacketBool PacketGetNetType(ADAPTER* adapter, NetType* type) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr || type == nullptr) {
      return Fail(EINVAL);
    }
    *type = adapter->NetworkType();
    return Success;
  });
}

PacketBool PacketSetReadTimeout(ADAPTER* adapter, int milliseconds) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr) {
      return Fail(EINVAL);
    }
    return Outcome(adapter->SetReadTimeout(milliseconds));
  });
}

PacketBool PacketLendFrames(ADAPTER* adapter, PACKET_LOAN* loan, PacketBool wait) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr || loan == nullptr) {
      return Fail(EINVAL);
    }
    loan->Count = 0;
    loan->Ticket = 0;
    auto lent = adapter->Lend(loan->Frames, loan->Capacity, wait != 0);
    if (!lent) {
      return Fail(lent.error());
    }
    loan->Count = lent->Count;
    loan->Ticket = lent->Ticket;
    return Success;
  });
}

PacketBool PacketReturnFrames(ADAPTER* adapter, uint64_t ticket) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr) {
      return Fail(EINVAL);
    }
    return Outcome(adapter->Return(ticket));
  });
}

static_assert(uint32_t{PACKET_RINGS_BY_FLOW} == RingsByFlow &&
              uint32_t{PACKET_RINGS_BY_CPU} == RingsByCpu && PACKET_RINGS_MAX == MaximumRings);

PacketBool PacketOpenAdapterRings(const char* name, uint32_t count, uint32_t spread,
                                  ADAPTER** adapters) {
  return Guarded(Failure, [&] {
    if (name == nullptr || adapters == nullptr) {
      return Fail(EINVAL);
    }
    auto rings = ADAPTER::OpenRings(name, count, spread);
    if (!rings) {
      return Fail(rings.error());
    }
    for (size_t i = 0; i < rings->size(); ++i) {
      adapters[i] = (*rings)[i].release();
    }
    return Success;
  });
}

PacketBool PacketSetMinToCopy(ADAPTER* adapter, int bytes) {
  return Guarded(Failure, [&] {
    if (adapter == nullptr || bytes < 0) {
      return Fail(EINVAL);
    }
    return Outcome(adapter->SetImmediate(bytes == 0));
  });
}
