// The moov box tree, the track records and the sample descriptions of the
// MP4 reader; the moof boxes of fragments.
#include <cmath>
#include <initializer_list>
#include <cstring>

#include "bitstream/adts.h"
#include "iso_context.h"

namespace iso {

// Reads the bytes of a moov box into the shared Context and its Track records, and those of a moof
// box into a list of runs. parse_moov_box comes first: it walks the nested boxes, checks each
// sample table against its box and stores pointers into the payload rather than copies, so that
// buffer must outlive the tracks. The later routines build on those records: calc_track_durations
// fills the frame's times, the entry lookups lead to DescribeEntry, which sets codec and format,
// and parse_moof_box matches fragments to tracks by ID. Results are status codes, and the walk of
// a container stops at the first one that is not ISO_OK.
const char kSourceBox[] = "demux/iso_demux/src/iso_box";

namespace {

constexpr uint32_t T(const char* s) { return IsoTag(s[0], s[1], s[2], s[3]); }

// Result of a child reader for a child its container does not read.
constexpr uint32_t kNotRead = 0xFFFFFFFFu;

// Walks the children of a container payload. fn(type, payload, size)
// returns the child's result (kNotRead for a child passed over); the walk
// ends at the first non-zero result, which it returns. A child of type mdat
// ends the walk. `result` is the value the walk starts from (stbl starts
// from 0x80000007, so its first child must be one it reads).
template <typename Fn>
uint32_t WalkChildren(const uint8_t* p, uint64_t len, uint32_t result, Fn fn) {
  // pos never exceeds len, so len - pos cannot wrap. A tail of 1 to 7 bytes cannot hold a box
  // header and fails the container, while an empty payload returns the start value unchanged.
  uint64_t pos = 0;
  while (pos < len) {
    if (len - pos < 8) return ISO_E_DATA;
    const uint64_t size = Be32(p + pos);
    const uint32_t type = Be32(p + pos + 4);
    // Tested before the size, so an mdat whose size runs past the container, or is 0 or 1, still
    // ends the walk without an error.
    if (type == T("mdat")) break;
    // The lower bound also keeps the loop moving, since a size of 0 would leave pos where it is.
    // The 64-bit size form (size field 1) is refused here too.
    if (size < 8 || size > len - pos) return ISO_E_DATA;
    const uint32_t r = fn(type, p + pos + 8, size - 8);
    // A passed-over child leaves the running result alone. With a failing start value that result
    // is still an error, so the next line ends the walk; once one child has been read with ISO_OK,
    // unknown children are harmless.
    if (r != kNotRead) result = r;
    if (result != ISO_OK) return result;
    pos += size;
  }
  return result;
}

// Entries of `entry_size` bytes from `first`, `count` of them, inside len.
bool TableFits(uint64_t len, uint64_t first, uint64_t count, uint64_t entry_size) {
  // The product is taken in 64 bits, so a 32-bit count times these small entry sizes cannot
  // overflow. With len 24, first 8 and entries of 8 bytes, a count of 2 fits (16 <= 16) and a
  // count of 3 does not (24 > 16).
  return first <= len && count * entry_size <= len - first;
}

struct TrakState {
  Context* c;
  uint32_t index;  // track record
  bool skip_rest;  // unknown handler in file mode: the rest of mdia is passed
};

uint32_t ReadMvhd(Context* c, const uint8_t* p, uint64_t len) {
  if (len < 1) return ISO_E_PARA;
  // Version 1 stores the two times and the duration in 64 bits, which moves everything behind them
  // by 12 bytes. The 80 bytes after the head hold rate, volume and reserved fields (16), the
  // matrix (36) and the rest (28).
  const uint64_t head = p[0] == 1 ? 32 : 20;
  if (len < head || len - head < 80) return ISO_E_PARA;
  // ReadTkhd multiplies by this matrix while the tracks are read, so mvhd has to come before the
  // trak boxes for it to count in their rotation.
  for (uint32_t i = 0; i < 9; ++i) c->matrix[i] = Be32(p + head + 16 + 4 * i);
  return ISO_OK;
}

// Multiplies the track matrix by the movie matrix and takes the angle from the upper left 2x2
// part, in degrees. With an identity movie matrix and a track matrix of a=0, b=1, c=-1, d=0 the
// result is -atan2(1, 0), which is -90.
float CalcRotation(const int32_t* tm, const uint32_t* mm) {
  int32_t R[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int64_t a = int64_t(tm[i * 3 + 0]) * int32_t(mm[0 * 3 + j]);
      const int64_t b = int64_t(tm[i * 3 + 1]) * int32_t(mm[1 * 3 + j]);
      const int64_t d = int64_t(tm[i * 3 + 2]) * int32_t(mm[2 * 3 + j]);
      // The first two columns are 16.16 fixed point and the third is 2.30, hence the shift by 30
      // for the last product. The sum is unsigned so that an overflow wraps instead of being
      // undefined.
      const uint32_t sum = uint32_t(a >> 16) + uint32_t(b >> 16) + uint32_t(d >> 30);
      R[i][j] = int32_t(sum);
    }
  }
  const double a = R[0][0] / 65536.0, b = R[0][1] / 65536.0, cc = R[1][0] / 65536.0, d = R[1][1] / 65536.0;
  // Dividing by the column lengths takes the scaling out before the angle is formed. A column of
  // length zero has no direction, so such a matrix, an all-zero one included, counts as not
  // rotated.
  const double sx = std::hypot(a, cc), sy = std::hypot(b, d);
  if (sx == 0.0 || sy == 0.0) return 0.0f;
  const float r = static_cast<float>(-std::atan2(b / sy, a / sx) * 180.0 / 3.141592653589793);
  return (r < -180.0f || r > 180.0f) ? 0.0f : r;
}

uint32_t ReadTkhd(Context* c, Track* t, const uint8_t* p, uint64_t len) {
  if (len < 1) return ISO_E_PARA;
  const uint64_t head = p[0] == 1 ? 36 : 24;
  if (len < head || len - head < 60) return ISO_E_PARA;
  // The ID follows two times of 4 or 8 bytes each, so it sits at 12 or 20. The trex defaults and
  // the fragment headers find their track by it.
  t->track_id = Be32(p + (p[0] == 1 ? 20 : 12));
  int32_t m[9];
  for (uint32_t i = 0; i < 9; ++i) m[i] = int32_t(Be32(p + head + 16 + 4 * i));
  t->rotation = CalcRotation(m, c->matrix);
  return ISO_OK;
}

uint32_t ReadMdhd(Track* t, const uint8_t* p, uint64_t len) {
  // An empty payload fails the first test, so p[0] is not read, and is then refused by the length
  // check of the version 0 branch.
  if (len >= 1 && p[0] == 1) {
    if (len < 32) return ISO_E_PARA;
    t->time_scale = Be32(p + 20);
    t->duration = Be64(p + 24);
  } else {
    if (len < 20) return ISO_E_PARA;
    t->time_scale = Be32(p + 12);
    t->duration = Be32(p + 16);
  }
  return ISO_OK;
}

// Gives the track its handler and enters it in the role table. A second hdlr in the same track is
// refused once a known handler is set.
uint32_t ReadHdlr(TrakState* s, const uint8_t* p, uint64_t len) {
  Context* c = s->c;
  Track* t = &c->track[s->index];
  if (len < 12) return ISO_E_PARA;
  const uint32_t h = Be32(p + 8);
  switch (h) {
    case kHandlerVideo: {
      if (t->handler != 0) return ISO_E_SUPPORT;
      t->handler = h;
      const uint32_t held = c->role[kRoleVideo];
      // The first video track keeps the role unless its duration is zero and the new track's is
      // not. The duration comes from mdhd, so an hdlr that precedes mdhd competes with a duration
      // of 0. For the other roles the last track read wins.
      if (held == kNone || !(t->duration == 0 || c->track[held].duration != 0)) c->role[kRoleVideo] = s->index;
      return ISO_OK;
    }
    case kHandlerAudio:
    case kHandlerText:
    case kHandlerHint:
      if (t->handler != 0) return ISO_E_SUPPORT;
      t->handler = h;
      c->role[h == kHandlerAudio ? kRoleAudio : h == kHandlerText ? kRoleText : kRoleHint] = s->index;
      return ISO_OK;
    default:
      if (c->mode == ISO_MODE_STREAM) return ISO_E_SUPPORT;
      // The handler stays 0, so calc_track_durations passes over this record, and ReadTrak leaves
      // the rest of mdia unread and reports success.
      s->skip_rest = true;
      return ISO_OK;
  }
}

// The codec fields of the frame record named by a sample entry type.
uint32_t GetCodecType(Context* c, const uint8_t* entry, uint64_t len) {
  if (len < 8) return ISO_E_DATA;
  const uint32_t type = Be32(entry + 4);
  IsoFrameInfo& f = c->frame;
  switch (type) {
    case T("avc1"): f.video_codec = ISO_CODEC_H264; return ISO_OK;
    case T("hvc1"):
    case T("hev1"): f.video_codec = ISO_CODEC_H265; return ISO_OK;
    case T("mp4v"): f.video_codec = ISO_CODEC_MP4V; return ISO_OK;
    case T("mp4a"): f.audio_codec = ISO_CODEC_AAC; return ISO_OK;
    case T("alaw"): f.audio_codec = ISO_CODEC_G711A; return ISO_OK;
    case T("ulaw"): f.audio_codec = ISO_CODEC_G711U; return ISO_OK;
    case T("text"): f.text_codec = ISO_CODEC_TEXT; return ISO_OK;
    case T("rtp "): f.private_codec = ISO_CODEC_PRIVATE; return ISO_OK;
    default:
      report(c, ISO_ERR_SAMPLE_ENTRY, kSourceBox, __LINE__, "get_codec_type", 3);
      return ISO_E_SUPPORT;
  }
}

// Fills the track's sample tables. The walk starts from an error, so an empty stbl fails, as does
// one whose first child is not among the boxes below.
uint32_t ReadStbl(TrakState* s, const uint8_t* p, uint64_t len) {
  Context* c = s->c;
  Track* t = &c->track[s->index];
  const bool stream = c->mode == ISO_MODE_STREAM;
  // Version, flags and count take 8 bytes. A table with nothing behind them is thus accepted in
  // stream mode, while file mode asks for 4 bytes more even when the count is 0.
  const uint64_t min = stream ? 8 : 12;
  return WalkChildren(p, len, ISO_E_DATA, [&](uint32_t type, const uint8_t* b, uint64_t n) -> uint32_t {
    switch (type) {
      case T("stsd"): {
        if (n < 12) return ISO_E_PARA;
        const uint32_t count = Be32(b + 4);
        if (count > 1) return ISO_E_SUPPORT;
        const uint32_t size = Be32(b + 8);
        if (size > kEntryCopySize || size > n - 8) return ISO_E_PARA;
        t->desc_count = count;
        t->desc = b + 8;
        t->desc_len = static_cast<uint32_t>(n - 8);
        // get_fragment_entry_info and reread_audio_entry work from this copy,
        // get_sample_entry_info from the desc pointer. The checks above bound the size by both the
        // copy's room and the stsd payload.
        std::memcpy(t->entry, b + 8, size);
        t->entry_len = size;
        return GetCodecType(c, b + 8, size);
      }
      case T("stts"):
      case T("ctts"): {
        if (n < min) return ISO_E_PARA;
        const uint32_t count = Be32(b + 4);
        if (!TableFits(n, 8, count, 8)) return ISO_E_DATA;
        Table& tab = type == T("stts") ? t->stts : t->ctts;
        tab.p = b + 8;
        tab.count = count;
        if (type == T("ctts")) c->composition = 1;
        return ISO_OK;
      }
      case T("stsc"):
      case T("stss"): {
        if (n < min) return ISO_E_PARA;
        const bool chunks = type == T("stsc");
        const uint32_t count = Be32(b + 4);
        if (!TableFits(n, 8, count, chunks ? 12 : 4)) return ISO_E_DATA;
        Table& tab = chunks ? t->stsc : t->stss;
        tab.p = b + 8;
        tab.count = count;
        return ISO_OK;
      }
      case T("stsz"): {
        // Constant size and count: 12 bytes, all a constant-size table has.
        if (n < 12) return ISO_E_PARA;
        const uint32_t csize = Be32(b + 4);
        const uint32_t count = Be32(b + 8);
        // With a constant size the pointer stays null from the clearing of the record, and no
        // per-sample table is expected behind the count.
        if (csize == 0) {
          if (!TableFits(n, 12, count, 4)) return ISO_E_DATA;
          t->sizes = b + 12;
        }
        t->const_size = csize;
        t->sample_count = count;
        // The stco case below consults this flag, so within a track stsz has to precede stco for
        // its own samples to count there.
        if (stream && count != 0) c->holds_samples = 1;
        return ISO_OK;
      }
      case T("stco"):
      case T("co64"): {
        const bool wide = type == T("co64");
        if (wide) t->co64 = 1;
        if (n < min) return ISO_E_PARA;
        const uint32_t count = Be32(b + 4);
        if (!TableFits(n, 8, count, wide ? 8 : 4)) return ISO_E_DATA;
        t->stco.p = b + 8;
        t->stco.count = count;
        // An empty chunk table drops the track: its handler becomes 0 and an audio, text or hint
        // role is freed. The exception is stream mode while no stsz read so far lists samples, as
        // in the moov of a fragmented file, whose tables are empty and whose tracks must stay for
        // the moof boxes.
        if (count == 0 && !(stream && !c->holds_samples)) {
          const uint32_t h = t->handler;
          t->handler = 0;
          if (h == kHandlerAudio) c->role[kRoleAudio] = kNone;
          if (h == kHandlerText) c->role[kRoleText] = kNone;
          if (h == kHandlerHint) c->role[kRoleHint] = kNone;
        }
        return ISO_OK;
      }
      default:
        return kNotRead;
    }
  });
}

// A trak without mdia still succeeds, because this walk starts from ISO_OK. mdia has a loop of its
// own, since ReadHdlr must be able to end it early without an error.
uint32_t ReadTrak(TrakState* s, const uint8_t* p, uint64_t len) {
  if (len < 8) return ISO_E_PARA;
  Context* c = s->c;
  Track* t = &c->track[s->index];
  return WalkChildren(p, len, ISO_OK, [&](uint32_t type, const uint8_t* b, uint64_t n) -> uint32_t {
    if (type == T("tkhd")) return ReadTkhd(c, t, b, n);
    if (type != T("mdia")) return kNotRead;
    if (n < 8) return ISO_E_PARA;
    s->skip_rest = false;
    uint64_t pos = 0;
    // Checked after each child, so mdia must open with mdhd, hdlr or minf. Any other first child
    // leaves the error in place and fails the track; later unknown children pass.
    uint32_t result = ISO_E_DATA;
    // mdia: hdlr, mdhd and minf; an unknown handler (file mode) ends it.
    while (pos < n && !s->skip_rest) {
      if (n - pos < 8) return ISO_E_DATA;
      const uint64_t size = Be32(b + pos);
      const uint32_t ct = Be32(b + pos + 4);
      if (ct == T("mdat")) break;
      if (size < 8 || size > n - pos) return ISO_E_DATA;
      const uint8_t* cp = b + pos + 8;
      const uint64_t cn = size - 8;
      if (ct == T("mdhd")) {
        result = ReadMdhd(t, cp, cn);
      } else if (ct == T("hdlr")) {
        result = ReadHdlr(s, cp, cn);
      } else if (ct == T("minf")) {
        if (cn < 8) return ISO_E_PARA;
        // Starting from ISO_OK lets the media header and data information boxes in front of stbl
        // be passed over.
        result = WalkChildren(cp, cn, ISO_OK, [&](uint32_t mt, const uint8_t* mb, uint64_t mn) -> uint32_t {
          return mt == T("stbl") ? ReadStbl(s, mb, mn) : kNotRead;
        });
      }
      if (result != ISO_OK) return result;
      pos += size;
    }
    return s->skip_rest ? ISO_OK : result;
  });
}

// trex boxes of mvex: the fragment defaults of the tracks, by track ID.
void ReadMvex(Context* c, const uint8_t* p, uint64_t len, uint32_t* ids, uint32_t (*defaults)[2], uint32_t* count) {
  WalkChildren(p, len, ISO_OK, [&](uint32_t type, const uint8_t* b, uint64_t n) -> uint32_t {
    (void)c;
    // The limit of 8 is the size of the caller's arrays; further trex boxes are ignored. The 24
    // bytes cover version and flags, track ID, description index, duration, size and sample flags.
    if (type == T("trex") && n >= 24 && *count < 8) {
      ids[*count] = Be32(b + 4);
      defaults[*count][0] = Be32(b + 12);
      defaults[*count][1] = Be32(b + 16);
      ++*count;
    }
    return kNotRead;
  });
}

// The esds descriptors of an mp4a or mp4v entry, scanned byte by byte.
uint32_t ParseEsds(Context* c, Track* t, bool audio, const uint8_t* box, uint32_t len) {
  IsoFrameInfo& f = c->frame;
  uint32_t codec = 0;
  const uint8_t* info = nullptr;
  uint32_t info_len = 0;
  // Both tests are needed. The jump to j + 3 below can land on len + 1, where len - i wraps to a
  // huge value and only i < len ends the loop.
  for (uint32_t i = 0; len - i >= 4 && i < len;) {
    const uint8_t tag = box[i];
    if (tag != 4 && tag != 5) {
      ++i;
      continue;
    }
    uint32_t j = i + 1;
    while (j < len && box[j] == 0x80 && len - j >= 4) ++j;
    if (tag == 4) {
      if (j + 1 < len) {
        // j stands on the last length byte, behind any 0x80 continuation bytes, so the object type
        // follows it. AAC types go on to look for tag 5, while the MP3 types settle the codec at
        // once and need no decoder configuration.
        const uint8_t oti = box[j + 1];
        if (oti == 0x40 || (oti >= 0x66 && oti <= 0x68)) {
          codec = ISO_CODEC_AAC;
          i = j + 3;
          continue;
        }
        if (oti == 0x69 || oti == 0x6B) {
          if (audio) t->audio_codec = ISO_CODEC_MP3;
          f.codec = ISO_CODEC_MP3;
          return ISO_OK;
        }
      }
      ++i;
      continue;
    }
    if (j >= len) break;
    const uint32_t L = box[j];
    const uint32_t start = j + 1;
    // A byte of value 5 may turn up inside other data. It is taken as the tag only when its
    // payload ends exactly at the box end or is followed by tag 6, the sync layer descriptor;
    // otherwise the scan moves on by one byte.
    if (start <= len && L <= len - start && (start + L == len || box[start + L] == 6)) {
      info = box + start;
      info_len = L;
      break;
    }
    ++i;
  }
  if (info == nullptr || info_len < 2) return ISO_E_DATA;
  if (!audio) {
    if (info_len > kBlockSize) return ISO_E_DATA;
    // For mp4v the configuration is stored as it stands, without the start codes that the AVC and
    // HEVC readers put in front of each parameter set.
    std::memcpy(t->block, info, info_len);
    t->block_len = info_len;
    return ISO_OK;
  }
  uint32_t aot = 0, index = 0, chan = 0;
  if (!vt::ReadAudioSpecificConfig(info, info_len, &aot, &index, &chan)) return ISO_E_DATA;
  (void)codec;
  t->audio_codec = ISO_CODEC_AAC;
  t->asc_read = 1;
  // Kept on the track because make_adts_header needs the index for its headers and DescribeEntry
  // restores rate and channels from both in stream mode.
  t->asc_index = index;
  t->asc_channels = chan;
  f.bits_per_sample = 16;
  f.sample_rate = vt::AacSampleRateOfIndex(index);
  f.channels = chan;
  f.codec = ISO_CODEC_AAC;
  return ISO_OK;
}

// Finds a child box of `type` inside a sample entry, byte by byte. Returns
// the box (from its size field) or null; *bad is set when the found box's
// size does not fit the rest of the entry.
const uint8_t* FindInEntry(const uint8_t* e, uint32_t len, uint32_t from, uint32_t type, uint32_t* box_len,
                           bool* bad) {
  // i stands on the type field, with the size 4 bytes before it, so the scan cannot start below 4.
  // Searching bytewise avoids having to know how long the fixed fields of the entry are. The first
  // match decides, even when its size is bad.
  for (uint32_t i = from < 4 ? 4 : from; i + 4 <= len; ++i) {
    if (Be32(e + i) != type) continue;
    const uint32_t size = Be32(e + i - 4);
    if (size < 8 || size > len - (i - 4)) {
      *bad = true;
      return nullptr;
    }
    *box_len = size;
    return e + i - 4;
  }
  return nullptr;
}

// Turns the avcC parameter sets into start-code form in the track's block. An SPS of 20 bytes and
// a PPS of 4 give a block of (4 + 20) + (4 + 4) = 32 bytes. Each failure sets block_len back to 0,
// so a half-built block is not used.
uint32_t ParseAvcc(Track* t, const uint8_t* b, uint32_t len) {
  if (len < 14) return ISO_E_DATA;
  t->block_len = 0;
  // b begins at the box header, so 8 header bytes and 5 configuration bytes precede the SPS count.
  uint32_t pos = 13;
  uint32_t pos_count = b[pos++] & 0x1F;
  for (int list = 0; list < 2; ++list) {
    for (uint32_t k = 0; k < pos_count; ++k) {
      if (len - pos < 2) {
        t->block_len = 0;
        return ISO_E_DATA;
      }
      const uint32_t n = Be16(b + pos);
      if (n > len - pos - 2 || t->block_len + 4 + n > kBlockSize) {
        t->block_len = 0;
        return ISO_E_DATA;
      }
      static const uint8_t kStart[4] = {0, 0, 0, 1};
      std::memcpy(t->block + t->block_len, kStart, 4);
      std::memcpy(t->block + t->block_len + 4, b + pos + 2, n);
      t->block_len += 4 + n;
      pos += 2 + n;
    }
    // The PPS count byte follows directly on the last SPS, so it can only be located, and its
    // presence checked, after the first list is done.
    if (list == 0) {
      if (pos >= len) {
        t->block_len = 0;
        return ISO_E_DATA;
      }
      pos_count = b[pos++] & 0x1F;
    }
  }
  return ISO_OK;
}

uint32_t ParseHvcc(Track* t, const uint8_t* b, uint32_t len) {
  t->block_len = 0;
  // 8 bytes of box header and 23 of configuration fields lie before the first parameter-set array.
  uint32_t pos = 31;
  uint32_t out = 0;
  // Built aside and copied at the end, so an error midway leaves the track with an empty block.
  uint8_t block[kBlockSize];
  // The arrays must come in the order VPS (32), SPS (33), PPS (34), each with at most one unit. An
  // array with a count of 0 is passed over, but its 3-byte header must still be there.
  for (uint32_t want = 32; want <= 34; ++want) {
    if (pos > len || len - pos < 3) return ISO_E_DATA;
    if ((b[pos] & 0x3F) != want) return ISO_E_SUPPORT;
    const uint32_t count = Be16(b + pos + 1);
    if (count > 1) return ISO_E_SUPPORT;
    pos += 3;
    if (count == 0) continue;
    if (len - pos < 2) return ISO_E_DATA;
    const uint32_t n = Be16(b + pos);
    if (n > len - pos - 2 || out + 4 + n > kBlockSize) return ISO_E_DATA;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    std::memcpy(block + out, kStart, 4);
    std::memcpy(block + out + 4, b + pos + 2, n);
    out += 4 + n;
    pos += 2 + n;
  }
  std::memcpy(t->block, block, out);
  t->block_len = out;
  return ISO_OK;
}

// Visual entry: picture size, and the configuration box into the block.
void ReadVisualEntry(Context* c, Track* t, const uint8_t* e, uint32_t len, uint32_t config_type, bool stereo) {
  if (len > 36 || (config_type == T("esds") && len >= 36)) {
    c->frame.width = static_cast<uint16_t>(Be16(e + 32));
    c->frame.height = static_cast<uint16_t>(Be16(e + 34));
  }
  bool bad = false;
  uint32_t blen = 0;
  const uint8_t* box = FindInEntry(e, len, 8, config_type, &blen, &bad);
  if (box != nullptr) {
    // The parser's result is not passed on. After a failure block_len is still 0, so DescribeEntry
    // tries the configuration again at the next sample.
    if (config_type == T("avcC")) ParseAvcc(t, box, blen);
    else if (config_type == T("hvcC")) ParseHvcc(t, box, blen);
    else ParseEsds(c, t, false, box, blen);
  }
  if (stereo) {
    bad = false;
    if (FindInEntry(e, len, 8, T("st3d"), &blen, &bad) != nullptr) c->frame.stereo = 1;
  }
}

// Description of one sample entry; sets the frame's codec.
uint32_t DescribeEntry(Context* c, uint32_t track, const uint8_t* e, uint32_t len, bool fragment) {
  Track* t = &c->track[track];
  IsoFrameInfo& f = c->frame;
  const uint32_t type = Be32(e + 4);
  const uint32_t video_track = c->role[kRoleVideo];
  const uint32_t audio_track = c->role[kRoleAudio];
  switch (type) {
    case T("avc1"):
    case T("hvc1"):
    case T("hev1"):
    case T("mp4v"): {
      const bool avc = type == T("avc1");
      const uint32_t codec = avc ? ISO_CODEC_H264 : type == T("mp4v") ? ISO_CODEC_MP4V : ISO_CODEC_H265;
      Track* v = video_track != kNone ? &c->track[video_track] : t;
      // The entry is parsed only until the block is filled, so later samples only have their codec
      // set.
      if (v->block_len == 0)
        ReadVisualEntry(c, v, e, len, avc ? T("avcC") : type == T("mp4v") ? T("esds") : T("hvcC"), avc);
      f.codec = codec;
      return ISO_OK;
    }
    case T("mp4a"): {
      Track* a = audio_track != kNone ? &c->track[audio_track] : t;
      // The codec is decided by the first esds that parses. After an error it stays 0 and the next
      // sample reads the esds again.
      if (a->audio_codec == 0) {
        bool bad = false;
        uint32_t blen = 0;
        const uint8_t* box = FindInEntry(e, len, 8, T("esds"), &blen, &bad);
        if (box == nullptr) return ISO_E_DATA;
        const uint32_t r = ParseEsds(c, a, true, box, blen);
        if (r != ISO_OK) return r;
      } else if (a->audio_codec == ISO_CODEC_AAC && c->mode == ISO_MODE_STREAM) {
        // Stream mode describes every AAC sample afresh.
        f.bits_per_sample = 16;
        f.sample_rate = vt::AacSampleRateOfIndex(a->asc_index);
        f.channels = a->asc_channels;
      }
      // Fragments keep what the esds named too: MP3 leaves as stored.
      f.codec = a->audio_codec;
      (void)fragment;
      return ISO_OK;
    }
    case T("alaw"):
    case T("ulaw"):
      if (len >= 34) {
        f.channels = Be16(e + 24);
        // The rate is 16.16 fixed point and only its integer half is read: 8000 Hz is stored as
        // 0x1F400000 and gives 0x1F40 = 8000.
        f.sample_rate = Be16(e + 32);
      }
      f.codec = type == T("alaw") ? ISO_CODEC_G711A : ISO_CODEC_G711U;
      return ISO_OK;
    case T("text"):
      f.codec = ISO_CODEC_TEXT;
      return ISO_OK;
    case T("rtp "):
      f.codec = ISO_CODEC_PRIVATE;
      return ISO_OK;
    default:
      f.codec = ISO_CODEC_UNKNOWN;
      return ISO_E_SUPPORT;
  }
}

}  // namespace

