// ASF probe (files only): the stream properties objects of the header
// object give the codecs, picture size and audio values. It fills the
// media record alone; the summary stays zero.
#include <string.h>

#include "bitstream/asf_guids.h"
#include "inspect_probes.h"
#include "inspect_util.h"
#include "veltrane.h"

namespace {

using Reader = vt::inspect::FileFields;

struct CodeRow {
  uint32_t value;
  uint16_t codec;
};
const CodeRow kAudioTags[] = {
    {6, AUDIO_G711A}, {7, AUDIO_G711U}, {17, AUDIO_ADPCM}, {85, AUDIO_MPEG}, {101, AUDIO_G7221},
};
// Puts the first character in the lowest byte, as four file bytes read low byte first: "H264"
// becomes 0x34363248. The array length of 5 admits only four-character literals.
constexpr uint32_t Four(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | (uint32_t(uint8_t(t[1])) << 8) | (uint32_t(uint8_t(t[2])) << 16) |
         (uint32_t(uint8_t(t[3])) << 24);
}
const CodeRow kVideoFourCCs[] = {
    {Four("H264"), VIDEO_H264}, {Four("MJPG"), VIDEO_MJPEG}, {Four("MP4S"), VIDEO_MPEG4},
    {Four("MP4V"), VIDEO_MPEG4}, {Four("M4S2"), VIDEO_MPEG4}, {Four("WMV1"), VIDEO_WMV},
    {Four("WMV3"), VIDEO_WMV},
};
// 0 means that no row matched, so no row may use 0 as its codec. The comparison is exact,
// including the case of a FourCC's letters.
template <size_t N>
uint16_t CodecOf(const CodeRow (&rows)[N], uint32_t v) {
  for (const CodeRow& r : rows)
    if (r.value == v) return r.codec;
  return 0;
}

uint32_t AudioPart(Reader& r, InspectMediaInfo* info) {
  uint16_t tag, channels, align, bits, extra;
  uint32_t rate, bytes;
  // The fields must be read in file order; align and extra are not used, only stepped over.
  if (!r.U16(&tag) || !r.U16(&channels) || !r.U32(&rate) || !r.U32(&bytes) || !r.U16(&align) ||
      !r.U16(&bits) || !r.U16(&extra))
    return kInspectFileError;
  // Widened before multiplying: 16000 bytes per second give 128000 bits, while 0x20000000 would
  // wrap to 0 in 32 bits and is reported as 0xFFFFFFFF instead.
  const uint64_t bit_rate = uint64_t(bytes) * 8;
  // An unknown tag yields codec 0 and still succeeds, unlike an unknown video FourCC.
  vt::inspect::SetAudio(&info->stAudio[0], CodecOf(kAudioTags, tag), uint8_t(channels), uint8_t(bits), rate,
                        bit_rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(bit_rate));
  return kInspectOk;
}

uint32_t VideoPart(Reader& r, InspectMediaInfo* info) {
  uint32_t width, height, fourcc;
  if (!r.U32(&width) || !r.U32(&height)) return kInspectFileError;
  InspectVideoRecord& v = info->stVideo[0];
  v.dwWidth = width;
  v.dwHeight = height;
  // A fixed value; no frame rate is read from the file.
  v.dwFrameRate = 25;
  // The 19 bytes are a flags byte, a 2-byte length and the first 16 bytes of the bitmap header,
  // whose compression field comes next.
  if (!r.Skip(19) || !r.U32(&fourcc)) return kInspectFileError;
  const uint16_t codec = CodecOf(kVideoFourCCs, fourcc);
  if (codec == 0) {
    // Withdraws the count set by the caller, though the size and rate already stored stay in the
    // record.
    info->dwVideoCount = 0;
    return kInspectUnsupported;
  }
  v.dwCodec = codec;
  return kInspectOk;
}

}  // namespace

extern "C" {

uint32_t inspect_asf_file(ZV_FILE_HANDLE file, InspectMediaInfo* info) {
  if (file == nullptr || info == nullptr) return kInspectMiss;
  memset(info, 0, sizeof(*info));
  Reader r(file, 0, true);
  uint8_t guid[16];
  uint64_t size;
  if (!r.Read(guid, 16) || !vt::asf::IsGuid(guid, vt::asf::kHeaderObject)) return kInspectFileError;
  if (!r.U64(&size)) return kInspectFileError;
  if (size < 30 || uint32_t(size) < 30) return kInspectMiss;  // the low half is what the walk counts
  if (!r.Skip(6)) return kInspectFileError;
  // The 30 bytes are the header object's GUID (16), size (8) and the 6 just skipped; what remains
  // is its child objects.
  uint32_t remaining = uint32_t(size) - 30;
  while (remaining != 0) {
    // Taken before the GUID because an object's size counts from there, its 24-byte head included.
    const int64_t start = r.Pos();
    uint64_t object;
    if (start < 0 || !r.Read(guid, 16) || !r.U64(&object)) return kInspectFileError;
    const uint32_t osize = uint32_t(object);
    if (osize == 0) break;
    if (osize < 24) return kInspectMiss;
    if (vt::asf::IsGuid(guid, vt::asf::kFilePropertiesObject)) {
      uint8_t body[80];
      // The content is not used; the read only makes a truncated object fail.
      if (!r.Read(body, sizeof(body))) return kInspectFileError;
    } else if (vt::asf::IsGuid(guid, vt::asf::kStreamPropertiesObject)) {
      uint8_t type[16];
      uint32_t type_len, ec_len;
      uint16_t flags;
      // Consumes 54 bytes, which leaves the reader at the type-specific data that AudioPart or
      // VideoPart continues from.
      if (!r.Read(type, 16) || !r.Skip(24) || !r.U32(&type_len) || !r.U32(&ec_len) || !r.U16(&flags) ||
          !r.Skip(4))
        return kInspectFileError;
      // Only audio and video streams are read; a script, command or binary
      // stream is left by its size like any other object.
      uint32_t part = kInspectOk;
      if (vt::asf::IsGuid(type, vt::asf::kAudioMedia)) {
        // Every audio stream writes entry 0, so with several of them the last one stays; video
        // works likewise.
        info->dwAudioCount = 1;
        part = AudioPart(r, info);
      } else if (vt::asf::IsGuid(type, vt::asf::kVideoMedia)) {
        info->dwVideoCount = 1;
        part = VideoPart(r, info);
      }
      if (part != kInspectOk) return part;
    }
    // An object that claims more than the header has left ends the walk without an error, and what
    // was found so far is kept.
    if (osize > remaining) break;
    // Seeks from the object's start, so it does not matter how much of it was read: one at 30 with
    // size 104 leads to 134.
    if (!r.Seek(uint64_t(start) + osize)) return kInspectFileError;
    remaining -= osize;
  }
  // Set only when the walk ends normally; the error returns leave it zero.
  info->wSystemFormat = INSPECT_SYSTEM_ASF;
  return kInspectOk;
}

}  // extern "C"
