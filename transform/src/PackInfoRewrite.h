// The library's own pack-info rewrite: the time stamps of each kind of frame
// made continuous (from zero if asked), jumps absorbed, audio evenly spaced in
// the increment modes, and the absolute time rewritten from a start time.
// The state lives as long as its owner; a new configuration keeps it.
#pragma once

#include <cstdint>

#include "veltrane.h"

class PackInfoRewrite {
 public:
  // Where the log lines go: the owner's settings and handle.
  void SetLog(const LogSettings* pstSettings, void* hHandle) {
    m_pstLog = pstSettings;
    m_hHandle = hHandle;
  }
  // Takes the settings; the start time behind the record is copied now.
  void Configure(const PackInitInfo& stInit);
  // The audio of the source the managers were built from: codec, sample rate
  // and bits per sample, which the duration estimates use.
  void SetSourceAudio(uint32_t dwCodec, uint32_t dwSampleRate, uint32_t dwBitsPerSample) {
    m_dwSrcCodec = dwCodec;
    m_dwSrcRate = dwSampleRate;
    m_dwSrcBits = dwBitsPerSample;
  }

  // The body of the pack-info callback.
  void Apply(PackInfo* pstInfo);
  void PackInfoModifyOrigin(uint32_t dwKind, PackInfo* pstInfo);
  void PackInfoModifyIncrease(uint32_t dwKind, PackInfo* pstInfo);
  // Duration of one audio frame in ms from the source's codec; 0 when the
  // codec gives none.
  float EstimateFrameDuration(const PackInfo* pstInfo) const;

  const GlobalTime& CurrentTime() const { return m_stCurTime; }

 private:
  // The first frame of a kind: with start-at-zero it becomes the origin.
  void TakeFirst(uint32_t dwKind, PackInfo* pstInfo);
  double VideoDuration(const PackInfo* pstInfo) const;
  // The origin-mode audio duration, worked out once from two frames in a row.
  void DecideAudioOrigin(uint32_t dwTs, uint32_t dwRateSeen);
  void RewriteAbsoluteTime(PackInfo* pstInfo, uint32_t dwDeltaMs);
  void LogJump(const char* szTag, int nLine, uint32_t dwKind, uint32_t dwTs, uint32_t dwLast) const;

  // settings
  uint32_t m_dwTolerance = 0;
  uint32_t m_dwStartAtZero = 0;
  uint32_t m_dwVideoMs = 0;
  uint32_t m_dwTimeRewrite = 0;
  uint32_t m_dwAudioMs = 0;
  uint32_t m_dwMode = 0;
  bool m_bHasStartTime = false;
  GlobalTime m_stStartTime{};
  uint32_t m_dwSrcCodec = 0;
  uint32_t m_dwSrcRate = 0;
  uint32_t m_dwSrcBits = 0;
  // state: per kind (0 video, 1 audio, 2 private)
  uint8_t m_abyFirstSeen[3] = {0, 0, 0};
  uint32_t m_adwLast[3] = {0, 0, 0};
  uint32_t m_adwOffset[3] = {0, 0, 0};
  bool m_bAudioDecided = false;
  double m_dVideoDur = 0.0;
  double m_dAudioDur = 0.0;
  double m_dAudioClock = 0.0;
  uint32_t m_dwLastWrittenVideo = 0;
  uint8_t m_byTimeState = 0;
  GlobalTime m_stCurTime{};
  // log
  const LogSettings* m_pstLog = nullptr;
  void* m_hHandle = nullptr;
};
