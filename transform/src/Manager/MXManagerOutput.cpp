// CMXManager: output pieces, their cutting into packets, tags and chunks, the
// output callbacks and the output dump.
#include <cstdio>
#include <cstring>

#include "MXManager.h"
#include "mx_log.h"
#include "vl_dumpfile.h"
#include "zv_platform.h"

namespace {

// Needs three readable bytes, most significant first: 00 01 2C gives 300.
uint32_t Be24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
uint32_t Be32(const uint8_t* p) { return (Be24(p) << 8) | p[3]; }

uint32_t ToOutputDataType(uint32_t dwMuxType) {
  switch (dwMuxType) {
    case MUX_OUTPUT_VIDEO: case MUX_OUTPUT_VIDEO_ALT: return OUTPUT_DATA_VIDEO;
    case MUX_OUTPUT_AUDIO: return OUTPUT_DATA_AUDIO;
    case MUX_OUTPUT_PRIVATE: return OUTPUT_DATA_PRIVATE;
    case MUX_OUTPUT_HEADER: return OUTPUT_DATA_HEADER;
    case MUX_OUTPUT_INDEX: return OUTPUT_DATA_INDEX;
    case MUX_OUTPUT_RTP_PARAM: return OUTPUT_DATA_RTP_PARAM;
    case MUX_OUTPUT_SEGMENT_INDEX: return OUTPUT_DATA_FMP4_SIDX;
    default: return OUTPUT_DATA_OTHER;
  }
}

const char* VideoTypeName(uint32_t dwKind) {
  return dwKind == FRAME_KIND_I ? "I" : (dwKind == FRAME_KIND_P ? "P" : "B");
}

}  // namespace

// One output method at a time: the callbacks of the other two are cleared.
void CMXManager::SetOutputMethod(uint32_t dwMethod, OutputDataCallBack pfOutput, void* pOutputUser,
                                 PlainOutputCallBack pfPlain, uint32_t dwPlainUser, DetailDataCallBack pfDetail,
                                 void* pDetailUser) {
  std::lock_guard<std::mutex> lock(m_mtxCallBacks);
  m_dwOutputMethod = dwMethod;
  m_pfOutput = pfOutput;
  m_pOutputUser = pOutputUser;
  m_pfPlain = pfPlain;
  m_dwPlainUser = dwPlainUser;
  m_pfDetail = pfDetail;
  m_pDetailUser = pDetailUser;
  // A muxer that already exists gets the detail callback as well. A null callback is stored above
  // but not passed on, which leaves the muxer's own registration as it was.
  if (dwMethod == OUTPUT_METHOD_DETAIL_CB && m_hImux != nullptr && pfDetail != nullptr) {
    IMUX_SetDetailCallBack(m_hImux, reinterpret_cast<ImuxDetailCallBack>(pfDetail), pDetailUser);
  }
}

void CMXManager::SetOutputCallBack(OutputDataCallBack pfCallBack, void* pUser) {
  SetOutputMethod(OUTPUT_METHOD_OUTPUT_CB, pfCallBack, pUser, nullptr, 0, nullptr, nullptr);
}

void CMXManager::SetPlainOutputCallBack(PlainOutputCallBack pfCallBack, uint32_t dwUser) {
  SetOutputMethod(OUTPUT_METHOD_PLAIN, nullptr, nullptr, pfCallBack, dwUser, nullptr, nullptr);
}

void CMXManager::SetDetailCallBack(DetailDataCallBack pfCallBack, void* pUser) {
  SetOutputMethod(OUTPUT_METHOD_DETAIL_CB, nullptr, nullptr, nullptr, 0, pfCallBack, pUser);
}

