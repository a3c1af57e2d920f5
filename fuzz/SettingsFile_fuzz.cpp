// A whole settings file of arbitrary bytes: reading it gives the defaults or
// parsed values without a crash; a save over it reads back as the values
// saved, and saving the same values again changes nothing.
//
// Input: 24 bytes of values to save (six int32, little-endian), then the
// file's bytes.
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/Settings.h"
#include "fuzz/Require.h"

using namespace gander;

namespace {

bool operator==(const TWindowSettings& a, const TWindowSettings& b) {
  return a.Left == b.Left && a.Top == b.Top && a.Width == b.Width && a.Height == b.Height &&
         a.ListViewHeight == b.ListViewHeight && a.AdapterIndex == b.AdapterIndex;
}

void WriteBytes(const QString& path, const uint8_t* data, size_t size) {
  QFile file(path);
  GANDER_REQUIRE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  GANDER_REQUIRE(file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) ==
                 static_cast<qint64>(size));
}

QByteArray ReadBytes(const QString& path) {
  QFile file(path);
  GANDER_REQUIRE(file.open(QIODevice::ReadOnly));
  return file.readAll();
}

// One scratch directory for the whole run, in memory where there is one:
// a save syncs the file.
const QString& ScratchFile() {
  static const auto dir = [] {
    const QString shm = QStringLiteral("/dev/shm");
    auto made = QDir(shm).exists() ? std::make_unique<QTemporaryDir>(shm + "/gander-fuzz-XXXXXX")
                                   : std::make_unique<QTemporaryDir>();
    GANDER_REQUIRE(made->isValid());
    return made;
  }();
  static const QString path = dir->filePath(QStringLiteral("GanderTest.ini"));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t valuesBytes = 6 * sizeof(int32_t);
  if (size < valuesBytes) {
    return 0;
  }
  TWindowSettings saved;
  int32_t values[6];
  std::memcpy(values, data, valuesBytes);
  saved.Left = values[0];
  saved.Top = values[1];
  saved.Width = values[2];
  saved.Height = values[3];
  saved.ListViewHeight = values[4];
  saved.AdapterIndex = values[5];

  const QString& path = ScratchFile();
  WriteBytes(path, data + valuesBytes, size - valuesBytes);
  ReadWindowSettings(path);

  GANDER_REQUIRE(WriteWindowSettings(path, saved));
  GANDER_REQUIRE(ReadWindowSettings(path) == saved);
  const QByteArray once = ReadBytes(path);
  GANDER_REQUIRE(WriteWindowSettings(path, saved));
  GANDER_REQUIRE(ReadBytes(path) == once);
  return 0;
}
