#include "app/Settings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

namespace gander {

// TWindowSettings lives in the global namespace, where gtest looks for these.
static bool operator==(const TWindowSettings& a, const TWindowSettings& b) {
  return a.Left == b.Left && a.Top == b.Top && a.Width == b.Width && a.Height == b.Height &&
         a.ListViewHeight == b.ListViewHeight && a.AdapterIndex == b.AdapterIndex &&
         a.Filter == b.Filter;
}

static void PrintTo(const TWindowSettings& s, std::ostream* os) {
  *os << "{" << s.Left << "," << s.Top << " " << s.Width << "x" << s.Height << " list "
      << s.ListViewHeight << " adapter " << s.AdapterIndex << "}";
}

namespace {

using namespace std::string_view_literals;

constexpr int32_t Fallback = 77;  // a default no case's text means
constexpr int32_t Int32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t Int32Max = std::numeric_limits<int32_t>::max();

// ---- Value text -----------------------------------------------------------

struct TValueCase {
  const char* name;
  std::string_view text;
  int32_t expected;
};

void PrintTo(const TValueCase& c, std::ostream* os) {
  *os << c.name;
}

class ValueTextTest : public testing::TestWithParam<TValueCase> {};

TEST_P(ValueTextTest, Parses) {
  EXPECT_EQ(ParseIniInteger(GetParam().text, Fallback), GetParam().expected);
}

const TValueCase ValueCases[] = {
    // Decimal
    {"Zero", "0"sv, 0},
    {"Decimal", "42"sv, 42},
    {"LeadingZeros", "000000000000000042"sv, 42},
    {"LeadingSpaces", "  42"sv, 42},
    {"Int32Max", "2147483647"sv, Int32Max},
    {"AboveInt32Max", "2147483648"sv, Fallback},
    {"FarAboveInt32Max", "99999999999999999999999999"sv, Fallback},
    // Signs
    {"Minus", "-5"sv, -5},
    {"Plus", "+5"sv, 5},
    {"MinusZero", "-0"sv, 0},
    {"SpacesThenSign", "   -12"sv, -12},
    {"Int32Min", "-2147483648"sv, Int32Min},
    {"BelowInt32Min", "-2147483649"sv, Fallback},
    {"PlusAboveInt32Max", "+2147483648"sv, Fallback},
    {"LoneMinus", "-"sv, Fallback},
    {"LonePlus", "+"sv, Fallback},
    {"SpaceAfterSign", "- 5"sv, Fallback},
    {"TwoSigns", "--5"sv, Fallback},
    {"SignThenHex", "-0x10"sv, Fallback},
    {"SignThenDollar", "+$10"sv, Fallback},
    // Hexadecimal
    {"ZeroXLower", "0x300"sv, 768},
    {"ZeroXUpper", "0X300"sv, 768},
    {"Dollar", "$ff"sv, 255},
    {"XLower", "xFf"sv, 255},
    {"XUpper", "XfF"sv, 255},
    {"AllBitsIsMinusOne", "xFFFFFFFF"sv, -1},
    {"HighBitOnly", "$80000000"sv, Int32Min},
    {"EightDigitsWithLeadingZeros", "0x0000000a"sv, 10},
    {"NineDigits", "$123456789"sv, Fallback},
    {"NineDigitsLeadingZero", "0x00000000a"sv, Fallback},
    {"SpacesThenHex", " 0x10"sv, 16},
    {"ZeroXWithoutDigits", "0x"sv, Fallback},
    {"DollarWithoutDigits", "$"sv, Fallback},
    {"XWithoutDigits", "x"sv, Fallback},
    {"NotAHexDigit", "0x1g"sv, Fallback},
    {"SpaceAfterPrefix", "$ 1"sv, Fallback},
    {"TwoPrefixes", "$0x1"sv, Fallback},
    {"DoubleZeroX", "00x1"sv, Fallback},
    // Anything else
    {"Empty", ""sv, Fallback},
    {"OnlySpaces", "   "sv, Fallback},
    {"Letters", "abc"sv, Fallback},
    {"InnerSpace", "4 2"sv, Fallback},
    {"TrailingSpace", "42 "sv, Fallback},
    {"LeadingTab", "\t42"sv, Fallback},
    {"Comma", "1,2"sv, Fallback},
    {"Quoted", "\"12\""sv, Fallback},
    {"DecimalPoint", "1.0"sv, Fallback},
    {"Exponent", "1e3"sv, Fallback},
    {"TrailingCarriageReturn", "12\r"sv, Fallback},
    {"EmbeddedNul", "1\0002"sv, Fallback},
    {"HighByte", "1\xff"sv, Fallback},
};

INSTANTIATE_TEST_SUITE_P(Rules, ValueTextTest, testing::ValuesIn(ValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The file -------------------------------------------------------------

const TWindowSettings Defaults{};

class SettingsFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FDir.isValid()); }

