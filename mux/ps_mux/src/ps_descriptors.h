/* The maker's descriptors and PES private bytes as the PS and TS packers
 * write them. Each writer fills the destination (which must hold the
 * descriptor) and answers the bytes written. Multi-byte values big-endian. */
#ifndef VT_PS_DESCRIPTORS_H
#define VT_PS_DESCRIPTORS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Byte layouts that differ between the PS and the TS stream. */
typedef enum MuxDescVariant { MUX_DESC_PS = 0, MUX_DESC_TS = 1 } MuxDescVariant;

/* Absolute time of a frame. */
typedef struct MuxAbsTime {
  uint32_t dwYear, dwMonth, dwDay, dwHour, dwMinute, dwSecond, dwMs;
} MuxAbsTime;

/* Picture description of one video track, as the muxer classes fill it.
 * The picture values A..I are written into descriptor 0x42. */
typedef struct PsMuxTrackPara {
  uint32_t dwEncVersion; /* 19800 */
  uint32_t dwEncYear, dwEncMonth, dwEncDay;
  uint32_t dwWidth, dwHeight;
  uint32_t dwA; /* 1 bit */
  uint32_t dwB; /* 2 bits */
  uint32_t dwC; /* 1 bit; written inverted in PS */
  uint32_t dwD; /* 1 bit */
  uint32_t dwE; /* 3 bits */
  uint32_t dwLowBit;        /* 1 bit behind the frame interval */
  uint32_t dwFrameInterval; /* 90 kHz ticks, 23 bits */
  uint32_t dwF; /* 3 bits */
  uint32_t dwG; /* 1 bit */
  uint32_t dwH; /* 2 bits */
  uint32_t dwI; /* 2 bits */
  uint32_t dwClipFlag;      /* clip values valid: descriptor 0x44 */
  uint32_t dwClip[4];       /* 16 bits each */
  uint32_t dwScan;          /* 2 bits */
} PsMuxTrackPara;

/* Encryption bytes of a frame: algorithm, variant, mode, key class,
 * length-prefix type. */
typedef struct MuxEncryptBytes {
  uint8_t byAlgorithm, byVariant, byMode, byKeyClass, byPrefixType;
} MuxEncryptBytes;

/* MFI record of a frame: version (2 selects the 5-byte form and descriptor
 * 0x47) and six splice values. */
typedef struct MuxMfiRecord {
  uint16_t wVersion;
  uint16_t wRes;
  uint32_t dwSplice[6];
} MuxMfiRecord;

/* Extra record of a frame (descriptor 0x48). */
typedef struct MuxExtraRecord {
  uint32_t dwPresent;
  uint32_t dwValue[4];
} MuxExtraRecord;

#define MUX_COMPANY_MARK 23126u /* the letters 'Z' 'V' */
#define MUX_DESC_BASIC_LEN 16u
#define MUX_DESC_TRACK_LEN 20u
#define MUX_DESC_VIDEO_LEN 16u
#define MUX_DESC_AUDIO_LEN 12u
#define MUX_DESC_CLIP_LEN 12u
#define MUX_DESC_TIMING_LEN 12u
#define MUX_DESC_SPLICE_LEN 24u
#define MUX_DESC_EXTRA_LEN 8u
#define MUX_DESC_ENCRYPT_LEN 8u

/* 0x40: company mark, format version, absolute time, encryption flag
 * (3 bits), stream kind. */
uint32_t psmux_write_basic_descriptor(uint8_t* pDst, uint32_t dwCompanyMark, uint32_t dwVersion,
                                      const MuxAbsTime* pstTime, uint32_t dwEncryptFlag,
                                      uint32_t dwStreamKind);
/* 0x41: the marker and 16 bytes of track information. */
uint32_t psmux_write_track_descriptor(uint8_t* pDst, const uint8_t* pInfo16);
/* 0x42 in its PS form. pbyScanKeep holds byte 12's previous value, which a
 * zero scan field keeps; it is updated. */
