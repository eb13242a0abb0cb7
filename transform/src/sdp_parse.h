// Reader of the SDP text (RFC 4566) that RTP sources describe themselves
// with: media lines, rtpmap and fmtp attributes (parameter sets, MPEG-4
// configuration), SSRCs, the camera mark and a media header carried as text.
#pragma once
#include <cstdint>

#include "FrameInfo.h"

// Reads at most `length` bytes of `text` (no terminator needed) into `info`,
// which the caller zeroes. Never fails: what it recognises is filled.
void sdp_parse(const char* text, int32_t length, SdpSessionInfo* info);
