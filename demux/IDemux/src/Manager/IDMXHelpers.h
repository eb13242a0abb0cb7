// Small pure helpers shared by the demux manager and the demuxer classes.
#pragma once
#include <cstdint>

#include "IDMXDefine.h"

uint32_t idmx_build_adts_header(uint8_t* pbyOut, uint32_t nFrameLen, uint32_t nSampleRate, uint8_t byChannels);
double idmx_get_audio_clock_rate(uint32_t nCodec, uint32_t nSampleRate);
void idmx_update_global_time(uint32_t nNew, uint32_t nOld, uint32_t nSystemFormat, GlobalTime16* pstTime);
uint32_t idmx_days_in_previous_month(const GlobalTime16* pstTime);
bool idmx_is_past_month_end(const GlobalTime16* pstTime);
// Calendar steps with carry and borrow across any number of days.
void idmx_time_forward(GlobalTime16* pstTime, uint32_t nMs);
void idmx_time_backward(GlobalTime16* pstTime, uint32_t nMs);
int32_t idmx_find_slice(const uint8_t* pbyData, uint32_t nLen, uint32_t nCodec);
int32_t idmx_find_sos_end(const uint8_t* pbyData, uint32_t nLen);
uint32_t idmx_get_h264_p_frame_type(const uint8_t* pbyData, uint32_t nLen, uint32_t* pnFrameType);
uint32_t idmx_map_frame_type(uint32_t nCodec, uint32_t nFrameKind);
uint32_t idmx_swap32(uint32_t nValue);
bool idmx_ts_after(uint32_t a, uint32_t b);
// Sampling-frequency index of an AAC rate (8 when the rate is not listed),
// and the rate of an index (0 for 13 to 15).
uint32_t idmx_aac_rate_index(uint32_t nSampleRate);
