// Records and codes of the IDemux C interface and of its demuxer classes.
// Internal to the library: fixed-width fields in interface order; the block
// sizes are asserted because whole blocks are copied between records.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitstream/frame_records.h"

static_assert(sizeof(GlobalTime16) == 16, "GlobalTime16");

enum IdmxErrorCode : uint32_t {
  IDMX_OK = 0,
  IDMX_E_PARA = 0x80000001,
  IDMX_E_NEED_MORE = 0x80000002,
  IDMX_E_CREATE = 0x80000003,
  IDMX_E_SUPPORT = 0x80000005,
  IDMX_E_DATA = 0x80000006,
  IDMX_E_HANDLE = 0x80000007,
  IDMX_E_FRAME_TYPE = 0x80000008,
  IDMX_E_PPS = 0x80000009,
  IDMX_E_MFI = 0x8000000A,
  IDMX_E_PARSER = 0x8000000B,
  IDMX_E_KEY = 0x8000000D,
};

enum IdmxSystemFormat : uint32_t {
  IDMX_SYSTEM_RAW = 0,
  IDMX_SYSTEM_ZAV = 1,
  IDMX_SYSTEM_PS = 2,
  IDMX_SYSTEM_TS = 3,
  IDMX_SYSTEM_RTP = 4,
  IDMX_SYSTEM_MPEG4 = 5,
  IDMX_SYSTEM_ASF = 6,
  IDMX_SYSTEM_AVI = 7,
  IDMX_SYSTEM_FLV = 10,
  IDMX_SYSTEM_RTMP = 13,
  IDMX_SYSTEM_RTPJT = 0x104,
  IDMX_SYSTEM_DHAV = 0x8001,
};

enum IdmxOutputFlags : uint32_t {
  IDMX_FLAG_WITH_PACKETS = 0x01,
  IDMX_FLAG_DAMAGED_FRAMES = 0x02,
  IDMX_FLAG_NO_KEY_WAIT = 0x04,
  IDMX_FLAG_KEEP_ENCRYPTED = 0x08,
  IDMX_FLAG_RESPLIT = 0x10,
  IDMX_FLAG_UNUSED_20 = 0x20,
  IDMX_FLAG_SKIP_CHECK_FRAMES = 0x40,
  IDMX_FLAG_TRUST_CONTAINER = 0x80,
};

// Place of a frame's stream among the programs of a transport stream: the
// main program is the first of the PAT with video, its main video stream the
// first video stream of its PMT. Other sources leave it unknown.
enum IdmxProgramRole : uint32_t {
  IDMX_ROLE_UNKNOWN = 0,
  IDMX_ROLE_MAIN = 1,   // a stream of the main program (video: its main video stream)
  IDMX_ROLE_OTHER = 2,  // a stream of another program, or a further video stream
};

enum IdmxKeyMode : uint32_t { IDMX_KEY_NONE = 0, IDMX_KEY_AES128 = 1, IDMX_KEY_AES256 = 2 };
enum IdmxOptionCode : uint32_t { IDMX_OPTION_SKIP_CHECK_DECRYPT = 1, IDMX_OPTION_START_CODE_CHECK = 2 };

// Codec and frame-type codes the demux library works with.
enum : uint32_t {
  IDMX_CODEC_NONE = 0,
  IDMX_CODEC_ZAV264 = 1,
  IDMX_CODEC_MPEG2 = 2,
  IDMX_CODEC_MPEG4 = 3,
  IDMX_CODEC_MJPEG = 4,
  IDMX_CODEC_H265 = 5,
  IDMX_CODEC_SVAC = 6,
  IDMX_CODEC_H264 = 0x100,
  IDMX_CODEC_MPEG_AUDIO = 0x2000,
  IDMX_CODEC_AAC = 0x2001,
  IDMX_CODEC_PRIVATE = 0xBDBF,
  IDMX_CODEC_END = 0xEDED,
};
enum : uint32_t {
  IDMX_FRAME_I = 0x1001,
  IDMX_FRAME_P = 0x1003,
  IDMX_FRAME_P_REF = 0x1004,
  IDMX_FRAME_P_NOREF = 0x1005,
  IDMX_FRAME_AUDIO = 0x1006,
  IDMX_FRAME_B = 0x1008,
  IDMX_FRAME_P_13 = 0x1013,
  IDMX_FRAME_P_23 = 0x1023,
  IDMX_FRAME_PRIVATE = 0x2001,
  IDMX_FRAME_PACKETS = 0xEDED,
};

struct IdmxCreatePara {
  uint32_t nFlags;
  uint32_t nSystemFormat;
  uint32_t nVideoCodec;
  uint32_t nAudioCodec;
  union {
    const char* pszPath;  // MP4 and AVI file input
    uint32_t nValue;      // RTP entry count, RTMP chunk size, PS no-merge flag
    uint64_t nRaw;
  } unCountOrPath;
  uint32_t nCameraMark;
  uint8_t abyStreamTable[128];
  uint32_t nParamSetLen;
  const uint8_t* pbyParamSets;
  uint32_t nOnePacket;
};
static_assert(sizeof(IdmxCreatePara::unCountOrPath) == 8, "count or path is 64 bits");

