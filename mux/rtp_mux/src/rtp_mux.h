/* RTP packer: turns one unit of a frame (a NAL unit, a whole frame or one
 * private-data unit) into RTP packets (RFC 3550), each behind its length
 * as a 4-byte big-endian number, in a buffer its caller provides. Payload
 * formats by MPEG-2 stream type: RFC 6184 (H.264, SVAC), RFC 7798 (H.265),
 * RFC 2435 (MJPEG), RFC 2250 (MPEG-2 video, MPEG audio), RFC 3640 (AAC),
 * a one-byte header for AMR, plain pieces for the rest. Key frames are led
 * by two descriptor packets of payload type 112; MFI pictures carry their
 * trailer in the padding. The context lies in the caller's memory; the
 * packer allocates nothing. */
#ifndef VT_RTP_MUX_H
#define VT_RTP_MUX_H
#include <stdint.h>

#include "ps_descriptors.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTPMUX_OK 1u
#define RTPMUX_E_HANDLE 0x80000000u
#define RTPMUX_E_ROOM 0x80000001u
#define RTPMUX_MAX_STREAMS 16u
#define RTPMUX_PRIVATE_PT 112u

enum { RTPMUX_STREAM_VIDEO = 1, RTPMUX_STREAM_AUDIO = 2, RTPMUX_STREAM_PRIVATE = 4 };

typedef struct RtpVideoDescSource {
  uint32_t dwEncVersion, dwEncYear, dwEncMonth, dwEncDay;
  uint32_t dwWidth, dwHeight;
  uint32_t dwFieldA, dwFieldB, dwWord[4];
  uint32_t dwFrameInterval; /* 90 kHz ticks */
  uint32_t dwClipFlag, dwClip[4];
} RtpVideoDescSource;

typedef struct RtpPackParam {
  uint32_t dwStreamFlags;
  uint32_t dwVideoStreamType, dwAudioStreamType;
  uint32_t dwPacketSize;
  uint32_t dwVideoSsrc[RTPMUX_MAX_STREAMS];
  uint32_t dwAudioSsrc[RTPMUX_MAX_STREAMS];
  uint32_t dwPrivateSsrc;
  uint32_t dwVideoPt, dwAudioPt;
  uint32_t dwExtension;  /* X on private packets and encrypted units */
  uint32_t dwPadding;    /* pad to 4 bytes; MFI trailer */
  uint32_t dwVideoDescMode;
  uint8_t byMarkerContent[16];
  RtpVideoDescSource stVideo;
  uint32_t dwAudioChannelsMinus1, dwAudioSampleRate, dwAudioBitRate;
  uint32_t dwVideoStreamCount, dwAudioStreamCount;
  uint32_t dwMfiCount;
} RtpPackParam;

typedef struct RtpPackUnit {
  uint32_t dwFrameKind; /* PackFrameType: 3 I, 1 P, 0 B, 4 audio, 5 private */
  uint32_t dwFirstUnit, dwLastUnit;
  uint32_t dwUnitStart;
  uint32_t dwKey;
  uint32_t dwTimeStamp; /* RTP ticks */
  uint32_t dwFrameNum;
  const uint8_t* pData;
  uint32_t dwLen;
  uint8_t* pOut;
  uint32_t dwOutCap;
  uint32_t dwPackets; /* out */
  uint32_t dwWritten; /* out */
  uint32_t dwCompanyMark;
  uint32_t dwStreamKind;
  MuxAbsTime stTime;
  uint8_t abyJpeg[8]; /* RFC 2435 main header: type-specific, offset (3), type, Q, width/8, height/8 */
  uint32_t dwJpeg;
  uint8_t byClearNal;
  uint8_t abyEncrypt[5]; /* e1..e5, all 0 when clear */
  uint32_t dwMfiIndex, dwMfiCount, dwMfiNew;
  uint32_t dwStreamIndex;
  uint32_t dwDescriptors; /* descriptor packets before this unit also when no key frame asks for them */
  uint16_t wMfiVersion;
  uint32_t dwMfiSplice[6];
} RtpPackUnit;

typedef struct RtpPackCreate {
  uint32_t dwSize;
  void* pMem;
  RtpPackParam stPara;
  uint32_t dwSeed; /* first sequence numbers are drawn from this seed */
} RtpPackCreate;

uint32_t RTPMUX_GetMemSize(uint32_t* pdwSize);
uint32_t RTPMUX_Create(RtpPackCreate* pstCreate, void** phContext);
uint32_t RTPMUX_SetPara(void* hContext, const RtpPackParam* pstPara);
uint32_t RTPMUX_Process(void* hContext, RtpPackUnit* pstUnit);

/* The JPEG headers of a picture up to the end of its SOS segment: the
 * offset behind SOS (0 on failure), the quantization tables (at most 4 of
 * 64 bytes) and the restart interval. */
uint32_t rtpmux_parse_jpeg_header(const uint8_t* pData, uint32_t dwLen, uint8_t* pbyTables, uint32_t* pdwTables,
                                  uint32_t* pdwRestart);

/* The packet size the packer works with: multiples of 4 stay; others are
 * rounded up, and become 5120 outside 1004..8192. */
uint32_t rtpmux_packet_size(uint32_t dwSize);

#ifdef __cplusplus
}
#endif
#endif /* VT_RTP_MUX_H */
