// CFFmpegDemux: the object behind one FFmpeg demux handle. File mode: FFmpeg
// opens the source file with the named input format and each output call
// reads a packet. Stream mode: FFmpeg reads the caller's buffers through a
// custom I/O context, and each input call reads a packet.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "ffmpeg_demux.h"
#include "ffmpeg_libs.h"

class CFFmpegDemux {
 public:
  CFFmpegDemux();
  ~CFFmpegDemux();
  CFFmpegDemux(const CFFmpegDemux&) = delete;
  CFFmpegDemux& operator=(const CFFmpegDemux&) = delete;

  uint32_t LoadLibraries(const char* szDir, int32_t nLen);
  void FreeLibraries();
  uint32_t Open(const FFmpegDemuxCreatePara* pstPara);
  void Close();
  uint32_t InputData(const uint8_t* pData, uint32_t dwSize, uint32_t* pdwRemaining);
  uint32_t OutputData(FFmpegFrameInfo* pstFrame);
  uint32_t GetProgress();
  void SetGlobalTime(const GlobalTime16& stTime);
  void EnableLocalTime() { m_bLocalClock = 1; }

  // Pure steps, also used on their own.
  // Progress: a reading 1 to 20 points above the last is taken; a larger
  // jump only when the reading before was over 20 points above as well.
  static uint32_t StepProgress(uint32_t* pdwLast, uint32_t* pdwPrevReading, uint32_t dwReading);
  // pts in ms for a time base; 0 when either part is 0.
  static uint32_t ToMilliseconds(int64_t llPts, AVRational stBase);
  // 7-byte ADTS header for a frame of dwFrameLen bytes (header included):
  // profile, rate index and channel configuration from the AudioSpecificConfig
  // when one is given, else AAC LC with the rate's index (16 kHz's when the
  // table lacks it) and the channel count.
  static uint32_t BuildAdtsHeader(uint8_t* pOut, uint32_t dwFrameLen, uint32_t dwSampleRate, uint32_t dwChannels,
                                  const uint8_t* pAsc, uint32_t dwAscLen);
  // Reads an H.264 SPS (behind an optional start code and its NAL header) and
  // sets *pdwInterlaced when frame_mbs_only_flag is 0. 0 also when the set
  // cannot be followed that far; 0x80000001 null bytes, 0x80000006 fewer than
  // 5 bytes. Nothing happens once the flag is set.
  static uint32_t CheckSpsInterlace(const uint8_t* pSps, uint32_t dwLen, uint32_t* pdwInterlaced);

 private:
  struct Fns {
    int (*avformat_open_input)(AVFormatContext**, const char*, const AVInputFormat*, AVDictionary**);
    void (*avformat_close_input)(AVFormatContext**);
    int (*avformat_find_stream_info)(AVFormatContext*, AVDictionary**);
    AVFormatContext* (*avformat_alloc_context)(void);
    const AVInputFormat* (*av_find_input_format)(const char*);
    int (*av_read_frame)(AVFormatContext*, AVPacket*);
    int64_t (*avio_size)(AVIOContext*);
    int64_t (*avio_seek)(AVIOContext*, int64_t, int);
    AVIOContext* (*avio_alloc_context)(unsigned char*, int, int, void*, int (*)(void*, uint8_t*, int),
                                       int (*)(void*, uint8_t*, int), int64_t (*)(void*, int64_t, int));
    void (*avio_context_free)(AVIOContext**);
    int (*avio_feof)(AVIOContext*);
    void* (*av_parser_init)(int);
    const AVCodec* (*avcodec_find_decoder)(enum AVCodecID);
    AVCodecContext* (*avcodec_alloc_context3)(const AVCodec*);
    void (*av_packet_unref)(AVPacket*);
    void (*av_parser_close)(void*);
    void (*avcodec_free_context)(AVCodecContext**);
    int (*avcodec_parameters_copy)(AVCodecParameters*, const AVCodecParameters*);
    const AVBitStreamFilter* (*av_bsf_get_by_name)(const char*);
    int (*av_bsf_send_packet)(AVBSFContext*, AVPacket*);
    int (*av_bsf_receive_packet)(AVBSFContext*, AVPacket*);
    int (*av_bsf_init)(AVBSFContext*);
    int (*av_bsf_alloc)(const AVBitStreamFilter*, AVBSFContext**);
    void (*av_bsf_free)(AVBSFContext**);
    void (*av_log_set_level)(int);
    void* (*av_malloc)(size_t);
    void (*av_freep)(void*);
    int (*av_dict_set)(AVDictionary**, const char*, const char*, int);
    void (*av_dict_free)(AVDictionary**);
    unsigned (*avformat_version)(void);
    unsigned (*avcodec_version)(void);
    unsigned (*avutil_version)(void);
  };

  // First video and first audio stream: the only ones handed out.
  void FindStreams();
  void FillBlocksFromStreams();
  uint32_t CheckInterlace(const AVCodecParameters* par);
  uint32_t ConvertToAnnexB(const char* szFilter, const AVStream* pStream);
  void StampVideo(FFmpegFrameInfo* pstFrame, uint32_t dwCodec, uint32_t dwPtsMs, const AVStream* pStream);

  Fns m_f{};
  vt::ff::LibSet m_stLibs;
  bool m_bLoaded = false;
  const AVInputFormat* m_pInputFormat = nullptr;
  AVFormatContext* m_pFmt = nullptr;
  AVBSFContext* m_pBsf = nullptr;
  AVPacket m_stPacket;
  uint8_t* m_pOut = nullptr;  // 128 KiB: AAC frames behind a new ADTS header
  uint8_t* m_pIoBuf = nullptr;
  AVIOContext* m_pIo = nullptr;
  vt::ff::ReadWindow m_stRead;
  FFmpegVideoBlock m_stVideo{};
  FFmpegAudioBlock m_stAudio{};
  uint32_t m_dwMode = 0;
  uint32_t m_dwFlags = 0;
  uint8_t m_bHasStartTime = 0;
  uint8_t m_bFirstPending = 0;
  uint8_t m_bLocalClock = 0;
  GlobalTime16 m_stStartTime{};
  uint32_t m_dwPrevTs = 0;
  uint32_t m_dwFrameCounter = 0;
  // Video frames since the start time: frame n is stamped start + n frame
  // durations, so no rounding accumulates.
  uint64_t m_qwFramesSinceStart = 0;
  uint8_t m_bKeySeen = 0;
  uint32_t m_dwInterlaced = 0;
  uint32_t m_dwLastProgress = 0;
  uint32_t m_dwPrevReading = 0;
  int m_nVideoIndex = -1;
  int m_nAudioIndex = -1;
  bool m_bStreamsKnown = false;
  // The parameter set last judged, so that each one is read once.
  uint8_t m_abySpsSeen[256];
  uint32_t m_dwSpsSeenLen = 0;
};