  // chmod'ed directories must be writable again for QTemporaryDir to clean up.
  void TearDown() override { ::chmod(QFile::encodeName(FDir.path()).constData(), 0700); }

  QString Path() const { return FDir.filePath("GanderTest.ini"); }

  void Store(std::string_view bytes) const {
    QFile file(Path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes.data(), static_cast<qint64>(bytes.size())),
              static_cast<qint64>(bytes.size()));
  }

  std::string Stored() const {
    QFile file(Path());
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<none>");
  }

  QStringList Entries() const {
    return QDir(FDir.path())
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }

  void Chmod(const QString& path, mode_t mode) const {
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
  }

  mode_t Mode(const QString& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    return st.st_mode & 07777;
  }

  QTemporaryDir FDir;
};

const TWindowSettings Saved{-12, 34, 0x300, 500, 199, -1, {}};

const char SavedText[] =
    "[Coord]\n"
    "Left=-12\n"
    "Top=34\n"
    "Width=768\n"
    "Height=500\n"
    "ListViewHeight=199\n"
    "[Option]\n"
    "AdapterIndex=-1\n";

TEST_F(SettingsFileTest, MissingFileReadsAsDefaults) {
  EXPECT_EQ(ReadWindowSettings(Path()), Defaults);
  EXPECT_EQ(ReadWindowSettings(FDir.filePath("no/such/dir/GanderTest.ini")), Defaults);
}

TEST_F(SettingsFileTest, FirstSaveWritesDecimalInTableOrder) {
  ASSERT_TRUE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Stored(), SavedText);
}

TEST_F(SettingsFileTest, RoundTrip) {
  const TWindowSettings cases[] = {
      Defaults, Saved, {Int32Min, Int32Max, 0, -1, 1, Int32Max, "ether host 02:00:00:00:00:01"}};
  for (const TWindowSettings& s : cases) {
    ASSERT_TRUE(WriteWindowSettings(Path(), s));
    EXPECT_EQ(ReadWindowSettings(Path()), s);
  }
}

// The filter is a new key at the end of [Option]: the other keys keep their
// lines and order, a file without a filter gets none, and clearing one keeps
// the key, empty.
TEST_F(SettingsFileTest, FilterKeyFollowsTheOthers) {
  TWindowSettings filtered = Saved;
  filtered.Filter = "vlan 10 and (arp or tcp port 80)";
  ASSERT_TRUE(WriteWindowSettings(Path(), filtered));
  EXPECT_EQ(Stored(), std::string(SavedText) + "Filter=vlan 10 and (arp or tcp port 80)\n");
  EXPECT_EQ(ReadWindowSettings(Path()), filtered);

  ASSERT_TRUE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Stored(), std::string(SavedText) + "Filter=\n");
  EXPECT_EQ(ReadWindowSettings(Path()), Saved);
}

TEST_F(SettingsFileTest, FilterReadsAsOneTrimmedLine) {
  Store("[option]\nfilter=  arp or ip ;x=1 \r\n[Coord]\nFilter=ip6\n");
  EXPECT_EQ(ReadWindowSettings(Path()).Filter, "arp or ip ;x=1");
  TWindowSettings broken = Saved;
  broken.Filter = "arp\nor\r\nip";
  ASSERT_TRUE(WriteWindowSettings(Path(), broken));
  EXPECT_EQ(ReadWindowSettings(Path()).Filter, "arp or  ip");
  EXPECT_EQ(ReadWindowSettings(Path()).Left, Saved.Left);
}

