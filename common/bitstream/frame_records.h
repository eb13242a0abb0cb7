/* Frame records that the demux side, the analysis and the mux library all
 * carry: the absolute time in 16-bit fields and the NAL length list of one
 * frame. Plain C layout so that C modules can include it too. */
#ifndef VT_BITSTREAM_FRAME_RECORDS_H
#define VT_BITSTREAM_FRAME_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Absolute time of a frame, in calendar order with the day of week. */
typedef struct GlobalTime16 {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
} GlobalTime16;

#define VT_NAL_SIZE_MAX 64

/* Lengths of the NAL units of one frame, each with its start code. */
typedef struct NalSizeTable {
  uint32_t nCount; /* 0..VT_NAL_SIZE_MAX */
  uint32_t anSize[VT_NAL_SIZE_MAX];
} NalSizeTable;

#ifdef __cplusplus
}
#endif

#endif /* VT_BITSTREAM_FRAME_RECORDS_H */
