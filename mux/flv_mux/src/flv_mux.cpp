/*
 * Writes H.264 or H.265 video, AAC or A-law audio and private data as FLV tags into the caller's
 * output buffer. After FLVMux_Create, FLVMux_Process sends each frame to the function for its
 * kind. Each tag is preceded by the size of the one before it, and prev_tag_size carries that
 * chain from call to call. A video frame may come in several pieces: its tag stays open in the
 * context while WriteUnit appends NAL units, and a different tag has to close it first. Parameter
 * sets are lifted out of the stream and kept for the sequence header before each I-frame.
 */
#include "flv_mux.h"

#include <cstddef>
#include <cstring>

#include "bitstream/adts.h"
#include "bitstream/byte_io.h"
#include "bitstream/codec_config.h"
#include "bitstream/flv_tag.h"
#include "bitstream/start_code.h"

namespace {

constexpr uint32_t kMagic = 0x464C564Du;
constexpr uint32_t kTypeH264 = 0x1B, kTypeH265 = 0x24, kTypeAac = 0x0F, kTypeAlaw = 0x90;
constexpr uint8_t kTagPrivate = 0xBF;
constexpr uint8_t kFourcc[4] = {'h', 'v', 'c', '1'};

struct Context {
  uint32_t magic;
  FlvMuxPara para;
  uint32_t enhanced;
  uint32_t prev_tag_size;    // 11 + data size of the last tag written
  uint32_t last_video_time;  // time of the latest video tag
  uint32_t last_audio_time;
  uint32_t sps_len, pps_len, vps_len;
  uint8_t sps[FLVMUX_PARAM_SET_MAX];
  uint8_t pps[FLVMUX_PARAM_SET_MAX];
  uint8_t vps[FLVMUX_PARAM_SET_MAX];
  uint32_t video_base_set, video_base;
  uint32_t audio_base_set, audio_base;
  uint32_t aac_config_len;  // AudioSpecificConfig last written, 0 before the first
  uint8_t aac_config[3];
  uint32_t seq_written;  // a video sequence header has gone out
  uint32_t tag_begin;    // the next written unit begins a video tag
  uint32_t tag_open;     // a video tag takes further units
  uint32_t tag_at;       // offset of the open tag's back pointer in the output
  uint32_t tag_size;     // its data size so far
};

// Gives null for a null handle and for memory without the mark FLVMux_Create writes; the public
// functions then return FLVMUX_E_NULL.
Context* Ctx(void* h) {
  Context* c = static_cast<Context*>(h);
  return (c != nullptr && c->magic == kMagic) ? c : nullptr;
}

// Rounds up to a multiple of 8: 0x1003 becomes 0x1008, and 0x1008 stays.
uintptr_t AlignUp(uintptr_t v) { return (v + 7) & ~uintptr_t(7); }

bool HasVideo(const Context* c) {
  return (c->para.dwStreamFlags & FLVMUX_STREAM_VIDEO) &&
         (c->para.dwVideoType == kTypeH264 || c->para.dwVideoType == kTypeH265);
}

// Difference of two ms stamps on a wrapping clock, negative ones taken as 0.
uint32_t Since(uint32_t time, uint32_t base) {
  // The signed view keeps the difference right across the wrap: time 0x10 with base 0xFFFFFFF0
  // gives 32. A stamp 5 ms before the base gives 0.
  const int32_t d = int32_t(time - base);
  return d > 0 ? uint32_t(d) : 0;
}

// Starts a tag at the writer's position: back pointer and header with a
// data size patched by EndTag.
size_t BeginTag(Context* c, vt::ByteWriter& w, uint8_t type, uint32_t time) {
  const size_t at = w.pos();
  w.be32(c->prev_tag_size);
  uint8_t* h = w.reserve(vt::kFlvTagHeaderLen);
  if (h) vt::WriteFlvTagHeader(h, type, 0, time, 0);
  return at;
}

void EndTag(Context* c, vt::ByteWriter& w, size_t at) {
  // Neither the 4-byte back pointer nor the tag header counts as data. The 24-bit size field sits
  // behind the back pointer and the type byte, hence at + 5. The bytes are patched in place, so
  // callers must have checked the room before BeginTag.
  const uint32_t size = uint32_t(w.pos() - at - 4 - vt::kFlvTagHeaderLen);
  uint8_t* p = w.data() + at + 5;
  p[0] = uint8_t(size >> 16), p[1] = uint8_t(size >> 8), p[2] = uint8_t(size);
  c->prev_tag_size = vt::kFlvTagHeaderLen + size;
}

// The size of a video tag is known only when no more units come, so prev_tag_size is set here. Any
// code that begins another tag must call this first, or the new back pointer names the wrong tag.
void CloseVideoTag(Context* c) {
  if (c->tag_open) c->prev_tag_size = vt::kFlvTagHeaderLen + c->tag_size;
  c->tag_open = 0;
}

// Video tag bytes: frame type and codec (or the enhanced form), packet type,
// composition time.
void VideoTagBytes(const Context* c, vt::ByteWriter& w, bool key, uint8_t packet, int32_t cts) {
  if (c->para.dwVideoType == kTypeH265 && c->enhanced) {
    // A sequence header (packet 0) has no composition time in this form, so it takes 5 bytes and a
    // frame takes 8. An H.265 key frame begins with 0x91 here, and with 0x1C in the plain form.
    w.u8(uint8_t(0x80 | ((key ? 1 : 2) << 4) | packet));
    w.bytes(kFourcc, 4);
    if (packet == 1) w.be24(uint32_t(cts) & 0xFFFFFF);
    return;
  }
  const uint8_t codec = c->para.dwVideoType == kTypeH265 ? 12 : 7;
  w.u8(uint8_t(((key ? 1 : 2) << 4) | codec));
  w.u8(packet);
  // The mask keeps the low 24 bits of a signed value, so -1 is written as 0xFFFFFF.
  w.be24(uint32_t(cts) & 0xFFFFFF);
}

uint32_t VideoTagBytesLen(const Context* c) {
  return (c->para.dwVideoType == kTypeH265 && c->enhanced) ? 8 : 5;
}

// Must equal the bytes WriteSequenceHeader produces, back pointer included, because WriteUnit
// checks the room with it.
uint32_t SequenceHeaderLen(const Context* c) {
  const uint32_t head = 5;  // tag bytes, or the enhanced byte and its FourCC
  const uint32_t record = c->para.dwVideoType == kTypeH265
                              ? vt::HevcConfigSize(c->vps_len, c->sps_len, c->pps_len)
                              : vt::AvcConfigSize(c->sps_len, c->pps_len);
  return 4 + vt::kFlvTagHeaderLen + head + record;
}

void WriteSequenceHeader(Context* c, vt::ByteWriter& w) {
  // Carries the time of the previous video tag, or 0 before the first, since WriteUnit updates
  // last_video_time only after the frame's own tag has begun.
  const size_t at = BeginTag(c, w, vt::kFlvTagVideo, c->last_video_time);
  VideoTagBytes(c, w, true, 0, 0);
  if (c->para.dwVideoType == kTypeH265) {
    vt::WriteHevcConfig(w, c->vps, c->vps_len, c->sps, c->sps_len, c->pps, c->pps_len, false);
  } else {
    vt::WriteAvcConfig(w, c->sps, c->sps_len, c->pps, c->pps_len);
  }
  EndTag(c, w, at);
  c->seq_written = 1;
}

// An empty or oversized set is refused before the copy, so the one stored earlier stays valid.
bool StoreSet(uint8_t* dst, uint32_t* len, const uint8_t* p, uint32_t n) {
  if (n == 0 || n > FLVMUX_PARAM_SET_MAX) return false;
  std::memcpy(dst, p, n);
  *len = n;
  return true;
}

// Writes one NAL unit (payload without start code) into the frame's tag.
uint32_t WriteUnit(Context* c, FlvMuxFrame* f, const uint8_t* unit, uint32_t len) {
  const bool h264 = c->para.dwVideoType == kTypeH264;
  const bool intra = f->dwKind == 3;
  // Counts everything this call will write, so a refusal leaves output and context untouched. A
  // 100-byte H.264 P-frame unit that begins a tag needs 104 + 4 + 11 + 5 = 124 bytes.
  uint64_t need = 4 + uint64_t(len);
  if (c->tag_begin) {
    need += 4 + vt::kFlvTagHeaderLen + VideoTagBytesLen(c);
    if (intra) {
      need += SequenceHeaderLen(c);
      if (h264) need += 8 + c->sps_len + c->pps_len;
    }
  }
  if (f->dwOutLen + need > f->dwOutCap) return FLVMUX_E_ROOM;
  vt::ByteWriter w(f->pOut, f->dwOutCap);
  w.reserve(f->dwOutLen);  // the fill so far
  if (!c->video_base_set) {
    c->video_base = f->dwTimeStamp;
    c->video_base_set = 1;
  }
  if (c->tag_begin) {
    // The previous tag is closed first, because the next back pointer, be it the sequence header's
    // or the frame's, is taken from prev_tag_size.
    CloseVideoTag(c);
    if (intra) WriteSequenceHeader(c, w);
    const uint32_t time = Since(f->dwTimeStamp, c->video_base);
    // Taken after the sequence header, so it marks the frame's own tag. It is an offset into pOut:
    // later pieces of the frame must come with the same buffer contents and dwOutLen.
    c->tag_at = uint32_t(w.pos());
    BeginTag(c, w, vt::kFlvTagVideo, time);
    VideoTagBytes(c, w, f->dwKey != 0, 1, f->nCompTime);
    // H.264 I-frames repeat both parameter sets inside the frame, each behind a 4-byte length; for
    // H.265 they go only into the sequence header.
    if (intra && h264) {
      w.be32(c->sps_len), w.bytes(c->sps, c->sps_len);
      w.be32(c->pps_len), w.bytes(c->pps, c->pps_len);
    }
    c->tag_size = uint32_t(w.pos() - c->tag_at - 4 - vt::kFlvTagHeaderLen);
    c->tag_open = 1;
    c->tag_begin = 0;
    c->last_video_time = time;
  }
  w.be32(len);
  w.bytes(unit, len);
  c->tag_size += 4 + len;
  // The size is patched after each unit, so the tag is complete at whatever unit the frame ends.
  uint8_t* p = f->pOut + c->tag_at + 5;
  p[0] = uint8_t(c->tag_size >> 16), p[1] = uint8_t(c->tag_size >> 8), p[2] = uint8_t(c->tag_size);
  f->dwOutLen = uint32_t(w.pos());
  return FLVMUX_OK;
}

uint32_t ProcessVideo(Context* c, FlvMuxFrame* f) {
  const uint32_t type = c->para.dwVideoType;
  if (type != kTypeH264 && type != kTypeH265) return FLVMUX_OK;
  // Stays set until a unit is written, so a first piece that holds only parameter sets leaves the
  // start of the tag to a later piece.
  if (f->dwFirstPiece) c->tag_begin = 1;
  const uint8_t* d = f->pData;
  const size_t n = f->dwDataLen;
  unsigned sc = 0;
  // Bytes ahead of the first start code are skipped, so each piece should begin with a whole NAL
  // unit; a remainder of the previous unit would be lost.
  size_t at = vt::FindStartCode(d, n, 0, &sc);
  while (at < n) {
    const size_t body = at + sc;
    unsigned next_sc = 0;
    const size_t next = vt::FindStartCode(d, n, body, &next_sc);
    if (body >= next) break;
    const uint8_t* u = d + body;
    const uint32_t len = uint32_t(next - body);
    bool write = false;
    if (type == kTypeH264) {
      switch (u[0] & 0x1F) {
        case 7:
          if (!StoreSet(c->sps, &c->sps_len, u, len)) return FLVMUX_E_ROOM;
          break;
        case 8:
          if (!StoreSet(c->pps, &c->pps_len, u, len)) return FLVMUX_E_ROOM;
          break;
        case 9:
          return FLVMUX_OK;  // a delimiter ends the walk
        default:
          write = true;
      }
    } else {
      switch ((u[0] >> 1) & 0x3F) {
        case 32:
          if (!StoreSet(c->vps, &c->vps_len, u, len)) return FLVMUX_E_ROOM;
          break;
        case 33:
          if (!StoreSet(c->sps, &c->sps_len, u, len)) return FLVMUX_E_ROOM;
          break;
        case 34:
          if (!StoreSet(c->pps, &c->pps_len, u, len)) return FLVMUX_E_ROOM;
          break;
        case 39:
          return FLVMUX_OK;  // a prefix SEI ends the walk
        default:
          write = true;
      }
    }
    // Units that arrive before both an SPS and a PPS are dropped without an error, as no sequence
    // header could be written for them.
    if (write && c->sps_len && c->pps_len) {
      const uint32_t r = WriteUnit(c, f, u, len);
      if (r != FLVMUX_OK) return r;
    }
    at = next;
    sc = next_sc;
  }
  if (f->dwLastPiece) CloseVideoTag(c);
  return FLVMUX_OK;
}

// First written audio frame: its clock counts from the video's start when
// video runs and the frame is not earlier, else from the frame itself.
void SetAudioBase(Context* c, uint32_t time) {
  if (c->audio_base_set) return;
  // With video started at 1000, a first audio stamp of 1040 takes base 1000 and starts at 40; a
  // stamp of 990 becomes its own base and starts at 0.
  c->audio_base = (c->video_base_set && int32_t(time - c->video_base) >= 0) ? c->video_base : time;
  c->audio_base_set = 1;
}

uint32_t ProcessAudio(Context* c, FlvMuxFrame* f) {
  const uint32_t type = c->para.dwAudioType;
  if (type != kTypeAac && type != kTypeAlaw) return FLVMUX_E_KIND;
  // With video, audio waits for the first video sequence header.
  if (HasVideo(c) && !c->seq_written) return FLVMUX_OK;
  CloseVideoTag(c);
  vt::ByteWriter w(f->pOut, f->dwOutCap);
  w.reserve(f->dwOutLen);  // the fill so far
  const bool first = !c->audio_base_set;
  SetAudioBase(c, f->dwTimeStamp);
  const uint32_t time = Since(f->dwTimeStamp, c->audio_base);
  if (type == kTypeAac) {
    // Overwrites the stored parameter, so a later metadata header reports the rate of the frames.
    if (f->dwSampleRate) c->para.dwSampleRate = f->dwSampleRate;
    uint8_t config[3];
    const uint32_t config_len =
        vt::WriteAudioSpecificConfig(config, 2, vt::AacIndexOfSampleRate(c->para.dwSampleRate, 8), c->para.dwChannels);
    // The lengths are compared first, so memcmp runs only over bytes both configurations have.
    const bool changed = config_len != c->aac_config_len || std::memcmp(config, c->aac_config, config_len) != 0;
    const uint64_t need = uint64_t(changed ? 4 + 11 + 2 + config_len : 0) + 4 + 11 + 2 + f->dwDataLen;
    if (f->dwOutLen + need > f->dwOutCap) return FLVMUX_E_ROOM;
    if (changed) {
      // The sequence header goes first, and again whenever rate or channels change.
      const size_t at = BeginTag(c, w, vt::kFlvTagAudio, first ? 0 : time);
      w.u8(0xAF), w.u8(0x00), w.bytes(config, config_len);
      EndTag(c, w, at);
      std::memcpy(c->aac_config, config, config_len);
      c->aac_config_len = config_len;
    }
    const size_t at = BeginTag(c, w, vt::kFlvTagAudio, time);
    // The payload goes out as it comes; no ADTS header is removed here.
    w.u8(0xAF), w.u8(0x01), w.bytes(f->pData, f->dwDataLen);
    EndTag(c, w, at);
  } else {
    if (f->dwOutLen + uint64_t(4 + 11 + 1) + f->dwDataLen > f->dwOutCap) return FLVMUX_E_ROOM;
    const uint32_t size_bit = c->para.dwBitsPerSample == 8 ? 0 : 1;
    const uint32_t type_bit = c->para.dwChannels > 1 ? 1 : 0;
    const size_t at = BeginTag(c, w, vt::kFlvTagAudio, time);
    // Format 7 in the high bits, then rate index, sample size and stereo: 16-bit mono with rate
    // index 0 gives 0x72. A sample size other than 8 counts as 16 bits.
    w.u8(uint8_t(0x70 | (vt::FlvSoundRateIndex(c->para.dwSampleRate) << 2) | (size_bit << 1) | type_bit));
    w.bytes(f->pData, f->dwDataLen);
    EndTag(c, w, at);
  }
  c->last_audio_time = time;
  f->dwOutLen = uint32_t(w.pos());
  return FLVMUX_OK;
}

uint32_t ProcessPrivate(Context* c, FlvMuxFrame* f) {
  CloseVideoTag(c);
  if (f->dwOutLen + uint64_t(4 + 11) + f->dwDataLen > f->dwOutCap) return FLVMUX_E_ROOM;
  vt::ByteWriter w(f->pOut, f->dwOutCap);
  w.reserve(f->dwOutLen);  // the fill so far
  // Private data takes the time of the latest video tag; its own time stamp is not used.
  const size_t at = BeginTag(c, w, kTagPrivate, c->last_video_time);
  w.bytes(f->pData, f->dwDataLen);
  EndTag(c, w, at);
  f->dwOutLen = uint32_t(w.pos());
  return FLVMUX_OK;
}

// A 16-bit length and the characters, without a type marker. Property names need none, and for
// "onMetaData" the caller writes the marker itself.
void AmfName(vt::ByteWriter& w, const char* name) {
  const size_t n = std::strlen(name);
  w.be16(uint16_t(n));
  w.bytes(name, n);
}

void AmfNumber(vt::ByteWriter& w, const char* name, double v) {
  AmfName(w, name);
  uint64_t bits;
  // Copies the bit pattern of the double, which AMF stores as eight big-endian bytes.
  std::memcpy(&bits, &v, 8);
  w.u8(0x00);
  w.be64(bits);
}

void AmfBool(vt::ByteWriter& w, const char* name, bool v) {
  AmfName(w, name);
  w.u8(0x01);
  w.u8(v ? 1 : 0);
}

uint32_t ProcessHeader(Context* c, FlvMuxFrame* f) {
  if (f->dwOutLen + uint64_t(FLVMUX_HEADER_OUTPUT_SIZE) > f->dwOutCap) return FLVMUX_E_ROOM;
  CloseVideoTag(c);
  vt::ByteWriter w(f->pOut, f->dwOutCap);
  w.reserve(f->dwOutLen);  // the fill so far
  // The output begins with the back pointer to the last media tag; the CloseVideoTag call above
  // makes it include a video tag that was still open.
  w.be32(c->prev_tag_size);
  const FlvMuxPara& p = c->para;
  const bool video = HasVideo(c);
  const bool audio = (p.dwStreamFlags & FLVMUX_STREAM_AUDIO) != 0;
  w.bytes("FLV", 3);
  w.u8(1);
  w.u8(uint8_t((audio ? 0x04 : 0) | (video ? 0x01 : 0)));
  w.be32(9);
  const uint32_t saved = c->prev_tag_size;
  // The back pointer behind the 9-byte file header must be 0, as no tag comes before the metadata;
  // BeginTag takes it from this field.
  c->prev_tag_size = 0;
  const size_t at = BeginTag(c, w, vt::kFlvTagScript, 0);
  w.u8(0x02);
  AmfName(w, "onMetaData");
  w.u8(0x08);
  // Must match the number of properties written below. Numbers and booleans have fixed widths, so
  // the tag keeps its size whatever the values; a new property changes it and touches
  // FLVMUX_METADATA_TAG_SIZE too.
  w.be32(12);
  // Without video the stream lasts as long as its audio.
  AmfNumber(w, "duration", (video ? c->last_video_time : c->last_audio_time) / 1000.0);
  AmfNumber(w, "width", p.dwWidth);
  AmfNumber(w, "height", p.dwHeight);
  AmfNumber(w, "videodatarate", 2048);
  // Integer division: 3600 ticks give 25, 3003 ticks give 29.
  AmfNumber(w, "framerate", p.dwFrameInterval ? 90000 / p.dwFrameInterval : 0);
  AmfNumber(w, "videocodecid", p.dwVideoType == kTypeH264 ? 7 : p.dwVideoType == kTypeH265 ? 12 : 0);
  AmfNumber(w, "audiodatarate", p.dwAudioBitRate);
  AmfNumber(w, "audiosamplerate", p.dwSampleRate);
  AmfNumber(w, "audiosamplesize", 16);
  AmfBool(w, "stereo", p.dwAudioType == kTypeAac ? p.dwChannels == 2 : p.dwChannels != 0);
  AmfNumber(w, "audiocodecid", p.dwAudioType == kTypeAac ? 10 : p.dwAudioType == kTypeAlaw ? 7 : 255);
  AmfNumber(w, "filesize", 0);
  w.be16(0);
  w.u8(0x09);
  EndTag(c, w, at);
  c->prev_tag_size = saved;  // the chain of media tags goes on from where it was
  f->dwOutLen = uint32_t(w.pos());
  return FLVMUX_OK;
}

}  // namespace