TEST_F(SettingsFileTest, SaveLeavesNoOtherFiles) {
  ASSERT_TRUE(WriteWindowSettings(Path(), Defaults));
  ASSERT_TRUE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Entries(), QStringList{"GanderTest.ini"});
}

// The value text reaches the value rules as it stands in the file: no
// unquoting, unescaping or cutting at ";" or ",".
struct TLineCase {
  const char* name;
  std::string_view file;
  int32_t left;
};

void PrintTo(const TLineCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsLineTest : public SettingsFileTest, public testing::WithParamInterface<TLineCase> {};

TEST_P(SettingsLineTest, ReadsLeft) {
  Store(GetParam().file);
  TWindowSettings expected;
  expected.Left = GetParam().left;
  EXPECT_EQ(ReadWindowSettings(Path()), expected);
}

const TLineCase LineCases[] = {
    {"Decimal", "[Coord]\nLeft=12\n"sv, 12},
    {"Hex", "[Coord]\nLeft=0x300\n"sv, 768},
    {"Letters", "[Coord]\nLeft=abc\n"sv, 0},
    {"Empty", "[Coord]\nLeft=\n"sv, 0},
    {"SpacesBeforeValue", "[Coord]\nLeft=  12\n"sv, 12},
    {"BlanksAroundKey", "[Coord]\n  Left\t = 12\n"sv, 12},
    {"TrailingBlanksAreNotPartOfTheValue", "[Coord]\nLeft=12 \t\n"sv, 12},
    {"Comma", "[Coord]\nLeft=1,2\n"sv, 0},
    {"Quoted", "[Coord]\nLeft=\"12\"\n"sv, 0},
    {"Escaped", "[Coord]\nLeft=\\x31\n"sv, 0},
    {"TypedValue", "[Coord]\nLeft=@ByteArray(12)\n"sv, 0},
    {"SemicolonAfterValue", "[Coord]\nLeft=12 ;note\n"sv, 0},
    {"SecondEqualsIsText", "[Coord]\nLeft==12\n"sv, 0},
    {"CrLf", "[Coord]\r\nLeft=12\r\n"sv, 12},
    {"NoLineEndAtEnd", "[Coord]\nLeft=12"sv, 12},
    {"KeyCaseIgnored", "[coord]\nLEFT=12\n"sv, 12},
    {"BlanksInSectionLine", "  [ Coord ]  \nLeft=12\n"sv, 12},
    {"FirstKeyCounts", "[Coord]\nLeft=12\nLeft=13\n"sv, 12},
    {"FirstSectionCounts", "[Coord]\n[Coord]\nLeft=12\n"sv, 0},
    {"KeyBeforeAnySection", "Left=12\n[Coord]\n"sv, 0},
    {"KeyInOtherSection", "[Option]\nLeft=12\n"sv, 0},
    {"CommentedKey", "[Coord]\n;Left=12\n"sv, 0},
    {"LongerKeyName", "[Coord]\nLeftish=12\n"sv, 0},
    {"UnclosedSectionLineEndsNothing", "[Coord]\n[Option\nLeft=12\n"sv, 12},
};

INSTANTIATE_TEST_SUITE_P(Lines, SettingsLineTest, testing::ValuesIn(LineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFileTest, GarbageLinesReadAsDefaultsForWhatIsMissing) {
  Store(
      "\x01\x02 binary \xff\xfe\n"
      "no equals sign here\n"
      "=12\n"
      "[\n"
      "]Coord[\n"
      "[Coord]\n"
      "Width=1024\n"
      "junk\0Top=5\n"sv
      "Height\n"
      "[Option]\n"
      "AdapterIndex=3\n"
      "[Coord]\n"
      "Left=9\n");
  TWindowSettings expected;
  expected.Width = 1024;
  expected.AdapterIndex = 3;
  EXPECT_EQ(ReadWindowSettings(Path()), expected);
}

// A save changes only the lines of its own keys and adds the missing ones to
// their section; everything else comes back byte for byte.
TEST_F(SettingsFileTest, SaveKeepsOtherSectionsKeysAndLines) {
  Store(
      "; kept comment\n"
      "[Other]\n"
      "Path=C:\\dir\\x\n"
      "Name=\"a, b\" ;x\n"
      "garbage line \xff\n"
      "\n"
      "[coord]\n"
      "Width=1\n"
      "Extra=keep\n"
      "left = 5\n"
      "\n"
      "[Tail]\n"
      "Z=@Variant(\\0)");
  ASSERT_TRUE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Stored(),
            "; kept comment\n"
            "[Other]\n"
            "Path=C:\\dir\\x\n"
            "Name=\"a, b\" ;x\n"
            "garbage line \xff\n"
            "\n"
            "[coord]\n"
            "Width=768\n"
            "Extra=keep\n"
            "Left=-12\n"
            "Top=34\n"
            "Height=500\n"
            "ListViewHeight=199\n"
            "\n"
            "[Tail]\n"
            "Z=@Variant(\\0)\n"
            "[Option]\n"
            "AdapterIndex=-1\n"sv);
  EXPECT_EQ(ReadWindowSettings(Path()), Saved);
}

TEST_F(SettingsFileTest, SaveKeepsCrLfLineEnds) {
  Store("[Option]\r\nAdapterIndex=2\r\nOther=1\r\n");
  ASSERT_TRUE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Stored(),
            "[Option]\r\n"
            "AdapterIndex=-1\r\n"
            "Other=1\r\n"
            "[Coord]\r\n"
            "Left=-12\r\n"
            "Top=34\r\n"
            "Width=768\r\n"
            "Height=500\r\n"
            "ListViewHeight=199\r\n"sv);
}

