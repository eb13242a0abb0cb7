/* ASF packer: writes an ASF stream of fixed-size data packets, each with
 * several payloads, behind a Header Object with File Properties, Header
 * Extension and one Stream Properties Object per stream, and the Data Object
 * head. Every frame (or audio chunk) is one media object. Finished pieces
 * (the header, a full packet) leave through the output callback. No index
 * object is written. Works in caller memory. Results: 0 success,
 * ASFMUX_E_* otherwise. */
#ifndef VT_ASF_MUX_H
#define VT_ASF_MUX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ASFMUX_OK 0u
#define ASFMUX_E_NULL 0x80000001u
#define ASFMUX_E_MODE 0x80000002u
#define ASFMUX_E_KIND 0x80000003u
#define ASFMUX_E_OUTPUT 0x80000004u   /* the callback refused a piece */

#define ASFMUX_HEADER_CAP 1024u
#define ASFMUX_DEFAULT_PACKET 4096u
#define ASFMUX_MAX_BITRATE 4096000u
#define ASFMUX_PACKET_HEAD 14u
#define ASFMUX_PAYLOAD_HEAD 17u
#define ASFMUX_MAX_PAYLOADS 63u       /* the count field has six bits */

/* Frame kinds. */
#define ASFMUX_KIND_I 1u
#define ASFMUX_KIND_P 2u
#define ASFMUX_KIND_B 3u
#define ASFMUX_KIND_AUDIO 4u

typedef struct AsfOutputRecord {
  const uint8_t* pData;
  uint32_t dwLength;
  uint32_t dwKind;        /* always 1 */
  uint32_t dwKeyFlag;
  uint32_t dwPacketCount;
} AsfOutputRecord;

/* Returns 0 when the piece was taken. */
typedef uint32_t (*AsfOutputCbf)(const AsfOutputRecord* pstRecord, void* pUser);

typedef struct AsfPackContext {
  AsfOutputCbf pfnOutput;
  void* pUser;
  uint32_t dwMode;             /* 1: no index */
  uint8_t* pbyHeader;
  uint32_t dwHeaderCap;
  uint32_t dwHeaderLen;
  uint8_t* pbyPacket;
  uint32_t dwPacketCap;
  uint32_t dwWidth, dwHeight;
  uint32_t dwMaxBitRate;
  uint32_t dwPacketSize;
  uint32_t dwVideoStream;
  uint32_t dwVideoCodec;
  uint32_t dwAudioStream;      /* 0: no audio stream */
  uint32_t dwChannels, dwBitsPerSample, dwSampleRate, dwBitRate, dwAudioCodec;
  uint64_t qwCreationDate;     /* FILETIME: 100 ns since 1601-01-01 UTC */
  uint32_t dwHeaderBuilt;
  uint8_t byVideoObject;
  uint8_t byAudioObject;
  /* The packet in hand. */
  uint32_t dwRemaining;        /* 0: no packet open */
  uint32_t dwPayloadCount;
  uint32_t dwPadding;
  uint32_t dwFill;
  uint32_t dwInHand;           /* a packet holds payloads not yet handed out */
  uint32_t dwSendTime;         /* presentation time of its first payload */
  uint32_t dwDuration;
  uint32_t dwKey;
  uint32_t dwAudioTime, dwVideoTime;
  uint32_t dwLargestAudioChunk;
  uint32_t dwPacketCount;
  uint32_t dwHeaderSent;
} AsfPackContext;

typedef struct AsfPackFrame {
  const uint8_t* pData;
  uint32_t dwLength;
  uint32_t dwKind;
  uint32_t dwWidth, dwHeight;
  uint32_t dwTimeStamp;        /* ms, the media object's presentation time */
  uint32_t dwDuration;         /* ms */
} AsfPackFrame;

/* Defaults and buffer sizes: packet size 4096 when 0, header 1024 bytes,
 * packet buffer of the packet size. */
uint32_t ASFMUX_CheckPara(AsfPackContext* pCtx);
/* Zeroes the state, keeping parameters and buffers. */
uint32_t ASFMUX_Create(AsfPackContext* pCtx);
uint32_t ASFMUX_Process(AsfPackContext* pCtx, const AsfPackFrame* pstFrame);
/* Closes the packet in hand and hands it out. */
uint32_t ASFMUX_Flush(AsfPackContext* pCtx);
uint32_t ASFMUX_Destroy(AsfPackContext* pCtx);

#ifdef __cplusplus
}
#endif

#endif /* VT_ASF_MUX_H */