// The 8 extra bytes cover the alignment in FLVMux_Create, which skips at most 7.
extern "C" uint32_t FLVMux_GetMemSize(uint32_t* pdwSize) {
  if (pdwSize == nullptr) return FLVMUX_E_NULL;
  *pdwSize = uint32_t(sizeof(Context) + 8);
  return FLVMUX_OK;
}

extern "C" uint32_t FLVMux_Create(FlvMuxCreatePara* pstCreate, void** phHandle) {
  if (pstCreate == nullptr || phHandle == nullptr || pstCreate->pMem == nullptr) return FLVMUX_E_NULL;
  // The context lies 8-aligned inside the block, and must fit there.
  const uintptr_t start = uintptr_t(pstCreate->pMem);
  const uintptr_t at = AlignUp(start);
  // The skipped bytes are compared first, so the subtraction behind it cannot wrap for a very
  // small block.
  if (pstCreate->dwMemSize < at - start || pstCreate->dwMemSize - (at - start) < sizeof(Context))
    return FLVMUX_E_NULL;
  if (pstCreate->dwEnhanced && pstCreate->stPara.dwVideoType != kTypeH265) return FLVMUX_E_KIND;
  std::memset(pstCreate->pMem, 0, pstCreate->dwMemSize);
  Context* c = reinterpret_cast<Context*>(at);
  c->magic = kMagic;
  c->para = pstCreate->stPara;
  c->enhanced = pstCreate->dwEnhanced ? 1 : 0;
  // The first media tag follows the metadata tag in the file, so its back pointer must name that
  // tag's size.
  c->prev_tag_size = FLVMUX_METADATA_TAG_SIZE;
  *phHandle = c;
  return FLVMUX_OK;
}

