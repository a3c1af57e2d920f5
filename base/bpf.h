// Capture record layout shared by the packet driver (which writes records)
// and the capture layer (which walks them), plus the classic BPF types the
// driver's filter and statistics entries take. Both include it from here, the
// unit below them; capture/bpf.h forwards to it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Timestamp of a capture record: 32-bit seconds and microseconds.
struct bpf_timeval {
  uint32_t tv_sec;
  uint32_t tv_usec;
};

// The header the driver writes before each frame. Frame data starts
// bh_hdrlen bytes after the record start, which for Ethernet frames is
// BPF_HDR_LEN (18): the record's packed size, not sizeof(bpf_hdr).
struct bpf_hdr {
  bpf_timeval bh_tstamp;
  uint32_t bh_caplen;   // bytes of frame data present
  uint32_t bh_datalen;  // length of the frame on the wire
  uint16_t bh_hdrlen;   // bytes from the record start to the frame data
};

// One classic BPF instruction; the same layout as the kernel's sock_filter.
struct bpf_insn {
  uint16_t code;
  uint8_t jt;
  uint8_t jf;
  uint32_t k;
};

struct bpf_program {
  uint32_t bf_len;
  bpf_insn* bf_insns;
};

// Counters since the adapter was opened.
struct bpf_stat {
  uint32_t bs_recv;  // frames the kernel handed to the adapter
  uint32_t bs_drop;  // frames lost because the receive ring was full
};

}  // extern "C"

inline constexpr uint16_t BPF_HDR_LEN = 18;

static_assert(offsetof(bpf_hdr, bh_tstamp) == 0);
static_assert(offsetof(bpf_hdr, bh_caplen) == 8);
static_assert(offsetof(bpf_hdr, bh_datalen) == 12);
static_assert(offsetof(bpf_hdr, bh_hdrlen) == 16);
static_assert(offsetof(bpf_hdr, bh_hdrlen) + sizeof(uint16_t) == BPF_HDR_LEN);
static_assert(sizeof(bpf_insn) == 8);

// Records start at 4-byte boundaries: x rounded up to a multiple of 4.
constexpr uint32_t WordAlign(uint32_t x) {
  return (x + 3) & ~uint32_t{3};
}