// Hands one piece to the callback of the current method, then appends it to the dump. f may be
// null; the detail fields taken from it then stay zero. The result is 0 even without a callback or
// after a failed dump write.
uint32_t CMXManager::DeliverPiece(uint8_t* pData, uint32_t dwLen, uint32_t dwMuxType, const MuxOutputInfo* pstInfo,
                                  const FrameInfo* f) {
  uint32_t dwMethod;
  OutputDataCallBack pfOutput;
  void* pOutputUser;
  PlainOutputCallBack pfPlain;
  uint32_t dwPlainUser;
  DetailDataCallBack pfDetail;
  void* pDetailUser;
  {
    // The lock covers only this copy, which keeps each function with its own user value. The
    // callback runs without the lock, so it can call a setter without blocking on the mutex; a
    // callback replaced meanwhile may still get this piece.
    std::lock_guard<std::mutex> lock(m_mtxCallBacks);
    dwMethod = m_dwOutputMethod;
    pfOutput = m_pfOutput;
    pOutputUser = m_pOutputUser;
    pfPlain = m_pfPlain;
    dwPlainUser = m_dwPlainUser;
    pfDetail = m_pfDetail;
    pDetailUser = m_pDetailUser;
  }
  static const char* const kTag = "CMXManager::OutputData";
  const uint32_t dwTarget = m_stOutHeader.wSystemFormat;
  const uint32_t dwDataType = ToOutputDataType(dwMuxType);
  // The mark is spent on one piece, so of several pieces cut from a buffer only the first carries
  // it. Only the detail record shows it, as a last-piece value of 3; the other two methods just
  // clear it.
  const bool bSeekPiece = dwTarget == TRANS_SYSTEM_RTMP && m_bSeekMark;
  if (dwMethod == OUTPUT_METHOD_OUTPUT_CB || dwMethod == OUTPUT_METHOD_PLAIN) {
    OutputDataInfo stOut = {};
    stOut.pData = pData;
    stOut.DataLen = dwLen;
    stOut.DataType = dwDataType;
    stOut.Flag = dwMuxType == MUX_OUTPUT_INDEX ? 1 : 0;
    if (bSeekPiece) m_bSeekMark = false;
    if (dwMethod == OUTPUT_METHOD_PLAIN) {
      if (pfPlain != nullptr) pfPlain(&stOut, dwPlainUser);
    } else if (pfOutput != nullptr) {
      if (f != nullptr && IsVideoKind(f->nFrameKind)) {
        MXLOG(1, kTag,
              "[[OutputCb] frm_type:%s, data_type:%d; frm_no:%u, ts:%u, frm_rate:%f, "
              "glb_time:%04d/%02d/%02d %02d:%02d:%02d.%03d, W*H:%d*%d, raw_len:%u]",
              VideoTypeName(f->nFrameKind), dwDataType, f->nFrameNum, pstInfo->dwTimeStamp,
              static_cast<double>(f->fFrameRate), f->stGlobalTime.dwYear, f->stGlobalTime.dwMonth,
              f->stGlobalTime.dwDay, f->stGlobalTime.dwHour, f->stGlobalTime.dwMinute, f->stGlobalTime.dwSecond,
              f->stGlobalTime.dwMs, f->nWidth, f->nHeight, dwLen);
      } else if (f != nullptr) {
        MXLOG(1, kTag, "[[OutputCb] frm_type:%s, data_type:%d; frm_no:%u, ts:%u, raw_len:%u]",
              f->nFrameKind == FRAME_KIND_AUDIO ? "A" : "Privt", dwDataType, f->nFrameNum, pstInfo->dwTimeStamp,
              dwLen);
      } else {
        MXLOG(1, kTag, "[[OutputCb] DataLen:[%d] DataType[%d] Flag[%d]]", dwLen, dwDataType, stOut.Flag);
      }
      pfOutput(&stOut, pOutputUser);
      MXLOG(1, kTag, "[[OutputCb] after]");
    }
  } else if (dwMethod == OUTPUT_METHOD_DETAIL_CB) {
    DetailFrameInfo d = {};
    d.pData = pData;
    d.raw_len = dwLen;
    d.wDataType = static_cast<uint16_t>(dwDataType);
    // The length test keeps the compare inside the piece. A header that opens with IMVZ is
    // reported as a private frame with number 0, whatever frame came with it.
    const bool bHeader = dwMuxType == MUX_OUTPUT_HEADER && dwLen >= 4 && std::memcmp(pData, "IMVZ", 4) == 0;
    if (bHeader) d.wFrameType = PACK_FRAME_PRIVATE;
    else if (f != nullptr) d.wFrameType = static_cast<uint16_t>(ToPackFrameType(f->nFrameKind));
    d.nTimeStamp = pstInfo->dwTimeStamp;
    d.wLastPiece = static_cast<uint16_t>(pstInfo->dwLastPiece);
    if (bSeekPiece) {
      d.wLastPiece = 3;
      m_bSeekMark = false;
    }
    const bool bMp4 = dwTarget == SYSTEM_MPEG4 || dwTarget == SYSTEM_MPEG4_FRONT_INDEX ||
                      dwTarget == SYSTEM_MPEG4_RESERVED_INDEX;
    d.nMp4Index = (bMp4 && dwMuxType == MUX_OUTPUT_INDEX) ? 1 : 0;
    if (f != nullptr) {
      d.nFrameNum = bHeader ? 0 : f->nFrameNum;
      const GlobalTime& t = f->stGlobalTime;
      const uint32_t dwTime[7] = {t.dwYear, t.dwMonth, t.dwDay, t.dwHour, t.dwMinute, t.dwSecond, t.dwMs};
      std::memcpy(d.nGlobalTime, dwTime, sizeof(dwTime));
      d.nWidth = f->nWidth;
      d.nHeight = f->nHeight;
      const float fRate = f->fFrameRate + 0.5f;
      // Adding 0.5 before the cut rounds to nearest: 29.97 gives 30, 12.4 gives 12. The range test
      // is needed because converting NaN or a float outside the integer's range is undefined;
      // 4294967040 is the largest float below 2^32.
      d.nFrameRate = (fRate > 0.0f && fRate < 4294967040.0f) ? static_cast<uint32_t>(fRate) : 0;
      d.nEncryptType = f->nEncryptTypeRecv;
      // A private frame sends its first summary word in nMfiVersion; the copy below starts at the
      // second word for each kind.
      d.nMfiVersion = f->nFrameKind == FRAME_KIND_PRIVATE ? f->nSummary[0] : f->nMfiVersion;
      std::memcpy(d.nSummary, f->nSummary + 1, sizeof(d.nSummary));
      d.nExistGlbTime = f->nExistGlbTime;
    }
    if (pfDetail != nullptr) {
      if (f != nullptr && IsVideoKind(f->nFrameKind)) {
        MXLOG(1, kTag,
              "[[DetailCb] frm_type:%s, frm_no:%u, ts:%u, frm_rate:%d, glb_time:%04d/%02d/%02d "
              "%02d:%02d:%02d.%03d, W*H:%d*%d, raw_len:%u, encrypt:%u, exist_glbtime:%u]",
              VideoTypeName(f->nFrameKind), d.nFrameNum, d.nTimeStamp, d.nFrameRate, d.nGlobalTime[0],
              d.nGlobalTime[1], d.nGlobalTime[2], d.nGlobalTime[3], d.nGlobalTime[4], d.nGlobalTime[5],
              d.nGlobalTime[6], d.nWidth, d.nHeight, dwLen, d.nEncryptType, d.nExistGlbTime);
      } else {
        MXLOG(1, kTag, "[[DetailCb] frm_type:%s, frm_no:%u, ts:%u, raw_len:%u]",
              (f != nullptr && f->nFrameKind == FRAME_KIND_AUDIO) ? "A" : "Privt", d.nFrameNum, d.nTimeStamp,
              dwLen);
      }
      pfDetail(&d, pDetailUser);
      MXLOG(1, kTag, "[[DetailCb after]]");
    }
  }
  // The dump takes the cut pieces, without the RTP length prefixes, once the callback has
  // returned.
  if (m_hDumpFile != nullptr && !WriteAll(m_hDumpFile, pData, dwLen)) {
    MXLOG(4, kTag, "[Output dump write failed]");
  }
  return 0;
}