TEST_F(SettingsFileTest, SaveEndsAnUnterminatedLastLineBeforeAddingAfterIt) {
  Store("[Coord]\nLeft=1\n[Option]\nOther=1");
  ASSERT_TRUE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Stored(),
            "[Coord]\n"
            "Left=-12\n"
            "Top=34\n"
            "Width=768\n"
            "Height=500\n"
            "ListViewHeight=199\n"
            "[Option]\n"
            "Other=1\n"
            "AdapterIndex=-1\n"sv);
}

// Found by fuzzing: a key on a last line cut after its CR was rewritten
// keeping that CR, and the line end added before the next key made the CR
// part of the value, which then read back as the default.
TEST_F(SettingsFileTest, SaveCompletesALastLineCutAfterItsCr) {
  for (const char* text :
       {"[Coord]\nLeft=1\r", "[Coord]\r\nLeft=1\r", "[Coord]\r\nLeft=1\r\nTop=9\r"}) {
    Store(text);
    ASSERT_TRUE(WriteWindowSettings(Path(), Saved));
    EXPECT_EQ(ReadWindowSettings(Path()), Saved) << text;
  }
  Store("[Coord]\r\nLeft=1\r");
  ASSERT_TRUE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Stored(),
            "[Coord]\r\n"
            "Left=-12\r\n"
            "Top=34\r\n"
            "Width=768\r\n"
            "Height=500\r\n"
            "ListViewHeight=199\r\n"
            "[Option]\r\n"
            "AdapterIndex=-1\r\n"sv);
}

