#include "base/TrustedPath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/support/TempDirectory.h"

namespace gander {

namespace {

using ::testing::HasSubstr;

constexpr uid_t Nobody = 65534;
const TTrustedOwners RootOnly{};

// ---- The rule, over plain status records ----------------------------------

struct TEntryCase {
  const char* Name;
  mode_t Mode;  // type and permission bits
  uid_t Owner;
  TTrustedOwners Owners;
  const char* Reason;  // "" when trusted
};

class EntryRuleTest : public testing::TestWithParam<TEntryCase> {};

TEST_P(EntryRuleTest, Judges) {
  struct stat status {};
  status.st_mode = GetParam().Mode;
  status.st_uid = GetParam().Owner;
  EXPECT_EQ(UntrustedEntryReason("/x", status, GetParam().Owners), GetParam().Reason);
}

const TEntryCase EntryCases[] = {
    {"RootFile", S_IFREG | 0644, 0, RootOnly, ""},
    {"RootDirectory", S_IFDIR | 0755, 0, RootOnly, ""},
    {"RootPrivateFile", S_IFREG | 0600, 0, RootOnly, ""},
    {"SetUserIdOwnersFile", S_IFREG | 0644, Nobody, {Nobody}, ""},
    {"OtherUsersFile", S_IFREG | 0644, Nobody, RootOnly, "/x is owned by uid 65534, not root"},
    {"ThirdUsersFile",
     S_IFREG | 0644,
     1000,
     {Nobody},
     "/x is owned by uid 1000, not root or uid 65534"},
    {"GroupWritableFile", S_IFREG | 0664, 0, RootOnly, "/x is writable by its group"},
    {"OtherWritableFile", S_IFREG | 0646, 0, RootOnly, "/x is writable by others"},
    {"GroupWritableDirectory", S_IFDIR | 0775, 0, RootOnly, "/x is writable by its group"},
    {"WorldWritableDirectory", S_IFDIR | 0777, 0, RootOnly, "/x is writable by others"},
    {"StickyDirectory", S_IFDIR | 01777, 0, RootOnly, "/x is writable by others (sticky)"},
    {"SymbolicLink", S_IFLNK | 0777, 0, RootOnly, "/x is a symbolic link"},
    {"Fifo", S_IFIFO | 0644, 0, RootOnly, "/x is neither a regular file nor a directory"},
    {"CharacterDevice", S_IFCHR | 0644, 0, RootOnly,
     "/x is neither a regular file nor a directory"},
    // Owner first: the most telling reason when several apply.
    {"OtherUsersWritableFile", S_IFREG | 0666, Nobody, RootOnly,
     "/x is owned by uid 65534, not root"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EntryRuleTest, testing::ValuesIn(EntryCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(TrustedOwnersTest, ASetcapProgramTrustsOnlyRoot) {
  // Run as root or as any user without set-user-ID: the real and effective
  // users are the same, so only root's files are trusted.
  ASSERT_EQ(geteuid(), getuid());
  EXPECT_EQ(ProcessTrustedOwners().Privileged, 0u);
  EXPECT_FALSE(ProcessTrustedOwners().Trusts(Nobody));
}

// ---- On the file system ---------------------------------------------------

// A library in a directory of its own whose owner, mode and neighbours each
// case sets up; the directory sits in a trusted base so that only what the
// case changes can fail the check.
class TrustedFileTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to give files other owners";
    }
    FBase = TTempDirectory::InTrustedBase();
    if (!FBase.Valid()) {
      GTEST_SKIP() << "no directory whose every parent only root can write";
    }
    FDir = FBase.Path() + "/lib";
    ASSERT_EQ(mkdir(FDir.c_str(), 0755), 0);
    FFile = FDir + "/libPacket.so";
    std::ofstream(FFile) << "not really a library";
    ASSERT_EQ(chmod(FFile.c_str(), 0644), 0);
  }

  std::string Refusal(const std::string& path) {
    auto file = OpenTrustedFile(path, RootOnly);
    EXPECT_FALSE(file.has_value()) << path << " was trusted";
    return file ? std::string() : file.error().Reason;
  }

  TTempDirectory FBase;
  std::string FDir;
  std::string FFile;
};

TEST_F(TrustedFileTest, RootsFileInRootsDirectoriesOpens) {
  auto file = OpenTrustedFile(FFile, RootOnly);
  ASSERT_TRUE(file.has_value()) << file.error().Reason;
  struct stat opened {};
  struct stat named {};
  ASSERT_EQ(fstat(file->Fd(), &opened), 0);
  ASSERT_EQ(stat(FFile.c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);
  EXPECT_EQ(file->ProcPath(), "/proc/self/fd/" + std::to_string(file->Fd()));
  EXPECT_EQ(fcntl(file->Fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

struct TFileCase {
  const char* Name;
  mode_t FileMode;
  uid_t FileOwner;
  mode_t DirMode;
  uid_t DirOwner;
  const char* Reason;  // after the path of the file or of its directory
  bool AboutDirectory;
};

class TrustedFileCaseTest : public TrustedFileTest,
                            public testing::WithParamInterface<TFileCase> {};

TEST_P(TrustedFileCaseTest, RefusesAndSaysWhy) {
  const TFileCase& c = GetParam();
  ASSERT_EQ(chmod(FFile.c_str(), c.FileMode), 0);
  ASSERT_EQ(chown(FFile.c_str(), c.FileOwner, 0), 0);
  ASSERT_EQ(chmod(FDir.c_str(), c.DirMode), 0);
  ASSERT_EQ(chown(FDir.c_str(), c.DirOwner, 0), 0);
  EXPECT_EQ(Refusal(FFile), (c.AboutDirectory ? FDir : FFile) + c.Reason);
}

const TFileCase FileCases[] = {
    {"FileOfAnotherUser", 0644, Nobody, 0755, 0, " is owned by uid 65534, not root", false},
    {"GroupWritableFile", 0664, 0, 0755, 0, " is writable by its group", false},
    {"WorldWritableFile", 0666, 0, 0755, 0, " is writable by others", false},
    {"DirectoryOfAnotherUser", 0644, 0, 0755, Nobody, " is owned by uid 65534, not root", true},
    {"GroupWritableDirectory", 0644, 0, 0775, 0, " is writable by its group", true},
    {"WorldWritableDirectory", 0644, 0, 0777, 0, " is writable by others", true},
    {"StickyDirectory", 0644, 0, 01777, 0, " is writable by others (sticky)", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, TrustedFileCaseTest, testing::ValuesIn(FileCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TrustedFileTest, AnUntrustedDirectoryFarAboveIsFound) {
  const std::string inner = FDir + "/a/b";
  std::filesystem::create_directories(inner);
  std::filesystem::copy_file(FFile, inner + "/libPacket.so");
  ASSERT_EQ(chmod(FDir.c_str(), 01777), 0);
  EXPECT_EQ(Refusal(inner + "/libPacket.so"), FDir + " is writable by others (sticky)");
}

TEST_F(TrustedFileTest, ASymbolicLinkToATrustedFileIsRefused) {
  const std::string link = FDir + "/libLink.so";
  ASSERT_EQ(symlink(FFile.c_str(), link.c_str()), 0);
  EXPECT_EQ(Refusal(link), link + " is a symbolic link");
}

TEST_F(TrustedFileTest, ASymbolicLinkAmongTheDirectoriesIsRefused) {
  const std::string link = FBase.Path() + "/linked";
  ASSERT_EQ(symlink(FDir.c_str(), link.c_str()), 0);
  EXPECT_EQ(Refusal(link + "/libPacket.so"), link + " is a symbolic link");
}

TEST_F(TrustedFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = FDir + "/libFifo.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(Refusal(fifo), fifo + " is not a regular file");
}

TEST_F(TrustedFileTest, ADirectoryInTheFilesPlaceIsRefused) {
  EXPECT_EQ(Refusal(FBase.Path()), FBase.Path() + " is not a regular file");
}

TEST_F(TrustedFileTest, AMissingFileIsMissingNotRefused) {
  auto file = OpenTrustedFile(FDir + "/libNone.so", RootOnly);
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().Missing);
  EXPECT_THAT(file.error().Reason, HasSubstr(FDir + "/libNone.so"));
  // Any other failure is a refusal, never "missing".
  EXPECT_FALSE(OpenTrustedFile(FFile + "/below", RootOnly).error().Missing);
}

TEST_F(TrustedFileTest, ARelativePathIsRefused) {
  EXPECT_EQ(Refusal("libPacket.so"), "libPacket.so is not an absolute path");
  EXPECT_EQ(UntrustedDirectoryReason("lib", RootOnly), "lib is not an absolute path");
}

TEST_F(TrustedFileTest, TheSetUserIdOwnersFilesAreTrusted) {
  ASSERT_EQ(chown(FFile.c_str(), Nobody, 0), 0);
  ASSERT_EQ(chown(FDir.c_str(), Nobody, 0), 0);
  auto file = OpenTrustedFile(FFile, TTrustedOwners{Nobody});
  EXPECT_TRUE(file.has_value()) << file.error().Reason;
}

TEST(ExecutableDirectoryTest, HoldsThisProgram) {
  const auto directory = ExecutableDirectory();
  ASSERT_TRUE(directory.has_value()) << directory.error();
  EXPECT_TRUE(directory->starts_with('/'));
  EXPECT_TRUE(std::filesystem::is_regular_file(*directory + "/" + program_invocation_short_name))
      << *directory;
}

}  // namespace

}  // namespace gander