uint32_t track_of_role(const Context* c, uint32_t role) { return role < kRoleCount ? c->role[role] : kNone; }

uint32_t role_of_handler(uint32_t handler) {
  switch (handler) {
    case kHandlerVideo: return kRoleVideo;
    case kHandlerAudio: return kRoleAudio;
    case kHandlerText: return kRoleText;
    case kHandlerHint: return kRoleHint;
    default: return kNone;
  }
}

uint32_t role_of_track(const Context* c, uint32_t track) {
  for (uint32_t r = 0; r < kRoleCount; ++r)
    if (c->role[r] == track) return r;
  return kNone;
}

void make_adts_header(const Track* t, uint32_t channels, uint32_t sample_size, uint8_t out[7]) {
  // The frame length in an ADTS header includes the header itself, so a sample of 100 bytes is
  // written as 107. The sampling index is the one ParseEsds stored.
  vt::WriteAdtsHeader(out, sample_size + 7, t->asc_index, channels);
}

uint32_t parse_moov_box(Context* c, const uint8_t* payload, uint64_t len) {
  if (len < 8) return ISO_E_PARA;
  uint32_t trex_ids[8];
  uint32_t trex[8][2];
  uint32_t trex_count = 0;
  // Holds the error of a trak or mvhd that failed to parse, which tells such an error apart from
  // the refusal of one track too many.
  uint32_t stop = ISO_OK;
  const uint32_t r = WalkChildren(payload, len, ISO_OK, [&](uint32_t type, const uint8_t* b, uint64_t n) -> uint32_t {
    if (type == T("trak")) {
      if (c->track_count >= kMaxTracks) return ISO_E_SUPPORT;
      TrakState s = {c, c->track_count, false};
      // The record is cleared before reading because the readers rely on zero for absent parts. It
      // counts only once ReadTrak succeeds.
      std::memset(&c->track[s.index], 0, sizeof(Track));
      const uint32_t tr = ReadTrak(&s, b, n);
      if (tr != ISO_OK) {
        stop = tr;
        return tr;
      }
      ++c->track_count;
      return ISO_OK;
    }
    if (type == T("mvhd")) {
      const uint32_t mr = ReadMvhd(c, b, n);
      if (mr != ISO_OK) stop = mr;
      return mr;
    }
    if (type == T("mvex")) ReadMvex(c, b, n, trex_ids, trex, &trex_count);
    return kNotRead;
  });
  // Too many tracks fails the whole moov. An error inside a box only ends the walk, and the tracks
  // read before it still make the call succeed.
  if (r == ISO_E_SUPPORT && c->track_count >= kMaxTracks && stop == ISO_OK) return ISO_E_SUPPORT;
  // Applied after the walk, so it makes no difference whether mvex stands before or after the trak
  // boxes.
  for (uint32_t i = 0; i < trex_count; ++i) {
    for (uint32_t k = 0; k < c->track_count; ++k) {
      if (c->track[k].track_id == trex_ids[i]) {
        c->track[k].trex_duration = trex[i][0];
        c->track[k].trex_size = trex[i][1];
      }
    }
  }
  if (c->track_count > 0) return ISO_OK;
  return r != ISO_OK ? r : ISO_E_DATA;
}

