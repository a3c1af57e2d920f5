// The command line of ganderdump: what to do, read from the arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/FrameLength.h"
#include "component/Gander.h"
#include "gander/SaveFileWriter.h"
#include "platform/Privilege.h"

namespace gander {

enum class TDumpAction { ListAdapters, Capture, ShowFilter, ReadFile, Help, Version };

// -tt to -ttttt: the time stamp before each row, as tcpdump prints it.
enum class TDumpTime {
  None,           // no time stamp (-t, and Gander's default)
  Epoch,          // -tt: seconds since 1970, "1700000000.123456"
  SincePrevious,  // -ttt: since the frame before, " 00:00:00.000012"
  LocalDate,      // -tttt: "2023-11-14 22:13:20.123456", local time
  SinceFirst,     // -ttttt: since the first frame
};

// -x, -X, -A: the frame's bytes after the row, in tcpdump's layout.
enum class TDumpBytes { None, Hex, HexAndAscii, Ascii };

struct TDumpOptions {
  TDumpAction Action = TDumpAction::Capture;
  // Each -i: a name, or an index into the adapter list, in the order given;
  // one capture per adapter, all into one file (a pcapng file's
  // interfaces, in this order) and one list of rows. With ShowFilter, at
  // most one: the adapter whose network mask the program is compiled with
  // (none: mask 0).
  std::vector<std::string> Adapters;
  uint64_t Count = 0;       // frames to print before stopping; 0: until stopped
  bool Quiet = false;       // no rows, only the number of frames at exit
  bool ThreadSafe = false;  // frames handed to the main thread, as the window does
  bool Immediate = false;   // --immediate-mode: each frame handed over as it arrives
  // --rings: each adapter's frames spread over this many rings, each taken
  // by a capture thread of its own; by flow, or --rings-by-cpu by the CPU
  // that received them.
  uint32_t Rings = 1;
  bool RingsByCpu = false;
  // -Z: the user a capture started as root becomes once the adapter is open;
  // empty for the default (see DumpUser).
  std::string User;
  // The words that are no options, joined by spaces: the capture filter in
  // tcpdump's language; empty for every frame.
  std::string Filter;
  // -w: the capture file written ("-" for standard output); empty: none.
  std::string WriteFile;
  // pcapng rather than pcap: --pcapng, or a -w name ending in ".pcapng".
  bool Pcapng = false;
  // --capture-comment: said in a pcapng file's section header.
  std::string CaptureComment;
  bool Print = false;  // --print: rows as well while writing a file
  // -s: frames are cut to this many bytes in the file, as tcpdump's -s does.
  uint32_t SnapLength = MaxSnapLength;
  uint64_t FileMegabytes = 0;  // -C: a new file before this many million bytes; 0: one file
  uint32_t FileCount = 0;      // -W: files kept in the ring; 0: no limit
  uint32_t FileSeconds = 0;    // -G: a new file on each multiple of this many seconds
  // -r: the pcap or pcapng file whose frames are printed instead of a capture.
  std::string ReadFile;
  TDumpTime Time = TDumpTime::None;
  TDumpBytes Bytes = TDumpBytes::None;
  bool BytesWithLinkHeader = false;  // -xx, -XX, -AA: from the Ethernet header on
  bool LineBuffered = false;         // -l, -U: each row written out as it comes
  bool WriteEachFrame = false;       // -U: each frame written out to -w's file at once
  bool Promiscuous = true;           // -p: false
  uint64_t BufferKiB = 0;            // -B: the driver's ring in KiB; 0: its default
  bool Verbose = false;              // -v: the counts on standard error every second
  // -Q in|out|inout (--direction): only the frames the adapters received,
  // or sent; inout, the default, both.
  TGanderDirection Direction = TGanderDirection::Both;
  // --time-stamp-precision=micro|nano (--micro, --nano): the times of -w's
  // file; by default microseconds in pcap, nanoseconds in pcapng.
  gander::TSaveFilePrecision Precision = gander::TSaveFilePrecision::FormatDefault;

  bool operator==(const TDumpOptions&) const = default;
};

inline constexpr const char* DefaultDumpUser = "nobody";

// The user a capture started as root becomes once its adapter is open (and
// a -r started as root at once); nothing when it stays root. sudoUid and
// sudoGid: the values of SUDO_UID and SUDO_GID, nullptr when unset.
//
// Without -Z: for a start through sudo, the user who ran sudo, so that
// files land as theirs as tcpdump users expect (the group is SUDO_GID's
// when it is a number, else the user's own); else DefaultDumpUser, also
// when SUDO_UID names no user or root.
//
// -Z USER: through sudo by a user other than root, only that user or
// DefaultDumpUser: a sudo rule that allows ganderdump must not let its user
// write files as anyone else (or stay root). Otherwise any user, and root,
// which keeps root (as tcpdump -Z root does).
//
// The error says what is wrong with -Z's user or, failing all, with nobody.
std::expected<std::optional<TUnprivilegedUser>, std::string> DumpUser(const TDumpOptions& options,
                                                                      const char* sudoUid,
                                                                      const char* sudoGid);

// The usage text, ending in a newline.
extern const std::string DumpUsage;
// "ganderdump VERSION", as --version says it and pcapng files name their writer.
extern const std::string DumpVersion;

// Reads the arguments that follow the program name. Short options may be
// bundled (-qc5) and take their argument attached or as the next word; a
// later option with an argument replaces an earlier one, but for -i: each
// -i adds an adapter (the same one twice is refused). As tcpdump reads
// its line, options may stand anywhere before "--": the words that are
// neither options nor their arguments ("-" is such a word), and every word
// after "--", form the filter expression, joined by spaces in their order.
// The error is one sentence without the program name, e.g. "unknown option
// -k"; an option of tcpdump's that Gander does not offer is refused with
// the reason.
std::expected<TDumpOptions, std::string> ParseDumpOptions(std::span<const std::string_view> args);

}  // namespace gander