// Cuts one muxer buffer by target format and delivers the pieces in buffer order. Nothing is taken
// back: when a later length proves wrong, the pieces before it have already gone out, and the call
// returns VELTRA_E_MODULE without reaching DumpFile.
uint32_t CMXManager::OutputData(OutData* pstOut, MuxOutputInfo* pstInfo, const FrameInfo* pstFrame) {
  static const char* const kTag = "CMXManager::OutputData";
  if (pstOut == nullptr || pstInfo == nullptr || (pstOut->pData == nullptr && pstOut->nDataLen != 0)) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  uint8_t* const pData = pstOut->pData;
  const uint32_t dwLen = pstOut->nDataLen;
  const uint32_t dwType = pstInfo->dwDataType;
  const uint32_t dwTarget = m_stOutHeader.wSystemFormat;
  uint32_t dwOff = 0;
  if (dwTarget == SYSTEM_RTP && dwType != MUX_OUTPUT_HEADER) {
    // A run of packets, each behind its 4-byte big-endian length.
    while (dwOff < dwLen) {
      const uint32_t dwRest = dwLen - dwOff;
      // Fewer than four bytes cannot hold a length, and this test also keeps dwRest - 4 below from
      // wrapping.
      if (dwRest < 4) return VELTRA_E_MODULE;
      const uint32_t dwPkt = Be32(pData + dwOff);
      // 12 is the size of the fixed RTP header, which the log line below reads to its last byte.
      if (dwPkt > dwRest - 4 || dwPkt < 12) return VELTRA_E_MODULE;
      uint8_t* p = pData + dwOff + 4;
      MXLOG(3, kTag, "[RTPInfo:Lenth:[%d] PT[%d] Seq[%d] Markbit[%d] Timestamp[%u] SSRC[%x]]", dwPkt, p[1] & 0x7F,
            (p[2] << 8) | p[3], p[1] >> 7, Be32(p + 4), Be32(p + 8));
      DeliverPiece(p, dwPkt, dwType, pstInfo, pstFrame);
      dwOff += 4 + dwPkt;
    }
  } else if (dwTarget == SYSTEM_FLV || dwTarget == TRANS_SYSTEM_FLV_ENHANCED) {
    // The file header, or a lone tag size (the last tag's, at the end).
    const bool bHeader = (dwLen >= 3 && std::memcmp(pData, "FLV", 3) == 0) ||
                         (dwLen >= 7 && std::memcmp(pData + 4, "FLV", 3) == 0) || dwLen == 4;
    if (bHeader) {
      DeliverPiece(pData, dwLen, dwType, pstInfo, pstFrame);
    } else {
      // Tags, each behind the size of the tag before it.
      while (dwOff < dwLen) {
        const uint32_t dwRest = dwLen - dwOff;
        uint8_t* p = pData + dwOff;
        // The data size sits behind the 4-byte previous size and the type byte. Those 4 bytes and
        // the 11-byte tag header make 15, so a data size of 100 takes 115 bytes.
        const uint32_t dwSize = dwRest >= 8 ? Be24(p + 5) : 0;
        if (dwRest < 15 || dwSize > dwRest - 15) {
          MXLOG(3, kTag, "[FLV dwDataLen error:dwDataLen:[%d] pstOutData->nDataLen[%d]]", dwSize, dwLen);
          return VELTRA_E_MODULE;
        }
        // A tag with type byte 0xBF goes out as private data, whatever type the muxer gave the
        // buffer. The piece keeps its leading size field.
        DeliverPiece(p, dwSize + 15, p[4] == 0xBF ? static_cast<uint32_t>(MUX_OUTPUT_PRIVATE) : dwType, pstInfo,
                     pstFrame);
        dwOff += dwSize + 15;
      }
    }
  } else if (dwTarget == TRANS_SYSTEM_RTMP || dwTarget == TRANS_SYSTEM_RTMP_ENHANCED) {
    // Only sequence headers are split off, as MUX_OUTPUT_RTP_PARAM. At the first message that is
    // not one, the whole rest of the buffer goes out as one piece under its own type.
    while (dwOff < dwLen) {
      const uint32_t dwRest = dwLen - dwOff;
      uint8_t* p = pData + dwOff;
      // The top two bits give the form of the chunk header. Forms 0 and 1 carry the message length
      // that the cut needs; the shorter forms do not and are not examined.
      const uint32_t dwFmt = p[0] >> 6;
      bool bSeqHead = false;
      uint32_t dwHead = 0, dwMsg = 0, dwWhole = 0;
      if (dwRest > 14 && dwFmt <= 1 && p[7] != 22) {
        // A full time field is followed by the extended time stamp, which
        // every continuation of the message repeats.
        const bool bExt = Be24(p + 1) == 0xFFFFFF;
        dwHead = (dwFmt == 0 ? 12 : 8) + (bExt ? 4 : 0);
        if (dwRest > dwHead + 1) {
          const uint8_t b0 = p[dwHead], b1 = p[dwHead + 1];
          // The upper half of the first payload byte is the video frame type, 1 for a key frame.
          // Plain RTMP also wants a second byte of 0, so 17 00 matches and 17 01 does not. The
          // enhanced form ignores the top bit and wants 0 in the lower half, so 90 matches.
          bSeqHead = dwTarget == TRANS_SYSTEM_RTMP ? ((b0 >> 4) == 1 && b1 == 0)
                                                   : (((b0 >> 4) & 7) == 1 && (b0 & 0x0F) == 0);
        }
        dwMsg = Be24(p + 4);
        const uint32_t dwChunk = m_dwPackSize ? m_dwPackSize : 4096;
        // Each continuation chunk adds one header byte, or five with the extended time stamp. A
        // 12-byte header, a 5000-byte message and chunks of 4096 give 4999 / 4096 = 1 continuation
        // and 5013 bytes in all. The - 1 keeps a message of exactly 4096 bytes at no continuation.
        const uint64_t qwConts = dwMsg ? (dwMsg - 1) / dwChunk : 0;
        const uint64_t qwWhole = uint64_t(dwHead) + dwMsg + qwConts * (bExt ? 5 : 1);
        dwWhole = qwWhole > dwRest ? 0xFFFFFFFFu : uint32_t(qwWhole);
      }
      if (bSeqHead) {
        if (dwWhole > dwRest) {
          MXLOG(3, kTag, "[RTMP dwDataLen error:dwDataLen:[%d] pstOutData->nDataLen[%d]]", dwMsg, dwLen);
          return VELTRA_E_MODULE;
        }
        DeliverPiece(p, dwWhole, MUX_OUTPUT_RTP_PARAM, pstInfo, pstFrame);
        dwOff += dwWhole;
      } else {
        DeliverPiece(p, dwRest, dwType, pstInfo, pstFrame);
        dwOff = dwLen;
      }
    }
  } else {
    DeliverPiece(pData, dwLen, dwType, pstInfo, pstFrame);
  }
  // The target file gets the buffer uncut, after its pieces were delivered, and the result of that
  // write becomes the result of the call.
  if (m_hTargetFile != nullptr) return DumpFile(pstOut, pstInfo);
  return 0;
}