uint32_t calc_track_durations(Context* c) {
  // A stream without samples in its moov has no duration to derive from the tables, so the frame's
  // fields are left as they are.
  if (c->mode == ISO_MODE_STREAM && !c->holds_samples) return ISO_OK;
  IsoFrameInfo& f = c->frame;
  for (uint32_t i = 0; i < kMaxTracks; ++i) {
    const uint32_t h = c->track[i].handler;
    if (h == 0) continue;
    const uint32_t role = role_of_handler(h);
    if (role == kNone) return ISO_E_SUPPORT;
    const uint32_t ti = c->role[role];
    if (ti == kNone) continue;
    // The times come from the track holding the role, not from record i. Two audio tracks
    // therefore yield the same value twice.
    const Track& t = c->track[ti];
    if (role == kRoleVideo) {
      // The frame rate divides by these seconds, so a zero is an error for video, while the other
      // roles simply report 0 ms. A duration of 900000 at a scale of 90000 is 10 s, and 250
      // samples then give 25 frames per second.
      if (t.duration == 0 || t.time_scale == 0) return ISO_E_PARA;
      const float seconds = static_cast<float>(t.duration) / static_cast<float>(t.time_scale);
      const double ms = double(seconds) * 1000.0;
      // Converting a double beyond the range of uint32_t is undefined, so long durations are held
      // at the maximum.
      f.video_duration = ms >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
      f.frame_rate = static_cast<float>(output_sample_count(c, ti)) / seconds;
      continue;
    }
    uint32_t ms = 0;
    if (t.time_scale != 0) {
      const double d = double(static_cast<float>(t.duration) / static_cast<float>(t.time_scale)) * 1000.0;
      ms = d >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
    }
    if (role == kRoleAudio) f.audio_duration = ms;
    else if (role == kRoleText) f.text_duration = ms;
    else f.hint_duration = ms;
  }
  return ISO_OK;
}

