// Analysis of raw video elementary-stream frames (H.264, H.265, MPEG-2 video,
// MPEG-4 Part 2, SVAC, MJPEG and the older codec's frame-type word): frame
// type, picture size, frame rate, interlacing, cropping, colour description
// and the NAL units of H.264 and H.265 frames; recognition of a raw stream
// from its first data; and the boundary search and frame-record steps that
// cut a raw stream into frames.
//
// Every function here is stateless apart from the records it is handed: it
// reads only the bytes it is given (never changing them), writes only the
// records it is given, allocates nothing and takes no lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitstream/frame_records.h"

// Codec numbers.
enum : uint32_t {
  VA_CODEC_ZAV264 = 1,
  VA_CODEC_MPEG2 = 2,
  VA_CODEC_MPEG4 = 3,
  VA_CODEC_MJPEG = 4,
  VA_CODEC_H265 = 5,
  VA_CODEC_SVAC = 6,
  VA_CODEC_H264 = 0x100,
};

// Frame type codes reported by the analysis.
enum : uint16_t {
  VA_FRAME_I = 0x1001,
  VA_FRAME_P = 0x1003,
  VA_FRAME_B = 0x1008,
};

// Status codes.
enum : uint32_t {
  VA_OK = 0,
  VA_E_NO_PARAM = 0x80000001,      // no parameter record
  VA_E_BAD_SPS = 0x80000002,       // parameter set unreadable
  VA_E_UNSUPPORTED = 0x80000004,   // codec not served, type not determinable, not recognised
  VA_E_TABLE_FULL = 0x80000007,    // NalSizeTable already holds 64 entries
  VA_E_ARGUMENT = 0x80000008,      // null pointer, zero length, too few bytes
  VA_E_START_CODE = 0x80000009,    // no start code where one is required; disagreeing ids
  VA_E_NO_BOUNDARY = 0x8000000A,   // boundary search: no boundary in the data yet
};

// Result of the quick analysis. The caller zeroes it; the analysis writes only
// the fields it finds.
struct CodecInfoFast {
  uint16_t nWidth;
  uint16_t nHeight;
  uint16_t nFrameType;
  uint16_t nInterlace;   // 1 when the sequence is coded in fields
  uint8_t nRefFrames;
  uint8_t abyReserved[3];
  float fFrameRate;      // frames per second, 0 when the stream does not give it
};
static_assert(sizeof(CodecInfoFast) == 16, "CodecInfoFast is a 16-byte record");

// Result of the full analysis. The caller zeroes it; the raw-data splitter
// keeps one across frames. It begins with the fields of CodecInfoFast.
struct CodecInfo {
  uint16_t nWidth;            // H.264, H.265: coded size before cropping
  uint16_t nHeight;
  uint16_t nFrameType;
  uint16_t nInterlace;        // H.264 full analysis and frame records: field_pic_flag
  uint8_t nRefFrames;
  uint8_t bSeveralSlices;     // two or more slices, not a field picture
  uint8_t bTiles;             // tiles_enabled_flag of the H.265 PPS
  uint8_t byReserved;
  float fFrameRate;
  uint32_t nParamSetLen;      // first parameter set through the PPS, start codes included
  uint32_t nFrameNumBits;     // log2_max_frame_num of the H.264 SPS
  uint16_t nRecoveryFrameCnt; // recovery_frame_cnt of an H.264 recovery point SEI
  uint16_t bCropping;         // the SPS gives a cropping / conformance window
  uint16_t nCropLeft;
  uint16_t nCropRight;
  uint16_t nCropTop;
  uint16_t nCropBottom;
  uint16_t nSvacExtended;       // top bit of the last SVAC NAL header byte
  uint16_t nSvacBlockPresent;   // an SVAC type-9 parameter block was read
  uint16_t anSvacBlockValue[5]; // its fields A and B and its counts C1, C2, C3
  uint8_t abySvacBlock[3][256]; // its C1, C2 and C3 bytes
  uint32_t bColourPresent;
  uint32_t nColourByte0;      // first byte of an MJPEG colour record
  uint32_t bFullRange;
  uint32_t nColourPrimaries;
  uint32_t nTransfer;
  uint32_t nMatrix;
  uint32_t bSvacSequenceSeen;  // an SVAC sequence header parsed
  uint16_t anSvacExtField[4];  // E1 to E4 of the extended SVAC sequence header
  uint16_t nVpsId;            // vps_video_parameter_set_id of the last H.265 VPS
  uint16_t nSpsId;            // sps_seq_parameter_set_id of the last H.265 SPS
  // 1 when the last H.264 SPS seen by the frame-record step has
  // frame_mbs_only_flag 0: its slice headers carry field_pic_flag. Kept apart
  // from nInterlace, which follows field_pic_flag from frame to frame.
  uint16_t nSeqFieldCoding;
  // Frames the last SPS declares it may reorder (H.264 VUI
  // max_num_reorder_frames, H.265 sps_max_num_reorder_pics of the highest
  // sub-layer); 0 when it declares none or says nothing.
  uint16_t nReorderFrames;
};

