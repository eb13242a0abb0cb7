// Helpers shared by the muxer classes: parameter checks per target, the map
// from codec to MPEG-2 stream type, splitting a frame into units (NAL units,
// private sub-units, MFI inner frames), frame kinds, the 40-byte media
// header, and aligned memory.
#pragma once
#include <cstddef>
#include <cstdint>

#include "imux.h"
#include "veltrane.h"

namespace vt::imux {

constexpr uint32_t kMaxUnits = 128;     // entries of a MuxUnitTable
constexpr uint32_t kMaxMfiUnits = 512;  // entries of a MuxUnitInfo

struct MuxUnit {
  uint8_t* pData;           // into the frame buffer
  uint32_t dwLen;
  uint32_t dwClearNalByte;  // first byte after the clear head, before encryption
};

// The units of one frame; it owns nothing. A frame holds at most 127 units.
struct MuxUnitTable {
  uint32_t dwFrameKind;  // kept by the PS and RTP muxers
  uint32_t dwUnitCount;
  MuxUnit stUnit[kMaxUnits];
};

struct MuxUnitInfoEntry {
  uint32_t dwSeq;    // sequence of the inner frame
  uint32_t dwFirst;  // first unit of its inner frame
  uint32_t dwLast;   // last unit of its inner frame
};

// Per unit of an MFI picture.
struct MuxUnitInfo {
  uint32_t dwCount;  // inner frames seen, or the MFI count of frames that come one by one
  MuxUnitInfoEntry stEntry[kMaxMfiUnits];
};

// The 8-byte payload that stands for a missing inner frame of an MFI picture.
extern const uint8_t kNullData[8];
bool IsNullData(const uint8_t* pData, uint32_t dwLen);

// Validates and normalises a frame's parameters for its target: 0,
// IMUX_E_PARA (value out of range, missing track count) or IMUX_E_SUPPORT
// (codec or target refused). May rewrite codec 1 as 0x100, drop an
// unsupported audio codec to 0, and align the frame's and track 0's codec.
uint32_t imux_check_para(MuxFramePara* pstPara);

// MPEG-2 stream type of a codec, 0 when it has none.
uint32_t imux_codec_to_stream_type(uint32_t dwCodec);

// PackFrameType of a FrameTypeCode, -1 for an unknown one.
int32_t imux_frame_kind(uint32_t dwFrameType);

// Words the length field of a private-data unit adds to the payload.
uint32_t imux_private_head_words(uint32_t dwPrivateType);

// Appends the frame's units to the table.
uint32_t imux_split_units(const MuxFramePara* pstPara, uint32_t dwStreamType,
                          MuxUnitTable* pstTable, uint8_t* pData, uint32_t dwLen);

// Appends the units of a video frame as its unit-length table lists them,
// when the table cuts the frame exactly where imux_split_units would: true
// then, and the frame need not be searched. False, with the unit table as it
// was, for any other table: too short or past the data, an entry that does
// not begin with a start code (H.264: of a unit of type 1 to 14, the first of
// type 1 or 5 to 9), shorter than 5 bytes, beginning in the last five bytes
// or behind a zero byte that the search would take into its start code.
bool imux_units_from_table(const MuxFramePara* pstPara, uint32_t dwStreamType, const NalSizeTable* pstSizes,
                           MuxUnitTable* pstTable, uint8_t* pData, uint32_t dwLen);

// As imux_split_units without private sub-unit chains and leading-byte skip;
// with bSplit 0 a video frame is one unit.
uint32_t imux_split_units_flag(const MuxFramePara* pstPara, uint32_t dwStreamType,
                               MuxUnitTable* pstTable, uint8_t* pData, uint32_t dwLen,
                               uint32_t bSplit);

// Splits a run of inner frames, each behind a 12-byte inner header.
uint32_t imux_split_mfi_blocks(const MuxFramePara* pstPara, uint32_t dwStreamType,
                               MuxUnitTable* pstTable, MuxUnitInfo* pstInfo, uint8_t* pData,
                               uint32_t dwLen);

// Splits one inner frame that comes by itself.
uint32_t imux_split_mfi_frame(const MuxFramePara* pstPara, uint32_t dwStreamType,
                              MuxUnitTable* pstTable, MuxUnitInfo* pstInfo, uint8_t* pData,
                              uint32_t dwLen);

// Fills the media header that heads PS, TS and own-format output. The
// version is set only with a stream-kind byte; otherwise it stays as given.
uint32_t imux_write_media_header(const MuxFramePara* pstPara, MediaInfoHeader* pstHeader);

// Aligned allocation (posix_memalign) and its release; copy and fill.
void* imux_mem_alloc(size_t dwAlign, size_t dwSize);
void imux_mem_free(void* p);
void imux_mem_copy(void* pDst, const void* pSrc, size_t dwLen);
void imux_mem_set(void* pDst, int nValue, size_t dwLen);

}  // namespace vt::imux