// The old file's mode stays where it is no wider than 0644; a wider one
// (others or the group may write) is narrowed, and a new file, whatever
// the umask, is never wider than 0644.
TEST_F(SettingsFileTest, SaveKeepsPermissionsNoWiderThan0644) {
  const struct {
    mode_t Before;
    mode_t After;
  } cases[] = {{0640, 0640}, {0600, 0600}, {0644, 0644}, {0666, 0644}, {0777, 0644}, {0620, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Before);
    Store("[Coord]\nLeft=1\n");
    Chmod(Path(), c.Before);
    ASSERT_TRUE(WriteWindowSettings(Path(), Saved));
    EXPECT_EQ(Mode(Path()), c.After);
    EXPECT_EQ(ReadWindowSettings(Path()), Saved);
  }
  ASSERT_TRUE(QFile::remove(Path()));
  const mode_t umaskBefore = ::umask(0);
  const bool saved = WriteWindowSettings(Path(), Saved);
  ::umask(umaskBefore);
  ASSERT_TRUE(saved);
  EXPECT_EQ(Mode(Path()), 0644u);
}

// Root may write anything, so a file or directory without any write bit
// counts as read-only for root too; a rename could otherwise replace a
// read-only file inside a writable directory.
TEST_F(SettingsFileTest, ReadOnlyFileIsLeftAlone) {
  const std::string before = "[Coord]\nLeft=1\n";
  Store(before);
  Chmod(Path(), 0444);
  EXPECT_FALSE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Mode(Path()), 0444u);
  EXPECT_EQ(Entries(), QStringList{"GanderTest.ini"});
  EXPECT_EQ(ReadWindowSettings(Path()).Left, 1);
}

TEST_F(SettingsFileTest, ReadOnlyDirectoryIsLeftAlone) {
  Chmod(FDir.path(), 0555);
  EXPECT_FALSE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Entries(), QStringList{});

  Chmod(FDir.path(), 0700);
  const std::string before = "[Coord]\nLeft=1\n";
  Store(before);
  Chmod(FDir.path(), 0555);
  EXPECT_FALSE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Entries(), QStringList{"GanderTest.ini"});
}

// A settings file that is a symbolic link was put there on purpose, by the
// user or by someone else; a save neither writes the file it names nor
// replaces the link, as with a read-only file. Reads still go through it.
struct TLinkCase {
  const char* name;
  bool targetExists;
};

void PrintTo(const TLinkCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsLinkTest : public SettingsFileTest, public testing::WithParamInterface<TLinkCase> {};

TEST_P(SettingsLinkTest, SaveLeavesTheLinkAndItsTargetAlone) {
  ASSERT_TRUE(QDir(FDir.path()).mkdir("elsewhere"));
  const QString target = FDir.filePath("elsewhere/target.ini");
  const std::string before = "[Coord]\nLeft=7\n";
  if (GetParam().targetExists) {
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(before.data(), static_cast<qint64>(before.size())),
              static_cast<qint64>(before.size()));
  }
  ASSERT_TRUE(QFile::link(target, Path()));

  EXPECT_EQ(ReadWindowSettings(Path()).Left, GetParam().targetExists ? 7 : Defaults.Left);
  EXPECT_FALSE(WriteWindowSettings(Path(), Saved));

  EXPECT_EQ(QFileInfo(Path()).symLinkTarget(), target) << "the link was replaced";
  if (GetParam().targetExists) {
    EXPECT_EQ(Stored(), before);
  } else {
    EXPECT_FALSE(QFileInfo::exists(target)) << "the link's target was created";
  }
  EXPECT_EQ(Entries(), (QStringList{"elsewhere", "GanderTest.ini"}));
  EXPECT_EQ(QDir(FDir.filePath("elsewhere"))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            GetParam().targetExists ? QStringList{"target.ini"} : QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Links, SettingsLinkTest,
                         testing::Values(TLinkCase{"ToAFile", true}, TLinkCase{"Dangling", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFileTest, MissingDirectoryFailsTheSave) {
  EXPECT_FALSE(WriteWindowSettings(FDir.filePath("gone/GanderTest.ini"), Saved));
  EXPECT_EQ(Entries(), QStringList{});
}

TEST_F(SettingsFileTest, PathThatIsNoRegularFileIsLeftAlone) {
  ASSERT_TRUE(QDir(FDir.path()).mkdir("GanderTest.ini"));
  EXPECT_EQ(ReadWindowSettings(Path()), Defaults);
  EXPECT_FALSE(WriteWindowSettings(Path(), Saved));
  EXPECT_TRUE(QFileInfo(Path()).isDir());
  ASSERT_TRUE(QDir(FDir.path()).rmdir("GanderTest.ini"));

  // Opening a FIFO would block until a writer came.
  ASSERT_EQ(::mkfifo(QFile::encodeName(Path()).constData(), 0600), 0);
  EXPECT_EQ(ReadWindowSettings(Path()), Defaults);
  EXPECT_FALSE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Entries(), QStringList{"GanderTest.ini"});
}

TEST_F(SettingsFileTest, OversizedFileIsNeitherReadNorRewritten) {
  std::string big = "[Coord]\nLeft=5\n;";
  big.append(size_t{2} << 20, 'x');
  Store(big);
  EXPECT_EQ(ReadWindowSettings(Path()), Defaults);
  EXPECT_FALSE(WriteWindowSettings(Path(), Saved));
  EXPECT_EQ(Stored(), big);
}

// ---- Faults ---------------------------------------------------------------

// Sets a fault up in dir, around an old settings file holding before, in a
// child process so that the fault ends with it. False when the machine
// cannot make it.
using TArmFault = bool (*)(const std::string& dir, const std::string& before);

bool StoreFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written =
      fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return fd >= 0 && ::close(fd) == 0 && written;
}

// The file size limit: writes past 40 bytes fail with EFBIG.
bool ArmFileSizeLimit(const std::string& dir, const std::string& before) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{40, 40};
  return StoreFile(dir + "/GanderTest.ini", before) && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A full disk: a 64 KiB tmpfs over dir, in a mount namespace of the child's
// own, filled up to the last page after the old file is in place.
bool ArmFullFileSystem(const std::string& dir, const std::string& before) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0 ||
      !StoreFile(dir + "/GanderTest.ini", before)) {
    return false;
  }
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const std::string block(4096, 'f');
  for (int i = 0; i < 64 && ::write(fd, block.data(), block.size()) > 0; ++i) {
  }
  while (::write(fd, "f", 1) == 1) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

