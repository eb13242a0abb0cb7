/* TS packer: turns one piece of an elementary frame into 188-byte
 * transport packets: PAT and PMT in front of key pieces (and, without
 * video, on the audio clock), then PES packets. One program, fixed PIDs,
 * caller memory, no allocation, no thread. Times are 45 kHz ticks. */
#ifndef VT_TS_MUX_H
#define VT_TS_MUX_H

#include <stdint.h>

#include "ps_descriptors.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TSMUX_OK 1u
#define TSMUX_EMPTY 0u
#define TSMUX_E_ROOM 0xFFFFFFFFu /* a transport packet would pass the capacity */
#define TSMUX_E_NULL 0x80000000u
#define TSMUX_E_CAPACITY 0x80000001u
#define TSMUX_E_STREAMS 0x80000002u
#define TSMUX_E_KIND 0x80000003u

#define TSMUX_PACKET 188u
#define TSMUX_PMT_PID 0x20u
#define TSMUX_VIDEO_PID 0x21u
#define TSMUX_AUDIO_PID 0x22u
#define TSMUX_PRIVATE_PID 0x23u
#define TSMUX_WHOLE_FRAME_PACKET 0x200000u
/* Capacity a call needs when PAT and PMT are due. */
#define TSMUX_TABLES_MIN_CAP 564u

#define TSMUX_STREAM_VIDEO 1u
#define TSMUX_STREAM_AUDIO 2u
#define TSMUX_STREAM_PRIVATE 4u
#define TSMUX_DESC_BASIC 0x01u
#define TSMUX_DESC_TRACK 0x02u
#define TSMUX_DESC_VIDEO 0x04u
#define TSMUX_DESC_AUDIO 0x08u

typedef struct TsMuxPara {
  uint32_t dwStreamFlags;  /* TSMUX_STREAM_*; at least one */
  uint32_t dwPacketSize;   /* largest PES packet */
  uint32_t dwVideoStreamType, dwAudioStreamType, dwPrivateStreamType;
  uint32_t dwDescMask;     /* TSMUX_DESC_* */
  uint32_t dwRes[2];
  uint32_t dwEncryptFlag;
  uint8_t byTrackInfo[16]; /* 0x41 */
  PsMuxTrackPara stVideo;  /* 0x42 */
  uint32_t dwClipFlag;     /* 0x44 prepared and written */
  uint32_t dwAudioValue, dwAudioChannelsMinus1, dwAudioSampleRate, dwAudioBitRate;
} TsMuxPara;

typedef struct TsMuxCreate {
  void* pMem;
  uint32_t dwSize;
  TsMuxPara stPara;
  uint32_t bWholeFrame;    /* one PES per frame unit, no descriptors */
} TsMuxCreate;

typedef struct TsMuxFrame {
  uint32_t dwKind;         /* PackFrameType; 0..3 video, 4 audio, 5 private */
  uint32_t dwFrameNum;
  uint32_t bKey;
  uint32_t dwPcr, dwPts;   /* 45 kHz */
  uint32_t dwScramble;     /* 2 bits */
  uint32_t dwCompanyMark;
  uint32_t dwStreamKind;
  MuxAbsTime stTime;
  const uint8_t* pData;
  uint32_t dwDataLen;
  uint8_t* pOut;
  uint32_t dwOutCap;
  uint32_t dwOutFill;      /* out */
  uint32_t bOnePes;
  uint32_t dwConsumed;     /* out */
  uint32_t bFirstPiece;    /* PAT and PMT may precede this piece */
  uint32_t bDts;           /* dwDts is given: written beside the PTS when it differs */
  uint32_t dwDts;          /* decode time, 45 kHz */
} TsMuxFrame;

uint32_t TSMux_GetMemSize(TsMuxCreate* pstCreate);
uint32_t TSMux_Create(TsMuxCreate* pstCreate, void** phHandle);
uint32_t TSMux_SetPara(void* hHandle, const TsMuxPara* pstPara);
uint32_t TSMux_Process(void* hHandle, TsMuxFrame* pstFrame);

/* Cuts one PES packet (its header, then its payload) into transport
 * packets at f->pOut + *pdwFill. bFirstOfCall: the first packet carries the
 * adaptation field with the frame number, and the PCR with bPcr; bEnds: this
 * PES finishes the piece. TSMUX_E_ROOM when a packet would pass
 * f->dwOutCap. */
uint32_t tsmux_write_pes_packets(void* hHandle, TsMuxFrame* f, const uint8_t* pHdr,
                                 uint32_t dwHdrLen, const uint8_t* pPayload, uint32_t dwPayloadLen,
                                 int bFirstOfCall, int bEnds, int bPcr, uint32_t* pdwFill);

/* The TS forms of the descriptors that differ from the PS ones. */
uint32_t tsmux_write_basic_descriptor(uint8_t* pDst, uint32_t dwCompanyMark,
                                      const MuxAbsTime* pstTime, uint32_t dwStreamKind);
uint32_t tsmux_write_track_descriptor(uint8_t* pDst, const uint8_t* pInfo16);
uint32_t tsmux_write_video_descriptor(uint8_t* pDst, const PsMuxTrackPara* pstTrack);
uint32_t tsmux_write_audio_descriptor(uint8_t* pDst, uint32_t dwAudioValue,
                                      uint32_t dwChannelsMinus1, uint32_t dwSampleRate,
                                      uint32_t dwBitRate);
uint32_t tsmux_write_clip_descriptor(uint8_t* pDst, const uint32_t* pdwClip4);

#ifdef __cplusplus
}
#endif

#endif /* VT_TS_MUX_H */
