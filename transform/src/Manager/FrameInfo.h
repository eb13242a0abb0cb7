// The frame record of the mux side, and the session record the mux manager
// reads from the SDP reader.
#pragma once
#include <cstdint>

#include "IDMXDefine.h"  // StreamInfoTable of the demux side
#include "bitstream/frame_records.h"
#include "veltrane.h"

// One frame as the demux side (or the raw-frame road) hands it to CMXManager.
struct FrameInfo {
  uint32_t nFrameKind;  // FrameKind: 1 I, 2 P, 3 B, 4 audio, 5 private
  uint32_t nLengthFields; // 1: left encrypted, its units still carry length fields
  uint32_t nFrameNum;   // audio and private: 0xFFFFFFFF
  uint32_t nTimeStamp;  // ms
  uint32_t nStreamKind; // StreamKind: 130 camera mark, 132 MFI v1, 133 multi-track
  uint32_t nEncryptTypeMux;  // 0 when the demux side holds a decryption key
  uint32_t nEncryptTypeRecv; // encryption class as the source declared it
  GlobalTime stGlobalTime;   // eight words
  uint32_t nWidth;
  uint32_t nHeight;
  float fFrameInterval; // ms
  float fFrameRate;
  uint32_t nInterlace;
  uint32_t nContainerFrameKind;
  uint32_t nDescBit0;
  uint32_t nDescBit34;
  uint32_t nDescBit2;
  uint32_t nDescBit1;
  uint32_t nStreamId;   // PS: PES stream id; RTP: SSRC
  uint32_t nMfiVersion;
  uint32_t nMfiSum;
  uint32_t nMfiSeq;
  uint32_t nReserved1[2];
  uint32_t nCameraVideoIndex;
  uint32_t nSvcType;
  uint32_t nCropFlag;
  uint32_t nCropX;
  uint32_t nCropY;
  uint32_t nCropWidth;
  uint32_t nCropHeight;
  uint32_t nMfiLeftTop[4];
  uint32_t nMfiTotalWidth;
  uint32_t nMfiTotalHeight;
  uint32_t nAudioCodec;
  uint32_t nChannels;
  uint32_t nSampleRate;
  uint32_t nBitRate;
  uint32_t nBitsPerSample;
  uint32_t nAudioWord6;
  uint32_t nAudioWord7;
  uint32_t nPrivateType;
  uint32_t nPrivateSubType;
  uint8_t byPrivateHead[15]; // a byte, 8 bytes, 4 bytes, 2 bytes
  uint32_t nExistGlbTime;
  uint32_t nRawPackMode;
  uint8_t byRawExt[6];
  NalSizeTable stNalSize; // lengths of the frame's NAL units
  uint32_t nExtraKind;
  uint32_t nSummary[8];
  // Video, from the stream's parameter sets (0 when not known): the picture
  // size after the stream's own cropping, and the frames it declares it may
  // reorder.
  uint32_t nDisplayWidth;
  uint32_t nDisplayHeight;
  uint32_t nReorderFrames;
};

// One media entry of an SDP session description.
struct SdpTrackInfo {
  uint32_t nKind;  // 1 video, 2 audio
  uint32_t nCodec; // CodecType
  uint32_t nPayloadType;
  uint32_t nClockRate;
  uint32_t nChannels;
  uint32_t nSsrc;
  uint32_t nCameraMark; // StreamKind; 130 marks a camera-mark stream
  uint32_t extra_len;
  uint8_t extra[1024];
};
// The SDP text of a session, for the input dump: {reserved, length, text}.
struct SdpTextRecord {
  uint32_t dwReserved;
  uint32_t dwLength;
  const char* pText;
};
struct SdpSessionInfo {
  SdpTrackInfo track_info[3];
  uint32_t nTrackCount;
  uint8_t byMediaHeader[40];
  void* pSdpText;
};
