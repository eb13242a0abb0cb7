// Context layout of the MP4 writer, shared by its source files.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bitstream/byte_io.h"
#include "mp4mux.h"

namespace vt::mp4 {

// Growable array of plain entries, kept in the zeroed context block.
template <typename T>
struct GrowArray {
  T* p;
  uint32_t n;
  uint32_t cap;

  // Makes room for `more` further entries; false when memory runs out.
  bool reserve(uint64_t more) {
    uint64_t need = uint64_t(n) + more;
    if (need <= cap) return true;
    if (need > 0xFFFFFFFFull / sizeof(T)) return false;
    uint64_t c = cap ? cap + cap / 2 + 16 : 64;
    if (c < need) c = need;
    if (c > 0xFFFFFFFFull / sizeof(T)) c = need;
    void* q = std::realloc(p, size_t(c) * sizeof(T));
    if (!q) return false;
    p = static_cast<T*>(q);
    cap = uint32_t(c);
    return true;
  }
  void push(const T& v) { p[n++] = v; }  // after reserve()
  T& back() { return p[n - 1]; }
  void clear() { n = 0; }
  void release() {
    std::free(p);
    p = nullptr;
    n = cap = 0;
  }
};

struct SttsEntry {
  uint32_t count;
  uint32_t delta;
};
struct CttsEntry {
  uint32_t count;
  int32_t offset;
};
struct StscEntry {
  uint32_t first_chunk;
  uint32_t samples;
};

enum TrackRole : uint32_t { ROLE_VIDEO = 0, ROLE_AUDIO = 1, ROLE_HINT = 2, ROLE_TEXT = 3 };

constexpr uint32_t kSpsMax264 = 254, kPpsMax = 127, kVpsMax = 510, kSpsMax265 = 254;
constexpr uint32_t kDsiMax = 255;

struct Track {
  uint32_t role;
  uint32_t id;
  uint32_t stream_type;
  uint32_t timescale;
  uint32_t entry_type;  // four-character code of the sample entry

  // Timing: decode times in media units derived from ms stamps.
  uint32_t samples;        // samples in the tables (for G.711: frames)
  uint32_t last_stamp;     // raw ms stamp of the last sample
  int64_t ext_ms;          // running stamp in ms, unwrapped, from the first sample
  int64_t base_units;      // added to the converted stamp (moves at discontinuities)
  uint64_t dts_last;       // decode time of the last sample
  uint32_t last_interval;  // frame interval of the last sample, ms
  uint32_t last_g711;      // G.711: per-channel samples of the last frame

  GrowArray<SttsEntry> stts;
  uint32_t const_size;  // stsz: constant size while all equal
  GrowArray<uint32_t> sizes;
  GrowArray<uint64_t> chunks;
  GrowArray<StscEntry> stsc;  // G.711: one entry per change of frame length
  uint64_t g711_total;        // G.711: per-channel samples in all
  GrowArray<uint32_t> stss;
  GrowArray<CttsEntry> ctts;
  bool ctts_negative;

  // Sample description.
  uint32_t channels;
  uint32_t sample_rate;
  uint32_t sps_len, pps_len, vps_len, dsi_len;
  uint8_t sps[256];
  uint8_t pps[128];
  uint8_t vps[512];
  uint8_t dsi[256];  // AudioSpecificConfig, or the MPEG-4 video headers

  uint32_t co64_pos;  // offset of the first co64 entry in the index last built
  bool co64_written;
};

// One sample of the open fragment, in the order the bytes left.
struct FragEntry {
  uint32_t role;
  uint32_t size;
  uint32_t duration;
  uint32_t flags;
  int32_t cts;
};

constexpr uint32_t kContextMagic = 0x4D50344Du;

struct Context {
  uint32_t magic;
  Mp4MuxConfig cfg;
  uint32_t mode;
  uint32_t reserved_size;
  uint32_t start_time;
  uint8_t udta;
  uint32_t seg_header, cut_rule;

  uint32_t track_count;
  Track tracks[4];
  int32_t by_role[4];  // track index per role, -1 when absent

  // Fragmented modes.
  GrowArray<FragEntry> frag;  // samples of the open fragment
  GrowArray<uint8_t> piece;   // the fragment's index piece as built
  int32_t frag_last[2];       // entry of the last video / audio sample, -1 for none
  uint64_t frag_tfdt[2];      // decode time of the fragment's first sample per track
  uint32_t frag_count;        // fragments begun
  uint32_t frag_seq;          // pieces delivered
  bool frag_open;             // a video sample entered since the last cut
  bool frag_requested;
  bool frag_key_start;        // the fragment's first video sample is a key frame

  uint64_t byte_pos;
  bool ftyp_written;
  bool area_written;
  bool mdat_start_set;
  uint32_t mdat_start;
};

inline Track* TrackOf(Context* c, uint32_t role) {
  return c->by_role[role] < 0 ? nullptr : &c->tracks[c->by_role[role]];
}

inline bool IsG711(uint32_t t) { return t == 0x90 || t == 0x91; }

constexpr uint32_t Fourcc(const char s[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Sample entries (mp4mux_entry.cpp).
uint32_t InitSampleEntry(Context* c, Track* t);
void RebuildAudioEntry(Context* c, Track* t);
void BuildAudioSpecificConfig(Track* t, uint32_t stream_type);
bool WriteStsd(const Context* c, const Track* t, ByteWriter& w);

// Sample tables and movie box (mp4mux_tables.cpp).
struct SamplePlan {
  uint32_t role;
  uint32_t size;
  uint32_t stamp;
  uint32_t interval;
  int32_t comp_offset;
  bool key;
  uint32_t g711_samples;  // G.711: per-channel samples of this frame
  uint64_t offset;        // file offset of the sample (before the index shift)
};
// Reserves what CommitSample needs.
uint32_t PrepareSample(Track* t, const SamplePlan& s);
void CommitSample(Context* c, Track* t, const SamplePlan& s);
uint32_t WriteMoov(Context* c, ByteWriter& w);
// The mdat header in front of c->byte_pos sample bytes: hdr 8, or 16 when
// the size passes 32 bits.
void WriteSampleMdatHeader(const Context* c, uint32_t hdr, ByteWriter& w);
// Fragmented modes: advances the track clock to a sample at `stamp` and
// returns the duration of the track's previous sample (0 without one).
uint32_t AdvanceClock(Track* t, uint32_t stamp, uint32_t interval, bool has_prev);
// Duration given to the last sample of a track.
uint32_t LastSampleDuration(const Track* t);
void ResetTables(Context* c);
// Later stamps convert in the new timescale from where the track stands.
void ChangeTimescale(Track* t, uint32_t timescale);

// Box helpers.
// A file or segment type box: major brand, minor version 0, three compatible brands.
inline void TypeBox(ByteWriter& w, uint32_t type, uint32_t major, uint32_t second) {
  w.be32(28);
  w.be32(type);
  w.be32(major);
  w.be32(0);
  w.be32(major);
  w.be32(second);
  w.be32(Fourcc("ZVMI"));
}
inline size_t BeginBox(ByteWriter& w, uint32_t type) {
  size_t at = w.pos();
  w.be32(0);
  w.be32(type);
  return at;
}
inline void EndBox(ByteWriter& w, size_t at) {
  if (!w.error()) StoreBE32(w.data() + at, uint32_t(w.pos() - at));
}
inline void FullBoxHead(ByteWriter& w, uint8_t version, uint32_t flags) {
  w.u8(version);
  w.be24(flags);
}

}  // namespace vt::mp4