struct IdmxInputData {
  const uint8_t* pData;
  uint32_t nSize;
  uint32_t nRemaining;
};

struct IdmxSeekPara {
  uint32_t nMode;
  uint32_t nTimeMs;
  uint64_t nPosition;
  uint64_t nResultPosition;
};

struct MfiInfo {
  uint32_t nVersion;
  uint32_t nSequence;
  uint32_t nSum;
  uint32_t anLeft[64];
  uint32_t anTop[64];
  uint16_t awRight[64];
  uint16_t awBottom[64];
  uint16_t awWidth[64];
  uint16_t awHeight[64];
  uint32_t nTotalWidth;
  uint32_t nTotalHeight;
};
static_assert(sizeof(MfiInfo) == 1044, "MfiInfo block");

struct DemuxVideoBlock {
  uint32_t nFrameType;
  uint32_t nStreamId;
  uint32_t nRelFrameNum;
  uint32_t nFrameNum;
  uint32_t nTimeStampOffset;
  uint32_t nTimeStampMs;
  uint32_t nMsClock;
  uint16_t wWidth;
  uint16_t wHeight;
  uint32_t nDescriptorFlags;
  float fFrameRate;
  uint32_t nFrameInterval;
  uint32_t nSvcType;
  uint32_t nStreamKind;
  uint32_t nAnalysisWord;
  uint32_t nParamSetWord;
  uint32_t nDescriptorWord;
  uint16_t awCrop[4];
  uint32_t nColourPresent;
  uint16_t awColour[4];
  uint32_t nReferenceLevel;
  uint32_t nPacketWord;
  uint32_t nValid;
  uint64_t anPacketValues[2];
  MfiInfo stMfi;
  uint32_t anExtension[6];
  uint32_t nTrailingCount;
  // From the stream's parameter sets at its I-frames (0 when not known): the
  // picture size after the stream's own cropping, and the frames it declares
  // it may reorder.
  uint16_t wDisplayWidth;
  uint16_t wDisplayHeight;
  uint32_t nReorderFrames;
};
static_assert(sizeof(DemuxVideoBlock) == 1192, "video block");

struct DemuxAudioBlock {
  uint16_t wChannels;
  uint16_t wBitsPerSample;
  uint32_t nSampleRate;
  uint32_t nBitRate;
  uint32_t nFrameDuration;
  uint32_t nTimeStampOffset;
  uint32_t nTimeStamp;
  uint16_t awValues[2];
  uint32_t nValue;
  uint32_t nStreamId;
};
static_assert(sizeof(DemuxAudioBlock) == 36, "audio block");

struct DemuxPrivateBlock {
  uint32_t nPrivateType;
  uint32_t nSubType;
  uint32_t nReserved;
  uint32_t nTimeStampOffset;
  uint32_t nTimeStamp;
  const uint8_t* pUnit;
  uint32_t nUnitLen;
};
static_assert(sizeof(DemuxPrivateBlock) == 40, "private block");

struct DemuxFrameInfo {
  const uint8_t* pData;
  uint32_t nLength;
  uint32_t nCodec;
  uint32_t nTimeStamp;
  uint32_t nDescriptorPresent;
  uint32_t nEncryptClass;
  uint32_t nMfiSum;
  uint32_t nLengthFields;  // 1: a video frame left encrypted still carries its length fields
  uint32_t nEndOfInput;
  GlobalTime16 stAbsTime;
  DemuxVideoBlock stVideo;
  DemuxAudioBlock stAudio;
  DemuxPrivateBlock stPrivate;
  uint8_t byTimeFromStream;
  uint32_t nProgramRole;  // IdmxProgramRole of the frame's stream
};

// The unit-length table of a frame in its 320-byte area.
struct IdmxNalTable {
  NalSizeTable stTable;
  uint8_t abyReserved[320 - sizeof(NalSizeTable)];
};
static_assert(sizeof(IdmxNalTable) == 320, "NAL table");

struct DemuxFrameExtra {
  IdmxNalTable stNalTable;
  uint8_t abyPrivate[96];
  uint8_t byKind;
};

struct StreamInfoEntry {
  uint32_t nStreamId;
  uint32_t nCodec;
  uint32_t nDescriptorBits;
  union {
    struct {
      uint16_t wWidth;
      uint16_t wHeight;
      uint32_t nFlags;
      float fFrameRate;
      uint32_t nFrameInterval;
      uint32_t nPartCount;
      uint32_t nStreamKind;
      uint32_t anReserved1[2];
      uint32_t nAnalysisWord;
      uint32_t anCrop[4];
      uint32_t anReserved2[4];
      uint64_t anValues[2];
    } video;
    struct {
      uint16_t wChannels;
      uint16_t wBitsPerSample;
      uint32_t nSampleRate;
      uint32_t nBitRate;
      uint32_t anReserved[3];
      uint16_t awValues[2];
    } audio;
    struct {
      uint32_t anWords[3];
    } priv;
  } u;
  uint32_t nKind;  // 1 video, 2 audio, 3 private
};

