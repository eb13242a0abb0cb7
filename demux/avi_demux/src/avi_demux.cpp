#include "avi_demux.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "bitstream/adts.h"
#include "bitstream/byte_io.h"
#include "zv_platform.h"

namespace {

constexpr const char kSource[] = "demux/avi_demux/src/avi_demux";
constexpr uint32_t kIndexEntry = 16;
constexpr uint32_t kMaxStreams = 6;
constexpr uint32_t kAdtsLen = 7;
constexpr uint32_t kIyuvFrameBuffer = 0x400000;
constexpr uint32_t kFrameBuffer = 0x200000;
// Damaged data in the parts behind the index is searched this far for the
// next chunk.
constexpr uint32_t kScanWindow = 0x200000;
// The index area never takes more than this, whatever idx1 claims.
constexpr uint32_t kIndexMax = 0x10000000;

// CodecType values the reader hands out.
enum : uint32_t {
  kH264 = 0x100, kH265 = 5, kMjpeg = 4, kMpeg4 = 3, kIyuv = 0x802,
  kPcm = 0x7001, kAlaw = 0x7111, kUlaw = 0x7110, kMpegAvi = 0x3001, kAac = 0x2001,
};

enum ChunkKind : uint32_t { kNone = 0, kVideo = 1, kAudio = 2, kPrivate = 3 };

struct AviContext {
  ParserErrorSink sink;
  ZV_FILE_HANDLE file;
  uint64_t file_size;
  uint64_t movi_pos;      // the "movi" FourCC
  uint64_t idx1_pos;
  uint64_t avix_pos;      // 0: no part behind the index
  uint64_t seq_pos;       // next chunk head in the parts behind the index
  uint64_t last_end;      // end of the last chunk handed out (progress)
  uint32_t seq_started;
  uint32_t index_len;     // bytes of entries
  uint32_t index_cap;
  uint8_t* index;
  uint32_t entry;         // next entry
  uint32_t relative;      // idx1 offsets count from the "movi" FourCC
  uint32_t index_done;
  uint32_t streams;
  // Video.
  uint32_t video_codec, video_scale, video_rate, width, height;
  uint64_t video_count;
  // Audio.
  uint32_t audio_codec, audio_scale, audio_rate, channels, sample_rate, avg_bytes, bits, block_align;
  uint64_t audio_frames, audio_bytes;
  uint32_t private_codec;
  uint64_t private_count;
  uint8_t asc[2];         // AAC AudioSpecificConfig from strf, when given
  uint32_t has_asc;
};

AviContext* Ctx(void* p) { return static_cast<AviContext*>(p); }

bool Is(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

bool Printable(const uint8_t* p) {
  for (int i = 0; i < 4; ++i)
    if (p[i] < 0x20 || p[i] > 0x7E) return false;
  return true;
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Kind of a chunk by the last two characters of its id, as the index names
// them; the stream number in front is not looked at.
ChunkKind KindOfId(const uint8_t* id) {
  if ((id[2] == 'd' && (id[3] == 'c' || id[3] == 'b'))) return kVideo;
  if (id[2] == 'w' && id[3] == 'b') return kAudio;
  if (id[2] == 'z' && id[3] == 'v') return kPrivate;
  return kNone;
}

// A data chunk in file order: two digits and a known kind.
ChunkKind KindOfDataChunk(const uint8_t* id) {
  if (!IsDigit(id[0]) || !IsDigit(id[1])) return kNone;
  return KindOfId(id);
}

uint32_t VideoCodecOf(const uint8_t* h) {
  static const struct {
    const char* fourcc;
    uint32_t codec;
  } kMap[] = {{"H264", kH264}, {"X264", kH264}, {"h264", kH264}, {"x264", kH264}, {"AVC1", kH264},
              {"avc1", kH264}, {"H265", kH265}, {"h265", kH265}, {"HEVC", kH265}, {"hev1", kH265},
              {"HM10", kH265}, {"MJPG", kMjpeg}, {"MP4V", kMpeg4}, {"DIVX", kMpeg4}, {"XVID", kMpeg4},
              {"xvid", kMpeg4}, {"DX50", kMpeg4}, {"FMP4", kMpeg4}, {"IYUV", kIyuv}};
  for (const auto& m : kMap)
    if (Is(h, m.fourcc)) return m.codec;
  return 0;
}

uint32_t AudioCodecOf(uint32_t tag) {
  switch (tag) {
    case 1: return kPcm;
    case 6: return kAlaw;
    case 7: return kUlaw;
    case 0x50: case 0x55: return kMpegAvi;
    case 0xFF: return kAac;
    default: return 0;
  }
}

bool ReadAt(AviContext* c, uint64_t pos, void* out, uint32_t n) {
  if (pos > c->file_size || n > c->file_size - pos) return false;
  if (ZV_SeekFile(c->file, int64_t(pos), ZV_SEEK_BEGIN) != int64_t(pos)) return false;
  return n == 0 || ZV_ReadFile(c->file, n, out) == n;
}

// One stream list: "strh" and "strf" are taken; other chunks inside are
// stepped over by their sizes.
uint32_t ParseStrl(AviContext* c, vt::ByteReader r, bool* taken) {
  *taken = false;
  const uint8_t* strh = nullptr;
  uint32_t strh_len = 0;
  const uint8_t* strf = nullptr;
  uint32_t strf_len = 0;
  while (r.remaining() >= 8) {
    const uint8_t* id = r.current();
    r.skip(4);
    const uint32_t size = r.le32();
    if (size > r.remaining()) break;
    if (Is(id, "strh") && strh == nullptr) {
      strh = r.current();
      strh_len = size;
    } else if (Is(id, "strf") && strf == nullptr) {
      strf = r.current();
      strf_len = size;
    }
    r.skip(size);
    if (size & 1) r.skip(1);
  }
  if (strh == nullptr || strh_len < 56 || strf == nullptr) return AVIDEMUX_OK;  // stepped over
  const uint32_t scale = vt::LoadLE32(strh + 20);
  const uint32_t rate = vt::LoadLE32(strh + 24);
  if (Is(strh, "vids")) {
    const uint32_t codec = VideoCodecOf(strh + 4);
    if (codec == 0) return AVIDEMUX_E_STREAM;
    c->video_codec = codec;
    c->video_scale = scale;
    c->video_rate = rate;
    *taken = true;
  } else if (Is(strh, "auds")) {
    if (strf_len < 16) return AVIDEMUX_E_STREAM;
    const uint32_t tag = vt::LoadLE16(strf);
    const uint32_t codec = AudioCodecOf(tag);
    if (codec == 0) return AVIDEMUX_E_STREAM;
    *taken = true;
    if (scale == 0 || rate == 0) return AVIDEMUX_OK;  // no usable clock: no audio
    c->audio_codec = codec;
    c->audio_scale = scale;
    c->audio_rate = rate;
    c->channels = vt::LoadLE16(strf + 2);
    c->sample_rate = vt::LoadLE32(strf + 4);
    c->avg_bytes = vt::LoadLE32(strf + 8);
    c->block_align = vt::LoadLE16(strf + 12);
    c->bits = vt::LoadLE16(strf + 14);
    if (codec == kAac && strf_len >= 20 && vt::LoadLE16(strf + 16) >= 2) {
      c->asc[0] = strf[18];
      c->asc[1] = strf[19];
      c->has_asc = 1;
    }
  } else if (Is(strh, "pris")) {
    if (!Is(strh + 4, "PRIV")) return AVIDEMUX_E_STREAM;
    c->private_codec = kAviPrivateCodec;
    *taken = true;
  } else if (Is(strh, "txts")) {
    *taken = true;
  }
  return AVIDEMUX_OK;
}

uint32_t ParseHdrl(AviContext* c, vt::ByteReader r) {
  if (r.remaining() < 8 + 56 || !Is(r.current(), "avih") || vt::LoadLE32(r.current() + 4) != 56)
    return AVIDEMUX_E_MISSING;
  const uint8_t* avih = r.current() + 8;
  const uint32_t declared = vt::LoadLE32(avih + 24);
  c->width = vt::LoadLE32(avih + 32);
  c->height = vt::LoadLE32(avih + 36);
  r.skip(64);
  uint32_t taken = 0;
  // JUNK and other chunks between the stream lists are stepped over.
  while (r.remaining() >= 8) {
    const uint8_t* id = r.current();
    r.skip(4);
    const uint32_t size = r.le32();
    if (size > r.remaining()) break;
    if (Is(id, "LIST") && size >= 4 && Is(r.current(), "strl")) {
      if (taken == kMaxStreams) return AVIDEMUX_E_STREAM;
      bool took = false;
      const uint32_t ret = ParseStrl(c, vt::ByteReader(r.current() + 4, size - 4), &took);
      if (ret != AVIDEMUX_OK) return ret;
      taken += took;
    }
    r.skip(size);
    if (size & 1) r.skip(1);
  }
  if (declared > kMaxStreams) return AVIDEMUX_E_STREAM;
  c->streams = taken;
  if (c->video_codec == 0 && c->audio_codec == 0 && c->private_codec == 0) return AVIDEMUX_E_STREAM;
  return AVIDEMUX_OK;
}

// Opens the file and walks the headers: the stream lists, the "movi" list
// and the idx1 behind it. Sets the index area's size.
uint32_t OpenAndParse(AviContext* c, const char* path) {
  c->file = ZV_OpenFile(path, ZV_FILE_MODE_READ);
  if (c->file == nullptr) return AVIDEMUX_E_FILE;
  const int64_t size = ZV_GetFileSize(c->file);
  if (size < 12 || uint64_t(size) > kAviFileMax) return AVIDEMUX_E_FILE;
  c->file_size = uint64_t(size);
  const uint32_t window = c->file_size < kAviHeaderWindow ? uint32_t(c->file_size) : kAviHeaderWindow;
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(window));
  if (buf == nullptr) return AVIDEMUX_E_SPACE;
  uint32_t ret = ReadAt(c, 0, buf, window) ? AVIDEMUX_OK : AVIDEMUX_E_FILE;
  if (ret == AVIDEMUX_OK && (!Is(buf, "RIFF") || !Is(buf + 8, "AVI "))) ret = AVIDEMUX_E_FILE;
  bool hdrl = false, movi = false;
  uint64_t movi_end = 0;
  uint32_t at = 12;
  while (ret == AVIDEMUX_OK && !movi) {
    if (window < 12 || at > window - 12) {
      ret = AVIDEMUX_E_FILE;
      break;
    }
    const uint8_t* p = buf + at;
    const uint32_t csize = vt::LoadLE32(p + 4);
    const bool fits = uint64_t(at) + 8 + csize <= c->file_size;
    // A list holds at least its 4-byte type.
    const bool list = Is(p, "LIST") && fits && csize >= 4;
    if (list && Is(p + 8, "hdrl") && !hdrl) {
      if (uint64_t(at) + 8 + csize > window) {
        ret = AVIDEMUX_E_FILE;  // the stream lists lie beyond what is looked at
        break;
      }
      ret = ParseHdrl(c, vt::ByteReader(p + 12, csize - 4));
      hdrl = true;
      at += 8 + csize + (csize & 1);
    } else if (list && Is(p + 8, "movi") && hdrl) {
      c->movi_pos = at + 8;
      movi_end = uint64_t(at) + 8 + csize + (csize & 1);
      movi = true;
    } else if (Printable(p) && fits && csize <= window) {
      at += 8 + csize + (csize & 1);  // LIST INFO, JUNK and the like
      if (at > window) at = window;
    } else {
      // Not a chunk head: look for the next list.
      const uint8_t* hit = nullptr;
      for (uint32_t i = at + 1; i + 12 <= window; ++i)
        if (Is(buf + i, "LIST")) {
          hit = buf + i;
          break;
        }
      if (hit == nullptr) ret = AVIDEMUX_E_FILE;
      else at = uint32_t(hit - buf);
    }
  }
  std::free(buf);
  if (ret != AVIDEMUX_OK) return ret;
  if (movi_end + 8 > c->file_size) return AVIDEMUX_E_MISSING;
  uint8_t head[8];
  if (!ReadAt(c, movi_end, head, 8)) return AVIDEMUX_E_FILE;
  if (!Is(head, "idx1")) return AVIDEMUX_E_MISSING;  // no index behind the list
  // The index holds whole entries within the file.
  uint64_t isize = vt::LoadLE32(head + 4);
  if (isize > c->file_size - movi_end - 8) isize = c->file_size - movi_end - 8;
  isize -= isize % kIndexEntry;
  if (isize > kIndexMax) isize = kIndexMax;
  c->idx1_pos = movi_end;
  c->index_len = uint32_t(isize);
  const uint64_t behind = movi_end + 8 + vt::LoadLE32(head + 4) + (vt::LoadLE32(head + 4) & 1);
  uint8_t part[12];
  if (behind + 12 <= c->file_size && ReadAt(c, behind, part, 12) && Is(part, "RIFF") && Is(part + 8, "AVIX"))
    c->avix_pos = behind;
  return AVIDEMUX_OK;
}

void CloseFile(AviContext* c) {
  if (c->file) ZV_CloseFile(c->file);
  c->file = nullptr;
}

uint32_t AacSamplingIndex(const AviContext* c) {
  if (c->has_asc) return uint32_t(((c->asc[0] & 7) << 1) | (c->asc[1] >> 7));
  return vt::AacIndexOfSampleRate(c->sample_rate, 8);
}

void BuildAdts(const AviContext* c, uint8_t* out, uint32_t frame_len) {
  const uint32_t index = AacSamplingIndex(c);
  uint32_t profile = 1;  // AAC LC
  uint32_t channels = c->channels;
  if (c->has_asc) {
    const uint32_t object = c->asc[0] >> 3;
    if (object >= 1 && object <= 4) profile = object - 1;
    const uint32_t cc = (c->asc[1] >> 3) & 0xF;
    if (cc) channels = cc;
  }
  out[0] = 0xFF;
  out[1] = 0xF1;
  out[2] = uint8_t((profile << 6) | (index << 2) | ((channels >> 2) & 1));
  out[3] = uint8_t(((channels & 3) << 6) | ((frame_len >> 11) & 3));
  out[4] = uint8_t(frame_len >> 3);
  out[5] = uint8_t(((frame_len & 7) << 5) | 0x1F);
  out[6] = 0xFC;
}

uint32_t MsOf(uint64_t units, uint64_t num, uint64_t den) {
  return den == 0 ? 0 : uint32_t(units * num / den);
}

// Milliseconds of the next chunk of a kind, from the 64-bit stream clocks.
uint32_t VideoTimeAt(const AviContext* c, uint64_t n) {
  if (c->video_scale == 0 || c->video_rate == 0) return uint32_t(n * 40);
  return MsOf(n, uint64_t(c->video_scale) * 1000, c->video_rate);
}

bool ByteClocked(uint32_t codec) { return codec == kPcm || codec == kAlaw || codec == kUlaw; }

uint32_t AudioTime(const AviContext* c) {
  if (ByteClocked(c->audio_codec)) {
    uint64_t rate = c->avg_bytes;
    if (rate == 0) rate = uint64_t(c->sample_rate) * (c->channels ? c->channels : 1) * (c->bits >= 8 ? c->bits / 8 : 1);
    if (rate == 0) return uint32_t(c->audio_frames * 40);
    return MsOf(c->audio_bytes, 1000, rate);
  }
  return MsOf(c->audio_frames, uint64_t(c->audio_scale) * 1000, c->audio_rate);
}

// Reads the chunk at pos (data) of size bytes and counts it. Chunks that
// carry no data yield no frame (video ones still take their time).
uint32_t TakeChunk(AviContext* c, AviDemuxPara* a, ChunkKind kind, uint64_t pos, uint32_t size, bool* out) {
  *out = false;
  if (kind == kAudio && c->audio_codec == 0) return AVIDEMUX_OK;
  if (kind == kPrivate && c->private_codec == 0) return AVIDEMUX_OK;
  if (kind == kVideo && c->video_codec == 0) return AVIDEMUX_OK;
  if (size == 0) {
    if (kind == kVideo) ++c->video_count;
    return AVIDEMUX_OK;
  }
  const bool aac = kind == kAudio && c->audio_codec == kAac;
  const uint64_t need = uint64_t(size) + (aac ? kAdtsLen : 0);
  if (need > a->nFrameCapacity) return AVIDEMUX_E_SPACE;
  uint8_t* dst = a->pFrame + (aac ? kAdtsLen : 0);
  if (!ReadAt(c, pos, dst, size)) return AVIDEMUX_E_FILE;
  if (aac) {
    if (need > 0x1FFF) return AVIDEMUX_E_FILE;  // ADTS holds 13 bits of length
    BuildAdts(c, a->pFrame, uint32_t(need));
  }
  a->nFrameLength = uint32_t(need);
  a->nFilePosition = pos;
  switch (kind) {
    case kVideo:
      a->nCodec = c->video_codec;
      a->nTimeStamp = VideoTimeAt(c, c->video_count);
      a->nVideoNumber = uint32_t(c->video_count);
      ++c->video_count;
      break;
    case kAudio:
      a->nCodec = c->audio_codec;
      a->nTimeStamp = AudioTime(c);
      a->nAudioNumber = uint32_t(c->audio_frames);
      ++c->audio_frames;
      c->audio_bytes += size;
      break;
    default:
      a->nCodec = kAviPrivateCodec;
      // Private data take the time of the video around them.
      a->nTimeStamp = VideoTimeAt(c, c->video_count ? c->video_count - 1 : 0);
      a->nPrivateNumber = uint32_t(c->private_count);
      ++c->private_count;
      a->nPrivateType = size >= 2 ? vt::LoadBE16(a->pFrame) : 0;
      break;
  }
  c->last_end = pos + size;
  if (a->pfnChunk) a->pfnChunk(a->pFrame, a->nFrameLength, a->nCodec, a->pChunkUser);
  *out = true;
  return AVIDEMUX_OK;
}

}  // namespace

namespace {

// Data position of an index entry's chunk.
bool EntryPosition(const AviContext* c, const uint8_t* e, uint64_t* pos) {
  const uint64_t off = vt::LoadLE32(e + 8);
  *pos = c->relative ? c->movi_pos + off + 8 : off + 8;
  return true;
}

// Next chunk of the index; *got false with the index used up.
uint32_t IndexStep(AviContext* c, AviDemuxPara* a, bool* got) {
  *got = false;
  while (!c->index_done) {
    if (uint64_t(c->entry + 1) * kIndexEntry > c->index_len) {
      c->index_done = 1;
      break;
    }
    const uint8_t* e = c->index + uint64_t(c->entry) * kIndexEntry;
    const ChunkKind kind = KindOfId(e);
    const uint32_t size = vt::LoadLE32(e + 12);
    if (kind == kNone) {
      ++c->entry;  // an entry of another kind (index chunks, text) is no frame
      continue;
    }
    uint64_t pos;
    EntryPosition(c, e, &pos);
    // A chunk the file cannot hold ends the reading.
    if (pos > c->file_size || size > c->file_size - pos) {
      c->index_done = 1;
      c->avix_pos = 0;
      break;
    }
    const uint32_t ret = TakeChunk(c, a, kind, pos, size, got);
    if (ret != AVIDEMUX_OK) return ret;  // the entry stays for the next call
    ++c->entry;
    if (*got) return AVIDEMUX_OK;
  }
  return AVIDEMUX_OK;
}

// Next chunk in file order behind the index: data chunks are taken, index
// chunks, JUNK and further part and list heads are stepped over by their
// sizes; only damaged data is searched for the next chunk.
uint32_t SequentialStep(AviContext* c, AviDemuxPara* a, bool* got) {
  *got = false;
  if (!c->seq_started) {
    c->seq_started = 1;
    c->seq_pos = c->avix_pos;
  }
  uint8_t head[12];
  uint32_t scanned = 0;
  for (;;) {
    if (c->seq_pos + 8 > c->file_size) return AVIDEMUX_OK;  // the end of the file is the end
    if (!ReadAt(c, c->seq_pos, head, 8)) return AVIDEMUX_E_FILE;
    const uint32_t size = vt::LoadLE32(head + 4);
    const uint64_t left = c->file_size - c->seq_pos - 8;
    if (Printable(head) && (Is(head, "RIFF") || Is(head, "LIST"))) {
      if (left < 4 || !ReadAt(c, c->seq_pos + 8, head + 8, 4)) return AVIDEMUX_OK;
      if (Is(head, "RIFF") || Is(head + 8, "movi") || Is(head + 8, "rec ")) {
        c->seq_pos += 12;  // into the part or list
      } else {
        c->seq_pos += 8 + uint64_t(size) + (size & 1);
      }
      continue;
    }
    const ChunkKind kind = KindOfDataChunk(head);
    if (kind != kNone && size <= left) {
      const uint32_t ret = TakeChunk(c, a, kind, c->seq_pos + 8, size, got);
      if (ret != AVIDEMUX_OK) return ret;  // not consumed: read again next time
      c->seq_pos += 8 + uint64_t(size) + (size & 1);
      if (*got) return AVIDEMUX_OK;
      continue;
    }
    if (Printable(head) && kind == kNone && size <= left) {
      c->seq_pos += 8 + uint64_t(size) + (size & 1);  // ix##, JUNK, idx1, ...
      continue;
    }
    // Damaged: the next position that holds a chunk head.
    if (scanned >= kScanWindow) return AVIDEMUX_OK;
    ++c->seq_pos;
    ++scanned;
  }
}

}  // namespace

uint32_t AVIDemux_GetMemSize(AviDemuxPara* a) {
  if (a == nullptr || a->pszPath == nullptr) return AVIDEMUX_E_ARG;
  AviContext probe{};
  const uint32_t ret = OpenAndParse(&probe, a->pszPath);
  a->nContextSize = uint32_t(sizeof(AviContext) + (probe.index_len ? probe.index_len : kIndexEntry));
  a->nFrameLength = probe.video_codec == kIyuv ? kIyuvFrameBuffer : kFrameBuffer;
  CloseFile(&probe);
  return ret;
}

uint32_t AVIDemux_Create(AviDemuxPara* a, void** out) {
  if (a == nullptr || out == nullptr || a->pContext == nullptr || a->pszPath == nullptr) return AVIDEMUX_E_ARG;
  if (a->nContextSize <= sizeof(AviContext)) return AVIDEMUX_E_ARG;
  AviContext* c = new (a->pContext) AviContext{};
  uint32_t ret = OpenAndParse(c, a->pszPath);
  if (ret == AVIDEMUX_OK && c->index_len > a->nContextSize - sizeof(AviContext)) ret = AVIDEMUX_E_ARG;
  if (ret == AVIDEMUX_OK) {
    c->index = static_cast<uint8_t*>(a->pContext) + sizeof(AviContext);
    c->index_cap = a->nContextSize - uint32_t(sizeof(AviContext));
    if (!ReadAt(c, c->idx1_pos + 8, c->index, c->index_len)) ret = AVIDEMUX_E_ARG;
  }
  if (ret != AVIDEMUX_OK) {
    CloseFile(c);
    return ret;
  }
  // Offsets below the "movi" list count from its FourCC.
  c->relative = c->index_len >= kIndexEntry && vt::LoadLE32(c->index + 8) < c->movi_pos;
  a->fFrameRate = (c->video_scale && c->video_rate) ? float(double(c->video_rate) / c->video_scale) : 25.0f;
  a->nWidth = c->width;
  a->nHeight = c->height;
  a->nSampleRate = c->sample_rate;
  a->nChannels = c->channels;
  a->nBitsPerSample = c->bits;
  a->nBitRate = c->avg_bytes * 8;
  a->nVideoCodec = c->video_codec;
  a->nAudioCodec = c->audio_codec;
  a->nEnd = 0;
  *out = c;
  return AVIDEMUX_OK;
}

namespace {

uint32_t SeekToFrame(AviContext* c, uint32_t frame) {
  uint64_t video = 0, audio = 0, bytes = 0, priv = 0;
  for (uint32_t i = 0; uint64_t(i + 1) * kIndexEntry <= c->index_len; ++i) {
    const uint8_t* e = c->index + uint64_t(i) * kIndexEntry;
    const ChunkKind kind = KindOfId(e);
    const uint32_t size = vt::LoadLE32(e + 12);
    if (kind == kVideo) {
      if (video == frame) {
        c->entry = i;
        c->video_count = video;
        c->audio_frames = audio;
        c->audio_bytes = bytes;
        c->private_count = priv;
        c->index_done = 0;
        c->seq_started = 0;
        return AVIDEMUX_OK;
      }
      ++video;
    } else if (kind == kAudio && size != 0) {
      ++audio;
      bytes += size;
    } else if (kind == kPrivate && size != 0) {
      ++priv;
    }
  }
  return AVIDEMUX_E_SEEK;
}

}  // namespace

uint32_t AVIDemux_Process(AviDemuxPara* a, void* ctx) {
  if (a == nullptr || ctx == nullptr) return AVIDEMUX_E_ARG;
  AviContext* c = Ctx(ctx);
  if (c->index == nullptr || a->pFrame == nullptr) return AVIDEMUX_E_ARG;
  ParserBeginCall(&c->sink);
  a->nFrameLength = 0;
  if (a->nSeekMode != 0) {
    uint32_t frame = a->nSeekFrame;
    if (a->nSeekMode == 2) {
      frame = (c->video_scale && c->video_rate)
                  ? uint32_t(uint64_t(a->nSeekTime) * c->video_rate / (uint64_t(c->video_scale) * 1000))
                  : a->nSeekTime / 40;
      a->nSeekFrame = frame;
    } else if (a->nSeekMode != 1) {
      ParserReport(&c->sink, ModuleErrorCode(kModuleAvi, 2), kSource, __LINE__, "avi_demux_process", 2);
      return AVIDEMUX_E_ARG;
    }
    const uint32_t ret = SeekToFrame(c, frame);
    if (ret != AVIDEMUX_OK) return ret;
    a->nEnd = 0;
  } else if (a->nEnd) {
    return AVIDEMUX_OK;
  }
  bool got = false;
  uint32_t ret = IndexStep(c, a, &got);
  if (ret == AVIDEMUX_OK && !got && c->index_done && c->avix_pos) ret = SequentialStep(c, a, &got);
  if (ret != AVIDEMUX_OK) return ret;
  if (!got) {
    a->nEnd = 1;
    c->last_end = c->file_size;
  }
  return AVIDEMUX_OK;
}

uint32_t AVIDemux_GetProgress(void* ctx) {
  if (ctx == nullptr) return AVIDEMUX_E_ARG;
  const AviContext* c = Ctx(ctx);
  if (c->file_size == 0) return 0;
  const uint64_t p = c->last_end * 100 / c->file_size;
  return p > 100 ? 100 : uint32_t(p);
}

uint32_t AVIDemux_Destroy(void* ctx) {
  if (ctx == nullptr) return AVIDEMUX_E_ARG;
  CloseFile(Ctx(ctx));
  return AVIDEMUX_OK;
}

uint32_t AVIDemux_SetErrorCallBack(void* ctx, ErrorDetailCallBack pfn, void* user) {
  if (ctx == nullptr || pfn == nullptr) return AVIDEMUX_E_ARG;
  return ParserSetErrorCallBack(&Ctx(ctx)->sink, pfn, user) ? AVIDEMUX_OK : AVIDEMUX_E_ARG;
}