enum : uint32_t { VA_MAX_NALS = VT_NAL_SIZE_MAX };

// NalSizeTable (bitstream/frame_records.h): the caller passes a count of 0;
// unit lengths include their start codes.

// Positions of a frame's start codes counted from the start of the frame.
// When bUse is set they replace the start-code search, as long as they lie
// inside the data, increase and point at start codes.
struct NalOffsetHint {
  uint32_t bUse;
  uint32_t nCount;
  uint32_t anOffset[VA_MAX_NALS];
};

struct NalContext {
  NalSizeTable stSizeTable;
  NalOffsetHint stOffsetHint;
  // When set, a parameter set (and for H.264 an access unit delimiter) makes
  // the frame an I-frame.
  uint8_t bStartCodeCheck;
};

// One raw frame cut from a stream, lying in the caller's bytes.
enum : uint32_t { VA_MAX_FRAME_UNITS = 32 };
struct RawFrameUnit {
  // nal_unit_type for H.264 and H.265; MPEG-4: 0x20 after a VOL, the
  // vop_coding_type after a VOP; SVAC: 0, the last unit the slice type code
  // (0 I, 1 P, 2 B).
  uint32_t nType;
  uint32_t nLength;      // start code included
  const uint8_t* pData;  // MPEG-4 and SVAC; left null for H.264 and H.265
};
struct RawFrameInfo {
  const uint8_t* pData;  // start of the frame: the start of the data passed in
  uint32_t nLength;      // the next frame begins at pData + nLength
  uint32_t nReserved1;
  uint32_t nUnitCount;
  uint32_t nReserved2;
  RawFrameUnit astUnits[VA_MAX_FRAME_UNITS];
};

// Search state of the raw-data splitter, cleared as a whole when a frame is
// handed out, on reset and after a failed search. Offsets count from pData,
// which always points at the start of the frame being collected.
struct FrameScanState {
  const uint8_t* pData;
  uint32_t nDataLen;
  uint32_t nBoundary;       // where the search resumes; after a boundary, where the next picture begins
  uint32_t nFlushLen;
  uint32_t nH264State;      // byte state of the H.264 search
  uint32_t nH264LastFirstMb;
  uint32_t nH264SliceHeader;  // offset of the slice header whose first_mb_in_slice is pending
  uint32_t nMpeg2State;      // MPEG-2: bytes since an extension start code (0x1B5 + n)
  uint32_t nMpeg2FrameStart; // MPEG-2 frame-start state F (0 to 4)
  uint32_t nUnitStart;      // where the frame-record step resumes
  uint32_t nFieldCount;
  uint32_t bComplete;
  uint32_t bSliceSeen;      // H.264 slice seen; H.265, SVAC picture seen; MPEG-4 VOP seen; JPEG SOI seen
  uint32_t nFieldParity;    // bottom_field_flag of a first field waiting for its partner
  uint32_t nFieldFrameNum;  // its frame_num
  uint32_t nJpegState;      // JPEG search: 0 among markers, 1 in entropy-coded data
  uint32_t nJpegNext;       // JPEG search: where it resumes (may lie beyond the data)
  NalOffsetHint stOffsetHint;
  uint32_t nH264Skipped;    // H.264 with hints: the bytes from here to the resume point were jumped over
};

