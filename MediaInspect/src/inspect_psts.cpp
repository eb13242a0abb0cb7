// Program-stream and transport-stream probe: the stream types of the PSM or
// the PMT, and the maker's private descriptors (tags 0x40 to 0x44 with the
// company mark) that add picture size, frame rate, flags and audio values.
#include <string.h>

#include "bitstream/adts.h"
#include "inspect_probes.h"
#include "inspect_util.h"
#include "veltrane.h"

namespace {

constexpr uint32_t kCompanyMark = 23126;
// One less than the eight video slots in ScanState and in the media record, so an index below this
// limit stays inside both arrays.
constexpr uint32_t kMaxVideo = 7;
constexpr uint32_t kTsPacket = 188;

// What the descriptors say about one video stream. The flags a to f come from tag 0x42 alone, and
// interval is the frame duration in ticks of a 90 kHz clock.
struct VideoDesc {
  uint32_t width, height, interval;
  bool a, b, c, d, e, f;
  bool described;  // a video descriptor was read
  uint32_t stream_id;
  uint8_t bytes[16];
};

// Everything one probe run learns. It must start zeroed, because zero means "not seen yet" in the
// counters, types and rates.
struct ScanState {
  // In a transport stream: [0] last PAT section seen, [1] program number, [2] PMT PID, [3] PMT
  // complete. In a program stream: [0] pack header seen, [1] stream map read, [2] system header
  // seen, [3] nothing more to wait for on the audio side.
  uint32_t progress[4];
  uint32_t video_type[8];
  uint32_t audio_type;
  bool mark;
  uint32_t version;
  uint32_t stream_kind;
  uint32_t video_count;
  VideoDesc video[8];
  uint32_t channels, sample_rate, bit_rate;
};

struct CodeRow {
  uint8_t type;
  uint16_t codec;
};

// These tables also decide which map entries count at all: a type in neither table is passed over,
// though its descriptors may still be read.
const CodeRow kVideoTypes[] = {
    {0x01, VIDEO_MPEG2}, {0x02, VIDEO_MPEG2}, {0x10, VIDEO_MPEG4}, {0x1B, VIDEO_H264}, {0x24, VIDEO_H265},
    {0xB2, VIDEO_H265},  {0x80, VIDEO_SVAC},  {0xB0, VIDEO_ZAV264}, {0xB1, VIDEO_MJPEG},
};

const CodeRow kAudioTypes[] = {
    {0x03, AUDIO_MPEG},  {0x04, AUDIO_MPEG},  {0x0F, AUDIO_AAC},     {0x90, AUDIO_G711A}, {0x91, AUDIO_G711U},
    {0x92, AUDIO_G7221}, {0x93, AUDIO_G7231}, {0x96, AUDIO_G726},    {0x98, AUDIO_G726_16}, {0x99, AUDIO_G729},
    {0x9C, AUDIO_PCM},   {0x9D, 0x7000},      {0x9E, AUDIO_ADPCM},   {0xA5, 0x3002},      {0xA6, 0x2002},
};

// Returns 0 for an unlisted type, which the map parsers take as "not this kind of stream".
uint16_t CodecOf(const CodeRow* rows, size_t n, uint32_t type) {
  for (size_t i = 0; i < n; ++i)
    if (rows[i].type == type) return rows[i].codec;
  return 0;
}
uint16_t VideoCodec(uint32_t type) { return CodecOf(kVideoTypes, sizeof(kVideoTypes) / sizeof(kVideoTypes[0]), type); }
// The PMT does not count 0x98 as audio; the PSM does.
uint16_t AudioCodec(uint32_t type, bool program_stream) {
  if (type == 0x98 && !program_stream) return 0;
  return CodecOf(kAudioTypes, sizeof(kAudioTypes) / sizeof(kAudioTypes[0]), type);
}

// The slot that descriptors apply to: the latest video stream, or slot 0 before there is one.
// Values from the program-level list therefore land in slot 0, and the first video stream keeps
// them.
VideoDesc& CurrentVideo(ScanState& st) { return st.video[st.video_count == 0 ? 0 : st.video_count - 1]; }

// One descriptor list; a wrong length of one of the maker's tags ends it.
void ParseDescriptors(const uint8_t* p, size_t len, ScanState& st) {
  size_t pos = 0;
  // pos never passes len, because each length is checked against the rest before the step, so the
  // unsigned difference cannot wrap.
  while (len - pos >= 2) {
    const uint8_t* d = p + pos;
    const uint32_t tag = d[0];
    const uint32_t l = d[1];
    if (l > len - pos - 2) return;
    const size_t n = l + 2;
    switch (tag) {
      case 0x40:
        if (l != 14) return;
        // The mark stays set once seen. Tags 0x42 and 0x43 are ignored until it is, so the order
        // of descriptors matters.
        if (vt::LoadBE16(d + 2) == kCompanyMark) st.mark = true;
        st.version = vt::LoadBE16(d + 4);
        st.stream_kind = d[12];
        break;
      case 0x41:
        if (l != 18) return;
        if (vt::LoadBE16(d + 2) == kCompanyMark) st.mark = true;
        // Depends on a tag 0x40 read earlier, which supplies the stream kind.
        if (st.stream_kind == 133) memcpy(CurrentVideo(st).bytes, d + 4, 16);
        break;
      case 0x42: {
        if (l != 14) return;
        if (!st.mark) break;
        VideoDesc& v = CurrentVideo(st);
        v.described = true;
        v.width = vt::LoadBE16(d + 6);
        v.height = vt::LoadBE16(d + 8);
        // A 23-bit value spread over three bytes, with the lowest bit of the last one left out.
        // Bytes 0, 28 and 32 give 28 * 128 + 16 = 3600 ticks, which is 25 frames per second.
        v.interval = (uint32_t(d[13]) << 15) + (uint32_t(d[14]) << 7) + (d[15] >> 1);
        v.a = (d[10] & 0x80) != 0;
        v.c = (d[10] & 0x08) != 0;
        // Versions below 2 do not take this flag from the descriptor; it counts as set.
        v.b = st.version >= 2 ? (d[10] & 0x10) != 0 : true;
        v.d = st.version >= 2 && (d[11] & 3) == 1;
        v.e = st.version > 0x100 && (d[12] >> 6) == 1;
        v.f = st.version > 0x100 && (d[12] >> 6) == 2;
        break;
      }
      case 0x43:
        if (l != 10) return;
        if (!st.mark) break;
        st.channels = (d[4] & 1u) + 1;
        // The first rate read is kept, while channels and bit rate follow the last descriptor. The
        // 22-bit value skips the two low bits: bytes 0, 125 and 0 give 125 * 64 = 8000 Hz.
        if (st.sample_rate == 0) st.sample_rate = (uint32_t(d[5]) << 14) + (uint32_t(d[6]) << 6) + (d[7] >> 2);
        st.bit_rate = (uint32_t(d[8]) << 14) + (uint32_t(d[9]) << 6) + (d[10] >> 2);
        break;
      case 0x44:
        if (l != 10) return;
        break;
      default:
        break;
    }
    pos += n;
  }
}

// Turns the collected state into both output records. The summary has room for one video stream,
// so the last one's codec and flags remain there, while the media record keeps them all. Fields
// without a source are not written, so the caller's zeroing shows through.
uint32_t Result(ScanState& st, bool program_stream, InspectSummary* s, InspectMediaInfo* info) {
  bool any_video = false;
  for (uint32_t k = 0; k < st.video_count; ++k) {
    const VideoDesc& v = st.video[k];
    const uint16_t codec = VideoCodec(st.video_type[k]);
    any_video = any_video || st.video_type[k] != 0;
    InspectVideoRecord& e = info->stVideo[k];
    e.dwCodec = codec;
    s->wVideoCodec = codec;
    // Without a video descriptor b is false, so a plain stream reports flags of 1, and H.264 gets
    // the value 0x110.
    const bool b = v.described && v.b;
    if (codec == VIDEO_H264 && !b) s->wVideoValue = 0x110;
    e.dwWidth = v.width;
    e.dwHeight = v.height;
    e.dwStreamId = program_stream ? v.stream_id : 0;
    // Rounded to the nearest whole number: 3003 ticks is 29.97 and gives 30. An absent interval
    // counts as 25, which also avoids the division by zero.
    e.dwFrameRate = v.interval == 0 ? 25 : uint32_t(90000.0 / v.interval + 0.5);
    memcpy(e.abyDescriptor, v.bytes, 16);
    const uint8_t flags = uint8_t((b ? 0 : 1) | (v.d ? 2 : 0) | (v.c ? 4 : 0) | (v.e ? 8 : 0) | (v.f ? 16 : 0) |
                                  (v.a ? 32 : 0));
    s->byDescFlags = flags;
    info->byDescFlags = flags;
  }
  info->dwVideoCount = st.video_count;
  info->dwStreamKind = st.stream_kind;
  const uint16_t audio = AudioCodec(st.audio_type, program_stream);
  s->wAudioCodec = audio;
  info->stAudio[0].wCodec = audio;
  info->dwAudioCount = st.audio_type != 0 ? 1 : 0;
  // Only marked streams give audio values beyond the codec. This must follow the assignment of the
  // summary's codec, since the audio record is copied from the summary.
  if (st.mark) {
    s->byChannels = uint8_t(st.channels);
    s->byBitsPerSample = st.channels != 0 ? 16 : 0;
    s->dwSampleRate = st.sample_rate;
    s->dwBitRate = st.bit_rate;
    vt::inspect::SetAudioFromSummary(&info->stAudio[0], *s);
  }
  // A map that names no known stream is not a success, even though the records have been filled by
  // now.
  if (!any_video && st.audio_type == 0) return kInspectFileError;
  return kInspectOk;
}

// ---- transport stream ----

enum PacketResult { kPacketOk, kPacketFail };

// The 13-bit packet id: bytes 47 41 00 give 0x100.
uint32_t Pid(const uint8_t* p) { return (uint32_t(p[1] & 0x1F) << 8) | p[2]; }

// The section of a PAT or PMT packet: payload bytes behind the pointer field.
PacketResult ParsePat(const uint8_t* sec, size_t n, ScanState& st) {
  // The length check comes first, as the payload may be empty when an adaptation field fills the
  // packet. The section must lie inside this one packet; sections are not joined across packets.
  if (n < 3 || (sec[1] & 0x40) != 0) return kPacketFail;
  const uint32_t len = (uint32_t(sec[1] & 0x0F) << 8) | sec[2];
  if (len < 9 || len > 1021 || len + 3 > n) return kPacketFail;
  bool found = false;
  size_t e = 8;
  do {
    const uint32_t program = vt::LoadBE16(sec + e);
    // Program number 0 points to the network table, not to a PMT. Of several programs the last one
    // is used.
    if (program != 0) {
      st.progress[1] = program;
      st.progress[2] = (uint32_t(sec[e + 2] & 0x1F) << 8) | sec[e + 3];
      found = true;
    }
    e += 4;
  } while (e + 4 <= len - 1);
  if (sec[6] == sec[7]) st.progress[0] = 1;
  return found ? kPacketOk : kPacketFail;
}

PacketResult ParsePmt(const uint8_t* sec, size_t n, ScanState& st) {
  // A section too short to read, or one for another program, is passed over without a failure, so
  // the walk keeps its packet alignment.
  if (n < 12) return kPacketOk;
  if ((sec[1] & 0x40) != 0) return kPacketFail;
  const uint32_t len = (uint32_t(sec[1] & 0x0F) << 8) | sec[2];
  if (len + 3 > n || len < 9) return kPacketFail;
  if (vt::LoadBE16(sec + 3) != st.progress[1]) return kPacketOk;
  const size_t end = len + 3;
  const uint32_t info_len = (uint32_t(sec[10] & 0x0F) << 8) | sec[11];
  if (12 + info_len > end) return kPacketFail;
  // Must run before the stream loop: the mark has to be known by then, or the streams' own
  // descriptors are not read.
  ParseDescriptors(sec + 12, info_len, st);
  size_t pos = 12 + info_len;
  // len - 1 is where the CRC begins, so its bytes are not taken for a stream entry.
  while (pos < len - 1) {
    if (pos + 5 > end) return kPacketFail;
    const uint32_t type = sec[pos];
    if (VideoCodec(type) != 0) {
      // A transport stream reports a single video stream; a later one in the map replaces the type
      // but shares slot 0.
      st.video_type[0] = type;
      st.video_count = 1;
    } else if (AudioCodec(type, false) != 0) {
      st.audio_type = type;
    }
    const uint32_t es_len = (uint32_t(sec[pos + 3] & 0x0F) << 8) | sec[pos + 4];
    if (pos + 5 + es_len > end) return kPacketFail;
    if (st.mark) ParseDescriptors(sec + pos + 5, es_len, st);
    pos += 5 + es_len;
  }
  // The map is complete once the section number equals the last section number.
  if (sec[6] == sec[7]) st.progress[3] = 1;
  return kPacketOk;
}

// Needs 188 readable bytes at p. A failure tells ProbeTs that the alignment is doubtful; packets
// that are merely of no interest answer kPacketOk.
PacketResult ReadPacket(const uint8_t* p, ScanState& st) {
  if (p[0] != 0x47) return kPacketFail;
  const uint32_t pid = Pid(p);
  const bool unit_start = (p[1] & 0x40) != 0;
  const uint32_t control = (p[3] >> 4) & 3;
  size_t off;
  // Control 1 is payload only and 3 is an adaptation field followed by payload; the other two
  // values carry no payload to parse.
  if (control == 1) {
    off = 4;
  } else if (control == 3) {
    const uint32_t a = p[4];
    if (a + 5 > kTsPacket) return kPacketOk;
    off = 5 + a;
  } else {
    return kPacketOk;
  }
  const bool is_pat = pid == 0;
  // The PMT PID means something only after a PAT has named a program, hence the test of the
  // program number.
  const bool is_pmt = st.progress[1] != 0 && pid == st.progress[2];
  if (!is_pat && !is_pmt) return kPacketOk;
  if (unit_start) {
    if (off >= kTsPacket) return kPacketOk;
    // The pointer field counts the bytes before the section, and the added one covers the field
    // itself.
    const size_t pointer = p[off] + 1u;
    if (pointer > kTsPacket - off) return kPacketOk;
    off += pointer;
  }
  if (is_pat) return ParsePat(p + off, kTsPacket - off, st);
  return ParsePmt(p + off, kTsPacket - off, st);
}

// The next sync byte from `from` on that starts a packet on PID 0.
size_t FindPat(const uint8_t* data, size_t n, size_t from) {
  for (size_t i = from; i + 3 <= n; ++i) {
    // Matches the sync byte and a zero low PID byte, then Pid checks the upper five bits: 47 40 00
    // is accepted, 47 41 00 is searched past. The caller guarantees n of at least 188, so n - 3
    // does not wrap.
    i = vt::inspect::FindPair(data, n, i, n - 3, 0x47, 2, 0x00);
    if (i == n) return n;
    if (Pid(data + i) == 0) return i;
  }
  return n;
}

// Jumps between PID 0 packets until a PAT names a program, then walks in steps of 188 bytes until
// the PMT is complete. ReadPacket is reached only with a whole packet left, and pos grows on every
// round, so the loop ends.
uint32_t ProbeTs(const uint8_t* data, size_t n, InspectSummary* s, InspectMediaInfo* info) {
  if (n < kTsPacket) return kInspectMiss;
  ScanState st;
  memset(&st, 0, sizeof(st));
  size_t pos = 0;
  for (;;) {
    if (st.progress[1] == 0) {
      pos = FindPat(data, n, pos);
      if (pos == n || n - pos < kTsPacket) return kInspectMiss;
    }
    if (ReadPacket(data + pos, st) == kPacketFail) {
      // After a failure the next sync byte may be anywhere, so the search resumes one byte on and
      // not a packet further.
      const void* hit = pos + 1 < n ? memchr(data + pos + 1, 0x47, n - pos - 1) : nullptr;
      if (hit != nullptr) {
        pos = size_t(static_cast<const uint8_t*>(hit) - data);
        if (n - pos < kTsPacket) return kInspectMiss;
        continue;
      }
    }
    if (st.progress[3] != 0) break;
    if (n - pos < kTsPacket) return kInspectMiss;
    pos += kTsPacket;
    if (n - pos < kTsPacket) return kInspectMiss;
  }
  s->wSystemFormat = INSPECT_SYSTEM_TS;
  info->wSystemFormat = INSPECT_SYSTEM_TS;
  // The mark takes precedence; the value 3 rests on the PMT PID alone.
  info->dwOrigin = st.mark ? 1 : (st.progress[2] == 0xFF || st.progress[2] == 0x62) ? 3 : 0;
  return Result(st, false, s, info);
}

// ---- program stream ----

bool IsResyncCode(uint8_t x) {
  return x == 0xBA || x == 0xBB || x == 0xBC || x == 0xBD || x == 0xBF || x == 0xC0 || x == 0xE0;
}

// The next 00 00 01 xx with one of the codes a unit may begin with; n if none.
size_t Resync(const uint8_t* data, size_t n, size_t from) {
  static const uint8_t kPrefix[3] = {0, 0, 1};
  size_t at = from;
  for (;;) {
    const size_t i = vt::inspect::Find(data, n, at, n, kPrefix, 3);
    // A prefix at the very end has no code byte behind it and counts as not found.
    if (i == n || i + 3 >= n) return n;
    if (IsResyncCode(data[i + 3])) return i;
    at = i + 1;
  }
}

// kUnitNext steps over the bytes reported in used, kUnitResync searches from the next byte on, and
// kUnitEnd means the buffer ends before the unit can be judged.
enum UnitResult { kUnitNext, kUnitResync, kUnitEnd };

// Program stream map at p (n bytes left).
UnitResult ParsePsm(const uint8_t* p, size_t n, ScanState& st, size_t* used) {
  if (n < 6) return kUnitEnd;
  const uint32_t len = vt::LoadBE16(p + 4);
  if (len > 1018 || len + 6u > n) return kUnitResync;
  *used = len + 6u;
  if (st.progress[0] == 0) return kUnitNext;  // before any pack header: not read
  const size_t end = len + 6u;
  // Ten header bytes and the two-byte map length are the least the reads below need.
  if (end < 12) return kUnitResync;
  const uint32_t info_len = vt::LoadBE16(p + 8);
  if (10 + info_len + 2 > end) return kUnitResync;
  ParseDescriptors(p + 10, info_len, st);
  const uint32_t map_len = vt::LoadBE16(p + 10 + info_len);
  size_t pos = 12 + info_len;
  const size_t map_end = pos + map_len;
  if (map_end > end) return kUnitResync;
  while (pos + 4 <= map_end) {
    const uint32_t type = p[pos];
    const uint32_t id = p[pos + 1];
    const uint32_t es_len = vt::LoadBE16(p + pos + 2);
    bool read_descriptors = true;
    if (VideoCodec(type) != 0) {
      if (st.video_count < kMaxVideo) {
        st.video_type[st.video_count] = type;
        st.video[st.video_count].stream_id = id;
        ++st.video_count;
      } else {
        // Reading them would overwrite the slot of the seventh stream, which is still the current
        // one.
        read_descriptors = false;  // streams beyond seven are left out whole
      }
    } else if (AudioCodec(type, true) != 0) {
      st.audio_type = type;
    }
    // A broken entry ends the map but not the probe: its type has already been recorded, and the
    // map still counts as read.
    if (pos + 4 + es_len > map_end) break;
    if (read_descriptors && st.mark) ParseDescriptors(p + pos + 4, es_len, st);
    pos += 4 + es_len;
  }
  st.progress[1] = 1;
  // AAC waits for an audio unit, whose ADTS header gives the sample rate. Other audio, or none,
  // lets the probe finish here.
  if (st.audio_type != 0x0F) st.progress[3] = 1;
  return kUnitNext;
}

UnitResult ParseUnit(const uint8_t* p, size_t n, ScanState& st, size_t* used) {
  const uint8_t x = p[3];
  if (x == 0xBA) {
    if (n < 14) return kUnitEnd;
    const size_t hl = 14 + (p[13] & 7u);
    if (hl > n) return kUnitEnd;
    // The bits 01 mark an MPEG-2 pack header, the only layout whose 14 bytes plus stuffing are
    // handled here.
    if ((p[4] >> 6) != 1) return kUnitResync;
    if (n - hl < 4) return kUnitEnd;
    size_t total = hl;
    // A system header directly behind the pack header is checked and consumed with it, so both
    // form one unit.
    if (p[hl] == 0 && p[hl + 1] == 0 && p[hl + 2] == 1 && p[hl + 3] == 0xBB) {
      if (n - hl < 6) return kUnitEnd;
      const size_t sl = vt::LoadBE16(p + hl + 4) + 6u;
      if (sl > n - hl || sl < 12) return kUnitResync;
      if ((p[hl + 11] & 0x7F) != 0x7F) return kUnitResync;
      st.progress[2] = 1;
      total += sl;
    }
    // From here on ParsePsm reads stream maps.
    st.progress[0] = 1;
    *used = total;
    return kUnitNext;
  }
  if (x == 0xBC) return ParsePsm(p, n, st, used);
  if (st.audio_type == 0x0F && x == 0xC0) {
    if (n < 9) return kUnitEnd;
    const size_t h = p[8];
    // The payload starts at 9 + h, so this leaves room for the seven bytes of an ADTS header.
    if (h + 16 > n) return kUnitEnd;
    if (p[9 + h] == 0xFF && (p[10 + h] & 0xF0) == 0xF0) {
      // The index sits in bits 2 to 5 of the third ADTS byte: 0x50 gives index 4, which is 44100
      // Hz. A rate found here replaces the descriptor's.
      const uint32_t rate = vt::AacSampleRateOfIndex((p[11 + h] >> 2) & 0x0F);
      if (rate != 0) st.sample_rate = rate;  // the reserved indexes give no rate
    }
    // One audio unit is enough, even without an ADTS header; the descriptor's rate then stands.
    st.progress[3] = 1;
  }
  if (n < 6) return kUnitEnd;
  const size_t len = vt::LoadBE16(p + 4) + 6u;
  if (len > n) return kUnitEnd;
  // An MPEG-2 packet header has this bit set. A packet with length 0 passes with only 6 bytes
  // used; the next round then starts on this nonzero byte, finds no prefix and searches on through
  // the payload.
  if (n < 7 || (p[6] & 0x80) == 0) return kUnitResync;
  *used = len;
  return kUnitNext;
}

// Walks unit by unit from the start and searches for a start code whenever the bytes at pos are
// not a usable unit. The used length never exceeds the bytes left, so pos stays within n.
uint32_t ProbePs(const uint8_t* data, size_t n, InspectSummary* s, InspectMediaInfo* info) {
  ScanState st;
  memset(&st, 0, sizeof(st));
  size_t pos = 0;
  bool success = false;
  for (;;) {
    if (n - pos < 4) break;
    const uint8_t* p = data + pos;
    UnitResult r = kUnitResync;
    size_t used = 0;
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) r = ParseUnit(p, n - pos, st, &used);
    if (r == kUnitEnd) break;
    if (r == kUnitResync) {
      pos = Resync(data, n, pos + 1);
      if (pos == n) break;
      continue;
    }
    pos += used;
    if (st.progress[1] != 0 && st.progress[3] != 0) {
      success = true;
      break;
    }
    if (pos == n) break;
  }
  if (!success) {
    // A stream map alone is enough: data that ends before the awaited AAC unit is still
    // recognised, without the rate from ADTS.
    if (st.progress[1] == 0) return kInspectMiss;
    st.progress[3] = 1;
  }
  s->wSystemFormat = INSPECT_SYSTEM_PS;
  info->wSystemFormat = INSPECT_SYSTEM_PS;
  info->dwOrigin = st.mark ? 1 : 0;
  return Result(st, true, s, info);
}

