#include "app/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ExecutableDirectory.h"
#include "base/FileDescriptor.h"
#include "base/Retry.h"

namespace gander {

// QSettings is not used for the file: it unquotes values, decodes "\x31" and
// "@ByteArray(...)", cuts values at ";", trims trailing blanks, matches keys
// case-sensitively, and on a save sorts keys, drops comments and lines it cannot
// parse and rewrites other sections' values in its own escaping ("C:\dir"
// comes back altered). The format here is small enough to read line by line.

namespace {

constexpr qint64 MaxFileSize = static_cast<qint64>(MaxSettingsFileSize);

// ---- The file -------------------------------------------------------------

// Root may write a file or directory whatever its mode; a file with no write
// bit at all is still meant to be read-only, as the read-only attribute of the
// original platform was for every user.
bool IsWritable(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  return ::stat(native.constData(), &st) == 0 && (st.st_mode & 0222) != 0 &&
         ::faccessat(AT_FDCWD, native.constData(), W_OK, AT_EACCESS) == 0;
}

// Whether opening the file follows a symbolic link at its name.
enum class TLinks { Follow, Refuse };

struct TFileText {
  std::string Text;
  mode_t Mode;  // permission bits
};

// The whole text of a regular file, or nothing when it is missing, unreadable,
// not a regular file or too large. Opened without blocking and judged by what
// was opened, not by its name: a FIFO put in the file's place after a check of
// the name would hang the window until some writer came.
std::optional<TFileText> ReadFileText(const QString& path, TLinks links) {
  const int noFollow = links == TLinks::Refuse ? O_NOFOLLOW : 0;
  const TFileDescriptor fd(::open(QFile::encodeName(path).constData(),
                                  O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | noFollow));
  struct stat st {};
  QFile file;
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !file.open(fd.Get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
    return std::nullopt;
  }
  // Asks for the file's own size, not the limit, since read(n) allocates n
  // bytes at once; a file longer than its size said (it grew meanwhile, or
  // its file system reports none) is read on up to the limit.
  const qint64 size = std::min(file.size(), MaxFileSize);
  QByteArray bytes = file.read(size + 1);
  if (bytes.size() > size) {
    bytes += file.read(MaxFileSize + 1 - bytes.size());
  }
  if (bytes.size() > MaxFileSize || file.error() != QFileDevice::NoError) {
    return std::nullopt;
  }
  return TFileText{bytes.toStdString(), st.st_mode & 0777};
}

// A new file beside path, named after it, made as any new file is (0666 less
// the umask); -1 when none can be made. The names are random, so two saves at
// once, or a copy a crash left behind, do not stand in the way.
int CreateCopy(const std::string& path, std::string& name) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = path + "." + std::to_string(random());
    // Never writable by others, whatever the umask: the window adopts the
    // filter the file holds.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = RetryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
    if (written <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Writes a copy beside the file, with the old file's permissions (narrowed
// to 0644), syncs it
// and renames it over the file's name, so a save cut short leaves the old
// file whole and no copy behind. rename() replaces the name itself: were a
// link put there meanwhile, the link would go and the file it names would
// not be written. (QSaveFile follows a link at the name and replaces the
// file it names, so it is not used.)
bool ReplaceFile(const QString& path, const std::string& text, std::optional<mode_t> mode) {
  const QByteArray target = QFile::encodeName(path);
  std::string copy;
  const TFileDescriptor fd(CreateCopy(target.toStdString(), copy));
  if (fd.Get() < 0) {
    return false;
  }
  if (!WriteAll(fd.Get(), text) || (mode && ::fchmod(fd.Get(), *mode) != 0) ||
      ::fsync(fd.Get()) != 0 || ::rename(copy.c_str(), target.constData()) != 0) {
    ::unlink(copy.c_str());
    return false;
  }
  return true;
}

QString ExecutableDir() {
  std::string reason;
  const std::string directory = ReadExecutableDirectory(reason);
  return directory.empty() ? QDir::currentPath() : QFile::decodeName(directory.c_str());
}

}  // namespace

QString ChooseSettingsFilePath(const QString& executableDir, const QString& xdgConfigHome,
                               const QString& home) {
  const QString name = QStringLiteral("GanderTest.ini");
  if (IsWritableDir(executableDir)) {
    return QDir(executableDir).filePath(name);
  }
  if (!xdgConfigHome.isEmpty() && QDir::isAbsolutePath(xdgConfigHome)) {
    return QDir(xdgConfigHome).filePath(name);
  }
  return QDir(home).filePath(QStringLiteral(".config/") + name);
}

bool IsWritableDir(const QString& directory) {
  return IsWritable(directory);
}

bool MakeSettingsDirectory(const QString& path) {
  const QString directory = QFileInfo(path).absolutePath();
  if (QFileInfo::exists(directory)) {
    return true;
  }
  // Only the user's: the file names the adapter and filter the window adopts.
  return QDir().mkpath(directory) &&
         QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString SettingsFilePath() {
  const QString path = ChooseSettingsFilePath(
      ExecutableDir(), qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
  // Without it the save fails, silently, as for any directory it cannot write.
  MakeSettingsDirectory(path);
  return path;
}

TWindowSettings ReadWindowSettings(const QString& path) {
  const auto file = ReadFileText(path, TLinks::Follow);
  return file ? ReadSettingsText(file->Text) : TWindowSettings{};
}
bool WriteWindowSettings(const QString& path, const TWindowSettings& s) {
  const QFileInfo info(path);
  if (!IsWritable(info.absolutePath())) {
    return false;
  }
  std::string oldText;
  std::optional<mode_t> oldMode;
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
    // A link put in the file's place after this look is not followed
    // either: the read refuses it, and the rename replaces the link.
    auto old = !S_ISLNK(st.st_mode) && IsWritable(path) ? ReadFileText(path, TLinks::Refuse)
                                                        : std::nullopt;
    if (!old) {
      return false;
    }
    oldText = std::move(old->Text);
    // Kept, but never wider than a new file's: a file others may write
    // would hand them the filter the window adopts.
    oldMode = old->Mode & 0644;
  } else if (errno != ENOENT) {
    return false;
  }
  return ReplaceFile(path, UpdateSettingsText(oldText, s), oldMode);
}

}  // namespace gander