uint32_t get_sample_entry_info(Context* c, uint32_t desc_index, uint32_t track, uint32_t sample_size) {
  (void)sample_size;
  Track* t = &c->track[track];
  if (desc_index > t->stsc.count) return ISO_E_PARA;
  if (t->desc == nullptr || t->desc_len < 4) return ISO_E_DATA;
  const uint8_t* e = t->desc;
  uint32_t left = t->desc_len;
  // Entries have no index of their own and are stepped through by size, each checked against what
  // is left of stsd. A desc_index of 0 ends on the first entry, like 1.
  for (uint32_t i = 1;; ++i) {
    if (left < 8) return ISO_E_DATA;
    const uint32_t size = Be32(e);
    if (size < 8 || size > left) return ISO_E_DATA;
    if (i >= desc_index) return DescribeEntry(c, track, e, size, false);
    e += size;
    left -= size;
  }
}

uint32_t get_fragment_entry_info(Context* c, uint32_t track, uint32_t sample_size) {
  (void)sample_size;
  Track* t = &c->track[track];
  if (t->entry_len == 0) return ISO_E_PARA;
  if (t->entry_len < 8) return ISO_E_DATA;
  return DescribeEntry(c, track, t->entry, t->entry_len, true);
}

uint32_t reread_audio_entry(Context* c) {
  const uint32_t a = c->role[kRoleAudio];
  if (a == kNone) return ISO_OK;
  const Track& t = c->track[a];
  if (t.entry_len < 8 || Be32(t.entry + 4) != T("mp4a")) return ISO_OK;
  // 36 bytes are the fixed part of an mp4a entry with its box header. A missing audio role or
  // another entry type is no error and leaves the frame unchanged.
  if (t.entry_len < 36) return ISO_E_DATA;
  c->frame.channels = Be16(t.entry + 24);
  c->frame.sample_rate = Be16(t.entry + 32);
  return ISO_OK;
}

