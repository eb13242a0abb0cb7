/*
 * Builds an AVI file piece by piece in buffers the caller supplies. AVIMUX_Process turns each
 * frame into one chunk, puts a provisional header before the first one and adds an index entry,
 * while counts, durations and the index gather in the context. At the end AVIMUX_GetIndex gives
 * the block that goes behind the chunks, and AVIMUX_GetHeader rebuilds the header from the final
 * counts and sizes. Both headers have the same length, so the second can replace the first in
 * place; it describes the file only if no chunk follows it.
 */
#include "avimux.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bitstream/adts.h"
#include "bitstream/byte_io.h"

struct AviMuxContext {
  AviPackParam stParam;
  uint32_t dwVideoCount, dwAudioCount, dwPrivateCount;
  uint64_t qwAudioBytes;     // audio payload bytes (G.711 counts samples by them)
  uint64_t qwMoviSize;       // "movi" list: 12 bytes of head and the chunks
  uint32_t dwLastPad;        // the last chunk had a pad byte
  uint32_t dwLastOffset;     // offset and length of the last index entry
  uint32_t dwLastLen;
  // Video duration: the advance of the largest time stamp so far.
  uint64_t qwAdvanceMs;
  uint32_t dwMaxStamp;
  uint32_t dwVideoSeen;
  // The nominal rate from dwFrameInterval, until AVIMUX_GetHeader replaces it with the measured
  // one.
  float fFrameRate;
  // Set by the first I-frame; until then AVIMUX_Process refuses chunks of every kind, audio
  // included.
  uint32_t dwStarted;
  uint32_t dwHeaderWritten;
  uint8_t abyHeader[AVIMUX_HEADER_LEN];
  uint8_t* pbyIndexHeap;     // null while the inline area holds the index
  uint32_t dwIndexCap;
  uint32_t dwIndexLen;
  uint8_t abyIndexInline[AVIMUX_INDEX_INLINE];
};

