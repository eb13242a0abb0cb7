/*
 * Prepares a frame for the muxers: it normalises the parameters for the target format, then cuts
 * the frame's bytes into units. The codec map yields the stream type by which the splitters choose
 * between NAL cutting, private data and a single unit. No state is kept here. Results go into
 * tables the caller owns, and the units point into the frame buffer, which must outlive them.
 * Video cutting appends to the table while the single-unit route overwrites it, so the caller must
 * set the unit count before the first split.
 */
#include "mux_helpers.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bitstream/byte_io.h"
#include "bitstream/start_code.h"

namespace vt::imux {

const uint8_t kNullData[8] = {'N', 'U', 'L', 'L', 'D', 'A', 'T', 'A'};

// The length must match exactly, so a longer payload that merely begins with these eight bytes is
// ordinary data.
bool IsNullData(const uint8_t* pData, uint32_t dwLen) {
  return pData != nullptr && dwLen == sizeof(kNullData) &&
         std::memcmp(pData, kNullData, sizeof(kNullData)) == 0;
}

namespace {

bool In(uint32_t v, std::initializer_list<uint32_t> list) {
  for (uint32_t x : list) {
    if (x == v) return true;
  }
  return false;
}

bool InRange(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

// What one target accepts.
struct CodecList {
  // Points at one of the constant arrays below and owns nothing; {nullptr, 0} accepts no codec
  // because the loop never runs.
  const uint32_t* v;
  uint32_t n;
  bool has(uint32_t c) const {
    for (uint32_t i = 0; i < n; ++i) {
      if (v[i] == c) return true;
    }
    return false;
  }
};
// The array size is deduced from the argument, so adding a codec to a table needs no count to be
// changed.
template <size_t N>
constexpr CodecList L(const uint32_t (&a)[N]) {
  return {a, static_cast<uint32_t>(N)};
}

// The two lists differ in effect: a video codec outside its list refuses the frame, while an audio
// codec outside its list is only dropped to 0. With all_audio set the audio list is not consulted.
struct TargetRule {
  CodecList video;
  bool one_to_h264;  // codec 1 is rewritten as 0x100 before the test
  bool all_audio;
  CodecList audio;
};

// Where a list holds 0, a frame whose video codec is 0 passes; the other targets refuse it. Codec
// 1 is listed only for targets that keep it as it is, since elsewhere it has become 0x100 before
// the lookup.
const uint32_t kZavVideo[] = {0x100, 1, 4, 3};
const uint32_t kPsVideo[] = {0, 0x100, 5, 6, 2, 3, 1, 4, 0x301, 0x302, 0x303, 0x802};
const uint32_t kPsAudio[] = {0x2000, 0x2001, 0x2002, 0x3002, 0x7111, 0x7110, 0x7221, 0x7231,
                             0x7261, 0x7260, 0x7262, 0x7290, 0x3000, 0x7000, 0x7001};
const uint32_t kRtpVideo[] = {0, 0x100, 5, 6, 2, 3, 4};
const uint32_t kMp4Video[] = {0x100, 5, 3};
const uint32_t kMp4Audio[] = {0x2001, 0x7111, 0x7110, 0x2000};
const uint32_t kAsfVideo[] = {0x100, 3, 4};
const uint32_t kAsfAudio[] = {0x7111, 0x7110, 0x7221, 0x7260};
const uint32_t kAviVideo[] = {0x100, 5, 4, 3};
const uint32_t kAviAudio[] = {0x2001, 0x7111, 0x7110};
const uint32_t kFlvVideo[] = {0x100, 5, 0};
const uint32_t kFlvAudio[] = {0x2001, 0x7111};
const uint32_t kRtmpVideo[] = {0x100, 5};
const uint32_t kH265Only[] = {5};
const uint32_t kRtmpEnhAudio[] = {0x2001, 0x2000};

// Targets that share a case share their codec rules only; their packet size limits may differ, as
// 9 has none where 2, 3 and 8 do.
bool RuleOf(uint32_t target, TargetRule* rule) {
  switch (target) {
    case 1: *rule = {L(kZavVideo), false, true, {nullptr, 0}}; return true;
    case 2:
    case 3:
    case 8:
    case 9: *rule = {L(kPsVideo), false, false, L(kPsAudio)}; return true;
    case 4: *rule = {L(kRtpVideo), true, false, L(kPsAudio)}; return true;
    case 5:
    case 11:
    case 12:
    case 14: *rule = {L(kMp4Video), true, false, L(kMp4Audio)}; return true;
    case 6: *rule = {L(kAsfVideo), true, false, L(kAsfAudio)}; return true;
    case 7: *rule = {L(kAviVideo), true, false, L(kAviAudio)}; return true;
    case 10: *rule = {L(kFlvVideo), true, false, L(kFlvAudio)}; return true;
    case 13: *rule = {L(kRtmpVideo), true, false, L(kMp4Audio)}; return true;
    case 20: *rule = {L(kH265Only), false, false, L(kRtmpEnhAudio)}; return true;
    case 21: *rule = {L(kH265Only), false, false, L(kFlvAudio)}; return true;
    default: return false;
  }
}

// Size and mode checks that follow the codec test (0x80000001 on failure,
// 0x80000005 for the RTMP mode of target 20).
uint32_t FurtherChecks(const MuxFramePara* p) {
  switch (p->dwTargetFormat) {
    case 2:
    case 3:
    case 8:
      return InRange(p->dwPacketSize, 1024, 8192) ? IMUX_OK : IMUX_E_PARA;
    case 4:
      return InRange(p->dwPacketSize, 512, 8192) ? IMUX_OK : IMUX_E_PARA;
    case 6:
      return InRange(p->dwPacketSize, 128, 65536) ? IMUX_OK : IMUX_E_PARA;
    case 13:
      if (!InRange(p->dwPacketSize, 128, 65536) || p->dwRtmpMode > 5 ||
          !InRange(p->dwRtmpPara1, 4, 7))
        return IMUX_E_PARA;
      return IMUX_OK;
    case 20:
      if (!InRange(p->dwPacketSize, 128, 65536)) return IMUX_E_PARA;
      // Tested after the packet size, so a frame wrong in both reports IMUX_E_PARA, not
      // IMUX_E_SUPPORT.
      if (p->dwRtmpMode != 0) return IMUX_E_SUPPORT;
      if (!InRange(p->dwRtmpPara1, 4, 7)) return IMUX_E_PARA;
      return IMUX_OK;
    default:
      return IMUX_OK;
  }
}

}  // namespace

// Works in place and stops at the first failure, so a refused frame may already have a changed
// codec or track count.
uint32_t imux_check_para(MuxFramePara* p) {
  if (p == nullptr) return IMUX_E_PARA;

  // Multi-track frames take their codec from track 0; others give theirs to it.
  uint32_t tracks = 1;
  // Either branch leaves track 0 and the frame with the same codec, so the loop below can work on
  // the track table alone.
  if (p->dwMultiTrack != 1) {
    p->dwTrackCount = 0;
    p->stTrack[0].dwVideoCodec = p->dwVideoCodec;
  } else {
    if (p->dwTrackCount == 0) return IMUX_E_PARA;
    if (InRange(p->dwTrackCount, 2, 16)) tracks = p->dwTrackCount;
    p->dwVideoCodec = p->stTrack[0].dwVideoCodec;
  }

  TargetRule rule;
  if (!RuleOf(p->dwTargetFormat, &rule)) return IMUX_E_SUPPORT;

  // A packet size of 0 is let through for target 14; any other value must lie in the range.
  if (p->dwTargetFormat == 14 && p->dwPacketSize != 0 &&
      !InRange(p->dwPacketSize, 2048, 0x2000000))
    return IMUX_E_PARA;

  for (uint32_t i = 0; i < tracks; ++i) {
    // A reference, so the rewrite of codec 1 lands in the track table itself.
    uint32_t& codec = p->stTrack[i].dwVideoCodec;
    if (rule.one_to_h264 && codec == 1) codec = 0x100;
    if (!rule.video.has(codec)) return IMUX_E_SUPPORT;
  }
  // Copied back because the loop may have rewritten track 0: codec 1 for target 4 is now 0x100 in
  // both places.
  p->dwVideoCodec = p->stTrack[0].dwVideoCodec;

  // Unsupported audio does not fail the frame: 0x7221 for target 5 becomes 0 and the video goes on
  // alone.
  if (p->dwAudioCodec != 0 && !rule.all_audio && !rule.audio.has(p->dwAudioCodec))
    p->dwAudioCodec = 0;

  return FurtherChecks(p);
}

// The result selects the splitting rules: 0x1B, 0x24 and 0x80 are cut as video, and the 0 of an
// unknown codec is refused by the splitters. The map cannot be reversed, as 0x7260 and 0x7261
// share 0x96.
uint32_t imux_codec_to_stream_type(uint32_t dwCodec) {
  switch (dwCodec) {
    case 1: return 0xB0;
    case 2: return 0x02;
    case 3: return 0x10;
    case 4: return 0xB1;
    case 5: return 0x24;
    case 6: return 0x80;
    case 0x100: return 0x1B;
    case 0x301: return 0xA8;
    case 0x302: return 0xA9;
    case 0x303: return 0xAA;
    case 0x2000: return 0x03;
    case 0x2001: return 0x0F;
    case 0x2002: return 0xA6;
    case 0x3000: return 0x9A;
    case 0x3002: return 0xA5;
    case 0x7000: return 0x9D;
    case 0x7001: return 0x9C;
    case 0x7110: return 0x91;
    case 0x7111: return 0x90;
    case 0x7221: return 0x92;
    case 0x7231: return 0x93;
    case 0x7260:
    case 0x7261: return 0x96;
    case 0x7262: return 0x98;
    case 0x7290: return 0x99;
    case 0xBDBF: return 0xBD;
    default: return 0;
  }
}

// Test for -1 before storing the result in an unsigned field such as dwFrameKind, where it would
// turn into 0xFFFFFFFF.
int32_t imux_frame_kind(uint32_t dwFrameType) {
  switch (dwFrameType) {
    case 0x1001:
    case 0x1002: return 3;
    case 0x1003: return 1;
    case 0x1004:
    case 0x1005:
    case 0x1008: return 0;
    case 0x1006:
    case 0x1007: return 4;
    case 0x2001:
    case 0x3001:
    case 0x4001:
    case 0x5001:
    case 0x6001: return 5;
    default: return -1;
  }
}

uint32_t imux_private_head_words(uint32_t dwPrivateType) {
  return (dwPrivateType == 8 || dwPrivateType == 13) ? 0 : 2;
}

namespace {

// 189 is 0xBD, the stream type the codec map gives for 0xBDBF.
bool IsPrivateType(uint32_t st) { return In(st, {5, 6, 189, 191}); }
bool IsVideoNalType(uint32_t st) { return In(st, {0x1B, 0x24, 0x80}); }

// A refused unit leaves the table unchanged, but units appended before it stay, so after an error
// the table may hold part of a frame.
bool Append(MuxUnitTable* t, uint8_t* data, uint32_t len) {
  // Reaching the last entry counts as full: a frame holds at most 127 units.
  if (t->dwUnitCount >= kMaxUnits - 1) return false;
  MuxUnit& u = t->stUnit[t->dwUnitCount++];
  u.pData = data;
  u.dwLen = len;
  u.dwClearNalByte = 0;
  return true;
}

// Replaces whatever the table held, unlike Append.
void SetSingle(MuxUnitTable* t, uint8_t* data, uint32_t len) {
  t->dwUnitCount = 1;
  t->stUnit[0] = {data, len, 0};
}

// Length (3 or 4) of the start code at pos, 0 when there is none. With
// h264_types the NAL unit behind it must be of type 1 to 14.
unsigned StartCodeAt(const uint8_t* d, uint32_t len, uint32_t pos, bool h264_types) {
  const unsigned sc = vt::StartCodeLengthAt(d, len, pos);
  if (sc == 0 || !h264_types) return sc;
  // A start code that ends the data has no NAL header byte behind it; this test keeps the next
  // read inside the buffer.
  if (pos + sc >= len) return 0;
  // The low five bits are the H.264 NAL unit type: 0x65 gives 5 and is accepted, 0x78 gives 24 and
  // is not.
  unsigned type = d[pos + sc] & 0x1F;
  return (type >= 1 && type <= 14) ? sc : 0;
}

// Start of the next unit after the one at pos, or len.
uint32_t NextUnit(const uint8_t* d, uint32_t len, uint32_t pos) {
  // The search starts 4 bytes on, so the tail of a 4-byte start code at pos is not found again as
  // a 3-byte one.
  if (len - pos <= 4) return len;
  unsigned code_len = 0;
  size_t k = vt::FindStartCode(d, len, pos + 4, &code_len);
  // A start code inside the last five bytes of the data does not count.
  if (code_len == 0 || k + 5 >= len) return len;
  // With len 100, a start code at 94 begins a new unit, while one at 95 stays inside the current
  // unit.
  return static_cast<uint32_t>(k);
}

// Cuts video units from pos. `skip` steps over positions without a valid
// start code, otherwise the walk stops there.
uint32_t CutVideo(MuxUnitTable* t, uint8_t* d, uint32_t len, uint32_t pos, bool h264_types,
                  bool skip) {
  // The table may already hold units of earlier inner frames, so success is judged by growth, not
  // by the count itself.
  const uint32_t before = t->dwUnitCount;
  // Fewer than 10 bytes become one unit without a look for a start code. The subtraction is
  // unsigned, so pos must not exceed len.
  if (len - pos < 10) {
    if (!Append(t, d + pos, len - pos)) return IMUX_E_SUPPORT;
    return IMUX_OK;
  }
  while (len - pos >= 5) {
    // NextUnit stops at any start code, whatever the NAL type. An H.264 unit of type 24 therefore
    // ends the unit before it and is then left out: with skip the walk moves byte by byte to the
    // next accepted start code, without it the rest of the frame is dropped.
    if (StartCodeAt(d, len, pos, h264_types) == 0) {
      if (!skip) break;
      ++pos;
      continue;
    }
    uint32_t next = NextUnit(d, len, pos);
    if (!Append(t, d + pos, next - pos)) return IMUX_E_SUPPORT;
    pos = next;
  }
  return t->dwUnitCount > before ? IMUX_OK : IMUX_E_PARA;
}

// First position of a start code followed by an H.264 NAL unit of type 1,
// 5, 6, 7, 8 or 9, or len.
uint32_t FirstH264Start(const uint8_t* d, uint32_t len) {
  size_t from = 0;
  while (from + 3 < len) {
    size_t k = vt::FindStartCode3(d, len, from);
    if (k + 3 >= len) return len;
    unsigned type = d[k + 3] & 0x1F;
    if (type == 1 || (type >= 5 && type <= 9)) {
      // A zero in front makes it a 4-byte start code: for 00 00 00 01 67 at offset 10 the search
      // finds 11 and the result is 10.
      return (k > 0 && d[k - 1] == 0) ? static_cast<uint32_t>(k - 1) : static_cast<uint32_t>(k);
    }
    from = k + 1;
  }
  return len;
}

uint32_t SplitVideo(const MuxFramePara* p, uint32_t st, MuxUnitTable* t, uint8_t* d, uint32_t len,
                    bool leading_skip, bool skip_invalid) {
  // Must come before the H.264 checks, which would refuse these 8 bytes for having no start code.
  if (p->dwMfiVersion == 2 && IsNullData(d, len)) {
    return Append(t, d, len) ? IMUX_OK : IMUX_E_SUPPORT;
  }
  const bool encrypted = p->bySourceEncrypted != 0;
  const bool h264 = st == 0x1B;
  uint32_t pos = 0;
  // Only H.264 that did not arrive encrypted has its NAL types tested; other frames are cut by
  // start codes alone.
  if (!encrypted && h264) {
    if (len < 5) return IMUX_E_PARA;
    if (leading_skip) {
      // Bytes ahead of the first accepted NAL unit are left out of the table.
      pos = FirstH264Start(d, len);
      if (pos >= len) return IMUX_E_PARA;
    } else {
      // Without the leading skip the frame must open with a start code at byte 0; when there is
      // none, type stays 0 and the test below refuses the frame.
      unsigned sc = StartCodeAt(d, len, 0, false);
      unsigned type = (sc && sc < len) ? (d[sc] & 0x1Fu) : 0u;
      if (!(type == 1 || (type >= 5 && type <= 9))) return IMUX_E_PARA;
    }
  }
  // Other codecs and encrypted frames have had no length check yet, and CutVideo would append an
  // empty unit for them.
  if (len == 0) return IMUX_E_PARA;
  // Encrypted frames stop at the first position without a start code.
  return CutVideo(t, d, len, pos, !encrypted && h264, !encrypted && skip_invalid);
}

// Chain of private sub-units: each is (16-bit word count at bytes 2-3) x 4 + 4
// bytes long and must lie inside the data.
uint32_t SplitPrivateChain(MuxUnitTable* t, uint8_t* d, uint32_t len) {
  uint32_t pos = 0;
  while (pos < len) {
    if (len - pos < 4) return IMUX_E_DATA;
    // A word count of 3 gives 3 x 4 + 4 = 16 bytes. The smallest result is 4, so the walk moves on
    // even when the count is 0.
    uint32_t sub = uint32_t(vt::LoadBE16(d + pos + 2)) * 4u + 4u;
    if (sub > len - pos) return IMUX_E_DATA;
    if (!Append(t, d + pos, sub)) return IMUX_E_SUPPORT;
    pos += sub;
  }
  return t->dwUnitCount > 0 ? IMUX_OK : IMUX_E_PARA;
}

}  // namespace

uint32_t imux_split_units(const MuxFramePara* p, uint32_t st, MuxUnitTable* t, uint8_t* d,
                          uint32_t len) {
  if (p == nullptr || t == nullptr || d == nullptr) return IMUX_E_PARA;
  // Also turns away 0, the stream type of a codec without a mapping.
  if (st < 2 || st > 191) return IMUX_E_SUPPORT;
  if (IsPrivateType(st)) {
    // Only target 2 with private type 259 carries a chain; other private data stays whole.
    if (p->dwTargetFormat == 2 && p->dwPrivateType == 259) return SplitPrivateChain(t, d, len);
    SetSingle(t, d, len);
    return IMUX_OK;
  }
  if (IsVideoNalType(st)) return SplitVideo(p, st, t, d, len, true, true);
  // Audio and the other single-unit types: the whole frame is one unit.
  SetSingle(t, d, len);
  return IMUX_OK;
}

// Works in two passes: the first checks every entry and writes nothing, the second appends. That
// is why a refusal leaves the unit table untouched and the caller can still fall back to the
// search.
bool imux_units_from_table(const MuxFramePara* p, uint32_t st, const NalSizeTable* sizes, MuxUnitTable* t,
                           uint8_t* d, uint32_t len) {
  if (p == nullptr || sizes == nullptr || t == nullptr || d == nullptr) return false;
  if (st != 0x1B && st != 0x24) return false;
  // Encrypted frames and missing inner frames follow rules of their own.
  if (p->bySourceEncrypted != 0 || (p->dwMfiVersion == 2 && IsNullData(d, len))) return false;
  const uint32_t n = sizes->nCount;
  // Frames under 10 bytes are left to the search, which takes them whole. The sum keeps the table
  // to the same 127 units as Append.
  if (n == 0 || n > VT_NAL_SIZE_MAX || len < 10 || t->dwUnitCount + n > kMaxUnits - 1) return false;
  const bool h264 = st == 0x1B;
  uint64_t pos = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t size = sizes->anSize[i];
    // Keeps pos at or below len, so the subtraction cannot wrap, and leaves room for the NAL byte
    // read behind a 4-byte start code.
    if (size < 5 || size > len - pos) return false;
    // The search ignores a start code in the last five bytes of the frame.
    if (i > 0 && pos + 5 >= len) return false;
    const unsigned sc = vt::StartCodeLengthAt(d, len, size_t(pos));
    if (sc == 0) return false;
    // A zero in front of a three-byte start code would belong to it.
    if (sc == 3 && i > 0 && d[pos - 1] == 0) return false;
    if (h264) {
      // Same type limits as the search: 1 to 14 for each unit, and 1 or 5 to 9 for the first.
      const unsigned type = d[pos + sc] & 0x1Fu;
      if (type < 1 || type > 14) return false;
      if (i == 0 && !(type == 1 || (type >= 5 && type <= 9))) return false;
    }
    pos += size;
  }
  // The sizes must add up to the whole frame: 20 and 30 for a frame of 60 bytes are refused, since
  // the search would run the last unit to the end.
  if (pos != len) return false;
  uint8_t* at = d;
  for (uint32_t i = 0; i < n; ++i) {
    MuxUnit& u = t->stUnit[t->dwUnitCount++];
    u.pData = at;
    u.dwLen = sizes->anSize[i];
    u.dwClearNalByte = 0;
    at += u.dwLen;
  }
  return true;
}

uint32_t imux_split_units_flag(const MuxFramePara* p, uint32_t st, MuxUnitTable* t, uint8_t* d,
                               uint32_t len, uint32_t bSplit) {
  if (p == nullptr || t == nullptr || d == nullptr) return IMUX_E_PARA;
  // 168 to 170 are 0xA8 to 0xAA, the types of codecs 0x301 to 0x303. They are refused here,
  // whereas imux_split_units takes them as one unit.
  if (st < 2 || st > 191 || InRange(st, 168, 170)) return IMUX_E_SUPPORT;
  if (IsVideoNalType(st)) {
    if (bSplit == 0) {
      SetSingle(t, d, len);
      return IMUX_OK;
    }
    // With both skips off, H.264 that is not encrypted must begin with a start code, and cutting
    // ends at the first position without an accepted one.
    return SplitVideo(p, st, t, d, len, false, false);
  }
  SetSingle(t, d, len);
  return IMUX_OK;
}

// Adds to both the unit table and info->dwCount, so the caller must zero the counts before the
// first call for a picture.
uint32_t imux_split_mfi_blocks(const MuxFramePara* p, uint32_t st, MuxUnitTable* t,
                               MuxUnitInfo* info, uint8_t* d, uint32_t len) {
  if (p == nullptr || t == nullptr || info == nullptr || d == nullptr) return IMUX_E_PARA;
  if (len < 12) return IMUX_E_PARA;
  uint32_t pos = 0;
  while (pos < len) {
    if (len - pos < 12) return IMUX_E_DATA;
    const uint8_t* h = d + pos;
    uint32_t seq = h[2];
    uint32_t sum = h[3];
    uint32_t inner = vt::LoadBE32(h + 4);
    // The length in bytes 4 to 7 leaves out the 12-byte header. Comparing it with what remains,
    // instead of adding it to pos, keeps a huge value from wrapping past the check.
    if (inner > len - pos - 12 || seq > sum) return IMUX_E_DATA;
    uint32_t first = t->dwUnitCount;
    uint32_t ret = imux_split_units(p, st, t, d + pos + 12, inner);
    if (ret != IMUX_OK) return ret;
    info->dwCount++;
    // Entries share their index with the unit table. If an inner frame adds units 2, 3 and 4,
    // entry 2 is marked first and entry 4 last; a lone unit is both.
    for (uint32_t i = first; i < t->dwUnitCount && i < kMaxMfiUnits; ++i) {
      info->stEntry[i] = {seq, i == first ? 1u : 0u, i + 1 == t->dwUnitCount ? 1u : 0u};
    }
    pos += 12 + inner;
  }
  return IMUX_OK;
}

uint32_t imux_split_mfi_frame(const MuxFramePara* p, uint32_t st, MuxUnitTable* t,
                              MuxUnitInfo* info, uint8_t* d, uint32_t len) {
  if (p == nullptr || t == nullptr || info == nullptr || d == nullptr) return IMUX_E_PARA;
  // The missing-frame marker is only 8 bytes long, so it is exempt from the 12-byte minimum.
  if (!IsNullData(d, len) && len < 12) return IMUX_E_PARA;
  uint32_t first = t->dwUnitCount;
  uint32_t ret = imux_split_units(p, st, t, d, len);
  if (ret != IMUX_OK) return ret;
  // Set from the frame's parameters, not counted up, because each call sees only one inner frame.
  info->dwCount = p->dwMfiCount;
  for (uint32_t i = first; i < t->dwUnitCount && i < kMaxMfiUnits; ++i) {
    info->stEntry[i] = {p->dwMfiSeq, i == first ? 1u : 0u, i + 1 == t->dwUnitCount ? 1u : 0u};
  }
  return IMUX_OK;
}

uint32_t imux_write_media_header(const MuxFramePara* p, MediaInfoHeader* h) {
  if (p == nullptr || h == nullptr) return IMUX_E_PARA;
  // Saved because the memset clears the whole header, and the given version must survive when no
  // stream kind is set.
  const uint16_t version = h->wVersion;
  std::memset(h, 0, sizeof(*h));
  std::memcpy(h->byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  h->wVersion = version;
  h->wSystemFormat = static_cast<uint16_t>(p->dwTargetFormat);
  h->wVideoCodec = static_cast<uint16_t>(p->dwVideoCodec);
  h->wAudioCodec = static_cast<uint16_t>(p->dwAudioCodec);
  h->byAudioChannels = p->byChannels;
  h->byAudioBitsPerSample = p->byBitsPerSample;
  h->dwAudioSampleRate = p->dwSampleRate;
  h->dwAudioBitRate = p->dwBitRate;

  if (p->dwStreamKind == STREAM_KIND_CAMERA_MARK) h->byCameraMark = 0x81;
  const uint32_t second = p->dwPicWord[1];
  const uint32_t fourth = p->dwPicWord[3];
  uint8_t kind = 0;
  // The second word picks the row and the fourth the value: 0 with 1 or 2 gives 0x82 or 0x84,
  // nonzero with 1 or 2 gives 0x83 or 0x85. For other fourth words the result is 0 or 0x81.
  if (second == 0) {
    if (fourth == 1) kind = 0x82;
    else if (fourth == 2) kind = 0x84;
  } else {
    kind = fourth == 1 ? 0x83 : fourth == 2 ? 0x85 : 0x81;
  }
  h->byStreamKind = kind;
  // Kinds 0x82 to 0x85 need version 0x103 and 0x81 needs 0x102. The camera mark alone does not
  // change the version.
  if (kind >= 0x82) h->wVersion = 0x103;
  else if (kind == 0x81) h->wVersion = 0x102;
  return IMUX_OK;
}

void* imux_mem_alloc(size_t dwAlign, size_t dwSize) {
  // posix_memalign wants a power of two that is a multiple of the pointer size. Small values are
  // raised, so 4 becomes 8 on a 64-bit system, while 24 still fails and gives a null pointer.
  if (dwAlign < sizeof(void*)) dwAlign = sizeof(void*);
  void* p = nullptr;
  // A size of 0 is raised to 1 because posix_memalign may answer a zero size with a null pointer,
  // which would look like a failure.
  if (posix_memalign(&p, dwAlign, dwSize ? dwSize : 1) != 0) return nullptr;
  return p;
}

void imux_mem_free(void* p) { std::free(p); }

void imux_mem_copy(void* pDst, const void* pSrc, size_t dwLen) {
  // memmove allows the two ranges to overlap. With length 0 neither pointer is used, so both may
  // be null.
  if (dwLen) std::memmove(pDst, pSrc, dwLen);
}

void imux_mem_set(void* pDst, int nValue, size_t dwLen) {
  if (dwLen) std::memset(pDst, nValue, dwLen);
}

}  // namespace vt::imux
