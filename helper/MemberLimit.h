// Whether a member of the capture group may start one more capture: the
// bound of helper/CaptureLimits.h, read from the install's settings file
// and checked against the user's live helpers.
//
// The count is the kernel's, never a file the user could write: the live
// processes of the caller's real user that carry the helper's process name
// (HelperProcessName, which every helper sets first of all and a user
// cannot change on a helper, not being in its thread group nor able to
// trace it). Every helper names itself before it counts, so of any two
// helpers the later to count sees the other: no number of starts at once
// gets past the bound (some of them may be refused that a slower start
// would have let in). Zombies hold no ring and are not counted, so a helper
// killed mid-capture frees its place as it dies.
//
// The helper has one thread; none of this keeps state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace gander {

inline constexpr const char* HelperProcessName = "gander-capture";

// The name ps, top and pgrep show, and the one the count looks for.
void NameThisProcess();

// 0 when the caller may start captures more (a capture on several rings is
// one per ring: each holds a ring of its own); otherwise EDQUOT, with
// why in message (NUL-terminated, naming the limit and the settings file,
// or what keeps the helper from judging it). Root always may.
int CheckMemberLimit(uint32_t captures, char* message, size_t size);

}  // namespace gander
