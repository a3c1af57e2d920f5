// The capture helper, seen from the driver: when the caller may not open
// an AF_PACKET socket itself, the installed helper opens one and passes it
// over (helper/HelperProtocol.h).
//
// The helper is run only from its fixed installed path and only if it and
// every directory above it belong to root and no one else can write them
// (driver/TrustedPath.h); it is run from the descriptor that passed that
// check, with an empty environment and no descriptors but its own.
//
// Thread rules: any thread. It starts a process and waits for it, a few
// milliseconds normally and never longer than HelperReplyTimeout.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "base/FileDescriptor.h"

// Where `make install` puts the helper; fixed when the library is built.
extern const char* const CaptureHelperPath;

inline constexpr std::chrono::milliseconds HelperReplyTimeout{5000};

// The packet socket the helper at helperPath opened for interfaceName, or
// the errno that says why there is none: EPERM when no trusted helper is
// there, EACCES when the helper refused the caller (or the caller may not
// run it), ENODEV for an unknown interface, ETIMEDOUT when it did not
// answer in time.
std::expected<TFileDescriptor, int> OpenSocketThroughHelper(const std::string& helperPath,
                                                            const char* interfaceName);
