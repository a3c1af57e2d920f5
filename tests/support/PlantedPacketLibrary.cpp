// A libPacket.so that a privileged program must never load: loading it runs
// its constructor, which leaves the marker file that GANDER_PLANTED_MARKER
// names. It has none of the driver's entries.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace gander {

namespace {

[[gnu::constructor]] void LeaveMarker() {
  const char* path = std::getenv("GANDER_PLANTED_MARKER");
  if (path == nullptr) {
    return;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
  }
}

}  // namespace

}  // namespace gander