// Builds the run list of one fragment. The runs keep pointers into the payload, so it must stay in
// place until they are used up. tfhd has to precede the trun boxes of its traf, as it supplies
// their track, base offset and defaults.
uint32_t parse_moof_box(Context* c, const uint8_t* payload, uint64_t len) {
  if (len == 0) return ISO_E_PARA;
  c->run_count = 0;
  c->frag_total = 0;
  // The range starts inverted so that the first run with data sets both ends; without one it stays
  // that way.
  c->runs_lo = UINT64_MAX;
  c->runs_hi = 0;
  uint64_t prev_traf_end = c->moof_start;  // where the data of the previous traf ended
  return WalkChildren(payload, len, ISO_OK, [&](uint32_t type, const uint8_t* b, uint64_t n) -> uint32_t {
    if (type != T("traf")) return kNotRead;
    if (n == 0) return ISO_E_PARA;
    uint32_t cur = kNone;
    uint32_t def_duration = 0, def_size = 0;
    bool have_dur = false, have_size = false;
    // Without a base in tfhd, the data of this traf follows that of the previous one, and for the
    // first traf it counts from the start of the moof.
    uint64_t base = prev_traf_end, next_run = prev_traf_end;
    return WalkChildren(b, n, ISO_OK, [&](uint32_t tt, const uint8_t* p, uint64_t pn) -> uint32_t {
      if (tt == T("tfhd")) {
        if (pn < 8) return ISO_E_PARA;
        const uint32_t flags = Be32(p) & 0xFFFFFF;
        const uint32_t id = Be32(p + 4);
        cur = kNone;
        for (uint32_t k = 0; k < c->track_count; ++k)
          if (c->track[k].track_id == id && id != 0) cur = k;
        uint64_t at = 8;
        // The base of the track fragment's data offsets.
        if (flags & 0x1) {
          if (pn < 16) return ISO_E_PARA;
          base = Be64(p + 8);
        } else if (flags & 0x020000) {
          base = c->moof_start;
        }
        next_run = base;
        // Steps over the optional fields in their fixed order. Flags 0x1A (description index,
        // duration, size) put the duration at 12 and the size at 16.
        if (flags & 0x1) at += 8;
        if (flags & 0x2) at += 4;
        have_dur = have_size = false;
        if (flags & 0x8) {
          if (pn < at + 4) return ISO_E_PARA;
          def_duration = Be32(p + at);
          have_dur = true;
          at += 4;
        }
        if (flags & 0x10) {
          if (pn < at + 4) return ISO_E_PARA;
          def_size = Be32(p + at);
          have_size = true;
        }
        return ISO_OK;
      }
      if (tt != T("trun")) return kNotRead;
      if (pn < 8) return ISO_E_PARA;
      const uint32_t flags = Be32(p) & 0xFFFFFF;
      const uint32_t count = Be32(p + 4);
      uint64_t at = 8;
      uint64_t file_start = next_run;
      if (flags & 0x1) {
        if (pn < 12) return ISO_E_PARA;
        // The offset is signed and may point before the base, so it is sign-extended and added
        // modulo 2^64. A base of 1000 and an offset of 600 give 1600; with 5000 bytes of samples,
        // a following run without an offset starts at 6600.
        file_start = base + uint64_t(int64_t(int32_t(Be32(p + 8))));
        at += 4;
      }
      if (flags & 0x4) at += 4;
      if (pn < at) return ISO_E_PARA;
      // Each of the four per-sample fields takes 4 bytes if present. With none the stride is 0,
      // and the count is then not bounded by the box size.
      uint32_t stride = 0;
      for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
        if (flags & bit) stride += 4;
      if (!TableFits(pn, at, count, stride)) return ISO_E_DATA;
      Run run;
      std::memset(&run, 0, sizeof(run));
      run.track = cur;
      run.next = p + at;
      run.left = count;
      run.stride = stride;
      run.flags = flags;
      run.version = p[0];
      const Track* t = cur != kNone ? &c->track[cur] : nullptr;
      // The value in tfhd takes precedence over the trex default, and an unknown track without one
      // gets 0.
      run.def_duration = have_dur ? def_duration : t ? t->trex_duration : 0;
      run.def_size = have_size ? def_size : t ? t->trex_size : 0;
      // Runs lie one behind another in the fragment area, in the order of their trun boxes. Each
      // run's bytes are added to the total, even for unlisted tracks, because later offsets depend
      // on them.
      run.data_offset = c->frag_total;
      uint64_t total = 0;
      if (flags & 0x200) {
        // The size follows the duration within an entry when both are present. This branch has a
        // stride of at least 4, so TableFits has bounded the loop.
        const uint32_t size_at = (flags & 0x100) ? 4 : 0;
        for (uint32_t k = 0; k < count; ++k) total += Be32(run.next + uint64_t(k) * stride + size_at);
      } else {
        total = uint64_t(count) * run.def_size;
      }
      c->frag_total += total;
      run.file_start = file_start;
      next_run = file_start + total;
      prev_traf_end = next_run;
      if (total != 0) {
        if (file_start < c->runs_lo) c->runs_lo = file_start;
        if (next_run > c->runs_hi) c->runs_hi = next_run;
      }
      if (flags & 0x800) c->composition = 1;
      // A track the moov does not list is counted, not handed out.
      if (cur != kNone && count != 0 && c->run_count < kMaxRuns) c->runs[c->run_count++] = run;
      return ISO_OK;
    });
  });
}

}  // namespace iso
