/* IMux: the mux library's C interface. One handle keeps up to eight muxers,
 * each chosen by a muxer key and a target format; a frame is described by a
 * MuxFramePara (and optionally a MuxFrameExtra), and the packed output is
 * taken piece by piece. Internal to the library: nothing here is exported,
 * nothing is thrown across it, nothing is logged or printed. */
#ifndef VT_IMUX_H
#define VT_IMUX_H

#include <stdint.h>
#include <string.h>

#include "bitstream/frame_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes (ImuxErrorCode) ---------------------------------------- */

#define IMUX_OK 0x00000000u
#define IMUX_E_PARA 0x80000001u       /* null pointer, zero or too large length, out of range */
#define IMUX_E_NO_MORE 0x80000002u    /* no more output for the current frame */
#define IMUX_E_MEMORY 0x80000003u     /* allocation failed, or all muxer entries in use */
#define IMUX_E_BUF_FULL 0x80000004u   /* a fixed output buffer is full */
#define IMUX_E_SUPPORT 0x80000005u    /* target, codec, frame type, encryption or operation */
#define IMUX_E_DATA 0x80000006u       /* malformed input */
#define IMUX_E_NOT_READY 0x80000007u  /* null handle, no current muxer, nothing to output */
#define IMUX_E_PACKER 0x80000009u     /* a packer or writer of a target format failed */
#define IMUX_E_MP4_DATA 0x8000000Au   /* the MP4 writer refused the frame data */
#define IMUX_E_INDEX_AREA 0x8000000Bu /* the index has outgrown the reserved area (for now) */

#define IMUX_VERSION 0x70331040u

/* Most data one input may carry. */
#define IMUX_MAX_INPUT_LEN 0x2000000u
/* Length that, with absent data, marks a missing inner frame (and end). */
#define IMUX_NULL_DATA_LEN 0xFFFFFFFFu

/* ---- Target formats (ImuxTargetFormat) ----------------------------------- */

typedef enum ImuxTargetFormat {
  IMUX_TARGET_ZAV = 1,
  IMUX_TARGET_PS = 2,
  IMUX_TARGET_TS = 3,
  IMUX_TARGET_RTP = 4,
  IMUX_TARGET_MP4 = 5,
  IMUX_TARGET_ASF = 6,
  IMUX_TARGET_AVI = 7,
  IMUX_TARGET_PS_ALT = 8,
  IMUX_TARGET_TS_FRAME = 9,
  IMUX_TARGET_FLV = 10,
  IMUX_TARGET_MP4_FRONT_INDEX = 11,
  IMUX_TARGET_MP4_FRAG = 12,
  IMUX_TARGET_RTMP = 13,
  IMUX_TARGET_MP4_RESERVED_INDEX = 14,
  IMUX_TARGET_WAV = 15,
  IMUX_TARGET_RTMP_ENHANCED = 20,
  IMUX_TARGET_FLV_ENHANCED = 21
} ImuxTargetFormat;

/* ---- Option codes (ImuxOptionCode); each muxer acts only on its own ------- */

typedef enum ImuxOptionCode {
  IMUX_OPTION_FLV_PRIVATE_TAGS = 3, /* FLV: private tags, descriptor tag before key frames */
  IMUX_OPTION_MP4_INDEX_TOGGLE = 5, /* MP4: toggles whether GetIndex builds the index */
  IMUX_OPTION_MP4_PRIVATE_TRACK = 7,/* MP4: private data in a track of its own */
  IMUX_OPTION_PS_NO_NAL_SPLIT = 8,  /* PS: video frames are not split into NAL units */
  IMUX_OPTION_MP4_UDTA_TOGGLE = 9,  /* MP4: toggles the 20-byte udta box */
  IMUX_OPTION_PS_PIECE_MODE = 10    /* PS: each input is one piece of a frame */
} ImuxOptionCode;

/* ---- Output data types (MuxOutputType) ----------------------------------- */

typedef enum MuxOutputType {
  MUX_OUTPUT_VIDEO = 1,
  MUX_OUTPUT_AUDIO = 2,
  MUX_OUTPUT_PRIVATE = 3,
  MUX_OUTPUT_HEADER = 4,
  MUX_OUTPUT_INDEX = 5,
  MUX_OUTPUT_VIDEO_ALT = 6,
  MUX_OUTPUT_RTP_PARAM = 7,
  MUX_OUTPUT_SEGMENT_INDEX = 8, /* fragmented MP4: a fragment's index piece */
  MUX_OUTPUT_TRAILER = 9        /* end data that goes after everything written so far */
} MuxOutputType;

/* ---- Frame description ---------------------------------------------------- */

