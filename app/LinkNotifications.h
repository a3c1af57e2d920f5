// The kernel's word that network interfaces appeared, went away or changed
// (renamed, up or down), from an rtnetlink socket of the link group. The
// socket is silent while nothing changes, so a program can watch it with
// its event loop at no cost.
//
// Thread rules: one thread at a time per object.
#pragma once

#include <expected>
#include <utility>

#include "base/FileDescriptor.h"

namespace gander {

class TLinkNotifications {
 public:
  // Subscribes to the link notifications of the caller's network
  // namespace; the error is an errno. Needs no privilege.
  static std::expected<TLinkNotifications, int> Open();

  // Becomes readable when a notification waits.
  int Descriptor() const { return FSocket.Get(); }
  // Takes every notification waiting, without blocking. True when any link
  // changed, or when the kernel dropped notifications because they came
  // faster than they were taken: the list must be read again either way.
  bool TakeAll();

 private:
  explicit TLinkNotifications(TFileDescriptor socket) : FSocket(std::move(socket)) {}

  TFileDescriptor FSocket;
};

}  // namespace gander