struct StreamInfoTable {
  uint32_t nCount;
  StreamInfoEntry astEntry[64];
};

// One packet as the program-stream class's packet parser describes it.
struct PsPacketInfo {
  uint64_t nPacketAddress;  // first byte of the packet's pack in the caller's input
  uint32_t nParsedLength;
  uint32_t nCodec;
  uint32_t nNewFrame;
  uint32_t nEncryptClass;
  uint32_t nMfiSum;
  GlobalTime16 stAbsTime;
  uint32_t nFrameType;
  uint32_t nStreamId;
  uint32_t nFrameNum;
  uint32_t nTimeStampMs;
  uint16_t wWidth;
  uint16_t wHeight;
  uint32_t nFlags;
  float fFrameRate;
  uint32_t nFrameInterval;
  uint32_t nStreamKind;
  struct {
    uint16_t wChannels;
    uint16_t wBitsPerSample;
    uint32_t nSampleRate;
    uint32_t nBitRate;
    uint32_t nTimeStampMs;
    uint32_t nStreamId;
  } stAudio;
  struct {
    uint32_t nSubType;
    uint32_t nWord;
    uint32_t nTimeStampMs;
  } stPrivate;
};

#pragma pack(push, 1)
struct DemuxErrorMsg {
  uint32_t nCode;
  const char* pszSource;
  uint32_t nLine;
  const char* pszFunction;
  uint8_t byLevel;
};
#pragma pack(pop)
static_assert(sizeof(DemuxErrorMsg) <= 64, "message fits its area");

// Error record of the C parsers and the raw-data splitter.
struct ErrorDetail;

typedef void (*IdmxMessageCallback)(DemuxErrorMsg* pstMsg, void* pUser, ErrorDetail* pstDetail);

// The maker's basic descriptor as the parser keeps it.
struct GlobalDescriptorBlock {
  uint32_t nCompanyMark;
  uint32_t nMarker;
  uint32_t nReserved;
  uint32_t nFlags;
  uint32_t nStreamKind;
  int32_t nTimeZone;
  int32_t nMfiFlag;
  uint32_t nPresent;
  uint32_t nYear;
  uint32_t nMonth;
  uint32_t nDay;
  uint32_t nHour;
  uint32_t nMinute;
  uint32_t nSecond;
  uint32_t nMillisecond;
};
static_assert(sizeof(GlobalDescriptorBlock) == 60, "descriptor block");

struct FrameVideoInfo {
  uint32_t nFrameNum;
  uint32_t nWidth;
  uint32_t nHeight;
  uint32_t nInterlace;
  uint32_t nSvcType;
  uint32_t nReserved;
  float fFrameRate;
  uint32_t nDescriptorWord;
  uint32_t nFrameKind;  // 1 I, 2 P, 3 B
  uint32_t anCrop[4];
};
struct FrameAudioInfo {
  uint32_t nChannels;
  uint32_t nBitsPerSample;
  uint32_t nSampleRate;
  uint32_t nBitRate;
  uint16_t awValues[2];
  uint32_t nValue;
  uint32_t anUnused[7];
};
struct FramePrivateInfo {
  uint32_t nPrivateType;
  uint32_t anWords[12];
};
union FrameStreamInfo {
  FrameVideoInfo video;
  FrameAudioInfo audio;
  FramePrivateInfo priv;
};
static_assert(sizeof(FrameStreamInfo) == 52, "frame information");

// Boundary bits of a frame record.
enum : uint32_t { IDMX_BOUNDARY_END_MARK = 0x01, IDMX_BOUNDARY_SEEN = 0x02 };

// One frame as a demuxer hands it to the manager.
struct DemuxerFrameRecord {
  const uint8_t* pData;
  uint32_t nLength;
  const uint8_t* pElemData;
  uint32_t nElemLength;
  uint32_t nCodec;
  uint32_t nTimeStamp;
  uint32_t nTimeStampMs;
  uint32_t nEncryptType;
  uint32_t nMfiSum;
  uint32_t nStreamId;
  uint32_t nParamSetWord;
  uint32_t nPacketWord;
  uint32_t nDescriptorPresent;
  uint32_t nDamaged;
  uint32_t nEndOfInput;
  GlobalDescriptorBlock stDescriptor;
  FrameStreamInfo unInfo;
  uint64_t anPacketValues[2];
  MfiInfo stMfi;
  uint32_t anExtension[6];
  uint32_t nTrailingCount;
  IdmxNalTable stNalTable;
  uint32_t nBoundary;
  float fRotation;
  uint8_t abyPrivate[96];
  uint8_t byParamSetWarning;
  uint32_t anSubFrameOffset[64];
  uint32_t nSubFrameCount;
  uint32_t nProgramRole;  // IdmxProgramRole of the frame's stream
};

// The 12-byte head of each inner frame of a multi-frame picture.
struct MfiInnerHeader {
  uint8_t abyField[2];
  uint8_t bySequence;
  uint8_t bySum;
  uint8_t abyLength[4];  // big-endian
  uint8_t abyZero[4];
};
static_assert(sizeof(MfiInnerHeader) == 12, "MFI inner header");
