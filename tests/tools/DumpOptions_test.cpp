// ganderdump's command line: each argument list gives options or a usage
// error, and the program's exit status and streams follow from that.
#include "tools/DumpOptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/GanderDump.h"

namespace {

struct TCase {
  std::vector<std::string_view> Args;
  std::optional<TDumpOptions> Options;  // unset: a usage error
  std::string_view Error = {};          // part of that error's text
};

TDumpOptions Capture(std::string adapter, uint64_t count = 0, bool quiet = false,
                     bool threadSafe = false, std::string user = {}) {
  TDumpOptions options;
  options.User = std::move(user);
  options.Adapter = std::move(adapter);
  options.Count = count;
  options.Quiet = quiet;
  options.ThreadSafe = threadSafe;
  return options;
}

TDumpOptions Only(TDumpAction action) {
  TDumpOptions options;
  options.Action = action;
  return options;
}

const TCase Cases[] = {
    {{"-D"}, Only(TDumpAction::ListAdapters)},
    {{"--help"}, Only(TDumpAction::Help)},
    {{"-i", "eth0", "--help"}, Only(TDumpAction::Help)},
    {{"-i", "eth0"}, Capture("eth0")},
    {{"-ieth0"}, Capture("eth0")},
    {{"-i", "3"}, Capture("3")},
    {{"-i", "-q"}, Capture("-q")},
    {{"-i", "eth0", "-c", "5"}, Capture("eth0", 5)},
    {{"-c5", "-i", "lo"}, Capture("lo", 5)},
    {{"-qc", "7", "-i", "lo"}, Capture("lo", 7, true)},
    {{"-i", "lo", "-c", "18446744073709551615"}, Capture("lo", UINT64_MAX)},
    {{"-i", "lo", "-i", "eth0", "-c", "1", "-c", "2"}, Capture("eth0", 2)},
    {{"--thread-safe", "-q", "-i", "lo"}, Capture("lo", 0, true, true)},
    {{"-i", "lo", "-Z", "nobody"}, Capture("lo", 0, false, false, "nobody")},
    {{"-Zdaemon", "-i", "lo"}, Capture("lo", 0, false, false, "daemon")},
    {{"-qZ", "gander", "-i", "lo"}, Capture("lo", 0, true, false, "gander")},
    {{"-i", "lo", "-Z", "a", "-Z", "b"}, Capture("lo", 0, false, false, "b")},
    {{"-i", "lo", "-Z", "-q"}, Capture("lo", 0, false, false, "-q")},
    {{}, std::nullopt, "-D"},
    {{"-q"}, std::nullopt, "-i NAME|INDEX"},
    {{"-D", "-i", "lo"}, std::nullopt, "exclude"},
    {{"-D", "-q"}, std::nullopt, "go with -i"},
    {{"-D", "--thread-safe"}, std::nullopt, "go with -i"},
    {{"-i"}, std::nullopt, "-i wants"},
    {{"-i", ""}, std::nullopt, "-i wants"},
    {{"-i", "lo", "-c"}, std::nullopt, "-c wants"},
    {{"-i", "lo", "-Z"}, std::nullopt, "-Z wants a user name"},
    {{"-i", "lo", "-Z", ""}, std::nullopt, "-Z wants a user name"},
    {{"-D", "-Z", "nobody"}, std::nullopt, "go with -i"},
    {{"-i", "lo", "-c", "0"}, std::nullopt, "\"0\""},
    {{"-i", "lo", "-c", "-1"}, std::nullopt, "\"-1\""},
    {{"-i", "lo", "-c", "+1"}, std::nullopt, "\"+1\""},
    {{"-i", "lo", "-c", "5x"}, std::nullopt, "\"5x\""},
    {{"-i", "lo", "-c", "18446744073709551616"}, std::nullopt, "\"18446744073709551616\""},
    {{"-i", "lo", "-x"}, std::nullopt, "unknown option -x"},
    {{"-Dx"}, std::nullopt, "unknown option -x"},
    {{"-i", "lo", "--quiet"}, std::nullopt, "unknown option --quiet"},
    {{"-i", "lo", "--thread-safe=1"}, std::nullopt, "unknown option --thread-safe=1"},
    {{"-i", "lo", "extra"}, std::nullopt, "unexpected argument \"extra\""},
    {{"-i", "lo", "-"}, std::nullopt, "unexpected argument \"-\""},
    {{"-x", "--help"}, std::nullopt, "unknown option -x"},
};

class TDumpOptionsTest : public testing::TestWithParam<TCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, TDumpOptionsTest, testing::ValuesIn(Cases));

TEST_P(TDumpOptionsTest, ParsesOrRefuses) {
  const TCase& c = GetParam();
  const auto options = ParseDumpOptions(c.Args);
  if (c.Options) {
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(*options, *c.Options);
  } else {
    ASSERT_FALSE(options.has_value());
    EXPECT_NE(options.error().find(c.Error), std::string::npos) << options.error();
  }
}

// What RunGanderDump wrote to each stream.
class TStream {
 public:
  TStream() : FFile(open_memstream(&FText, &FSize)) {}
  ~TStream() {
    if (FFile != nullptr) {
      std::fclose(FFile);
    }
    std::free(FText);
  }
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  FILE* File() const { return FFile; }
  std::string Text() {
    std::fflush(FFile);
    return std::string(FText, FSize);
  }

 private:
  char* FText = nullptr;
  size_t FSize = 0;
  FILE* FFile;
};

// A usage error and --help never reach the driver, so the program's exit
// status and streams are checked here for every case that neither captures
// nor lists.
TEST(GanderDumpUsageTest, UsageErrorsExit2AndHelpExits0) {
  for (const TCase& c : Cases) {
    if (c.Options && c.Options->Action != TDumpAction::Help) {
      continue;
    }
    SCOPED_TRACE(testing::PrintToString(c.Args));
    TStream out;
    TStream err;
    const int status = RunGanderDump(c.Args, out.File(), err.File());
    if (c.Options) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(out.Text(), DumpUsage);
      EXPECT_EQ(err.Text(), "");
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(out.Text(), "");
      const std::string text = err.Text();
      EXPECT_TRUE(text.starts_with("ganderdump: ")) << text;
      EXPECT_NE(text.find(c.Error), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with(DumpUsage)) << text;
    }
  }
}

}  // namespace