struct TSaveFault {
  const char* name;
  TArmFault arm;
};

void PrintTo(const TSaveFault& c, std::ostream* os) {
  *os << c.name;
}

// What the child found, as its exit status.
enum TFaultOutcome : int {
  OldFileKept = 0,
  SaveSucceeded,
  OldFileChanged,
  CopyLeftBehind,
  FaultUnavailable,
};

class SaveFaultTest : public SettingsFileTest, public testing::WithParamInterface<TSaveFault> {};

// A save that cannot write the whole copy reports the failure and leaves
// the old file whole, with no partial copy beside it.
TEST_P(SaveFaultTest, KeepsTheOldFileAndReportsTheFailure) {
  const std::string before =
      "[Coord]\nLeft=1\n; a line to make the old file longer than 40 bytes\n";
  const std::string dir = QFile::encodeName(FDir.path()).toStdString();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!GetParam().arm(dir, before)) {
      ::_exit(FaultUnavailable);
    }
    if (WriteWindowSettings(Path(), Saved)) {
      ::_exit(SaveSucceeded);
    }
    if (Stored() != before) {
      ::_exit(OldFileChanged);
    }
    const QStringList entries = Entries();
    ::_exit(entries.contains("GanderTest.ini") && entries.size() <= 2 &&
                    (entries.size() == 1 || entries.contains("filler"))
                ? OldFileKept
                : CopyLeftBehind);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == FaultUnavailable) {
    GTEST_SKIP() << "cannot make this fault here (a tmpfs needs root)";
  }
  EXPECT_NE(WEXITSTATUS(status), SaveSucceeded) << "the save reported success";
  EXPECT_NE(WEXITSTATUS(status), OldFileChanged) << "the old file changed";
  EXPECT_NE(WEXITSTATUS(status), CopyLeftBehind) << "a partial copy was left behind";
  EXPECT_EQ(WEXITSTATUS(status), OldFileKept);
}

const TSaveFault SaveFaults[] = {
    {"FileSizeLimit", &ArmFileSizeLimit},
    {"FullFileSystem", &ArmFullFileSystem},
};