/* Per-track picture description of multi-track streams (24 words). */
typedef struct MuxTrackPara {
  uint32_t dwVideoCodec;   /* word 0 */
  uint32_t dwPsTrackPara[2]; /* words 1, 2: given to the PS packer for multi-track streams */
  uint32_t dwRes1[2];
  uint16_t wPicWidth;      /* from word 5: as the frame's picture fields */
  uint16_t wPicHeight;
  uint16_t wOutWidth;
  uint16_t wOutHeight;
  float fFrameRate;
  uint16_t wPicFieldA;
  uint16_t wPicFieldB;
  uint32_t dwPicWord[4];
  uint32_t dwRes2[11];
} MuxTrackPara;

typedef struct MuxFramePara {
  uint32_t dwPacketSize;   /* PS/TS 1024..8192, RTP 512..8192, ASF/RTMP 128..65536; 14: reserved size */
  uint32_t dwTrackIndex;   /* video track of this frame, 0..15 */
  uint32_t dwMuxerKey;     /* frames with the same key go to the same muxer */
  uint32_t dwTargetFormat; /* ImuxTargetFormat */
  uint32_t dwVideoCodec;   /* CodecType; 1 may become 0x100 in the checks */
  uint32_t dwAudioCodec;   /* CodecType; an unsupported one is reset to 0 by the checks */
  uint32_t dwPrivateCodec; /* 0xBDBF when private data is carried */
  uint32_t dwPackerFlags;  /* passed unchanged to the TS, FLV and PS packers */
  uint32_t dwEncryptType;  /* 0 none */
  uint32_t dwFrameType;    /* FrameTypeCode */
  uint32_t dwTimeStamp;    /* ms */
  float fFrameInterval;    /* ms */
  uint32_t dwFrameNum;
  uint32_t dwStreamKind;   /* StreamKind */
  GlobalTime16 stGlobalTime;
  uint16_t wPicWidth;
  uint16_t wPicHeight;
  uint16_t wOutWidth;
  uint16_t wOutHeight;
  float fFrameRate;        /* frames per second */
  uint16_t wPicFieldA;     /* own format: codec word 53 instead of 21 */
  uint16_t wPicFieldB;     /* MP4: time stamps from frame number and interval */
  uint32_t dwPicWord[4];   /* second and fourth select the media header's flag bits */
  uint8_t byChannels;
  uint8_t byBitsPerSample;
  uint8_t byRes1[2];
  uint32_t dwSampleRate;
  uint32_t dwBitRate;
  uint32_t dwPrivateType;  /* PrivateType of a private frame */
  uint16_t wPrivateSubType;
  uint8_t byRes2[2];
  uint32_t dwRtmpMode;     /* 0..5 */
  uint32_t dwRtmpPara1;    /* 4..7 */
  uint32_t dwRtmpPara2;
  uint32_t dwMfiInnerCount; /* inner frames of an MFI picture given as a block */
  uint8_t bySourceEncrypted; /* selects the plain NAL splitter when 0 */
  uint8_t byRes3[3];
  uint32_t dwMultiTrack;   /* 1: frame of a multi-track stream */
  uint32_t dwTrackCount;   /* 2..16 for multi-track streams */
  uint32_t dwPackerWord[2]; /* [0] RTP piece mode; [1] RTP video descriptor mode, to the PS packer */
  MuxTrackPara stTrack[16];
  uint16_t* pCrop;         /* x, y, width, height, or NULL */
  uint32_t dwIFrameExtraFlag;
  uint32_t dwIFrameExtra[5];
  uint32_t dwMfiVersion;   /* 2: MFI version 2 */
  uint32_t dwMfiSeq;       /* sequence of this inner frame */
  uint32_t dwMfiCount;     /* inner frames of the picture when they come one by one */
  uint32_t dwMfiField[6];  /* to the PS packer for MFI version 2 */
  uint8_t byRes4[64];      /* spare room for the mux manager */
  uint32_t dwReorderFrames; /* video: frames the stream declares it reorders (0: none or not said) */
  uint16_t wDisplayWidth;  /* video: picture size after the stream's own cropping, 0 when unknown */
  uint16_t wDisplayHeight;
} MuxFramePara;

typedef struct MuxFrameExtra {
  NalSizeTable stNalSize;  /* NAL unit lengths, start code included */
  uint8_t byPieceMode;     /* PS option 10: 1 first, 3 last, 4 whole, other middle */
  uint8_t byJpegOverride;  /* RTP: take the JPEG Q and type below */
  uint8_t byJpegQ;
  uint8_t byJpegType;
  uint8_t byRtpRes[4];
  uint8_t byPesPrivCount;  /* 1..13 */
  uint8_t byPesPrivData[13];
  uint8_t byRes[2];
} MuxFrameExtra;

/* Filled by the muxer for each piece; the caller zeroes it before each call. */
typedef struct MuxOutputInfo {
  uint32_t dwRes;         /* 0 */
  uint32_t dwDataType;    /* MuxOutputType */
  uint32_t dwKeyFrame;
  uint32_t dwTimeStamp;   /* ms */
  uint32_t dwFirstPiece;  /* first piece of the frame */
  uint32_t dwLastPiece;   /* last piece of the frame */
} MuxOutputInfo;