// Each probe starts from zeroed records: what the first probe wrote before
// it missed does not reach the second one's result.
uint32_t InTurn(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info, bool ts_first) {
  for (int i = 0; i < 2; ++i) {
    const bool ts = (i == 0) == ts_first;
    const uint32_t r = ts ? inspect_ts_stream(data, length, s, info) : inspect_ps_stream(data, length, s, info);
    if (r == kInspectOk) return kInspectOk;
    memset(s, 0, sizeof(*s));
    memset(info, 0, sizeof(*info));
  }
  return kInspectMiss;
}

}  // namespace

extern "C" {

// Called directly, this does not clear the records, and they may hold values even when the answer
// is not kInspectOk.
uint32_t inspect_ts_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info) {
  if (data == nullptr || s == nullptr || info == nullptr) return kInspectBadArgument;
  return ProbeTs(data, length, s, info);
}

uint32_t inspect_ps_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info) {
  if (data == nullptr || s == nullptr || info == nullptr) return kInspectBadArgument;
  return ProbePs(data, length, s, info);
}

uint32_t inspect_ps_ts_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info) {
  if (data == nullptr || s == nullptr || info == nullptr) return kInspectBadArgument;
  return InTurn(data, length, s, info, true);
}

// Looks only at the head of the file, a single read of up to work_size bytes, so a map further in
// is not found. Unlike the buffer probes it answers bad arguments with a miss, and it tries the
// program stream first.
uint32_t inspect_ps_ts_file(ZV_FILE_HANDLE file, InspectSummary* s, uint8_t* work, uint32_t work_size,
                            InspectMediaInfo* info) {
  if (file == nullptr || s == nullptr || info == nullptr || work == nullptr || work_size < kInspectMinWork)
    return kInspectMiss;
  const uint32_t n = ZV_ReadFile(file, work_size, work);
  if (n < 1024) return kInspectFileError;
  return InTurn(work, n, s, info, false);
}

}  // extern "C"