// Stores the handle for the log lines and switches the piece dump. Null settings change the handle
// only. Dump switch 0 closes the dump, 1 starts a new one, and another value leaves it as it is.
// The result is 0 even if no file could be opened.
uint32_t CMXManager::BlindHandle(void* pHandle, const LogSettings* pstSettings, uint8_t* pNameRecord) {
  static const char* const kTag = "CMXManager::BlindHandle";
  m_pHandle = pHandle;
  if (pstSettings == nullptr) return 0;
  std::memcpy(&m_stLogSettings, pstSettings, sizeof(m_stLogSettings));
  if (pstSettings->byDumpSwitch == 0) {
    if (m_hDumpFile != nullptr) ZV_CloseFile(m_hDumpFile);
    m_hDumpFile = nullptr;
    return 0;
  }
  if (pstSettings->byDumpSwitch != 1) return 0;
  char szFolder[1030] = {};
  const size_t nFolder = strnlen(pstSettings->szLogPath, sizeof(pstSettings->szLogPath));
  if (nFolder > 0) {
    std::memcpy(szFolder, pstSettings->szLogPath, nFolder);
    if (szFolder[nFolder - 1] != '/') szFolder[nFolder] = '/';
    if (VL_CreateDirectories(szFolder) != 1) {
      MXLOG(5, kTag, "[Failed to create path, Probably a utf8 path]");
    }
  }
  char szPrefix[1100];
  std::snprintf(szPrefix, sizeof(szPrefix), "%sPack_0X%X_" VL_HANDLE_FMT, szFolder, m_stOutHeader.wSystemFormat, VL_HandleValue(m_pHandle));
  // The old dump is closed before the member is overwritten, or its handle would be lost.
  if (m_hDumpFile != nullptr) ZV_CloseFile(m_hDumpFile);
  char szName[VL_DUMP_NAME_SIZE] = {};
  m_hDumpFile = VL_OpenFile(this, szPrefix, szName);
  if (pNameRecord != nullptr) {
    // The record must have room for VL_DUMP_NAME_SIZE bytes of name and, right behind them, the
    // handle. The manager goes on writing to that handle and closes it at a later switch.
    std::memcpy(pNameRecord, szName, sizeof(szName));
    std::memcpy(pNameRecord + sizeof(szName), &m_hDumpFile, sizeof(m_hDumpFile));
  }
  if (m_hDumpFile != nullptr) WriteAll(m_hDumpFile, &m_stOutHeader, sizeof(m_stOutHeader));
  return 0;
}
