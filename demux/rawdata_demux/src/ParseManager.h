// CFrameManager: the state of one raw-data splitter (see RawDataDemux.h).
#pragma once
#include <cstdint>

#include "RawDataDemux.h"

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

class CFrameManager {
 public:
  explicit CFrameManager(uint32_t codec) : m_nCodec(codec) {}

  // True for the codecs whose boundary search and frame records exist.
  static bool CodecServed(uint32_t codec);

  uint32_t SetCodecType(uint32_t codec);
  uint32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remaining,
                     const NalOffsetHint* hint);
  uint32_t OutputData(bool flush, const uint8_t* data, uint32_t length, RawFrameInfo* frame,
                      CodecInfo* info);
  uint32_t GetLastFrame(RawFrameInfo* frame, CodecInfo* info);
  void Reset();
  void SetErrorCallBack(ErrorDetailCallBack callback, void* user);

 private:
  struct ReportSite {
    uint32_t search_line;
    uint32_t record_line;
    const char* function;
  };

  // Boundary and frame-record steps until a frame is complete or the data end.
  uint32_t Cut(const ReportSite& site);
  uint32_t BoundaryStep();
  uint32_t RecordStep();
  // Clears the search state but keeps the data and hint of the current call.
  void RestartScan();
  void ClearFrame();
  // Leaves [0, length) ready as a frame without analysis.
  void MarkDamaged(uint32_t length);
  uint32_t HandOut(const uint8_t* data, uint32_t length, RawFrameInfo* frame, CodecInfo* info);
  void Report(uint32_t line, const char* function);

  uint32_t m_nCodec;
  uint32_t m_bFrameReady = 0;
  uint32_t m_bDamaged = 0;  // the ready frame is a range that failed its analysis
  RawFrameInfo m_stFrame{};
  CodecInfo m_stInfo{};
  FrameScanState m_stScan{};
  ParserErrorSink m_stError{};
};

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_
