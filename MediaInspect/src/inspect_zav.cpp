/*
 * Recognises a block stream and fills a summary and an optional media record. The file probe reads
 * the start of the file into the work buffer and hands it to the buffer probe, which chooses by
 * the first four bytes between an older header, a media header and bare groups. Whatever the
 * choice, the groups go to one scan, which checks each group header, walks its blocks and looks
 * for a video and an audio codec. The scan takes a codec field of zero as "not found yet", so the
 * summary it gets must start zeroed.
 */
#include "inspect_zav.h"

#include <string.h>

#include "bitstream/byte_io.h"
#include "inspect_util.h"

namespace {

constexpr uint32_t kHeaderLen = 40;
constexpr uint32_t kGroupLen = 48;
constexpr uint32_t kBlockLen = 20;

constexpr uint16_t kVideoZav264 = 1;
constexpr uint16_t kVideoMpeg2 = 2;
constexpr uint16_t kVideoMpeg4 = 3;
constexpr uint16_t kVideoMjpeg = 4;
constexpr uint16_t kVideoH264 = 0x100;
constexpr uint16_t kAudioMpeg = 0x2000;
constexpr uint16_t kAudioG711U = 0x7110;
constexpr uint16_t kAudioG711A = 0x7111;
constexpr uint16_t kAudioG7221 = 0x7221;

enum GroupCheck : uint32_t { kGroupOk = 0, kGroupShort = 1, kGroupBad = 2 };

bool InRange(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

bool IsFrameType(uint32_t t) {
  return InRange(t, 0x1001, 0x1007) || t == 0x2001 || t == 0x3001 || t == 0x4001 || t == 0x5001 || t == 0x6001;
}

enum BlockClass { kBlockAudio, kBlockVideo, kBlockOther, kBlockNone };

// kBlockNone marks a type outside the known sets; the scan takes it as lost synchronisation, not
// as a block to skip.
BlockClass ClassOfBlock(uint32_t t) {
  if (t == 0x1001 || t == 0x1002) return kBlockAudio;
  if (InRange(t, 0x1003, 0x1005)) return kBlockVideo;
  if (t == 0x2001 || t == 0x2002 || InRange(t, 0x3001, 0x3005) || t == 0x4001 || InRange(t, 0x5001, 0x5003) ||
      InRange(t, 0x6001, 0x6003))
    return kBlockOther;
  return kBlockNone;
}

// Video codec from the first four payload bytes of a video block.
uint16_t VideoCodecOf(const uint8_t* p) {
  struct Row {
    uint8_t bytes[4];
    uint16_t codec;
  };
  static const Row kRows[] = {
      {{0x00, 0x00, 0x01, 0xB0}, kVideoMpeg4}, {{0x00, 0x00, 0x01, 0xB6}, kVideoMpeg4},
      {{0x00, 0x00, 0x01, 0x00}, kVideoMpeg2}, {{0x00, 0x00, 0x01, 0xB8}, kVideoMpeg2},
      {{0x00, 0x00, 0x00, 0x01}, kVideoH264},  {{0xFF, 0xD8, 0xFF, 0xFE}, kVideoMjpeg},
  };
  for (const Row& r : kRows)
    if (memcmp(p, r.bytes, 4) == 0) return r.codec;
  // No match still names a codec, so the result is never 0 and the scan asks only once. A payload
  // starting 00 00 01 67 ends here, because the H.264 row needs 00 00 00 01.
  return kVideoZav264;
}

// Audio from the payload length of the first audio block: one channel, 16 bits.
void AudioOfLength(uint32_t len, InspectSummary* s) {
  struct Row {
    uint32_t length;
    uint16_t codec;
    uint32_t sample_rate, bit_rate;
  };
  static const Row kRows[] = {
      {80, kAudioG7221, 16000, 16000},
      {320, kAudioG711A, 8000, 64000},
      {640, kAudioG711U, 8000, 64000},
  };
  // A length without a row leaves the summary untouched. The audio codec then stays 0 and the scan
  // tries the next audio block.
  for (const Row& r : kRows) {
    if (r.length != len) continue;
    s->wAudioCodec = r.codec;
    s->byChannels = 1;
    s->byBitsPerSample = 16;
    s->dwSampleRate = r.sample_rate;
    s->dwBitRate = r.bit_rate;
    return;
  }
}

// Picture size of an older header's resolution under its video standard.
bool OldHeaderSize(uint32_t code, uint32_t standard, uint32_t* w, uint32_t* h) {
  struct Row {
    uint32_t code, width, height_1001, height_1002;  // height 0: the standard does not allow the code
  };
  static const Row kRows[] = {
      {0x1001, 352, 288, 240}, {0x1002, 176, 144, 128}, {0x1003, 704, 576, 480}, {0x1004, 704, 288, 240},
      {0x1005, 96, 80, 64},    {0x1006, 320, 0, 240},   {0x1007, 160, 0, 128},   {0x1008, 528, 384, 320},
  };
  for (const Row& r : kRows) {
    if (r.code != code) continue;
    // A listed code needs one of the two standards; any other standard gives height 0 and is
    // refused. Code 0x1006 is 320 by 240 under 0x1002 but refused under 0x1001.
    const uint32_t height = standard == 0x1001 ? r.height_1001 : standard == 0x1002 ? r.height_1002 : 0;
    if (height == 0) return false;
    *w = r.width;
    *h = height;
    return true;
  }
  *w = code & 0xFFFF;
  *h = code >> 16;
  // An unlisted code is itself the size, height in the upper 16 bits: 0x01200160 gives 352 by 288
  // under any standard. The caller checks the range.
  return true;
}

void SetSystem(InspectSummary* s, InspectMediaInfo* info, uint16_t system) {
  s->wSystemFormat = system;
  if (info != nullptr) info->wSystemFormat = system;
}

}  // namespace

extern "C" {

uint32_t inspect_zav_group(const uint8_t* data, uint32_t length, InspectZavGroup* g) {
  // This comes before the first read, since the reader below is told that 48 bytes are there.
  if (length < kGroupLen) return kGroupShort;
  vt::ByteReader r(data, kGroupLen);
  const uint32_t start = r.le32();
  r.seek(12);
  const uint32_t type = r.le32();
  const uint32_t count = r.le32();
  const uint32_t width = r.le16();
  const uint32_t height = r.le16();
  const uint32_t frame_type = r.le32();
  const uint32_t rate = r.le32();
  if (start != 1 || (type != 0x1000 && type != 0x1001)) return kGroupBad;
  const bool video = type == 0x1000;
  // Counts are stored with 0x1000 added: 0x1003 means three blocks, the most for video, and 0x1006
  // six, the most for audio. The lower bound keeps the subtraction below from wrapping; zero
  // blocks are allowed.
  if (count < 0x1000 || count > (video ? 0x1003u : 0x1006u)) return kGroupBad;
  if (video && (!InRange(width, 96, 4096) || !InRange(height, 48, 4096))) return kGroupBad;
  if (!IsFrameType(frame_type)) return kGroupBad;
  // The result is written only after all checks have passed, so a refused header leaves the
  // caller's structure as it was.
  g->video = video ? 1 : 0;
  g->blocks = count - 0x1000;
  g->width = width;
  g->height = height;
  // The rate has the same offset: 0x1019 gives 25.
  g->frame_rate = rate - 0x1000;
  return kGroupOk;
}

// Success needs only one codec; finding both ends the walk early, after a complete group. Running
// out of data keeps what was found so far.
uint32_t inspect_zav_scan(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info) {
  if (data == nullptr || s == nullptr) return kInspectZavBadArgument;
  uint32_t pos = 0;
  bool end = false;
  while (!end) {
    InspectZavGroup g = {};
    // pos never passes length, so the subtraction cannot wrap: a group or block is stepped over
    // only once its bytes are known to be there.
    const uint32_t gr = inspect_zav_group(data + pos, length - pos, &g);
    bool bad = gr == kGroupBad;
    if (gr == kGroupShort) break;
    if (!bad) {
      if (g.video && info != nullptr) {
        info->stVideo[0].dwWidth = g.width;
        info->stVideo[0].dwHeight = g.height;
        info->stVideo[0].dwFrameRate = g.frame_rate;
      }
      uint32_t at = pos + kGroupLen;
      for (uint32_t b = 0; b < g.blocks && !bad; ++b) {
        if (length - at < kBlockLen) {
          end = true;
          break;
        }
        const uint8_t* h = data + at;
        const uint32_t type = vt::LoadLE16(h);
        const uint32_t len = vt::LoadLE32(h + 16);
        const BlockClass k = ClassOfBlock(type);
        // A video block may be no larger than an uncompressed 4:2:0 picture: 352 by 288 allows
        // 152064 bytes. The product is 64-bit because an audio group's width and height are not
        // range-checked and could overflow 32 bits.
        const uint64_t limit = k == kBlockAudio ? 1024
                             : k == kBlockVideo ? uint64_t(g.width) * g.height * 3 / 2
                                                : 4096;
        if (k == kBlockNone || len < 4 || len > limit) {
          // Resynchronise from this block.
          pos = at;
          // The shared step below adds one to pos, so the search resumes inside this block header
          // and does not return to the same group.
          bad = true;
          break;
        }
        const uint32_t left = length - at - kBlockLen;
        // Codecs are taken before the check that the whole payload is present, so a block cut off
        // by the end of the buffer can still name one. Video needs its first four payload bytes,
        // audio only the length field.
        if (g.video && k == kBlockVideo && s->wVideoCodec == 0) {
          if (left < 4) {
            end = true;
            break;
          }
          s->wVideoCodec = VideoCodecOf(h + kBlockLen);
        }
        if (!g.video && k == kBlockAudio && s->wAudioCodec == 0) AudioOfLength(len, s);
        if (len > left) {
          end = true;
          break;
        }
        at += kBlockLen + len;
      }
      if (end) break;
      if (!bad) {
        if (s->wVideoCodec != 0 && s->wAudioCodec != 0) {
          // The null record keeps the system format out of info here; callers decide what to store
          // there.
          SetSystem(s, nullptr, INSPECT_SYSTEM_ZAV);
          return kInspectZavOk;
        }
        // The next group must start right behind the last block; if it does not, its check fails
        // and the search below takes over.
        pos = at;
        continue;
      }
    }
    // Resynchronise: one byte on, then the next group start 01 00 00 00.
    ++pos;
    if (length - pos < 4) break;
    static const uint8_t kGroupStart[4] = {1, 0, 0, 0};
    const uint32_t found = uint32_t(vt::inspect::Find(data, length, pos, length, kGroupStart, 4));
    if (found == length) break;
    pos = found;
  }
  return (s->wVideoCodec != 0 || s->wAudioCodec != 0) ? kInspectZavOk : kInspectZavMiss;
}

// The header must have 40 readable bytes, which the caller checks. The video codec is written
// before the size is checked, so a refused header can leave a partly filled summary.
uint32_t inspect_zav_old_header(const uint8_t* h, InspectSummary* s, InspectMediaInfo* info) {
  if (h == nullptr || s == nullptr) return kInspectZavBadArgument;
  uint16_t video = 0;
  if (memcmp(h, "4QVZ", 4) == 0)
    video = kVideoZav264;
  else if (memcmp(h, "2MSQ", 4) == 0)
    video = kVideoMpeg2;
  else if (memcmp(h, "4MSQ", 4) == 0)
    video = kVideoMpeg4;
  // "4MVZ", which the buffer probe also accepts, sets no codec here and leaves that to the groups
  // behind the header.
  if (video != 0) {
    s->wVideoCodec = video;
    if (info != nullptr) {
      info->stVideo[0].dwCodec = video;
      info->dwVideoCount = 1;
    }
  }
  uint32_t w = 0, ht = 0;
  if (!OldHeaderSize(vt::LoadLE32(h + 28), vt::LoadLE16(h + 18), &w, &ht) || !InRange(w, 96, 4096) ||
      !InRange(ht, 48, 4096))
    return kInspectZavBadArgument;
  if (info != nullptr) {
    info->stVideo[0].dwWidth = w;
    info->stVideo[0].dwHeight = ht;
  }
  SetSystem(s, info, INSPECT_SYSTEM_ZAV);
  const uint32_t format = vt::LoadLE32(h + 32);
  uint16_t audio = 0;
  // These three format values equal the codec numbers and pass through; 0x1011 to 0x1014 are
  // mapped instead. Another value leaves the audio codec unset, yet channels, bits and rate are
  // still copied.
  if (format == kAudioG711U || format == kAudioG711A || format == kAudioG7221)
    audio = static_cast<uint16_t>(format);
  else if (InRange(format, 0x1011, 0x1013))
    audio = kAudioG7221;
  else if (format == 0x1014)
    audio = kAudioMpeg;
  if (audio != 0) {
    s->wAudioCodec = audio;
    if (info != nullptr) {
      info->stAudio[0].wCodec = audio;
      info->dwAudioCount = 1;
    }
  }
  s->byChannels = h[20];
  s->byBitsPerSample = h[22];
  s->dwSampleRate = vt::LoadLE32(h + 24);
  if (info != nullptr) {
    info->stAudio[0].byChannels = s->byChannels;
    info->stAudio[0].byBitsPerSample = s->byBitsPerSample;
    info->stAudio[0].dwSampleRate = s->dwSampleRate;
  }
  return kInspectZavOk;
}

void inspect_zav_media_header(const uint8_t* h, InspectSummary* s, InspectMediaInfo* info) {
  vt::ByteReader r(h, kHeaderLen);
  r.seek(8);
  // The reads run on from offset 8, so their order is the header layout; moving one would shift
  // every field after it.
  s->wSystemFormat = r.le16();
  s->wVideoCodec = r.le16();
  s->wAudioCodec = r.le16();
  s->byChannels = r.u8();
  s->byBitsPerSample = r.u8();
  s->dwSampleRate = r.le32();
  s->dwBitRate = r.le32();
  if (info == nullptr) return;
  info->wSystemFormat = s->wSystemFormat;
  if (s->wVideoCodec != 0) {
    info->dwVideoCount = 1;
    InspectVideoRecord& v = info->stVideo[0];
    v.dwCodec = s->wVideoCodec;
    v.dwDuration = 0;
    v.dwFrameCount = 0;
    v.dwReserved = 0;
  }
  if (s->wAudioCodec != 0) {
    info->dwAudioCount = 1;
    InspectAudioRecord& a = info->stAudio[0];
    a.wCodec = s->wAudioCodec;
    a.byChannels = s->byChannels;
    a.byBitsPerSample = s->byBitsPerSample;
    a.dwSampleRate = s->dwSampleRate;
    a.dwBitRate = s->dwBitRate;
    a.dwDuration = 0;
    a.qwReserved = 0;
  }
}

uint32_t inspect_zav_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info) {
  if (s == nullptr || (data == nullptr && length != 0)) return kInspectZavBadArgument;
  // Bare groups are held to this minimum too, and it covers the four-byte comparisons and all
  // header reads below.
  if (length < kHeaderLen) return kInspectZavMiss;
  const bool old = memcmp(data, "4QVZ", 4) == 0 || memcmp(data, "4MVZ", 4) == 0 || memcmp(data, "2MSQ", 4) == 0 ||
                   memcmp(data, "4MSQ", 4) == 0;
  if (old) {
    if (inspect_zav_old_header(data, s, info) != kInspectZavOk) return kInspectZavMiss;
    if (length > kHeaderLen) {
      // Behind the header the groups may name the video codec; a stream
      // without readable groups is still recognised by its header.
      InspectSummary own = {};
      // The scan gets its own empty summary because the header may already have set a codec, which
      // would stop the search. Only the video codec is taken over, while info is passed through,
      // so group sizes and rates replace the header's.
      if (inspect_zav_scan(data + kHeaderLen, length - kHeaderLen, &own, info) == kInspectZavOk &&
          own.wVideoCodec != 0) {
        s->wVideoCodec = own.wVideoCodec;
        s->wVideoValue = own.wVideoValue;
      }
    }
    s->wSystemFormat = INSPECT_SYSTEM_ZAV;
    return kInspectZavOk;
  }
  if (memcmp(data, "IMVZ", 4) == 0) {
    inspect_zav_media_header(data, s, info);
    if (length == kHeaderLen) return kInspectZavOk;  // the header's own system format stands
    InspectSummary own = {};
    // Unlike an older header, this one does not suffice when data follows it: the groups must
    // yield a codec. They then decide the video codec, while the audio fields stay as the header
    // gave them.
    if (inspect_zav_scan(data + kHeaderLen, length - kHeaderLen, &own, info) != kInspectZavOk)
      return kInspectZavMiss;
    s->wVideoCodec = own.wVideoCodec;
    s->wVideoValue = own.wVideoValue;
    SetSystem(s, info, INSPECT_SYSTEM_ZAV);
    return kInspectZavOk;
  }
  const uint32_t r = inspect_zav_scan(data, length, s, info);
  if (r != kInspectZavOk) return r;
  // The scan sets the system format only when it found both codecs, so a stream with just one
  // needs it here.
  s->wSystemFormat = INSPECT_SYSTEM_ZAV;
  return kInspectZavOk;
}

uint32_t inspect_zav_file(ZV_FILE_HANDLE file, InspectSummary* s, uint8_t* work, uint32_t work_size,
                          InspectMediaInfo* info) {
  if (file == nullptr || s == nullptr || work == nullptr || work_size < kInspectZavFileRead)
    return kInspectZavBadArgument;
  // Reading starts at the current file position; the file dispatcher seeks to the beginning before
  // each probe.
  const uint32_t n = ZV_ReadFile(file, kInspectZavFileRead, work);
  if (n < kInspectZavFileMin) return kInspectZavShortFile;
  if (inspect_zav_stream(work, n, s, info) != kInspectZavOk) {
    // A media header may have stored its system format before the scan missed, so it is cleared;
    // other fields can keep what was written.
    s->wSystemFormat = 0;
    return kInspectZavMiss;
  }
  if (info != nullptr) info->dwOrigin = 1;
  return kInspectZavOk;
}

}  // extern "C"