// Quick analysis of one frame.
uint32_t GetVideoCodecInfoFast(uint32_t nCodec, const uint8_t* pData, uint32_t nDataLen,
                               CodecInfoFast* pstInfo);
// Full analysis of one frame; pstNalCtx may be null.
uint32_t GetVideoCodecInfoEx(uint32_t nCodec, const uint8_t* pData, uint32_t nDataLen,
                             CodecInfo* pstInfo, NalContext* pstNalCtx);
// GetVideoCodecInfoEx without a NalContext.
uint32_t GetVideoCodecInfoIntra(uint32_t nCodec, const uint8_t* pData, uint32_t nDataLen,
                                CodecInfo* pstInfo);
// H.265 only: sets *pnHasPps to 1 when the frame carries a PPS (leaves it
// otherwise) and gives the PPS id its PPS and slices share (0xFFFFFFFF: none).
uint32_t GetVideoCodecPpsId(uint32_t nCodec, const uint8_t* pData, uint32_t nDataLen,
                            uint32_t* pnHasPps, uint32_t* pnPpsId);
// Recognises the codec of the first data of a raw elementary stream.
uint32_t Rawdata_Inspect_Stream(const uint8_t* pData, uint32_t nDataLen, uint32_t* pnCodec,
                                CodecInfoFast* pstInfo);

// Boundary steps of the raw-data splitter. The search scans pstState->pData
// from nBoundary to nDataLen and keeps its state in pstState across calls.
// On VA_OK, *pnOffset is where the next picture begins, counted from
// nBoundary (it may be negative when the start code began before the resume
// point). VA_E_NO_BOUNDARY: no boundary yet, everything was scanned.
uint32_t rawdata_h264_find_boundary(FrameScanState* pstState, int64_t* pnOffset);
uint32_t rawdata_h265_find_boundary(FrameScanState* pstState, int64_t* pnOffset);
uint32_t rawdata_mpeg2_find_boundary(FrameScanState* pstState, int64_t* pnOffset);
uint32_t rawdata_mpeg4_find_boundary(FrameScanState* pstState, int64_t* pnOffset);
uint32_t rawdata_svac_find_boundary(FrameScanState* pstState, int64_t* pnOffset);
uint32_t rawdata_mjpeg_find_boundary(FrameScanState* pstState, int64_t* pnOffset);
// Frame-record steps over [nUnitStart, nBoundary): list the units into the
// RawFrameInfo, analyse parameter sets and the first slice into the CodecInfo
// and set bComplete when the frame is whole.
uint32_t rawdata_h264_record_frame(FrameScanState* pstState, RawFrameInfo* pstFrame,
                                   CodecInfo* pstInfo);
uint32_t rawdata_h265_record_frame(FrameScanState* pstState, RawFrameInfo* pstFrame,
                                   CodecInfo* pstInfo);
// MPEG-2 writes size and frame type into the CodecInfo; MPEG-4, SVAC and
// MJPEG copy the six head fields of the frame's own quick result over it
// (0 where the frame gives nothing).
uint32_t rawdata_mpeg2_record_frame(FrameScanState* pstState, RawFrameInfo* pstFrame,
                                    CodecInfo* pstInfo);
uint32_t rawdata_mpeg4_record_frame(FrameScanState* pstState, RawFrameInfo* pstFrame,
                                    CodecInfo* pstInfo);
uint32_t rawdata_svac_record_frame(FrameScanState* pstState, RawFrameInfo* pstFrame,
                                   CodecInfo* pstInfo);
uint32_t rawdata_mjpeg_record_frame(FrameScanState* pstState, RawFrameInfo* pstFrame,
                                    CodecInfo* pstInfo);
