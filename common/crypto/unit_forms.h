// Wire forms of encrypted elementary units, each writer beside its reader:
// the clear head that stays readable in front of a unit's encrypted bytes,
// the length field with its 0x40 marker that the prefixed forms put behind
// the head, and the unit-length list of private type 21 that describes the
// units of a frame whose encrypted bytes mimic start codes.
#pragma once
#include <cstdint>

namespace vt::units {

// Codec numbers the forms depend on.
constexpr uint32_t kCodecZav = 1;
constexpr uint32_t kCodecMpeg4 = 3;
constexpr uint32_t kCodecMjpeg = 4;
constexpr uint32_t kCodecH265 = 5;
constexpr uint32_t kCodecSvac = 6;
constexpr uint32_t kCodecH264 = 0x100;
constexpr uint32_t kCodecAac = 0x2001;

// The clear head of a unit that cannot be told.
constexpr uint32_t kHeadUnknown = 0xFFFFFFFFu;

// Offset just past the JPEG start-of-scan header: the first FF DA at a
// position p below len - 3 gives p + 2 + its big-endian segment length;
// -1 when there is none or the data is shorter than 4 bytes.
int32_t FindSosEnd(const uint8_t* data, uint32_t len);

// Clear head the writer keeps, by the kind of frame and the codec of the
// frame's video track (audio: the frame's audio codec): H.264 the start code,
// H.265 the start code and the NAL header, MPEG-4 3, MJPEG up to the end of
// the start-of-scan header (0 without one), the older video 20, AAC 7, all
// else 0. kHeadUnknown for a NAL unit without a start code.
uint32_t WriterClearHead(bool audio, uint32_t codec, const uint8_t* unit, uint32_t len);

// Clear head the reader skips for a unit of the codec: as the writer, but an
// SVAC unit keeps its start code, MJPEG without a start-of-scan header and
// AAC shorter than its header are refused (kHeadUnknown), and a NAL unit
// without a start code at its start is taken to have one of `fallback`
// bytes (the unit before it had).
uint32_t ReaderClearHead(uint32_t codec, const uint8_t* unit, uint32_t len, uint32_t fallback);

// Length field: the value V (the unit's bytes after its clear head) in a
// class chosen by the unit's whole length L, followed by the marker 0x40.
// The top two bits of the first byte give the n further bytes (0 to 3), its
// low six bits and those bytes hold V big-endian.
constexpr uint8_t kLengthMarker = 0x40;
// Bytes of field and marker for a unit of L bytes: 2 to 5; 0 for L of
// 0x40000000 or more.
uint32_t LengthPrefixSize(uint32_t unit_len);
// Writes field and marker; returns their size (0 when L has no class).
uint32_t WriteLengthPrefix(uint8_t* out, uint32_t value, uint32_t unit_len);
// Reads the field (not the marker) from at most `avail` bytes: false when it
// runs past them. *field_size is n + 1.
bool ReadLengthField(const uint8_t* p, uint32_t avail, uint32_t* value, uint32_t* field_size);

// Unit-length list (private type 21). The record as the writer sends it:
//   0-1  21; 2-3 length in 32-bit words of what follows these four bytes;
//   4    0x2F, or 0x3F with a reference: three zero bytes and the stream id;
//   then the unit count and one entry per unit, zero bytes to four.
// An entry: below 32 one byte; below 8192 two bytes (0x20 | bits 12-8);
// below 0x200000 three (0x40 | bits 20-16); below 0x20000000 four
// (0x60 | bits 28-24); the rest big-endian. Bits 5 and 6 of the first byte
// tell the reader how many bytes follow.
constexpr uint32_t kListType = 21;
constexpr uint32_t kListMaxUnits = 128;
constexpr uint32_t kListRecordCapacity = 1036;
uint32_t ListEntrySize(uint32_t len);  // 1 to 4; 0 for a length without a form
uint32_t WriteListEntry(uint8_t* out, uint32_t len);
bool ReadListEntry(const uint8_t* p, uint32_t avail, uint32_t* len, uint32_t* size);

// Builds the whole record into out (kListRecordCapacity bytes) for count
// units of the given lengths; with_reference adds the stream id. Returns
// its size, 0 when the count is above 255 or a length has no form.
uint32_t BuildListRecord(uint8_t* out, const uint32_t* lengths, uint32_t count, bool with_reference,
                         uint8_t stream_id);

// The payload of a list as the reader takes it (behind the 4-byte head).
// When the first byte has bit 4 a reference follows in bytes 1 to 4: the
// big-endian word, or with ps_stream_id and 00 00 01 in bytes 1 to 3, byte 4
// alone. Then the count and the entries.
struct ParsedList {
  uint32_t reference;
  uint32_t count;
  uint32_t lengths[kListMaxUnits];
};
enum class ListResult { kOk, kTooShort, kMalformed };
ListResult ParseList(const uint8_t* payload, uint32_t len, bool ps_stream_id, ParsedList* out);

}  // namespace vt::units