extern "C" uint32_t FLVMux_SetPara(void* hHandle, const FlvMuxPara* pstPara) {
  Context* c = Ctx(hHandle);
  if (c == nullptr || pstPara == nullptr) return FLVMUX_E_NULL;
  // Replaces only the parameters; clocks, stored parameter sets and the tag chain go on unchanged.
  c->para = *pstPara;
  return FLVMUX_OK;
}

extern "C" uint32_t FLVMux_Process(void* hHandle, FlvMuxFrame* f) {
  Context* c = Ctx(hHandle);
  if (c == nullptr || f == nullptr || f->pOut == nullptr) return FLVMUX_E_NULL;
  // A first piece starts the output afresh; later pieces append behind dwOutLen, which the caller
  // must leave as it was returned.
  if (f->dwFirstPiece) f->dwOutLen = 0;
  if (f->dwOutLen >= f->dwOutCap) return FLVMUX_E_NULL;
  // A header request comes before the data checks because it needs no pData.
  if (f->dwHeader) return ProcessHeader(c, f);
  if (f->pData == nullptr || f->dwDataLen >= f->dwOutCap) return FLVMUX_E_NULL;
  switch (f->dwKind) {
    case 0: case 1: case 3: return ProcessVideo(c, f);
    case 4: return ProcessAudio(c, f);
    case 5: return ProcessPrivate(c, f);
    default: return FLVMUX_E_KIND;
  }
}
