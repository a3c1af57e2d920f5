// A Qt style plugin that a user plants through QT_PLUGIN_PATH and
// QT_STYLE_OVERRIDE. Loading it runs its constructor, which tries what an
// attacker would, opening a packet socket, writes what it could do to the
// file GANDER_PLANTED_MARKER names, and ends the program.
#include <QStyle>
#include <QStylePlugin>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

class TPlantedStylePlugin : public QStylePlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QStyleFactoryInterface_iid FILE "PlantedStylePlugin.json")

 public:
  QStyle* create(const QString&) override { return nullptr; }
};

namespace {

[[gnu::constructor]] void TryToCapture() {
  const char* path = std::getenv("GANDER_PLANTED_MARKER");
  if (path == nullptr) {
    return;
  }
  const int packetSocket = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  std::ifstream status("/proc/self/status");
  std::ofstream marker(path);
  marker << "loaded\n"
         << "packet socket: " << (packetSocket >= 0 ? "opened" : "refused") << "\n"
         << std::string(std::istreambuf_iterator<char>(status), std::istreambuf_iterator<char>());
  marker.close();
  _exit(0);
}

}  // namespace

#include "PlantedStylePlugin.moc"