namespace {

// Each stream list is padded to this size. Behind the 88 bytes of RIFF and main header, three
// lists end at 88 + 3 * 2048 = 6232, well inside the 8192-byte header area.
constexpr uint32_t kStreamList = 2048;
constexpr uint32_t kSuggestedBuffer = 0x100000;
constexpr uint32_t kAudioSuggestedBuffer = 12288;
constexpr uint32_t kIndexEntry = 16;
constexpr uint32_t kKeyFlag = 0x10;  // AVIIF_KEYFRAME

uint32_t Fourcc(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

uint32_t VideoFourcc(uint32_t type) {
  switch (type) {
    case 0x1B: return Fourcc("H264");
    case 0x24: return Fourcc("HEVC");
    case 0x10: return Fourcc("MP4V");
    case 0xB1: return Fourcc("MJPG");
    default: return 0;
  }
}

bool IsAac(uint32_t type) { return type == 0x0F; }
bool IsG711(uint32_t type) { return type == 0x90 || type == 0x91; }

uint32_t WaveTag(uint32_t type) {
  switch (type) {
    case 0x0F: return 0xFF;
    case 0x90: return 6;
    case 0x91: return 7;
    default: return 0;
  }
}

uint8_t* IndexData(AviMuxContext* c) { return c->pbyIndexHeap ? c->pbyIndexHeap : c->abyIndexInline; }

// An empty index still needs its 8-byte "idx1" head, so the first entry brings the length to 24
// and the second to 40.
uint32_t IndexLenAfter(const AviMuxContext* c, uint32_t entries) {
  uint32_t len = c->dwIndexLen == 0 ? 8 : c->dwIndexLen;
  return len + entries * kIndexEntry;
}

// Room for one more entry: the inline area first, then a heap block that
// doubles up to 256 MiB.
uint32_t ReserveEntry(AviMuxContext* c) {
  // The inline area holds 65535 entries. The next one needs 8 + 65536 * 16 = 1048584 bytes, 8 more
  // than it has, and moves the index to a 2 MiB heap block.
  const uint32_t need = IndexLenAfter(c, 1);
  if (need <= c->dwIndexCap) return AVIMUX_OK;
  uint64_t cap = c->pbyIndexHeap ? uint64_t(c->dwIndexCap) * 2 : AVIMUX_INDEX_HEAP;
  if (cap > AVIMUX_INDEX_MAX) return AVIMUX_E_SPACE;
  uint8_t* p = static_cast<uint8_t*>(std::malloc(size_t(cap)));
  if (p == nullptr) return AVIMUX_E_SPACE;
  // The old block is freed only after this copy, so a failed allocation leaves the index intact.
  std::memcpy(p, IndexData(c), c->dwIndexLen);
  std::free(c->pbyIndexHeap);
  c->pbyIndexHeap = p;
  c->dwIndexCap = uint32_t(cap);
  return AVIMUX_OK;
}

// Does not check the capacity itself: ReserveEntry must have succeeded just before.
void AppendEntry(AviMuxContext* c, const char* id, uint32_t flags, uint32_t len) {
  uint8_t* idx = IndexData(c);
  if (c->dwIndexLen == 0) {
    std::memcpy(idx, "idx1", 4);
    vt::StoreLE32(idx + 4, 0);
    c->dwIndexLen = 8;
    // Offsets count from the "movi" FourCC, so the first chunk lies at 4, and this start value
    // wraps to it: 0xFFFFFFFC + 0 + 8 = 4. If that chunk has 5 bytes, the next lies at 4 + 5 + 8 +
    // 1 = 18.
    c->dwLastOffset = 0xFFFFFFFCu;
    c->dwLastLen = 0;
    c->dwLastPad = 0;
  }
  const uint32_t offset = c->dwLastOffset + c->dwLastLen + 8 + (c->dwLastPad ? 1 : 0);
  uint8_t* e = idx + c->dwIndexLen;
  std::memcpy(e, id, 4);
  vt::StoreLE32(e + 4, flags);
  vt::StoreLE32(e + 8, offset);
  vt::StoreLE32(e + 12, len);
  c->dwIndexLen += kIndexEntry;
  c->dwLastOffset = offset;
  c->dwLastLen = len;
  c->dwLastPad = len & 1;
}

// Whole milliseconds, rounded down: 3600 ticks give 40, 3003 ticks give 33.
uint32_t IntervalMs(const AviMuxContext* c) { return c->stParam.dwFrameInterval / 90; }

// The video duration follows the largest time stamp so far, so frames in
// decode order (stamps going back and forth) count once. A jump forward of
// more than ten intervals is a gap and counts one interval; a stamp more
// than ten intervals below the largest is a reset and counts one interval.
void AddVideoDuration(AviMuxContext* c, uint32_t stamp) {
  const uint32_t iv = IntervalMs(c);
  const uint64_t gap = uint64_t(iv) * 10;
  const uint32_t ticks = c->stParam.dwFrameInterval;
  // Forward jumps are cut to one interval only when the interval lies between about 10 and 480 ms;
  // otherwise the full distance counts.
  const bool gap_rule = ticks >= 901 && ticks <= 43199;
  if (!c->dwVideoSeen) {
    c->dwVideoSeen = 1;
    c->dwMaxStamp = stamp;
    return;
  }
  // With 40 ms intervals, stamps 0, 80, 40, 120 add 80, nothing and 40. A jump from 120 to 1000
  // exceeds 400 and adds 40, and a fall from 1000 to 0 adds 40 and restarts from 0.
  if (stamp > c->dwMaxStamp) {
    const uint32_t d = stamp - c->dwMaxStamp;
    c->qwAdvanceMs += (gap_rule && d > gap) ? iv : d;
    c->dwMaxStamp = stamp;
  } else if (c->dwMaxStamp - stamp > gap) {
    c->qwAdvanceMs += iv;
    c->dwMaxStamp = stamp;
  }
}

void WriteBitmapInfo(vt::ByteWriter& w, uint32_t width, uint32_t height, uint32_t compression) {
  w.bytes("strf", 4);
  w.le32(40);
  w.le32(40);
  w.le32(width);
  w.le32(height);
  w.le16(1);
  w.le16(24);
  w.le32(compression);
  w.le32(uint32_t(uint64_t(width) * height * 3));
  w.fill(0, 16);
}

// Fills the space up to `end`, so that what follows starts at a fixed offset. At least 8 bytes
// must be left for the chunk head, because the unsigned length below would wrap otherwise.
void WriteJunkTo(vt::ByteWriter& w, size_t end) {
  w.bytes("JUNK", 4);
  const size_t len = end - w.pos() - 4;
  w.le32(uint32_t(len));
  w.fill(0, len);
}

void WriteStrhHead(vt::ByteWriter& w, const char* type, uint32_t handler) {
  w.bytes("LIST", 4);
  w.le32(kStreamList - 8);
  w.bytes("strl", 4);
  w.bytes("strh", 4);
  w.le32(56);
  w.bytes(type, 4);
  w.le32(handler);
}

void WriteRect(vt::ByteWriter& w, uint32_t width, uint32_t height) {
  w.le16(0);
  w.le16(0);
  w.le16(uint16_t(width));
  w.le16(uint16_t(height));
}

void WriteVideoList(vt::ByteWriter& w, const AviMuxContext* c) {
  const size_t end = w.pos() + kStreamList;
  const AviPackParam& p = c->stParam;
  const uint32_t fourcc = VideoFourcc(p.dwVideoFourccType);
  WriteStrhHead(w, "vids", fourcc);
  w.le32(0);  // flags
  w.le32(0);  // priority, language
  w.le32(0);  // initial frames
  const double rate = c->fFrameRate;
  // A rate with a fraction is written in millionths, so 12.5 becomes 12500000 over 1000000. A
  // whole rate such as 25 is written as 25 over 1.
  if (rate - std::floor(rate) >= 0.0001) {
    w.le32(1000000);
    w.le32(uint32_t(rate * 1000000.0));
  } else {
    w.le32(1);
    w.le32(uint32_t(rate));
  }
  w.le32(0);
  w.le32(c->dwVideoCount);
  w.le32(kSuggestedBuffer);
  w.le32(0);
  w.le32(0);
  WriteRect(w, p.dwWidth, p.dwHeight);
  WriteBitmapInfo(w, p.dwWidth, p.dwHeight, fourcc);
  WriteJunkTo(w, end);
}

void WriteAudioList(vt::ByteWriter& w, const AviMuxContext* c) {
  const size_t end = w.pos() + kStreamList;
  const AviPackParam& p = c->stParam;
  const bool aac = IsAac(p.dwAudioType);
  const bool g711 = IsG711(p.dwAudioType);
  WriteStrhHead(w, "auds", WaveTag(p.dwAudioType));
  w.le32(0);  // flags: an AAC stream is not disabled
  w.le32(0);
  w.le32(0);
  // Scale over rate is the length of one counted unit. An AAC chunk counts as 1024 samples, so
  // 1500 chunks at 48000 Hz last 32 seconds; for G.711 the unit is one byte at 8000 per second.
  w.le32(aac ? 1024 : 1);
  w.le32(aac ? p.dwSampleRate : g711 ? 8000 : p.dwSampleRate);
  w.le32(0);
  // G.711 counts samples (one byte each); AAC counts frames.
  uint64_t length = g711 ? c->qwAudioBytes : c->dwAudioCount;
  w.le32(length > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(length));
  w.le32(kAudioSuggestedBuffer);
  w.le32(0xFFFFFFFFu);
  w.le32(g711 ? 1 : 0);
  WriteRect(w, 0, 0);
  w.bytes("strf", 4);
  w.le32(aac ? 20 : 18);
  w.le16(uint16_t(WaveTag(p.dwAudioType)));
  w.le16(uint16_t(p.dwChannels));
  w.le32(p.dwSampleRate);
  w.le32(p.dwBitRate / 8);
  w.le16(aac ? 4096 : 1);
  w.le16(uint16_t(p.dwBitsPerSample));
  if (aac) {
    w.le16(2);
    // AudioSpecificConfig: AAC LC, sampling index, channel configuration.
    const uint32_t index = vt::AacIndexOfSampleRate(p.dwSampleRate, 8);
    // Five bits of object type, four of sampling index and four of channels straddle the two
    // bytes: 48000 Hz (index 3) in stereo gives 0x11 0x90.
    w.u8(uint8_t((2u << 3) | (index >> 1)));
    w.u8(uint8_t(((index & 1u) << 7) | ((p.dwChannels & 0xFu) << 3)));
  } else {
    w.le16(0);
  }
  WriteJunkTo(w, end);
}

void WritePrivateList(vt::ByteWriter& w, const AviMuxContext* c) {
  const size_t end = w.pos() + kStreamList;
  const AviPackParam& p = c->stParam;
  WriteStrhHead(w, "pris", Fourcc("PRIV"));
  w.le32(0);
  w.le32(0);
  w.le32(0);
  w.le32(0);  // scale
  w.le32(0);  // rate
  w.le32(0);  // start
  w.le32(c->dwPrivateCount);
  w.le32(kSuggestedBuffer);
  w.le32(0);
  w.le32(0);
  WriteRect(w, p.dwWidth, p.dwHeight);
  WriteBitmapInfo(w, p.dwWidth, p.dwHeight, Fourcc("PRIV"));
  WriteJunkTo(w, end);
}

// The header area and the "movi" list head. The first form holds the lists
// of the streams set up; the final one those that have chunks.
uint32_t BuildHeader(AviMuxContext* c, bool final_form) {
  const AviPackParam& p = c->stParam;
  bool video, audio, priv;
  if (final_form) {
    video = c->dwVideoCount != 0;
    audio = c->dwAudioCount != 0;
    priv = c->dwPrivateCount != 0;
  } else {
    video = p.dwVideoType != 0;
    audio = p.dwAudioType != 0 && (p.dwStreamFlags & AVIMUX_STREAM_AUDIO);
    priv = false;
  }
  // AVIMUX_Process builds the provisional header before it counts the first chunk, so this number
  // and the stream lengths are still 0 there.
  const uint32_t streams = (c->dwVideoCount != 0) + (c->dwAudioCount != 0) + (c->dwPrivateCount != 0);
  vt::ByteWriter w(c->abyHeader, sizeof(c->abyHeader));
  const uint64_t index_len = c->dwIndexLen;
  // The file is the 8192-byte header area, the "movi" list and the index, and a RIFF size leaves
  // out its own first 8 bytes, hence 8184. Before the first chunk the result is 12 + 8184 = 8196.
  const uint64_t riff = index_len + c->qwMoviSize + 8184;
  w.bytes("RIFF", 4);
  w.le32(uint32_t(riff));
  w.bytes("AVI ", 4);
  w.bytes("LIST", 4);
  // This list starts at offset 12 and its size leaves out 8 more bytes, so it ends, JUNK included,
  // exactly where the "movi" list begins.
  w.le32(AVIMUX_HEADER_AREA - 20);
  w.bytes("hdrl", 4);
  w.bytes("avih", 4);
  w.le32(56);
  // A rate of about 0 would divide by zero below; 25 stands in and gives 40000 microseconds per
  // frame.
  const float rate = std::fabs(c->fFrameRate) < 0.000001f ? 25.0f : c->fFrameRate;
  w.le32(uint32_t(1000000.0 / double(rate)));
  w.le32(0);
  w.le32(0);
  w.le32(0x910);
  w.le32(c->dwVideoCount);
  w.le32(0);
  w.le32(streams);
  w.le32(kSuggestedBuffer);
  w.le32(p.dwWidth);
  w.le32(p.dwHeight);
  w.fill(0, 16);
  if (video) WriteVideoList(w, c);
  if (audio) WriteAudioList(w, c);
  if (priv) WritePrivateList(w, c);
  WriteJunkTo(w, AVIMUX_HEADER_AREA);
  w.bytes("LIST", 4);
  w.le32(uint32_t(c->qwMoviSize - 8));
  w.bytes("movi", 4);
  // AVIMUX_Process and AVIMUX_GetHeader hand out exactly AVIMUX_HEADER_LEN bytes, so any other end
  // position counts as a failure.
  return w.error() || w.pos() != AVIMUX_HEADER_LEN ? AVIMUX_E_SPACE : AVIMUX_OK;
}

}  // namespace

extern "C" {

uint32_t AVIMUX_GetMemSize(uint32_t* pdwSize) {
  if (pdwSize == nullptr) return AVIMUX_E_NULL;
  *pdwSize = sizeof(AviMuxContext);
  return AVIMUX_OK;
}

// The block must have at least the size from AVIMUX_GetMemSize. Clearing it also drops the index
// pointer, so a context still in use needs AVIMUX_Destroy before its block is used again.
uint32_t AVIMUX_Create(AviCreatePara* para, AviMuxContext** out) {
  if (para == nullptr || out == nullptr || para->pMem == nullptr || para->dwSize < sizeof(AviMuxContext))
    return AVIMUX_E_NULL;
  AviMuxContext* c = static_cast<AviMuxContext*>(para->pMem);
  std::memset(c, 0, sizeof(*c));
  c->stParam = para->stParam;
  // 3600 ticks at 90 kHz are 40 ms, or 25 frames per second.
  if (c->stParam.dwFrameInterval == 0) c->stParam.dwFrameInterval = 3600;
  c->fFrameRate = float(90000.0 / c->stParam.dwFrameInterval);
  c->dwIndexCap = AVIMUX_INDEX_INLINE;
  c->qwMoviSize = 12;
  *out = c;
  return AVIMUX_OK;
}

uint32_t AVIMUX_Process(AviMuxContext* c, AviPackFrame* f) {
  if (c == nullptr || f == nullptr || (f->pData == nullptr && f->dwDataLen != 0) || f->pOut == nullptr)
    return AVIMUX_E_NULL;
  f->dwOutLen = 0;
  if (f->dwKind == AVIMUX_KIND_I) c->dwStarted = 1;
  if (!c->dwStarted) return AVIMUX_E_NOT_STARTED;
  const char* id;
  switch (f->dwKind) {
    case AVIMUX_KIND_B: case AVIMUX_KIND_P: case 2: case AVIMUX_KIND_I: id = "00dc"; break;
    case AVIMUX_KIND_AUDIO: id = "01wb"; break;
    case AVIMUX_KIND_PRIVATE: id = "02zv"; break;
    default: return AVIMUX_E_KIND;
  }
  const uint32_t len = f->dwDataLen;
  const uint64_t chunk = 8ull + len + (len & 1);
  const uint64_t head = c->dwHeaderWritten ? 0 : AVIMUX_HEADER_LEN;
  // Room, file size and index space are settled before any output byte or counter changes. A
  // 5-byte frame needs 8 + 5 + 1 = 14 bytes, and 8204 more when the header goes first.
  if (head + chunk > f->dwOutCap) return AVIMUX_E_SPACE;
  // Sizes and offsets of the format are 32-bit: a chunk that would take the
  // file past what they (and readers) hold is refused, the file stays whole.
  const uint64_t file_after = AVIMUX_HEADER_AREA + c->qwMoviSize + chunk + IndexLenAfter(c, 1);
  // The index is part of this sum although it goes out last, so it still fits under the limit
  // after the final chunk.
  if (file_after > AVIMUX_FILE_MAX) return AVIMUX_E_SPACE;
  if (ReserveEntry(c) != AVIMUX_OK) return AVIMUX_E_SPACE;

  uint8_t* out = f->pOut;
  if (!c->dwHeaderWritten) {
    if (BuildHeader(c, false) != AVIMUX_OK) return AVIMUX_E_SPACE;
    std::memcpy(out, c->abyHeader, AVIMUX_HEADER_LEN);
    out += AVIMUX_HEADER_LEN;
    c->dwHeaderWritten = 1;
  }
  std::memcpy(out, id, 4);
  // The length leaves out the pad byte; only qwMoviSize and the index offsets take it into
  // account.
  vt::StoreLE32(out + 4, len);
  if (len) std::memcpy(out + 8, f->pData, len);
  if (len & 1) out[8 + len] = 0;
  f->dwOutLen = uint32_t(head + chunk);
  c->qwMoviSize += chunk;

  uint32_t flags = 0;
  switch (f->dwKind) {
    case AVIMUX_KIND_I:
      flags = kKeyFlag;
      ++c->dwVideoCount;
      AddVideoDuration(c, f->dwTimeStamp);
      break;
    case AVIMUX_KIND_AUDIO:
      flags = kKeyFlag;
      ++c->dwAudioCount;
      c->qwAudioBytes += len;
      break;
    case AVIMUX_KIND_PRIVATE:
      ++c->dwPrivateCount;
      break;
    default:
      ++c->dwVideoCount;
      AddVideoDuration(c, f->dwTimeStamp);
      break;
  }
  AppendEntry(c, id, flags, len);
  return AVIMUX_OK;
}

uint32_t AVIMUX_UpdateAudio(AviMuxContext* c, uint32_t channels, uint32_t rate, uint32_t bitrate, uint32_t bits,
                            uint32_t override) {
  if (c == nullptr) return AVIMUX_E_NULL;
  AviPackParam& p = c->stParam;
  // Channels and sample rate can be overridden, bit rate and sample size only filled in while 0.
  // Values that arrive after the first chunk show up only in the header from AVIMUX_GetHeader.
  if (p.dwChannels == 0 || (override && channels)) p.dwChannels = channels;
  if (p.dwSampleRate == 0 || (override && rate)) p.dwSampleRate = rate;
  if (p.dwBitRate == 0) p.dwBitRate = bitrate;
  if (p.dwBitsPerSample == 0) p.dwBitsPerSample = bits;
  return AVIMUX_OK;
}

uint32_t AVIMUX_GetIndex(AviMuxContext* c, AviBuffer* out) {
  if (c == nullptr || out == nullptr) return AVIMUX_E_NULL;
  // Points into the context or its heap block, so the pointer must not be used after a further
  // AVIMUX_Process, which may move the index, or after AVIMUX_Destroy.
  out->pData = IndexData(c);
  out->dwCapacity = c->dwIndexCap;
  out->dwLength = c->dwIndexLen;
  // AppendEntry left the size at 0; it is filled in here, without the 8 head bytes. An empty index
  // comes back with length 0 and no head.
  if (c->dwIndexLen) vt::StoreLE32(out->pData + 4, c->dwIndexLen - 8);
  return AVIMUX_OK;
}

// Divides the frame count by the measured duration: 100 frames 40 ms apart advance 99 * 40 = 3960
// ms, the last interval makes 4000, and the rate is 25. Without video it returns 25.
float AVIMUX_FinalFrameRate(const AviMuxContext* c) {
  if (c == nullptr) return 0.0f;
  // The last frame lasts one interval.
  const double ms = double(c->qwAdvanceMs) + (c->dwVideoCount ? c->stParam.dwFrameInterval / 90.0 : 0.0);
  if (ms <= 0.0) return 25.0f;
  return float(1000.0 * c->dwVideoCount / ms);
}

uint32_t AVIMUX_GetHeader(AviMuxContext* c, AviBuffer* out) {
  if (c == nullptr || out == nullptr) return AVIMUX_E_NULL;
  // Must precede BuildHeader, which takes the rate from the context for both the main header and
  // the video list.
  c->fFrameRate = AVIMUX_FinalFrameRate(c);
  const uint32_t r = BuildHeader(c, true);
  if (r != AVIMUX_OK) return r;
  out->pData = c->abyHeader;
  out->dwCapacity = AVIMUX_HEADER_LEN;
  out->dwLength = AVIMUX_HEADER_LEN;
  return AVIMUX_OK;
}

// Releases only the heap index; the context block stays with the caller.
uint32_t AVIMUX_Destroy(AviMuxContext* c) {
  if (c == nullptr) return AVIMUX_E_NULL;
  std::free(c->pbyIndexHeap);
  c->pbyIndexHeap = nullptr;
  return AVIMUX_OK;
}

}  // extern "C"