uint32_t psmux_write_video_descriptor(uint8_t* pDst, const PsMuxTrackPara* pstTrack,
                                      uint32_t dwKindCode, uint8_t* pbyScanKeep);
/* 0x43 in its PS form. */
uint32_t psmux_write_audio_descriptor(uint8_t* pDst, uint32_t dwAudioValue,
                                      uint32_t dwChannelsMinus1, uint32_t dwSampleRate,
                                      uint32_t dwBitRate, uint32_t dwAudioMode);
/* 0x44: four clip values. */
uint32_t psmux_write_clip_descriptor(uint8_t* pDst, const uint32_t* pdwClip4);
/* 0x2A: timing from the frame interval in 90 kHz ticks. */
uint32_t psmux_write_timing_descriptor(uint8_t* pDst, uint32_t dwFrameInterval, uint32_t dwWidth,
                                       uint32_t dwHeight);
/* 0x47: splice values of the MFI record. */
uint32_t psmux_write_splice_descriptor(uint8_t* pDst, const MuxMfiRecord* pstMfi);
/* 0x48: extra values. */
uint32_t psmux_write_extra_descriptor(uint8_t* pDst, const MuxExtraRecord* pstExtra);
/* 0x80: encryption bytes. */
uint32_t psmux_write_encrypt_descriptor(uint8_t* pDst, const MuxEncryptBytes* pstEnc);

/* Writers shared by both forms: the variant selects the differing bytes. */
uint32_t mux_write_basic_descriptor(uint8_t* pDst, MuxDescVariant enVariant,
                                    uint32_t dwCompanyMark, uint32_t dwVersion,
                                    const MuxAbsTime* pstTime, uint32_t dwEncryptFlag,
                                    uint32_t dwStreamKind);
uint32_t mux_write_video_descriptor(uint8_t* pDst, MuxDescVariant enVariant,
                                    const PsMuxTrackPara* pstTrack, uint32_t dwKindCode,
                                    uint8_t* pbyScanKeep);
uint32_t mux_write_audio_descriptor(uint8_t* pDst, MuxDescVariant enVariant,
                                    uint32_t dwAudioValue, uint32_t dwChannelsMinus1,
                                    uint32_t dwSampleRate, uint32_t dwBitRate,
                                    uint32_t dwAudioMode);

/* PES flag byte: starts 0xFF; bit 1 cleared for the first packet of a
 * piece, bit 0 for the packet that ends it, bit 2 when it also ends the
 * frame. */
uint8_t mux_pes_flag_byte(int bFirstOfPiece, int bEndsPiece, int bEndsFrame);

/* One 5-byte PES time field: the 4-bit prefix (2 PTS alone, 3 PTS before a
 * DTS, 1 the DTS), then the 90 kHz value 2 x dwTime45k with its marker bits. */
void mux_write_pes_time(uint8_t* pDst, uint32_t dwPrefix, uint32_t dwTime45k);

/* MFI bytes (4 or 5, by bLongForm) for one PES packet. */
typedef struct MuxMfiBytes {
  uint32_t bLongForm; /* 5-byte form ('Z' .. 'V') */
  uint32_t dwClass;   /* 0 video, 1 audio, 2 private */
  uint32_t dwMfiFlag;
  uint32_t dwEndFlag;
  uint32_t dwType;    /* 0 I, 1 P or audio, 2 B, 3 private */
  uint32_t dwSeq, dwSum;
} MuxMfiBytes;
uint32_t psmux_write_mfi_bytes(uint8_t* pDst, const MuxMfiBytes* pstMfi);

/* VZ unit of 1..14 bytes: 4 + count bytes written; 0 for another count. */
uint32_t psmux_write_vz_unit(uint8_t* pDst, const uint8_t* pBytes, uint32_t dwCount);

#ifdef __cplusplus
}
#endif

#endif /* VT_PS_DESCRIPTORS_H */