INSTANTIATE_TEST_SUITE_P(Faults, SaveFaultTest, testing::ValuesIn(SaveFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Files that are no settings file at all read as the defaults, quickly and
// without blocking: at most 1 MiB is read, and what is not a regular file
// is not read.
struct TOddFileCase {
  const char* name;
  void (*make)(const std::string& path);
};

void PrintTo(const TOddFileCase& c, std::ostream* os) {
  *os << c.name;
}

void MakeBytes(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(StoreFile(path, bytes)) << path;
}

const TOddFileCase OddFiles[] = {
    // Sparse, so the test writes almost nothing; only a read of it all
    // would take long.
    {"Huge100MiB",
     [](const std::string& path) {
       MakeBytes(path, "[Coord]\nLeft=5\n");
       ASSERT_EQ(::truncate(path.c_str(), off_t{100} << 20), 0);
     }},
    {"RandomBytes",
     [](const std::string& path) {
       std::mt19937 random(20261215);
       std::string bytes(size_t{64} << 10, '\0');
       for (char& c : bytes) {
         c = static_cast<char>(random());
       }
       MakeBytes(path, bytes);
     }},
    {"NulBytes", [](const std::string& path) { MakeBytes(path, std::string(4096, '\0')); }},
    {"InvalidUtf8",
     [](const std::string& path) {
       MakeBytes(path,
                 "\xc3\x28\xa0\xa1\n[\xe2\x28\xa1]\n\xf0\x28\x8c\xbc=\xff\xfe\n\xed\xa0\x80\n");
     }},
    {"LinkToDevZero",
     [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
    {"LinkToFifo",
     [](const std::string& path) {
       const std::string fifo = path + ".fifo";
       ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
       ASSERT_EQ(::symlink(fifo.c_str(), path.c_str()), 0);
     }},
};

class OddFileTest : public SettingsFileTest, public testing::WithParamInterface<TOddFileCase> {};

TEST_P(OddFileTest, ReadsAsDefaults) {
  const std::string path = QFile::encodeName(Path()).toStdString();
  GetParam().make(path);
  // A read that blocks ends the test program here rather than hanging it.
  ::alarm(20);
  EXPECT_EQ(ReadWindowSettings(Path()), Defaults);
  ::alarm(0);
}

INSTANTIATE_TEST_SUITE_P(Files, OddFileTest, testing::ValuesIn(OddFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// Run as an unprivileged user (nobody, when the test runs as root), to whom
// mode 000 means what it says: the file reads as the defaults and a save
// leaves it alone, though its directory is writable.
TEST_F(SettingsFileTest, UnreadableFileReadsAsDefaultsAndIsLeftAlone) {
  constexpr uid_t Nobody = 65534;
  const std::string before = "[Coord]\nLeft=5\n";
  Store(before);
  Chmod(FDir.path(), 0777);
  const QByteArray path = QFile::encodeName(Path());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.constData(), Nobody, Nobody), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0 ||
         ::setresuid(Nobody, Nobody, Nobody) != 0)) {
      ::_exit(10);
    }
    // Readable first, so that the mode is what makes the difference.
    const int readable = ReadWindowSettings(Path()).Left == 5 ? 0 : 11;
    if (readable != 0 || ::chmod(path.constData(), 0) != 0) {
      ::_exit(readable != 0 ? readable : 12);
    }
    const bool defaults = ReadWindowSettings(Path()) == Defaults;
    ::_exit(!defaults ? 13 : (WriteWindowSettings(Path(), Saved) ? 14 : 0));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 10: cannot become nobody; 11: the readable file did not read; 12: no
  // chmod; 13: the unreadable file did not read as defaults; 14: saved.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Mode(Path()), 0u);
  EXPECT_EQ(Entries(), QStringList{"GanderTest.ini"});
  if (::geteuid() == 0) {
    EXPECT_EQ(Stored(), before);
  }
}

// ---- Where the file lives -------------------------------------------------

void ExpectBesideThisProgram(const QString& path) {
  const QFileInfo info(path);
  EXPECT_EQ(info.fileName(), "GanderTest.ini");
  EXPECT_TRUE(info.isAbsolute()) << path.toStdString();
  EXPECT_TRUE(QFileInfo(info.dir(), QString::fromLocal8Bit(program_invocation_short_name)).isFile())
      << path.toStdString();
}

TEST(SettingsFilePathTest, IsBesideTheExecutableWithoutAnApplication) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  ExpectBesideThisProgram(SettingsFilePath());
}

TEST(SettingsFilePathTest, IsBesideTheExecutableWithAnApplication) {
  int argc = 1;
  char name[] = "Settings_test";
  char* argv[] = {name, nullptr};
  const QCoreApplication app(argc, argv);
  ExpectBesideThisProgram(SettingsFilePath());
}

// An installed window's directory is root's: the file goes to the user's
// configuration directory instead, by the XDG rule.
struct TChoiceCase {
  const char* Name;
  bool ExecutableDirWritable;
  const char* XdgConfigHome;
  const char* Expected;  // "EXE/", "HOME/" or an absolute path, then the rest
};

void PrintTo(const TChoiceCase& c, std::ostream* out) {
  *out << c.Name;
}

class TSettingsChoiceTest : public testing::TestWithParam<TChoiceCase> {};

TEST_P(TSettingsChoiceTest, Chooses) {
  const TChoiceCase& c = GetParam();
  QTemporaryDir executable;
  ASSERT_TRUE(executable.isValid());
  if (!c.ExecutableDirWritable) {
    // No write bit: not writable for root either, as for the file's own checks.
    ASSERT_EQ(::chmod(QFile::encodeName(executable.path()).constData(), 0555), 0);
  }
  const QString home = QStringLiteral("/home/someone");
  QString expected = QString::fromLatin1(c.Expected);
  expected.replace(QStringLiteral("EXE/"), executable.path() + QLatin1Char('/'));
  expected.replace(QStringLiteral("HOME/"), home + QLatin1Char('/'));
  EXPECT_EQ(ChooseSettingsFilePath(executable.path(), QString::fromLatin1(c.XdgConfigHome), home),
            expected);
  ::chmod(QFile::encodeName(executable.path()).constData(), 0755);
}

const TChoiceCase ChoiceCases[] = {
    {"BesideAnExecutableTheUserMayWrite", true, "/xdg/config", "EXE/GanderTest.ini"},
    {"XdgConfigHomeForAnInstalledOne", false, "/xdg/config", "/xdg/config/GanderTest.ini"},
    {"DotConfigWithoutXdgConfigHome", false, "", "HOME/.config/GanderTest.ini"},
    {"RelativeXdgConfigHomeIgnored", false, "config", "HOME/.config/GanderTest.ini"},
};

INSTANTIATE_TEST_SUITE_P(Places, TSettingsChoiceTest, testing::ValuesIn(ChoiceCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(SettingsChoiceTest, MissingExecutableDirectoryGoesToTheConfigDirectory) {
  EXPECT_EQ(ChooseSettingsFilePath(QStringLiteral("/nonexistent/bin"), QString(),
                                   QStringLiteral("/home/someone")),
            QStringLiteral("/home/someone/.config/GanderTest.ini"));
}

// A configuration directory that is not there yet is made, the user's
// alone, and the file is saved there and read back by the same rules.
TEST(SettingsChoiceTest, ConfigDirectoryIsMadeAndTheFileKeptThere) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString path =
      ChooseSettingsFilePath(QStringLiteral("/nonexistent/bin"), QString(), home.path());
  ASSERT_TRUE(MakeSettingsDirectory(path));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(MakeSettingsDirectory(path));
  TWindowSettings saved;
  saved.Left = 12;
  saved.Width = 700;
  saved.AdapterIndex = 2;
  saved.Filter = "arp";
  ASSERT_TRUE(WriteWindowSettings(path, saved));
  EXPECT_EQ(ReadWindowSettings(path), saved);
}

}  // namespace

}  // namespace gander
