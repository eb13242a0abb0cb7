#include "ParseManager.h"

#include <new>

namespace _RAW_DATA_DEMUX_NAMESPACE_ {
namespace {

const char kSource[] = "demux/rawdata_demux/src/ParseManager";
const char kInputName[] = "_RAW_DATA_DEMUX_NAMESPACE_::CFrameManager::InputData";
const char kOutputName[] = "_RAW_DATA_DEMUX_NAMESPACE_::CFrameManager::OutputData";
constexpr uint32_t kLineSearch = 116;
constexpr uint32_t kLineRecord = 125;
constexpr uint32_t kLineFlush = 192;
constexpr uint8_t kReportLevel = 2;

}  // namespace

bool CFrameManager::CodecServed(uint32_t codec) {
  switch (codec) {
    case VA_CODEC_MPEG2: case VA_CODEC_MPEG4: case VA_CODEC_MJPEG: case VA_CODEC_H265:
    case VA_CODEC_SVAC: case VA_CODEC_H264:
      return true;
    default:
      return false;
  }
}

namespace {

struct CodecSteps {
  uint32_t (*find_boundary)(FrameScanState*, int64_t*);
  uint32_t (*record_frame)(FrameScanState*, RawFrameInfo*, CodecInfo*);
};

// The boundary search and frame-record step of a served codec.
CodecSteps StepsOf(uint32_t codec) {
  switch (codec) {
    case VA_CODEC_MPEG2: return {rawdata_mpeg2_find_boundary, rawdata_mpeg2_record_frame};
    case VA_CODEC_MPEG4: return {rawdata_mpeg4_find_boundary, rawdata_mpeg4_record_frame};
    case VA_CODEC_MJPEG: return {rawdata_mjpeg_find_boundary, rawdata_mjpeg_record_frame};
    case VA_CODEC_H265: return {rawdata_h265_find_boundary, rawdata_h265_record_frame};
    case VA_CODEC_SVAC: return {rawdata_svac_find_boundary, rawdata_svac_record_frame};
    default: return {rawdata_h264_find_boundary, rawdata_h264_record_frame};
  }
}

// Codecs whose callers are told the bytes behind a frame that is ready.
bool ReportsRemaining(uint32_t codec) { return codec != VA_CODEC_H264 && codec != VA_CODEC_H265; }

}  // namespace

uint32_t CFrameManager::SetCodecType(uint32_t codec) {
  if (!CodecServed(codec)) return RAWDATA_E_CODEC;
  m_nCodec = codec;
  return 0;
}

void CFrameManager::RestartScan() {
  const uint8_t* data = m_stScan.pData;
  const uint32_t length = m_stScan.nDataLen;
  const uint32_t flush_len = m_stScan.nFlushLen;
  const NalOffsetHint hint = m_stScan.stOffsetHint;
  m_stScan = FrameScanState{};
  m_stScan.pData = data;
  m_stScan.nDataLen = length;
  m_stScan.nFlushLen = flush_len;
  m_stScan.stOffsetHint = hint;
  ClearFrame();
}

void CFrameManager::ClearFrame() {
  m_stFrame = RawFrameInfo{};
  m_stInfo.nFrameType = 0;
  m_bFrameReady = 0;
  m_bDamaged = 0;
}

void CFrameManager::Reset() {
  m_stScan = FrameScanState{};
  ClearFrame();
}

void CFrameManager::SetErrorCallBack(ErrorDetailCallBack callback, void* user) {
  ParserSetErrorCallBack(&m_stError, callback, user);  // a null callback changes nothing
}

void CFrameManager::Report(uint32_t line, const char* function) {
  ParserReport(&m_stError, RAWDATA_ERROR_CODE, kSource, line, function, kReportLevel);
}

uint32_t CFrameManager::BoundaryStep() {
  // Less data than already searched: the caller started over, so does the search.
  if (m_stScan.nDataLen < m_stScan.nBoundary) RestartScan();
  if (!CodecServed(m_nCodec)) return RAWDATA_E_CODEC;
  int64_t offset = 0;
  const uint32_t r = StepsOf(m_nCodec).find_boundary(&m_stScan, &offset);
  if (r == VA_E_START_CODE) {  // no data
    RestartScan();
    return RAWDATA_E_NEED_MORE_DATA;
  }
  if (r == VA_E_NO_BOUNDARY) {
    m_stScan.nBoundary = m_stScan.nDataLen;  // the next call resumes behind what was scanned
    return RAWDATA_E_NEED_MORE_DATA;
  }
  if (r != VA_OK) return r;
  const int64_t at = int64_t(m_stScan.nBoundary) + offset;
  if (at < int64_t(m_stScan.nUnitStart) || at > int64_t(m_stScan.nDataLen)) return VA_E_START_CODE;
  m_stScan.nBoundary = static_cast<uint32_t>(at);
  return VA_OK;
}

uint32_t CFrameManager::RecordStep() {
  if (!CodecServed(m_nCodec)) return RAWDATA_E_CODEC;
  const uint32_t r = StepsOf(m_nCodec).record_frame(&m_stScan, &m_stFrame, &m_stInfo);
  if (r != VA_OK) return r;
  // A frame must lie inside the data, or the caller would drop bytes it does not have.
  if (m_stScan.bComplete && (m_stFrame.nLength == 0 || m_stFrame.nLength > m_stScan.nDataLen)) {
    return VA_E_START_CODE;
  }
  return VA_OK;
}

void CFrameManager::MarkDamaged(uint32_t length) {
  const uint8_t* data = m_stScan.pData;
  if (length == 0 || length > m_stScan.nDataLen) length = m_stScan.nDataLen;
  m_stScan = FrameScanState{};
  ClearFrame();
  if (length == 0) return;  // nothing to drop
  m_stFrame.pData = data;
  m_stFrame.nLength = length;
  m_bFrameReady = 1;
  m_bDamaged = 1;
}

uint32_t CFrameManager::Cut(const ReportSite& site) {
  // The first boundary may lie before the resume point (a start code the
  // previous data cut); each later one must lie behind the one before.
  bool searched_on = false;
  uint32_t last = 0;
  for (;;) {
    uint32_t r = BoundaryStep();
    if (r == RAWDATA_E_NEED_MORE_DATA) return r;
    if (r != VA_OK) {
      MarkDamaged(m_stScan.nDataLen);
      Report(site.search_line, site.function);
      return r;
    }
    r = RecordStep();
    if (r != VA_OK) {
      // The range up to the boundary cannot be analysed. Offering it as it is
      // lets the caller drop it; kept, it would fail again with every call.
      MarkDamaged(m_stScan.nBoundary);
      Report(site.record_line, site.function);
      return r;
    }
    if (m_stScan.bComplete) {
      m_stScan.nUnitStart = 0;
      m_bFrameReady = 1;
      return VA_OK;
    }
    // A first field waits for its partner: search on, as long as the search advances.
    if (searched_on && m_stScan.nBoundary <= last) {
      m_stScan.nBoundary = m_stScan.nDataLen;
      return RAWDATA_E_NEED_MORE_DATA;
    }
    searched_on = true;
    last = m_stScan.nBoundary;
  }
}

uint32_t CFrameManager::InputData(const uint8_t* data, uint32_t length, uint32_t* remaining,
                                  const NalOffsetHint* hint) {
  if (data == nullptr || remaining == nullptr) return RAWDATA_E_ARGUMENT;
  ParserBeginCall(&m_stError);
  m_stScan.pData = data;
  m_stScan.nDataLen = length;
  m_stScan.nFlushLen = length;
  if (hint != nullptr && hint->bUse) {
    m_stScan.stOffsetHint = *hint;
  } else {
    m_stScan.stOffsetHint.bUse = 0;
  }
  *remaining = 0;
  if (m_bFrameReady) return VA_OK;  // still waiting to be taken
  const uint32_t r = Cut({kLineSearch, kLineRecord, kInputName});
  // The bytes behind a ready frame, and behind a damaged range for every
  // codec: the caller consumes only the frame and offers the rest again.
  if (m_bFrameReady && (m_bDamaged || ReportsRemaining(m_nCodec)) && m_stFrame.nLength <= length) {
    *remaining = length - m_stFrame.nLength;
  }
  return r;
}

uint32_t CFrameManager::HandOut(const uint8_t* data, uint32_t length, RawFrameInfo* frame,
                                CodecInfo* info) {
  if (m_stFrame.nLength > length) return RAWDATA_E_ARGUMENT;  // not the bytes the frame lies in
  m_stFrame.pData = data;
  *frame = m_stFrame;
  *info = m_stInfo;
  m_stScan = FrameScanState{};
  ClearFrame();
  return VA_OK;
}

uint32_t CFrameManager::OutputData(bool flush, const uint8_t* data, uint32_t length,
                                   RawFrameInfo* frame, CodecInfo* info) {
  if (data == nullptr || frame == nullptr || info == nullptr) return RAWDATA_E_ARGUMENT;
  ParserBeginCall(&m_stError);
  if (m_bFrameReady) return HandOut(data, length, frame, info);
  if (!flush) return RAWDATA_E_ARGUMENT;
  if (length == 0) return RAWDATA_E_NEED_MORE_DATA;  // nothing held
  m_stScan.pData = data;
  m_stScan.nDataLen = length;
  m_stScan.nFlushLen = length;
  m_stScan.stOffsetHint.bUse = 0;
  // A complete frame among the held bytes goes out on its own.
  uint32_t r = Cut({kLineFlush, kLineFlush, kOutputName});
  if (r == VA_OK) return HandOut(data, length, frame, info);
  if (r != RAWDATA_E_NEED_MORE_DATA) return r;
  // Everything from the unit start to the end is the last range.
  m_stScan.nBoundary = length;
  r = RecordStep();
  if (r != VA_OK) {
    MarkDamaged(length);
    Report(kLineFlush, kOutputName);
    return r;
  }
  return HandOut(data, length, frame, info);
}

uint32_t CFrameManager::GetLastFrame(RawFrameInfo* frame, CodecInfo* info) {
  if (frame == nullptr || info == nullptr) return RAWDATA_E_ARGUMENT;
  const uint8_t* data = m_stScan.pData;
  uint32_t length = m_stScan.nFlushLen;
  if (m_bFrameReady && data == nullptr) {  // damaged bytes waiting to be dropped
    data = m_stFrame.pData;
    length = m_stFrame.nLength;
  }
  if (data == nullptr) return RAWDATA_E_ARGUMENT;
  return OutputData(true, data, length, frame, info);
}

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_

using _RAW_DATA_DEMUX_NAMESPACE_::CFrameManager;

uint32_t RawDataDemux_Create(uint32_t codec, void** handle) {
  if (handle == nullptr) return RAWDATA_E_ARGUMENT;
  *handle = nullptr;
  if (!CFrameManager::CodecServed(codec)) return RAWDATA_E_CODEC;
  CFrameManager* m = new (std::nothrow) CFrameManager(codec);
  if (m == nullptr) return RAWDATA_E_NO_MEMORY;
  *handle = m;
  return 0;
}

uint32_t RawDataDemux_SetCodecType(void* handle, const uint16_t* codec) {
  if (handle == nullptr || codec == nullptr) return RAWDATA_E_ARGUMENT;
  return static_cast<CFrameManager*>(handle)->SetCodecType(*codec);
}

uint32_t RawDataDemux_InputData(void* handle, const uint8_t* data, uint32_t length,
                                uint32_t* remaining, const NalOffsetHint* hint) {
  if (handle == nullptr) return RAWDATA_E_HANDLE;
  return static_cast<CFrameManager*>(handle)->InputData(data, length, remaining, hint);
}

uint32_t RawDataDemux_OutputData(void* handle, uint8_t flush, const uint8_t* data, uint32_t length,
                                 RawFrameInfo* frame, CodecInfo* info) {
  if (handle == nullptr) return RAWDATA_E_HANDLE;
  return static_cast<CFrameManager*>(handle)->OutputData(flush != 0, data, length, frame, info);
}

uint32_t RawDataDemux_GetLastFrame(void* handle, RawFrameInfo* frame, CodecInfo* info) {
  if (handle == nullptr) return RAWDATA_E_HANDLE;
  return static_cast<CFrameManager*>(handle)->GetLastFrame(frame, info);
}

uint32_t RawDataDemux_Reset(void* handle) {
  if (handle == nullptr) return RAWDATA_E_HANDLE;
  static_cast<CFrameManager*>(handle)->Reset();
  return 0;
}

void RawDataDemux_Destroy(void* handle) { delete static_cast<CFrameManager*>(handle); }

uint32_t RawDataDemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user) {
  if (handle == nullptr) return RAWDATA_E_HANDLE;
  static_cast<CFrameManager*>(handle)->SetErrorCallBack(callback, user);
  return 0;
}
