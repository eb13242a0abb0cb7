/* PS packer: turns one piece of an elementary frame (a NAL unit, an audio
 * frame or a private-data unit) into MPEG-2 program-stream bytes: pack
 * header, system header and stream map where due, then PES packets. Works
 * in caller memory; allocates nothing, keeps no thread. Results: 1 success,
 * 0 piece skipped, PSMUX_E_* otherwise. Times are 45 kHz ticks. */
#ifndef VT_PS_MUX_H
#define VT_PS_MUX_H

#include <stdint.h>

#include "ps_descriptors.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PSMUX_OK 1u
#define PSMUX_SKIPPED 0u
#define PSMUX_E_NULL 0x80000000u
#define PSMUX_E_CAPACITY 0x80000001u
#define PSMUX_E_KIND 0x80000003u
#define PSMUX_E_PRIVATE_LEN 0x80000004u

#define PSMUX_MAX_TRACKS 16u
#define PSMUX_MAX_PACKET 65496u

/* Stream flags and descriptor mask bits. */
#define PSMUX_STREAM_VIDEO 1u
#define PSMUX_STREAM_AUDIO 2u
#define PSMUX_STREAM_PRIVATE 4u
#define PSMUX_DESC_BASIC 0x01u   /* 0x40 */
#define PSMUX_DESC_TRACK 0x02u   /* 0x41 */
#define PSMUX_DESC_VIDEO 0x04u   /* 0x42 */
#define PSMUX_DESC_AUDIO 0x08u   /* 0x43 */
#define PSMUX_DESC_CLIP 0x10u    /* 0x44 */
#define PSMUX_DESC_TIMING 0x20u  /* 0x2A */
#define PSMUX_DESC_ENCRYPT 0x40u /* 0x80 */

typedef struct PsMuxVideoTrack {
  uint32_t dwStreamType;
  uint32_t dwTrackDescPresent; /* this track has its own 0x41 (multi-track) */
  uint8_t byTrackInfo[16];
  PsMuxTrackPara stBody;
} PsMuxVideoTrack;

typedef struct PsMuxPara {
  uint32_t dwStreamFlags;   /* PSMUX_STREAM_* */
  uint32_t dwRateWord;      /* program_mux_rate = rate word / 50 + 1 */
  uint32_t dwPacketSize;    /* largest PES packet, clamped to 65,496 */
  uint32_t dwVideoStreamType, dwAudioStreamType, dwPrivateStreamType;
  uint32_t dwDescMask;      /* PSMUX_DESC_* */
  uint32_t dwAudioOnly;     /* maps and pack headers follow the audio clock */
  uint32_t dwFrameNumFlag;  /* frame number in the pack header, flag byte in PES */
  uint32_t dwEncryptFlag;   /* into 0x40 */
  uint32_t dwSingleTrackDesc;
  uint8_t byTrackInfo[16];  /* program-level 0x41 */
  PsMuxTrackPara stFirstTrack; /* first video track: version, 0x44, 0x2A */
  uint32_t dwAudioValue, dwAudioChannelsMinus1, dwAudioSampleRate, dwAudioBitRate;
  uint32_t dwMfiVersion;    /* non-zero: every PES carries MFI bytes */
  uint32_t dwVideoTrackCount, dwAudioTrackCount; /* 1..16, 0 counts as 1 */
  uint32_t dwAudioMode;
  uint32_t dwNoSystemHeader;
  uint32_t dwKindCode;      /* 0x42 byte 12, 3 bits */
  uint32_t dwTimeSync;      /* secondary video tracks only at the first track's time */
  PsMuxVideoTrack stTrack[PSMUX_MAX_TRACKS];
} PsMuxPara;

typedef struct PsMuxCreate {
  uint32_t dwSize;
  void* pMem;
  PsMuxPara stPara;
} PsMuxCreate;

typedef struct PsMuxFrame {
  uint32_t dwKind;          /* PackFrameType: 3 I, 1 P, 0 B, 4 audio, 5 private */
  uint32_t bFirstPiece;     /* piece is the first of its frame */
  uint32_t bLastPiece;      /* piece is the last of its frame */
  uint32_t bKey;
  uint32_t bPieceStart;     /* no byte of this piece written yet */
  uint32_t bPieceEnd;       /* this piece ends a unit (flag byte bit 0) */
  uint32_t dwScr, dwPts;    /* 45 kHz */
  uint32_t dwFrameNum;
  uint8_t* pData;           /* private pieces: header rewritten in place */
  uint32_t dwDataLen;
  uint8_t* pOut;
  uint32_t dwOutFill;       /* in: bytes already there; out: after the call */
  uint32_t dwOutCap;
  MuxEncryptBytes stEncrypt;
  uint8_t byRes[3];
  uint32_t dwCompanyMark;   /* 23126 */
  uint32_t dwStreamKind;
  MuxAbsTime stTime;
  uint32_t dwMfiSeq, dwMfiSum;
  uint32_t dwMfiFlag;       /* cleared after the first PES of the call */
  uint32_t dwTrack;         /* 0..15 */
  uint32_t bOnePes;         /* end the call after one PES packet */
  uint32_t dwConsumed;      /* out */
  MuxMfiRecord stMfi;
  MuxExtraRecord stExtra;
  uint32_t bDts;            /* dwDts is given: written beside the PTS when it differs */
  uint32_t dwDts;           /* decode time, 45 kHz */
} PsMuxFrame;

uint32_t PSMux_GetMemSize(uint32_t* pdwSize);
uint32_t PSMux_Create(PsMuxCreate* pstCreate, void** phHandle);
uint32_t PSMux_SetPara(void* hHandle, const PsMuxPara* pstPara);
/* pVz: a count byte and that many bytes for the VZ unit, or NULL. */
uint32_t PSMux_Process(void* hHandle, PsMuxFrame* pstFrame, const uint8_t* pVz);

#ifdef __cplusplus
}
#endif

#endif /* VT_PS_MUX_H */