/* One piece of data; output stays valid until the next call on the handle. */
typedef struct OutData {
  uint8_t* pData;
  uint32_t nDataLen;
} OutData;

/* A piece handed out in parts: the muxer's own bytes, with stretches of the
 * frame's data that belong in between referenced where the frame lies
 * instead of copied. The piece is pOwn[0, at_1), insert 1, pOwn[at_1, at_2),
 * insert 2, ..., pOwn[at_n, dwOwnLen). Own bytes stay valid until the next
 * call on the handle, inserted ones as long as the frame's data. */
typedef struct MuxPieceInsert {
  uint32_t dwAt;          /* offset in the own bytes that the stretch precedes */
  uint32_t dwLen;
  const uint8_t* pData;
} MuxPieceInsert;

typedef struct MuxPieceParts {
  uint8_t* pOwn;
  uint32_t dwOwnLen;
  uint32_t dwInsertCount;
  const MuxPieceInsert* pstInsert; /* in the order of dwAt */
  uint32_t dwTotalLen;    /* own and inserted bytes */
} MuxPieceParts;

/* Writes the whole piece, dwTotalLen bytes, to pDst. */
static inline void IMUX_JoinParts(const MuxPieceParts* pstParts, uint8_t* pDst) {
  uint32_t dwOwn = 0;
  for (uint32_t i = 0; i < pstParts->dwInsertCount; ++i) {
    const MuxPieceInsert* pIns = &pstParts->pstInsert[i];
    memcpy(pDst, pstParts->pOwn + dwOwn, pIns->dwAt - dwOwn);
    pDst += pIns->dwAt - dwOwn;
    dwOwn = pIns->dwAt;
    memcpy(pDst, pIns->pData, pIns->dwLen);
    pDst += pIns->dwLen;
  }
  if (pstParts->dwOwnLen > dwOwn) memcpy(pDst, pstParts->pOwn + dwOwn, pstParts->dwOwnLen - dwOwn);
}

/* Detail callback of the mux manager (record type of the public interface). */
struct DetailFrameInfo;
typedef void (*ImuxDetailCallBack)(struct DetailFrameInfo* pstInfo, void* pUser);

/* ---- Functions ---------------------------------------------------------------- */

void* IMUX_Create(void);
void IMUX_Destroy(void* hHandle);
uint32_t IMUX_InputData(void* hHandle, MuxFramePara* pstPara, OutData* pstData);
uint32_t IMUX_InputData_Ex(void* hHandle, MuxFramePara* pstPara, MuxFrameExtra* pstExtra,
                           OutData* pstData);
uint32_t IMUX_OutputData(void* hHandle, MuxOutputInfo* pstInfo, OutData* pstData);
/* As IMUX_OutputData, with the piece in parts: where the muxer referenced
 * the frame's data the caller joins the piece (once, wherever it needs it);
 * any other piece comes as its own bytes alone. */
uint32_t IMUX_OutputDataParts(void* hHandle, MuxOutputInfo* pstInfo, MuxPieceParts* pstParts);
uint32_t IMUX_SetStreamEnd(void* hHandle);
uint32_t IMUX_GetIndex(void* hHandle, OutData* pstData);
uint32_t IMUX_GetFileHeader(void* hHandle, OutData* pstData);
uint32_t IMUX_SetEncryptKey(void* hHandle, const uint8_t* pKey, uint32_t dwKeyLen);
uint32_t IMUX_SetFMP4Para(void* hHandle, const uint32_t* pdwPara /* six values */);
uint32_t IMUX_BuildSegmentIndex(void* hHandle);
uint32_t IMUX_SetDetailCallBack(void* hHandle, ImuxDetailCallBack pfCallBack, void* pUser);
uint32_t IMUX_SetOption(void* hHandle, uint32_t dwOption);
uint32_t IMUX_Seek(void* hHandle, MuxFramePara* pstPara);
uint32_t IMUX_GetVersion(void);

/* Most bytes a muxer adds to a frame it changes in place (heads, length
 * prefixes). A frame for such a muxer lies in a buffer with at least this
 * much room behind its data. */
#define IMUX_FRAME_SPARE 1024u
/* What the muxer that pstPara selects does to the frame's data: 0 leaves it
 * alone; IMUX_WRITES_GROWING changes it and may grow it by up to
 * IMUX_FRAME_SPARE bytes; IMUX_WRITES_IN_PLACE changes bytes within its
 * length only. A muxer that starts writing into frames updates this. */
#define IMUX_WRITES_GROWING 1u
#define IMUX_WRITES_IN_PLACE 2u
uint32_t IMUX_WritesIntoFrame(const MuxFramePara* pstPara);

#ifdef __cplusplus
}
#endif

#endif /* VT_IMUX_H */
