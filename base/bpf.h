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

}  // extern "C"

// One classic BPF instruction (the layout of the kernel's sock_filter) and a
// program of them. libpcap defines both, with the same layout, in
// <pcap/bpf.h>; where its headers exist they are taken from there, so that a
// file may include this header and <pcap/pcap.h> in either order. Without
// libpcap's headers (a Windows build), they are defined here.
#if __has_include(<pcap/bpf.h>)
#include <sys/types.h>  // u_int and u_char, which <pcap/bpf.h> takes as given

#include <pcap/bpf.h>
#else
extern "C" {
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
}  // extern "C"
   // The one instruction a program there is made of: return a constant.
#define BPF_RET 0x06
#define BPF_K 0x00
#endif

extern "C" {

// Counters since the adapter was opened.
struct bpf_stat {
  uint32_t bs_recv;  // frames the kernel handed to the adapter
  uint32_t bs_drop;  // frames lost because the receive ring was full
#if defined(_WIN32)
  // The Windows driver's header declares two counters more. Its
  // PacketGetStats writes only the two above (PacketGetStatsEx, not bound
  // here, all four); the record keeps the header's size all the same.
  uint32_t ps_ifdrop;
  uint32_t bs_capt;
#endif
};

}  // extern "C"

namespace gander {

inline constexpr uint16_t BPF_HDR_LEN = 18;

static_assert(offsetof(bpf_hdr, bh_tstamp) == 0);
static_assert(offsetof(bpf_hdr, bh_caplen) == 8);
static_assert(offsetof(bpf_hdr, bh_datalen) == 12);
static_assert(offsetof(bpf_hdr, bh_hdrlen) == 16);
static_assert(offsetof(bpf_hdr, bh_hdrlen) + sizeof(uint16_t) == BPF_HDR_LEN);
static_assert(sizeof(bpf_insn) == 8);
static_assert(offsetof(bpf_insn, code) == 0 && sizeof(bpf_insn::code) == 2);
static_assert(offsetof(bpf_insn, jt) == 2 && offsetof(bpf_insn, jf) == 3);
static_assert(offsetof(bpf_insn, k) == 4 && sizeof(bpf_insn::k) == 4);
static_assert(offsetof(bpf_program, bf_len) == 0 && sizeof(bpf_program::bf_len) == 4);
static_assert(offsetof(bpf_program, bf_insns) == sizeof(void*));

// Records start at 4-byte boundaries: x rounded up to a multiple of 4.
constexpr uint32_t WordAlign(uint32_t x) {
  return (x + 3) & ~uint32_t{3};
}

}  // namespace gander
