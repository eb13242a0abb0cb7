/*
 * Turns the units that a container-specific demuxer cuts out of its input into described video,
 * audio and private frames. InputData (pushed bytes) or OutputData (file mode) fills one shared
 * frame record, and ProcessFrame finds the stream's entry and passes the record to the handler for
 * its codec, which decrypts, analyses and updates the stream state. A finished frame is marked by
 * m_nFrameComplete and copied out by FillFrameInfo, so pushed input needs OutputData before the
 * next InputData. Init must come first, since it creates the demuxer that nearly everything else
 * needs.
 */
#include "Manager/IDMXManager.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Manager/IDMXHelpers.h"
#include "bitstream/adts.h"
#include "bitstream/start_code.h"

namespace {

const char kSource[] = "demux/IDemux/src/Manager/IDMXManager";
// Marks time stamps, frame numbers and parameter-set ids that are not known yet, so that 0 stays
// usable as a real value.
const uint32_t kUnset = 0xFFFFFFFFu;
// ms length of the 32-bit 45-kHz clock.
const uint32_t kPsClockWrapMs = 95443717u;

// Null selects IdmxCreateDemux. Init reads this pointer, so a change affects demuxers created
// afterwards, not an existing one.
IdmxDemuxFactory g_pfnFactory = nullptr;

// Together with IsAudioCodec this decides which handler ProcessFrame calls. A code in neither
// list, other than the private and end codes, is refused with IDMX_E_SUPPORT, so a new codec must
// be entered here first.
bool IsVideoCodec(uint32_t c) {
  return (c >= 1 && c <= 6) || c == 0x100 || c == 0x110 || (c >= 0x301 && c <= 0x303) || c == 0x802;
}

bool IsAudioCodec(uint32_t c) {
  return (c >= 0x1000 && c <= 0x1002) || (c >= 0x1011 && c <= 0x1013) || (c >= 0x2000 && c <= 0x2002) ||
         c == 0x3002 || c == 0x7000 || c == 0x7001 || c == 0x7110 || c == 0x7111 || c == 0x7221 || c == 0x7231 ||
         (c >= 0x7260 && c <= 0x7262) || c == 0x7290;
}

// Selects the video block in FillFrameInfo. A new picture type that is missing here would leave
// with its bytes but without size, rate or time.
bool IsVideoFrameType(uint32_t t) {
  return t == IDMX_FRAME_I || t == IDMX_FRAME_P || t == IDMX_FRAME_P_REF || t == IDMX_FRAME_P_NOREF ||
         t == IDMX_FRAME_B || t == IDMX_FRAME_P_13 || t == IDMX_FRAME_P_23;
}

// trunc(x) as an integer, or a value outside every tested range for NaN and
// out-of-range input.
int64_t TruncOrOut(double x) {
  // NaN fails both comparisons, so the negated test catches it too. Converting such a value
  // directly would be undefined behaviour.
  if (!(x > -1e12 && x < 1e12)) return INT64_MIN;
  return static_cast<int64_t>(x);
}

GlobalTime16 DescriptorTime(const GlobalDescriptorBlock& d) {
  GlobalTime16 t = {};
  t.wYear = static_cast<uint16_t>(d.nYear);
  t.wMonth = static_cast<uint16_t>(d.nMonth);
  t.wDay = static_cast<uint16_t>(d.nDay);
  t.wHour = static_cast<uint16_t>(d.nHour);
  t.wMinute = static_cast<uint16_t>(d.nMinute);
  t.wSecond = static_cast<uint16_t>(d.nSecond);
  t.wMilliseconds = static_cast<uint16_t>(d.nMillisecond);
  return t;
}

bool SameTime(const GlobalTime16& a, const GlobalTime16& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

bool IsSet(const GlobalTime16& t) {
  return t.wYear != 0 || t.wMonth != 0 || t.wDay != 0 || t.wHour != 0 || t.wMinute != 0 || t.wSecond != 0 ||
         t.wMilliseconds != 0;
}

// A decrypted H.265 frame whose clear NAL headers are those of a key frame
// (VPS, SPS, PPS, then an IDR slice) but whose analysis failed: the key is
// wrong.
bool LooksLikeH265Irap(const IdmxUnitList& L) {
  if (L.nCount < 4) return false;
  // The type sits in bits 1 to 6 of the byte behind the start code: 0x40 gives 32 and 0x26 gives
  // 19. A unit that is too short or has no start code yields -1, which matches none of the wanted
  // types.
  auto type = [](const IdmxUnit& u) -> int {
    const uint32_t sc = vt::StartCodeLengthAt(u.pData, u.nLen, 0);
    if (u.nLen < 6 || sc == 0) return -1;
    return (u.pData[sc] >> 1) & 0x3F;
  };
  return type(L.astUnit[0]) == 32 && type(L.astUnit[1]) == 33 && type(L.astUnit[2]) == 34 &&
         type(L.astUnit[L.nCount - 1]) == 19;
}

// A decrypted H.264 unit whose NAL header has its forbidden bit set.
bool HasForbiddenNalBit(const IdmxUnitList& L) {
  for (uint32_t i = 0; i < L.nCount; ++i) {
    const IdmxUnit& u = L.astUnit[i];
    const uint32_t sc = vt::StartCodeLengthAt(u.pData, u.nLen, 0);
    // The top bit of an H.264 NAL header is zero in valid data. Units without a start code, or
    // with nothing behind it, are passed over, and an empty list gives false.
    if (sc != 0 && sc < u.nLen && (u.pData[sc] & 0x80)) return true;
  }
  return false;
}

uint32_t TsOffset(uint32_t nLast, uint32_t nFirst, uint32_t nSystemFormat) {
  uint32_t nOffset = nLast - nFirst;
  // PS times wrap at 95443717 ms and not at 2^32, so the plain difference must be corrected: nLast
  // 100 and nFirst 95443617 give -95443517 modulo 2^32, and adding the wrap length yields 200 ms.
  if (nSystemFormat == IDMX_SYSTEM_PS && nLast != nFirst && !idmx_ts_after(nLast, nFirst)) nOffset += kPsClockWrapMs;
  return nOffset;
}

}  // namespace

IDMXBaesDemux* IdmxCreateDemux(uint32_t nSystemFormat);

void IdmxSetDemuxFactory(IdmxDemuxFactory fn) { g_pfnFactory = fn; }

CIDMXManager::CIDMXManager() {
  std::memset(&m_stRecord, 0, sizeof(m_stRecord));
  std::memset(m_astStream, 0, sizeof(m_astStream));
  std::memset(m_astVideo, 0, sizeof(m_astVideo));
  std::memset(&m_stAudio, 0, sizeof(m_stAudio));
  std::memset(&m_stPrivate, 0, sizeof(m_stPrivate));
}

CIDMXManager::~CIDMXManager() {
  FreeDemux();
  vt::SecureZero(m_abyKey, sizeof(m_abyKey));
  vt::SecureZero(&m_stSecrets, sizeof(m_stSecrets));
  vt::SecureZero(m_stCheck.abyKeyText, sizeof(m_stCheck.abyKeyText));
}

// Clears each pointer after freeing it, so it can run repeatedly and on a half-built manager: Init
// calls it at its start and on its failure paths, the destructor once more.
void CIDMXManager::FreeDemux() {
  delete m_pDemux;
  m_pDemux = nullptr;
  std::free(m_stCheck.pbySample);
  m_stCheck.pbySample = nullptr;
  std::free(m_stCheck.pbyCodecFrame);
  m_stCheck.pbyCodecFrame = nullptr;
}

uint32_t CIDMXManager::Init(IdmxCreatePara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  // A repeated Init drops the previous demuxer and its buffers before the new one is made.
  FreeDemux();
  try {
    // An exception from the factory ends here and becomes IDMX_E_CREATE, so callers see return
    // codes only.
    IdmxDemuxFactory fn = g_pfnFactory != nullptr ? g_pfnFactory : IdmxCreateDemux;
    m_pDemux = fn(pstPara->nSystemFormat);
  } catch (...) {
    m_pDemux = nullptr;
  }
  if (m_pDemux == nullptr) return IDMX_E_CREATE;
  // The callback and level are handed over before the demuxer's own Init, so that messages from
  // that call can already reach the user.
  m_pDemux->SetMessageCallBack(m_pfnMessage, m_pMessageUser);
  m_pDemux->SetMinimumLevel(m_nMinLevel);
  const uint32_t f = pstPara->nSystemFormat;
  // File mode is pull mode: InputData refuses bytes and OutputData draws the frames itself. MPEG-4
  // enters it only with a path, AVI in each case.
  m_nFileMode = ((f == IDMX_SYSTEM_MPEG4 && pstPara->unCountOrPath.pszPath != nullptr) || f == IDMX_SYSTEM_AVI) ? 1 : 0;
  if (f == IDMX_SYSTEM_PS || f == IDMX_SYSTEM_TS || f == IDMX_SYSTEM_RTP || f == IDMX_SYSTEM_MPEG4 ||
      f == IDMX_SYSTEM_AVI) {
    // The codec-check buffers exist for these five formats only; for the others both pointers stay
    // null. If either allocation fails, everything is released again.
    m_stCheck.pbySample = static_cast<uint8_t*>(std::calloc(1, kIdmxSampleLen));
    m_stCheck.pbyCodecFrame = static_cast<uint8_t*>(std::calloc(1, kIdmxCodecFrameCap));
    if (m_stCheck.pbySample == nullptr || m_stCheck.pbyCodecFrame == nullptr) {
      FreeDemux();
      return IDMX_E_CREATE;
    }
  }
  uint32_t r = m_pDemux->Init(pstPara);
  if (r != IDMX_OK) {
    FreeDemux();
    return r;
  }
  // Must be set before SetFlags, which adjusts the flags for the raw format by this member.
  m_nSystemFormat = f;
  r = SetFlags(pstPara->nFlags);
  if (r != IDMX_OK) {
    FreeDemux();
    return r;
  }
  return IDMX_OK;
}

uint32_t CIDMXManager::SetFlags(uint32_t nFlags) {
  if (m_pDemux == nullptr) return IDMX_E_HANDLE;
  // Raw input has no container packets to hand out, so that flag is removed and re-splitting is
  // forced, whatever the caller asked for.
  if (m_nSystemFormat == IDMX_SYSTEM_RAW) nFlags = (nFlags & ~IDMX_FLAG_WITH_PACKETS) | IDMX_FLAG_RESPLIT;
  m_nFlags = nFlags;
  if (nFlags & IDMX_FLAG_NO_KEY_WAIT) {
    m_nAnyKeySeen = 1;
    // Opens the gate for the streams already known and the unused entries. FindStream zeroes an
    // entry when it assigns it and therefore looks at the flag again.
    for (StreamState& s : m_astStream) s.nKeySeen = 1;
  }
  return m_pDemux->SetFlags(nFlags);
}

uint32_t CIDMXManager::Release() {
  if (m_pDemux == nullptr) return IDMX_OK;
  return m_pDemux->Release();
}

// Closes the key-frame gate for all streams, so video is held back until the next I-frame and
// audio until any stream has shown one.
void CIDMXManager::ClearKeyFrames() {
  m_nAnyKeySeen = 0;
  for (uint32_t i = 0; i < 16; ++i) m_astStream[i].nKeySeen = 0;
}

void CIDMXManager::SendMessage(uint32_t nCode, uint8_t byLevel, const char* pszFunction, uint32_t nLine) {
  // A message passes when its level is at least the minimum: with minimum 2, level 1 is dropped.
  // The single message record is reused, so its contents last only until the next message.
  if (m_pfnMessage == nullptr || m_nMinLevel > byLevel) return;
  m_stMsg.nCode = nCode;
  m_stMsg.pszSource = kSource;
  m_stMsg.nLine = nLine;
  m_stMsg.pszFunction = pszFunction;
  m_stMsg.byLevel = byLevel;
  m_pfnMessage(&m_stMsg, m_pMessageUser, nullptr);
}

// Feeds the demuxer until a frame is complete, the input is used up or an error occurs. The bytes
// not yet consumed are reported through pnRemaining, and the caller passes them in again after
// fetching the frame. IDMX_E_NEED_MORE means that no frame is waiting.
uint32_t CIDMXManager::InputData(const uint8_t* pData, uint32_t nSize, uint32_t* pnRemaining) {
  if (pnRemaining == nullptr) return IDMX_E_PARA;
  if (m_pDemux == nullptr) return IDMX_E_HANDLE;
  if (m_nFileMode) return IDMX_E_SUPPORT;
  // A null pointer with length 0xFFFFFFFF is the end signal; it lets the demuxer give out what it
  // still holds, and remaining is then reported as 0.
  const bool bEnd = pData == nullptr && nSize == 0xFFFFFFFFu;
  uint32_t nIdle = 0;
  for (;;) {
    uint32_t nRemaining = 0;
    uint32_t r = m_pDemux->InputData(pData, nSize, &nRemaining);
    // Limits the demuxer's answer to the size given, since nSize - nRemaining below would
    // otherwise wrap and move pData far outside the buffer.
    if (!bEnd && nRemaining > nSize) nRemaining = nSize;
    *pnRemaining = bEnd ? 0 : nRemaining;
    if (r != IDMX_OK) return r;
    r = m_pDemux->GetFrame(&m_stRecord);
    if (r != IDMX_OK) return r;
    r = ProcessFrame(&m_stRecord);
    if (r != IDMX_OK) return r;
    // Stops at the first finished frame, because the next GetFrame would overwrite the shared
    // record before OutputData has read it.
    if (m_nFrameComplete) return IDMX_OK;
    // The end signal makes one pass; other input goes on while bytes remain.
    if (bEnd || nRemaining == 0) break;
    const uint32_t nUsed = nSize - nRemaining;
    // A demuxer may hand out several frames without consuming (frames cut
    // from bytes it holds); one that goes on doing so without end is stuck.
    nIdle = nUsed == 0 ? nIdle + 1 : 0;
    // Gives up after 4097 passes in a row without progress; a single consumed byte restarts the
    // count.
    if (nIdle > 4096) break;
    pData += nUsed;
    nSize = nRemaining;
  }
  return IDMX_E_NEED_MORE;
}

// Hands out the frame InputData prepared, or in file mode reads on until one is complete. With a
// key still wanted, only the description is filled and the length stays 0, which lets the caller
// see the encryption class.
uint32_t CIDMXManager::OutputData(DemuxFrameInfo* pstFrame, DemuxFrameExtra* pstExtra) {
  if (m_pDemux == nullptr) return IDMX_E_HANDLE;
  if (pstFrame == nullptr) return IDMX_E_PARA;
  pstFrame->nLength = 0;
  pstFrame->nEndOfInput = 0;
  DemuxerFrameRecord* R = &m_stRecord;
  if (m_nFileMode) {
    uint32_t r = m_pDemux->GetFrame(R);
    bool bDone = false;
    // Units that ProcessFrame accepts without completing a frame, such as video before the first
    // key frame, are passed over here.
    while (r == IDMX_OK && R->nEndOfInput == 0) {
      uint32_t p = ProcessFrame(R);
      if (p != IDMX_OK) return p;
      if (m_nFrameComplete) {
        // The mark is taken back before the copy, so one prepared frame is delivered at most once.
        m_nFrameComplete = 0;
        p = FillFrameInfo(pstFrame, R);
        if (p != IDMX_OK) return p;
        bDone = true;
        break;
      }
      r = m_pDemux->GetFrame(R);
    }
    if (!bDone) {
      pstFrame->nEndOfInput = R->nEndOfInput;
      return r;
    }
  } else if (m_nFrameComplete) {
    m_nFrameComplete = 0;
    uint32_t r = FillFrameInfo(pstFrame, R);
    if (r != IDMX_OK) return r;
  } else if (m_nKeyNeeded) {
    uint32_t r = FillFrameInfo(pstFrame, R);
    if (r != IDMX_OK) return r;
  } else {
    return IDMX_E_HANDLE;
  }
  if (pstExtra != nullptr) {
    std::memcpy(&pstExtra->stNalTable, &R->stNalTable, sizeof(pstExtra->stNalTable));
    std::memcpy(pstExtra->abyPrivate, R->abyPrivate, sizeof(pstExtra->abyPrivate));
    // Frames other than private ones reuse bytes of the private area for the picture's rotation:
    // -90.5 gives 1 in byte 0 and 90.0 as a float in bytes 4 to 7. Private frames keep the area as
    // the demuxer filled it.
    if (m_nCurFrameType != IDMX_FRAME_PRIVATE) {
      pstExtra->abyPrivate[0] = R->fRotation < 0.0f ? 1 : 0;
      // A rotation that is NaN or infinite is reported as 0 degrees.
      const float fDeg = std::isfinite(R->fRotation) ? std::trunc(std::fabs(R->fRotation)) : 0.0f;
      std::memcpy(pstExtra->abyPrivate + 4, &fDeg, 4);
      pstExtra->abyPrivate[1] = R->byParamSetWarning;
    }
    const uint32_t b = R->nBoundary & 3u;
    // Maps the two low boundary bits to the outward kind: 3 gives 4, 2 gives 1, 1 gives 3 and 0
    // gives 2.
    pstExtra->byKind = b == 3 ? 4 : b == 2 ? 1 : b == 1 ? 3 : 2;
  }
  return IDMX_OK;
}

uint32_t CIDMXManager::SetDecryptKey(const uint8_t* pbyKey, uint32_t nKeyBits, uint32_t nMode) {
  if (m_pDemux == nullptr) return IDMX_E_HANDLE;
  if (pbyKey == nullptr) return IDMX_E_PARA;
  // The old key is wiped before the new one is copied, so the 16 bytes of an AES-128 key are not
  // followed by the rest of an earlier 32-byte key. The pointer must be non-null even for
  // IDMX_KEY_NONE.
  vt::SecureZero(m_abyKey, sizeof(m_abyKey));
  switch (nMode) {
    case IDMX_KEY_NONE:
      m_nKeyPresent = 0;
      return IDMX_OK;
    case IDMX_KEY_AES128:
      if (nKeyBits != 128) return IDMX_E_PARA;
      std::memcpy(m_abyKey, pbyKey, 16);
      m_nKeyPresent = 1;
      return IDMX_OK;
    case IDMX_KEY_AES256:
      if (nKeyBits != 256) return IDMX_E_PARA;
      std::memcpy(m_abyKey, pbyKey, 32);
      m_nKeyPresent = 1;
      return IDMX_OK;
    default:
      return IDMX_E_SUPPORT;
  }
}

// Mode 1 forgets the time bases so that offsets start anew, for instance after a jump; mode 2
// closes the streams' key gates and drops a frame not yet fetched; mode 0 changes nothing here.
// The demuxer receives the mode in each of these cases.
uint32_t CIDMXManager::Reset(uint32_t nMode) {
  if (m_pDemux == nullptr) return IDMX_E_HANDLE;
  if (nMode > 2) return IDMX_E_PARA;
  if (nMode == 1) {
    for (uint32_t i = 0; i < m_nStreamCount; ++i) {
      m_astStream[i].nFirstTs = kUnset;
      m_astStream[i].nLastTs = kUnset;
      std::memset(&m_astStream[i].stAbsTime, 0, sizeof(GlobalTime16));
    }
    m_nPrivateFirstTs = kUnset;
  } else if (nMode == 2) {
    for (uint32_t i = 0; i < m_nStreamCount; ++i) m_astStream[i].nKeySeen = 0;
    m_nFrameComplete = 0;
  }
  return m_pDemux->Reset(nMode);
}

uint32_t CIDMXManager::Seek(IdmxSeekPara* pstPara) {
  if (m_pDemux == nullptr) return IDMX_E_HANDLE;
  return m_pDemux->Seek(pstPara);
}

// Only stores the time. UpdateAbsoluteTime gives it to the first video frame that has no better
// source and then adds time-stamp differences, so calling this again restarts the count from the
// new time.
uint32_t CIDMXManager::SetGlobalTime(const GlobalTime16* pstTime) {
  if (pstTime == nullptr) return IDMX_E_PARA;
  m_stStartTime = *pstTime;
  m_nTimeSet = 1;
  m_nTimePending = 1;
  return IDMX_OK;
}

uint32_t CIDMXManager::EnableLocalTime() {
  m_nLocalClock = 1;
  return IDMX_OK;
}

uint32_t CIDMXManager::SetOption(uint32_t nCode, uint32_t nArg) {
  // Both options are toggles: a second call with the same code undoes the first, and nArg plays no
  // part here. Without a demuxer the toggle still takes effect.
  if (nCode == IDMX_OPTION_SKIP_CHECK_DECRYPT) m_nSkipCheckDecrypt ^= 1u;
  if (nCode == IDMX_OPTION_START_CODE_CHECK) m_nStartCodeCheck ^= 1u;
  if (m_pDemux != nullptr) return m_pDemux->SetOption(nCode, nArg);
  return IDMX_OK;
}

uint32_t CIDMXManager::GetProgress() {
  if (m_pDemux == nullptr) return IDMX_E_HANDLE;
  return m_pDemux->GetProgress();
}

uint32_t CIDMXManager::GetStreamInfo(StreamInfoTable* pstTable) {
  if (m_pDemux == nullptr) return IDMX_E_HANDLE;
  return m_pDemux->GetStreamInfo(pstTable);
}

uint32_t CIDMXManager::SetErrorCallBack(IdmxMessageCallback fn, const uint8_t* pbyMinLevel, void* pUser) {
  // The settings are kept as well as passed on, so this may be called before Init, which gives
  // them to each new demuxer. A null level pointer leaves the level as it was.
  m_pfnMessage = fn;
  m_pMessageUser = pUser;
  if (pbyMinLevel != nullptr) m_nMinLevel = *pbyMinLevel;
  if (m_pDemux != nullptr) {
    m_pDemux->SetMessageCallBack(fn, pUser);
    if (pbyMinLevel != nullptr) m_pDemux->SetMinimumLevel(*pbyMinLevel);
  }
  return IDMX_OK;
}

uint32_t CIDMXManager::FindStream(DemuxerFrameRecord* R) {
  for (uint32_t i = 0; i < m_nStreamCount; ++i) {
    // Stream id and codec together identify an entry, so a codec change under the same id starts a
    // new one with its own key gate and time base.
    if (m_astStream[i].nStreamId == R->nStreamId && m_astStream[i].nCodec == R->nCodec) {
      m_nCurStream = i;
      return IDMX_OK;
    }
  }
  // The tables hold 16 streams and entries are not given back here, so a seventeenth combination
  // is refused.
  if (m_nStreamCount >= 16) return IDMX_E_DATA;
  StreamState& s = m_astStream[m_nStreamCount];
  std::memset(&s, 0, sizeof(s));
  s.nStreamId = R->nStreamId;
  s.nCodec = R->nCodec;
  s.nFirstTs = kUnset;
  s.nFirstFrameNum = kUnset;
  s.nMsClock = kUnset;
  s.nKeySeen = (m_nFlags & IDMX_FLAG_NO_KEY_WAIT) ? 1 : 0;
  // The video block shares the stream's index and is cleared with it, so sizes from an earlier use
  // of the slot do not show up in the new stream.
  std::memset(&m_astVideo[m_nStreamCount], 0, sizeof(DemuxVideoBlock));
  m_nCurStream = m_nStreamCount++;
  return IDMX_OK;
}

uint32_t CIDMXManager::ProcessFrame(DemuxerFrameRecord* R) {
  // Starts as not complete: a handler that returns IDMX_OK without setting the mark has accepted
  // the unit but has nothing to hand out.
  m_nFrameComplete = 0;
  // Later pictures may refer to a damaged one, so delivery waits for a new key frame unless the
  // caller asked for packets or damaged frames.
  if (R->nDamaged != 0 && (m_nFlags & (IDMX_FLAG_WITH_PACKETS | IDMX_FLAG_DAMAGED_FRAMES)) == 0) ClearKeyFrames();
  uint32_t r = FindStream(R);
  if (r != IDMX_OK) return r;
  const uint32_t c = R->nCodec;
  if (IsVideoCodec(c)) return GetVideoFrameInfo(R);
  if (IsAudioCodec(c)) return GetAudioFrameInfo(R);
  if (c == IDMX_CODEC_PRIVATE) return GetPrivateFrameInfo(R);
  if (c == IDMX_CODEC_END) {
    m_nCurFrameType = IDMX_FRAME_PACKETS;
    m_nFrameComplete = 1;
    return IDMX_OK;
  }
  return IDMX_E_SUPPORT;
}

// Copies the record and the state of the current stream into the caller's structure. Bytes are
// passed by pointer, not copied, so the frame has to be used before the demuxer is fed again.
uint32_t CIDMXManager::FillFrameInfo(DemuxFrameInfo* F, DemuxerFrameRecord* R) {
  const StreamState& S = m_astStream[m_nCurStream];
  F->nCodec = R->nCodec;
  F->nTimeStamp = R->nTimeStamp;
  F->nDescriptorPresent = R->nDescriptorPresent;
  F->nMfiSum = R->nMfiSum;
  F->byTimeFromStream = static_cast<uint8_t>(S.nTimeFromStream);
  F->nProgramRole = R->nProgramRole;
  // The types with length fields share the class of their plain forms: 1 and 17 give 1, 2 and 18
  // give 2, 3 and 19 give 4.
  switch (R->nEncryptType) {
    case 1:
    case 17:
      F->nEncryptClass = 1;
      break;
    case 2:
    case 18:
      F->nEncryptClass = 2;
      break;
    case 3:
    case 19:
      F->nEncryptClass = 4;
      break;
    default:
      F->nEncryptClass = 0;
  }
  // A video frame left encrypted with its length fields says so.
  F->nLengthFields = (R->nEncryptType >= 17 && R->nEncryptType <= 19 && IsVideoCodec(R->nCodec) &&
                      (m_nFlags & IDMX_FLAG_KEEP_ENCRYPTED))
                         ? 1u
                         : 0u;
  // Returns before the data pointer and length are set: the caller learns codec and encryption
  // class, but gets no bytes that could not be decrypted.
  if (m_nKeyNeeded) {
    m_nKeyNeeded = 0;
    return IDMX_OK;
  }
  F->pData = R->pData;
  F->nLength = R->nLength;
  // Empties the record once its bytes are handed over, so that they cannot be delivered again from
  // it.
  R->nLength = 0;
  const uint32_t t = m_nCurFrameType;
  if (IsVideoFrameType(t)) {
    F->stVideo = m_astVideo[m_nCurStream];
    // The multi-frame and packet values belong to this frame and come from the record, whereas the
    // rest of the block is the stream's lasting state.
    F->stVideo.stMfi = R->stMfi;
    F->stAbsTime = S.stAbsTime;
    F->stVideo.nPacketWord = R->nPacketWord;
    F->stVideo.anPacketValues[0] = R->anPacketValues[0];
    F->stVideo.anPacketValues[1] = R->anPacketValues[1];
    F->stVideo.nTrailingCount = R->nTrailingCount;
    if (R->anExtension[0] != 0) std::memcpy(F->stVideo.anExtension, R->anExtension, sizeof(R->anExtension));
  } else if (t == IDMX_FRAME_AUDIO) {
    F->stAudio = m_stAudio;
    F->stAbsTime = S.stAbsTime;
  } else if (t == IDMX_FRAME_PRIVATE) {
    // Without packets the private head is cut off: a type 8 unit of 40 bytes leaves 36 from offset
    // 4, an unlisted type leaves 28 from offset 12. A unit shorter than its head gives IDMX_E_DATA
    // with length 0.
    if ((m_nFlags & (IDMX_FLAG_WITH_PACKETS | IDMX_FLAG_SKIP_CHECK_FRAMES)) == 0) {
      const uint32_t nType = m_stPrivate.nPrivateType;
      uint32_t nHead = 12;
      if (nType == 8 || nType == 13 || nType == 21 || nType == 257) nHead = 4;
      if (nType == 2 && (m_nFlags & IDMX_FLAG_KEEP_ENCRYPTED) == 0) {
        // The decrypted codec frame behind its magic and length.
        if (m_stCheck.nDecryptedLen < 6) {
          F->nLength = 0;
          return IDMX_E_DATA;
        }
        F->pData = m_stCheck.pbyCodecFrame + 6;
        F->nLength = m_stCheck.nDecryptedLen - 6;
      } else {
        if (F->nLength < nHead) {
          F->nLength = 0;
          return IDMX_E_DATA;
        }
        F->pData += nHead;
        F->nLength -= nHead;
      }
    }
    F->stPrivate = m_stPrivate;
  } else if (t == IDMX_FRAME_PACKETS) {
    F->nCodec = IDMX_CODEC_END;
    std::memset(&F->stVideo, 0, sizeof(F->stVideo));
    std::memset(&F->stAbsTime, 0, sizeof(F->stAbsTime));
  }
  return IDMX_OK;
}

bool CIDMXManager::NalListMatchesFrame(const uint32_t* pnLengths, uint32_t nCount, uint32_t nFrameLen, uint32_t nMax) {
  if (pnLengths == nullptr || nCount == 0 || nCount > nMax) return false;
  // The sum is kept in 64 bits because a 32-bit one could wrap into a false match: 0xFFFFFFFF +
  // 101 would look like a frame of 100 bytes.
  uint64_t nSum = 0;
  for (uint32_t i = 0; i < nCount; ++i) nSum += pnLengths[i];
  return nSum == nFrameLen;
}

// Walks the inner frames, each behind a 12-byte head with its index in byte 2 and its big-endian
// length in bytes 4 to 7, and records their sizes. For versions other than 2 it also lays the
// pictures out side by side.
uint32_t CIDMXManager::GetMfiCodecResolution(const uint8_t* pData, uint32_t nLen, uint32_t nCodec, MfiInfo* M) {
  if (pData == nullptr || M == nullptr) return IDMX_E_PARA;
  M->nSequence = 0;
  uint32_t nPos = 0;
  while (nLen - nPos >= 13) {
    const uint8_t* h = pData + nPos;
    const uint32_t nSeq = h[2];
    const uint32_t nInner = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
    // The index addresses the size tables, so 64 and above must be rejected before the first
    // access.
    if (nSeq >= 64) {
      SendMessage(0x80210001, 2, "CIDMXManager::GetMfiCodecResolution", __LINE__);
      return IDMX_E_MFI;
    }
    const uint32_t nLeft = nLen - nPos - 12;
    // Checked against the bytes left, so that nPos cannot pass nLen and the unsigned difference in
    // the loop condition cannot wrap.
    if (nInner > nLeft) {
      SendMessage(0x80210002, 2, "CIDMXManager::GetMfiCodecResolution", __LINE__);
      return IDMX_E_MFI;
    }
    uint16_t w = 0, hgt = 0;
    // An empty inner frame stands for a missing picture: counted, not measured.
    if (nInner != 0) {
      const uint32_t r = idmx_analyse_intra_size(nCodec, h + 12, nInner, &w, &hgt);
      if (r != IDMX_OK) return r;
    }
    if (w != 0 && hgt != 0) {
      M->awWidth[nSeq] = w;
      M->awHeight[nSeq] = hgt;
      if (M->nVersion != 2) {
        M->awRight[nSeq] = w;
        M->awBottom[nSeq] = hgt;
      }
    }
    if (M->nVersion != 2) {
      uint32_t nLeftPos = 0;
      // The left edge is the sum of the widths of all lower indices: with two pictures of 640 in
      // front, index 2 starts at 1280. This relies on those widths being recorded already.
      for (uint32_t i = 0; i < nSeq; ++i) nLeftPos += M->awWidth[i];
      M->anLeft[nSeq] = nLeftPos;
    }
    ++M->nSequence;
    nPos += 12 + nInner;
  }
  return IDMX_OK;
}

uint32_t CIDMXManager::GetFrameType(const uint8_t* pData, uint32_t nLen, uint32_t nAnalysedType,
                                    DemuxerFrameRecord* R) {
  // The payload is still encrypted here, so the picture type can only come from the container.
  if (R->nEncryptType != 0 && (m_nFlags & IDMX_FLAG_KEEP_ENCRYPTED)) {
    m_nCurFrameType = idmx_map_frame_type(R->nCodec, R->unInfo.video.nFrameKind);
    return IDMX_OK;
  }
  uint32_t t = nAnalysedType == 0 ? IDMX_FRAME_P : nAnalysedType;
  if (t == IDMX_FRAME_P) {
    // This descriptor flag asks for a finer division of P-frames, read from the start codes and
    // the bytes behind them; otherwise one codec takes it from the SVC type.
    if (R->stDescriptor.nFlags & 0x04) {
      const uint32_t r = idmx_get_h264_p_frame_type(pData, nLen, &t);
      if (r != IDMX_OK) return r;
    } else if (R->nCodec == IDMX_CODEC_ZAV264) {
      if (R->unInfo.video.nSvcType == 1) t = IDMX_FRAME_P_REF;
      if (R->unInfo.video.nSvcType == 2) t = IDMX_FRAME_P_NOREF;
    }
  }
  m_nCurFrameType = t;
  return IDMX_OK;
}

uint32_t CIDMXManager::CheckDecordParam(uint32_t, uint32_t, float fRate, DemuxerFrameRecord* R) {
  const uint32_t f = m_nSystemFormat;
  if ((f != IDMX_SYSTEM_PS && f != IDMX_SYSTEM_TS && f != IDMX_SYSTEM_RTP) || !R->nDescriptorPresent ||
      m_pfnMessage == nullptr)
    return IDMX_OK;
  const float fContainer = R->unInfo.video.fFrameRate;
  // Only a difference of a whole frame per second or more is reported: 25 against 25.9 passes, 25
  // against 30 does not. The frame itself is accepted either way.
  if (fContainer != 0.0f && fRate != 0.0f && TruncOrOut(double(fRate) - double(fContainer)) != 0)
    SendMessage(0x8021000F, 1, "CIDMXManager::CheckDecordParam", __LINE__);
  return IDMX_OK;
}

// Picks the first source that applies: the local clock, the container's descriptor, the DHAV time,
// the time set by the caller, the RTPJT time. Later sources are not consulted, so the order of the
// tests is the priority.
uint32_t CIDMXManager::UpdateAbsoluteTime(uint32_t nFrameType, DemuxerFrameRecord* R, StreamState* S) {
  const uint32_t f = m_nSystemFormat;
  if (m_nLocalClock) {
    idmx_local_time(&S->stAbsTime);
    return IDMX_OK;
  }
  if (R->nDescriptorPresent) {
    // I-frames take the descriptor's time as it stands, other frames advance by the time stamps:
    // an I-frame at 1000 ms and a P-frame at 1040 ms differ by 40 ms. ZAV may also start from
    // another frame.
    if (nFrameType == IDMX_FRAME_I || (f == IDMX_SYSTEM_ZAV && S->nTimeFromStream != 1)) {
      S->stAbsTime = DescriptorTime(R->stDescriptor);
      S->nTimeFromStream = 1;
    } else {
      idmx_update_global_time(R->nTimeStampMs, S->nPrevTs, f, &S->stAbsTime);
    }
    S->nPrevTs = R->nTimeStampMs;
    return IDMX_OK;
  }
  if (f == IDMX_SYSTEM_DHAV) {
    S->stAbsTime = DescriptorTime(R->stDescriptor);
    S->nTimeFromStream = 1;
  } else if (m_nTimeSet) {
    if (m_nTimePending) {
      S->stAbsTime = m_stStartTime;
      m_nTimePending = 0;
    } else {
      // nLastTs still holds the previous frame's time stamp, because GetVideoFrameInfo replaces it
      // only after this call. Moving that store ahead would make each step zero.
      idmx_update_global_time(R->nTimeStampMs, S->nLastTs, f, &S->stAbsTime);
    }
  } else if (f == IDMX_SYSTEM_RTPJT) {
    S->stAbsTime = DescriptorTime(R->stDescriptor);
  }
  return IDMX_OK;
}

uint32_t CIDMXManager::GetReferenceLevel(uint32_t nCodec, const uint8_t* pData, uint32_t nLen) {
  if (pData == nullptr || nLen < 5) return 0;
  // Starting at index 1 and looking for 00 01 finds three-byte and four-byte start codes alike,
  // and the bound keeps h[1] readable. The first unit found decides.
  for (uint32_t i = 1; i + 3 < nLen; ++i) {
    if (pData[i] == 0x00 && pData[i + 1] == 0x01) {
      const uint8_t* h = pData + i + 2;
      if (nCodec == IDMX_CODEC_H265) {
        const uint32_t tid = h[1] & 7u;
        return tid < 4 ? tid : 0;
      }
      // H.264 keeps the level in bits 5 and 6 of the header: 0x61 gives 3, 0x41 gives 2, 0x01
      // gives 0.
      return (h[0] >> 5) & 3u;
    }
  }
  return 0;
}

// Brings one video frame from raw record to deliverable state: decrypt, analyse, judge the result,
// pass the key-frame gate, then update the stream's block. The steps depend on this order, since
// analysis needs clear bytes and several later steps read the previous frame's values before they
// are replaced.
uint32_t CIDMXManager::GetVideoFrameInfo(DemuxerFrameRecord* R) {
  StreamState* S = &m_astStream[m_nCurStream];
  DemuxVideoBlock* V = &m_astVideo[m_nCurStream];
  const uint32_t nCodec = R->nCodec;
  const uint32_t f = m_nSystemFormat;
  const bool bEncrypted = R->nEncryptType != 0;
  const bool bKeepEncrypted = (m_nFlags & IDMX_FLAG_KEEP_ENCRYPTED) != 0;

  // 1. The start-code check does not apply to encrypted, multi-frame or re-split input.
  if (bEncrypted || R->nMfiSum != 0 || (m_nFlags & IDMX_FLAG_RESPLIT)) m_nStartCodeCheck = 0;

  // 2. The bytes of the frame.
  const uint8_t* pData = (m_nFlags & IDMX_FLAG_WITH_PACKETS) ? R->pElemData : R->pData;
  uint32_t nLen = (m_nFlags & IDMX_FLAG_WITH_PACKETS) ? R->nElemLength : R->nLength;
  if (pData == nullptr) return IDMX_E_PARA;
  IdmxAnalysisHint stHint = {};
  // SVAC analysis continues from values learned in earlier frames; they go in through the hint and
  // are saved again in step 11.
  if (nCodec == IDMX_CODEC_SVAC) std::memcpy(stHint.anSvac, m_anSvac, sizeof(m_anSvac));

  // 3. Multi-frame pictures: measure the inner frames, analyse the first.
  if (R->nMfiSum != 0) {
    uint32_t r = GetMfiCodecResolution(pData, nLen, nCodec, &R->stMfi);
    if (r != IDMX_OK) return r;
    if (nLen < 12) return IDMX_E_DATA;
    const uint32_t nInner =
        (uint32_t(pData[4]) << 24) | (uint32_t(pData[5]) << 16) | (uint32_t(pData[6]) << 8) | pData[7];
    // The subtraction is sound because nLen is at least 12 by now; the analysis then sees the
    // first inner frame alone.
    if (nInner > nLen - 12) return IDMX_E_DATA;
    pData += 12;
    nLen = nInner;
  }

  // 4. Encrypted input that is to leave clear is decrypted in place.
  m_stUnits.nCount = 0;
  if (bEncrypted && !bKeepEncrypted) {
    if (!m_nKeyPresent) {
      SendMessage(0x80210003, 2, "CIDMXManager::GetVideoFrameInfo", __LINE__);
      // Makes the following OutputData describe the frame without its bytes, so the caller can
      // find out which kind of key to supply.
      m_nKeyNeeded = 1;
      return IDMX_E_KEY;
    }
    // Decryption works in the demuxer's buffer. The length goes in by address, so the steps below
    // use the value the decryption leaves.
    const uint32_t r = DecryptFrame(R, const_cast<uint8_t*>(pData), &nLen);
    if (r != IDMX_OK) return r;
  }

  IdmxVideoAnalysis an = {};
  uint32_t nResult = IDMX_OK;
  if (bEncrypted && bKeepEncrypted) {
    // 5. Left encrypted: no analysis, the unit list of the frame when it
    // fits the frame's table.
    const IdmxNalList* L = ListFor(R);
    if (L != nullptr && NalListMatchesFrame(L->lengths, L->count, nLen, VT_NAL_SIZE_MAX)) {
      R->stNalTable.stTable.nCount = L->count;
      // The match test has already limited the count to the table's size, so this copy cannot run
      // past it.
      std::memcpy(R->stNalTable.stTable.anSize, L->lengths, L->count * 4);
    }
  } else {
    const uint32_t nKind = R->stDescriptor.nStreamKind;
    // Applies to single-picture PS or TS frames of three codecs; stream kinds 130 and 132 are
    // excluded and take the normal analysis.
    const bool bResplit = (m_nFlags & IDMX_FLAG_RESPLIT) && (f == IDMX_SYSTEM_PS || f == IDMX_SYSTEM_TS) &&
                          (nCodec == IDMX_CODEC_H264 || nCodec == IDMX_CODEC_H265 || nCodec == IDMX_CODEC_SVAC) &&
                          nKind != 130 && nKind != 132 && R->nMfiSum == 0;
    if (bResplit || (f == IDMX_SYSTEM_RAW && nCodec == IDMX_CODEC_MJPEG)) {
      // 6. A re-split frame carries its own analysis, and so does a raw
      // MJPEG frame, which the splitter typed.
      an.wWidth = static_cast<uint16_t>(R->unInfo.video.nWidth);
      an.wHeight = static_cast<uint16_t>(R->unInfo.video.nHeight);
      an.wFrameType = static_cast<uint16_t>(R->unInfo.video.nFrameKind);
      an.wInterlace = static_cast<uint16_t>(R->unInfo.video.nInterlace);
      an.fFrameRate = R->unInfo.video.fFrameRate;
      an.nParamSetWord = R->nParamSetWord;
      an.byFlag2 = static_cast<uint8_t>(R->stDescriptor.nFlags & 0x80u);
    } else if ((nCodec >= 0x301 && nCodec <= 0x303) || nCodec == 0x802) {
      // 7. No analysis for these codecs.
      an.wFrameType = IDMX_FRAME_I;
    } else {
      // 8. The analysis.
      bool bSkip = false;
      if (m_nStartCodeCheck) {
        stHint.byStartCodeCheck = 1;
        if ((R->nBoundary & IDMX_BOUNDARY_SEEN) == 0) {
          const bool bStart = nLen > 4 && pData[0] == 0 && pData[1] == 0 &&
                              (pData[2] == 1 || (pData[2] == 0 && pData[3] == 1));
          // A frame that does not begin with a start code is not analysed at all, as it may be a
          // continuation with no header to read.
          if (!bStart) {
            // Keep the last size and rate; the type comes from the container.
            bSkip = true;
            an.wWidth = m_stLastAnalysis.wWidth;
            an.wHeight = m_stLastAnalysis.wHeight;
            an.fFrameRate = m_stLastAnalysis.fFrameRate;
            const uint32_t k = R->unInfo.video.nFrameKind;
            an.wFrameType = static_cast<uint16_t>(k >= 1 && k <= 3 ? idmx_map_frame_type(nCodec, k) : IDMX_FRAME_P);
          }
        }
      }
      if (!bSkip) {
        if (f == IDMX_SYSTEM_PS && (m_nFlags & IDMX_FLAG_WITH_PACKETS) == 0 &&
            (nCodec == IDMX_CODEC_H264 || nCodec == IDMX_CODEC_H265) && R->nSubFrameCount <= 64) {
          // The sub-frame offsets refer to the frame as the demuxer delivered it. For multi-frame
          // input pData has moved by 12, and decryption may have changed the length, so in both
          // cases they are not to be used.
          stHint.nUse = (R->nMfiSum != 0 || bEncrypted) ? 0 : 1;
          stHint.nCount = R->nSubFrameCount;
          stHint.pnOffsets = R->anSubFrameOffset;
        }
        std::memset(&R->stNalTable, 0, sizeof(R->stNalTable));
        nResult = idmx_analyse_video(nCodec, pData, nLen, &stHint, &an, &R->stNalTable);
        m_stLastAnalysis = an;
        if (nCodec == IDMX_CODEC_H265 && nResult == IDMX_OK) {
          uint32_t nPps = 0, nCarries = 0;
          const uint32_t p = idmx_analyse_pps_id(pData, nLen, &nPps, &nCarries);
          if (p == IDMX_OK) {
            // A frame that carries the parameter set updates the remembered id; any other frame
            // must name the same one. After id 0 was carried, a frame naming 1 fails with
            // IDMX_E_PPS instead of being handed to a decoder that lacks its parameters.
            if (nCarries) {
              m_nLastPpsId = nPps;
            } else if (m_nLastPpsId != kUnset && m_nLastPpsId != nPps) {
              SendMessage(0x80210004, 2, "CIDMXManager::GetVideoFrameInfo", __LINE__);
              nResult = IDMX_E_PPS;
            }
          } else {
            nResult = p;
          }
        }
      }
    }

    // A decrypted H.264 unit whose NAL header has its forbidden bit set
    // cannot come from the right key.
    if (bEncrypted && nCodec == IDMX_CODEC_H264 && HasForbiddenNalBit(m_stUnits)) nResult = IDMX_E_KEY;

    // 9. Encrypted PS frames must agree with the container's frame kind.
    if (nResult == IDMX_OK && bEncrypted && f == IDMX_SYSTEM_PS && R->nDescriptorPresent) {
      // A wrong key can leave bytes that still parse by chance, so the type found is compared with
      // the kind the container states in clear.
      const uint32_t k = R->unInfo.video.nFrameKind;
      if ((an.wFrameType == IDMX_FRAME_I && k != 1) ||
          ((an.wFrameType == IDMX_FRAME_P || an.wFrameType == IDMX_FRAME_B) && k != 2))
        nResult = IDMX_E_FRAME_TYPE;
    }

    // 10. Statistics and failure.
    if (m_nFramesInWindow >= 3 * m_nWindow) m_nFramesInWindow = m_nFailCount = m_nEncryptedCount = 0;
    // These counters feed the wrong-key decision below and start again after three windows, so
    // that old results do not outweigh recent ones.
    ++m_nFramesInWindow;
    if (bEncrypted) ++m_nEncryptedCount;
    if (nResult != IDMX_OK && !m_nStartCodeCheck) {
      const uint32_t nPkt = IDMX_FLAG_WITH_PACKETS | IDMX_FLAG_DAMAGED_FRAMES;
      // When both flags are set the caller wants the data whatever its state, so a frame that
      // failed analysis is still delivered, marked as packets.
      if ((m_nFlags & nPkt) == nPkt) {
        m_nCurFrameType = IDMX_FRAME_PACKETS;
        m_nFrameComplete = 1;
        return IDMX_OK;
      }
      // With a trusted container the failure is ignored and only the frame type is replaced, by
      // the container's.
      if ((m_nFlags & IDMX_FLAG_TRUST_CONTAINER) == 0) {
        const bool bWrongKeyIrap = bEncrypted && nCodec == IDMX_CODEC_H265 && nResult == 0x80000004u &&
                                   LooksLikeH265Irap(m_stUnits);
        if (nResult != IDMX_E_KEY) nResult = bWrongKeyIrap ? IDMX_E_KEY : IDMX_E_DATA;
        SendMessage(0x8021000D, 2, "CIDMXManager::GetVideoFrameInfo", __LINE__);
        if (!bEncrypted) return nResult;
        // Decrypted frames that keep failing mean a wrong key.
        ++m_nFailCount;
        // One bad frame may be plain damage, so the key is blamed only after a full window: with
        // 50 encrypted frames, 26 failures give 0.52 and ask for a new key, 25 give 0.50 and do
        // not.
        if (m_nEncryptedCount != 0 && m_nFramesInWindow >= m_nWindow &&
            static_cast<float>(m_nFailCount) / static_cast<float>(m_nEncryptedCount) >= 0.51f) {
          SendMessage(0x80210005, 2, "CIDMXManager::GetVideoFrameInfo", __LINE__);
          m_nFramesInWindow = m_nFailCount = m_nEncryptedCount = 0;
          m_nKeyNeeded = 1;
          return IDMX_E_KEY;
        }
        return nResult;
      }
      an.wFrameType = static_cast<uint16_t>(idmx_map_frame_type(nCodec, R->unInfo.video.nFrameKind));
    }
  }
  // The parameter-set word is still that of the stream's previous frame, as step 19 writes it
  // later. The warning reaches the caller through byte 1 of the private area.
  if (bEncrypted && V->nParamSetWord == 0) R->byParamSetWarning = 1;

  // 11. The stream's video state is valid.
  V->nValid = 1;
  if (nCodec == IDMX_CODEC_SVAC && an.wSvacMarker == 1) {
    V->nValid = 2;
    // Only a frame with the marker renews the stored values, so the ones in use survive frames
    // that carry none.
    std::memcpy(m_anSvac, stHint.anSvac, sizeof(m_anSvac));
    R->nLength = nLen;
  }

  // 12. The frame type.
  uint32_t r = GetFrameType(pData, nLen, an.wFrameType, R);
  if (r != IDMX_OK) return r;

  // 13-15. Key-frame gate.
  if (!S->nKeySeen && an.wFrameType == IDMX_FRAME_I) R->nBoundary |= IDMX_BOUNDARY_SEEN;
  // An I-frame opens the gate for its stream and fixes the bases that relative times and frame
  // numbers count from. Each base is set only while unset, so later I-frames do not move it.
  if (m_nCurFrameType == IDMX_FRAME_I) {
    if ((nCodec == IDMX_CODEC_H264 || nCodec == IDMX_CODEC_H265) && an.nParamSetWord == 0)
      SendMessage(0x80210010, 2, "CIDMXManager::GetVideoFrameInfo", __LINE__);
    S->nKeySeen = 1;
    if (S->nFirstTs == kUnset) S->nFirstTs = R->nTimeStampMs;
    if (S->nFirstFrameNum == kUnset) S->nFirstFrameNum = R->unInfo.video.nFrameNum;
    // Private data is timed against the first video key frame, not against its own first unit.
    if (m_nPrivateFirstTs == kUnset) m_nPrivateFirstTs = S->nFirstTs;
    m_nAnyKeySeen = 1;
  }
  // Until the first I-frame the pictures could not be decoded, so they are dropped without an
  // error: the result is IDMX_OK with nothing complete.
  if (!S->nKeySeen) return IDMX_OK;

  // 16. Values refreshed at I-frames.
  const FrameVideoInfo& vi = R->unInfo.video;
  if (m_nCurFrameType == IDMX_FRAME_I) {
    if (an.nExtMarker == 1) {
      R->anExtension[0] = 1;
      R->anExtension[1] = 1;
      std::memcpy(&R->anExtension[2], an.anExt, sizeof(an.anExt));
    }
    float fRate = 25.0f;
    // Counts in sixteenths of a frame: 25 gives 400 and passes, 0.05 gives 0 and fails. The
    // container's rate goes first, then the analysed one unless the container is trusted, then 25.
    const int64_t n16 = TruncOrOut(double(vi.fFrameRate) * 16.0);
    if (n16 >= 1 && n16 <= 7680) {
      fRate = vi.fFrameRate;
    } else if (an.fFrameRate >= 0.0625f && an.fFrameRate <= 480.0f && (m_nFlags & IDMX_FLAG_TRUST_CONTAINER) == 0) {
      fRate = an.fFrameRate;
    }
    m_fFrameRate = fRate;
    // Whole milliseconds, rounded down: 25 gives 40 and 29.97 gives 33. The test keeps a tiny rate
    // from producing a huge interval.
    m_nFrameInterval = fRate < 0.001f ? 40 : static_cast<uint32_t>(1000.0f / fRate);
    // Starts from the container's flags and adds what the analysis found. Bits 0x01 and 0x02 are
    // read again below for the reference level and the ms clock.
    uint32_t nFlagsWord = R->nDescriptorPresent ? R->stDescriptor.nFlags : 0;
    if (an.wInterlace != 0 || an.byInterlace != 0 || vi.nInterlace != 0) nFlagsWord |= 0x20;
    if (an.byFlag1) nFlagsWord |= 0x40;
    if (an.byFlag2) nFlagsWord |= 0x80;
    m_nDescriptorFlags = nFlagsWord;
    uint32_t w = V->wWidth, h = V->wHeight;
    // For clear data the analysed size wins, then the last good size, then the container's. Data
    // left encrypted cannot be analysed, so there the container comes first. If nothing is known,
    // the stream keeps its present size.
    if (!(bEncrypted && bKeepEncrypted)) {
      if (an.wWidth != 0 && an.wHeight != 0) {
        w = an.wWidth;
        h = an.wHeight;
        m_nLastWidth = w;
        m_nLastHeight = h;
      } else if (m_nLastWidth != 0 && m_nLastHeight != 0) {
        w = m_nLastWidth;
        h = m_nLastHeight;
      } else {
        if (vi.nWidth != 0) w = vi.nWidth;
        if (vi.nHeight != 0) h = vi.nHeight;
      }
    } else if (vi.nWidth != 0 && vi.nHeight != 0) {
      w = vi.nWidth;
      h = vi.nHeight;
    } else {
      if (an.wWidth != 0) w = an.wWidth;
      if (an.wHeight != 0) h = an.wHeight;
    }
    if (R->nMfiSum != 0) {
      if (R->stMfi.nVersion != 2) {
        // Pictures standing side by side add up in width only: three of 1920 x 1080 make 5760 x
        // 1080. Version 2 brings its own total size instead.
        w *= R->nMfiSum;
        R->stMfi.nTotalWidth = w;
        R->stMfi.nTotalHeight = h;
      } else {
        w = R->stMfi.nTotalWidth;
        h = R->stMfi.nTotalHeight;
      }
    }
    V->wWidth = static_cast<uint16_t>(w);
    V->wHeight = static_cast<uint16_t>(h);
    // The display size describes a single inner picture, so it is not applied to a multi-frame
    // composition.
    if (an.wDisplayWidth != 0 && an.wDisplayHeight != 0 && R->nMfiSum == 0) {
      V->wDisplayWidth = an.wDisplayWidth;
      V->wDisplayHeight = an.wDisplayHeight;
      V->nReorderFrames = an.wReorderFrames;
    }
    V->fFrameRate = fRate;
    V->nAnalysisWord = an.wAnalysisWord;
    V->nFrameInterval = m_nFrameInterval;
    V->nDescriptorFlags = nFlagsWord;
    if (R->nDescriptorPresent) {
      V->nDescriptorWord = vi.nDescriptorWord;
      for (int i = 0; i < 4; ++i) V->awCrop[i] = static_cast<uint16_t>(vi.anCrop[i]);
    }
    if (an.wColourPresent) {
      V->nColourPresent = 1;
      std::memcpy(V->awColour, an.awColour, sizeof(V->awColour));
    } else {
      // Clears colour values left by an earlier I-frame, which would otherwise be reported for a
      // picture without any.
      V->nColourPresent = 0;
      std::memset(V->awColour, 0, sizeof(V->awColour));
    }
    CheckDecordParam(w, h, an.fFrameRate, R);
    if (bEncrypted) {
      // Sets how many frames the wrong-key decision waits for: 25 frames per second give 50, 5
      // give 25, and 1 or less gives 2. Slow streams thus get a decision without waiting for many
      // pictures.
      if (fRate <= 1.0f)
        m_nWindow = 2;
      else if (fRate < 10.0f)
        m_nWindow = static_cast<uint32_t>(fRate * 5.0f);
      else
        m_nWindow = static_cast<uint32_t>(fRate * 2.0f);
    }
  } else if (f == IDMX_SYSTEM_ZAV && (m_nFlags & IDMX_FLAG_TRUST_CONTAINER)) {
    if (vi.nWidth != 0) V->wWidth = static_cast<uint16_t>(vi.nWidth);
    if (vi.nHeight != 0) V->wHeight = static_cast<uint16_t>(vi.nHeight);
    V->fFrameRate = (vi.fFrameRate >= 0.0625f && vi.fFrameRate <= 480.0f) ? vi.fFrameRate : 25.0f;
  }

  // 17. Absolute time, the codec-check sample and frame numbers.
  UpdateAbsoluteTime(m_nCurFrameType, R, S);
  TakeCodecSample(pData, nLen, R);
  uint32_t nFrameNum;
  const bool bTrust = (m_nFlags & IDMX_FLAG_TRUST_CONTAINER) != 0;
  // These cases take the frame number from the container; in all others the stream's own counter
  // supplies it.
  if (R->nDescriptorPresent || ((f == IDMX_SYSTEM_ZAV || f == IDMX_SYSTEM_PS) && bTrust) ||
      f == IDMX_SYSTEM_MPEG4 || f == IDMX_SYSTEM_AVI || f == IDMX_SYSTEM_DHAV) {
    nFrameNum = vi.nFrameNum;
  } else {
    nFrameNum = S->nFrameCounter++;
  }
  V->nFrameNum = nFrameNum;
  V->nRelFrameNum = nFrameNum - S->nFirstFrameNum;

  // 18. Time-stamp jumps.
  if (m_pfnMessage != nullptr && V->fFrameRate != 0.0f) {
    // Unsigned, so a step back becomes a very large value and is reported like a jump ahead. At 25
    // frames per second the limit is 3 * 40 = 120 ms. The stored time must still be the previous
    // frame's, hence the place before step 19.
    const uint32_t d = R->nTimeStampMs - V->nTimeStampMs;
    const uint64_t nMax = 3ull * static_cast<uint64_t>(1000.0f / V->fFrameRate);
    if ((d < 1 || d > nMax) && d != 0xFFFFFFFFu && V->nTimeStampMs != 0)
      SendMessage(0x8021000E, 1, "CIDMXManager::GetVideoFrameInfo", __LINE__);
  }

  // 19. The stream's video state.
  V->nStreamId = R->nStreamId;
  V->nTimeStampMs = R->nTimeStampMs;
  V->nTimeStampOffset = TsOffset(R->nTimeStampMs, S->nFirstTs, f);
  V->nStreamKind = R->stDescriptor.nStreamKind;
  V->nParamSetWord = an.nParamSetWord;
  V->nFrameType = m_nCurFrameType;
  V->nSvcType = vi.nSvcType;
  S->nLastTs = R->nTimeStampMs;

  // 20. The ms clock.
  if (V->nDescriptorFlags & 0x02) {
    // The clock starts 60000 ms below the frame's offset, wrapping for small ones (offset 0 gives
    // 4294907296), and then advances by the nominal interval, independent of the time stamps. A
    // frame without the flag ends the run, and the next flagged one starts anew.
    S->nMsClock = S->nMsClock != kUnset ? S->nMsClock + V->nFrameInterval : V->nTimeStampOffset - 60000u;
  } else {
    S->nMsClock = kUnset;
  }
  V->nMsClock = S->nMsClock;

  // 21. Reference level.
  V->nReferenceLevel = (m_nCurFrameType == IDMX_FRAME_P && (V->nDescriptorFlags & 0x01))
                           ? GetReferenceLevel(nCodec, pData, nLen)
                           : 0;
  // Set last, so that none of the earlier returns for dropped or failed frames leaves a frame
  // marked as ready.
  m_nFrameComplete = 1;
  return IDMX_OK;
}

uint32_t CIDMXManager::GetAudioFrameDuration(const DemuxerFrameRecord* R) const {
  const uint32_t r = m_stAudio.nSampleRate;
  // Without a sample rate there is nothing to divide by, so the general 40 ms are used.
  if (r == 0) return 40;
  switch (R->nCodec) {
    case IDMX_CODEC_MPEG_AUDIO:
      return 1152000u / r;
    case IDMX_CODEC_AAC:
      // An AAC frame holds 1024 samples, which at 48000 Hz gives 21 ms, rounded down; the MPEG
      // audio case counts 1152 samples, 26 ms at 44100 Hz.
      return 1024000u / r;
    case 0x8011:
      return 2048000u / r;
    default:
      return 40;
  }
}

void CIDMXManager::ParseAdtsHeader(DemuxAudioBlock* A, const uint8_t* p, uint32_t nLen) {
  vt::AdtsHeader h;
  // Without a readable header the container's rate and channels, filled in just before, stay in
  // force.
  if (!vt::ReadAdtsHeader(p, nLen, &h)) return;
  A->nSampleRate = vt::AacSampleRateOfIndex(h.sampling_index);
  A->wChannels = static_cast<uint16_t>(h.channel_config);
}

uint32_t CIDMXManager::GetAudioFrameInfo(DemuxerFrameRecord* R) {
  StreamState* S = &m_astStream[m_nCurStream];
  const uint8_t* pData = (m_nFlags & IDMX_FLAG_WITH_PACKETS) ? R->pElemData : R->pData;
  const uint32_t nLen = (m_nFlags & IDMX_FLAG_WITH_PACKETS) ? R->nElemLength : R->nLength;
  if (pData == nullptr) return IDMX_E_PARA;
  // Audio waits until any video stream has shown a key frame, so that sound does not start ahead
  // of the picture. The frame is dropped without an error.
  if (!m_nAnyKeySeen) return IDMX_OK;
  if (R->nEncryptType != 0 && (m_nFlags & IDMX_FLAG_KEEP_ENCRYPTED) == 0) {
    if (!m_nKeyPresent) {
      SendMessage(0x80210006, 2, "CIDMXManager::GetAudioFrameInfo", __LINE__);
      m_nKeyNeeded = 1;
      return IDMX_E_KEY;
    }
    // No unit list is passed, so the codec alone decides where the encrypted bytes begin, and the
    // length stays the same.
    const uint32_t r = idmx_decrypt_units(const_cast<uint8_t*>(pData), nLen, R->nCodec, R->nEncryptType, m_abyKey,
                                          nullptr, &m_stUnits);
    if (r != IDMX_OK) return r;
  }
  const FrameAudioInfo& ai = R->unInfo.audio;
  m_stAudio.nSampleRate = ai.nSampleRate;
  m_stAudio.wChannels = static_cast<uint16_t>(ai.nChannels);
  m_stAudio.wBitsPerSample = static_cast<uint16_t>(ai.nBitsPerSample);
  m_stAudio.nBitRate = ai.nBitRate;
  m_stAudio.awValues[0] = ai.awValues[0];
  m_stAudio.awValues[1] = ai.awValues[1];
  m_stAudio.nValue = ai.nValue;
  m_stAudio.nStreamId = R->nStreamId;
  // In PS and TS the ADTS header in the data itself overrides the container's values. It has to be
  // read after decryption.
  if ((m_nSystemFormat == IDMX_SYSTEM_PS || m_nSystemFormat == IDMX_SYSTEM_TS) && R->nCodec == IDMX_CODEC_AAC)
    ParseAdtsHeader(&m_stAudio, pData, nLen);
  if (S->nFirstTs == kUnset) {
    S->nFirstTs = R->nTimeStampMs;
    S->nFirstFrameNum = 0;
  }
  // Only in these cases is an audio frame's absolute time kept, using the descriptor's time.
  const bool bCount = m_nSystemFormat == IDMX_SYSTEM_ZAV || ((m_nFlags & IDMX_FLAG_NO_KEY_WAIT) && m_nStreamCount <= 1);
  if (bCount && m_nStreamCount < 16) {
    // Borrows the first unused stream entry to remember the last descriptor time, which is why a
    // full table is excluded. FindStream clears the entry when a new stream takes it.
    StreamState& L = m_astStream[m_nStreamCount];
    const GlobalTime16 t = DescriptorTime(R->stDescriptor);
    // A descriptor time that repeats is refined by the time stamps: two frames 64 ms apart under
    // the same time end up 64 ms apart. A changed one is taken over directly.
    if (SameTime(t, L.stAbsTime)) {
      if (IsSet(S->stAbsTime)) idmx_update_global_time(R->nTimeStampMs, S->nPrevTs, m_nSystemFormat, &S->stAbsTime);
    } else {
      S->stAbsTime = t;
    }
    L.stAbsTime = t;
    S->nPrevTs = R->nTimeStampMs;
  }
  S->nLastTs = R->nTimeStampMs;
  ++S->nFrameCounter;
  m_stAudio.nTimeStamp = R->nTimeStampMs;
  m_stAudio.nTimeStampOffset = S->nLastTs - S->nFirstTs;
  m_stAudio.nFrameDuration = GetAudioFrameDuration(R);
  m_nCurFrameType = IDMX_FRAME_AUDIO;
  m_nFrameComplete = 1;
  return IDMX_OK;
}

// Keeps the type and the big-endian subtype from the first two bytes: 01 02 gives 258. Payloads
// under 8 bytes are refused before anything is stored.
uint32_t CIDMXManager::TakePrivateHead(const uint8_t* pPayload, uint32_t nLen, uint32_t nType, const char* pszFunction) {
  if (nLen < 8) {
    SendMessage(0x80210007, 2, pszFunction, __LINE__);
    return IDMX_E_PARA;
  }
  m_stPrivate.nPrivateType = nType;
  m_stPrivate.nSubType = (uint32_t(pPayload[0]) << 8) | pPayload[1];
  return IDMX_OK;
}

// Intelligent-analysis and common private payloads are handed on unread.
uint32_t CIDMXManager::ProcessIntelFrame(const uint8_t* pPayload, uint32_t nLen, uint32_t nType) {
  return TakePrivateHead(pPayload, nLen, nType, "CIDMXManager::ProcessIntelFrame");
}

uint32_t CIDMXManager::ProcessPrivtFrameCom(const uint8_t* pPayload, uint32_t nLen, uint32_t nType) {
  return TakePrivateHead(pPayload, nLen, nType, "CIDMXManager::ProcessPrivtFrameCom");
}

uint32_t CIDMXManager::GetPrivateFrameInfo(DemuxerFrameRecord* R) {
  StreamState* S = &m_astStream[m_nCurStream];
  const uint8_t* pUnit = (m_nFlags & IDMX_FLAG_WITH_PACKETS) ? R->pElemData : R->pData;
  const uint32_t nLen = (m_nFlags & IDMX_FLAG_WITH_PACKETS) ? R->nElemLength : R->nLength;
  if (pUnit == nullptr || nLen < 4) {
    SendMessage(0x80210007, 2, "CIDMXManager::GetPrivateFrameInfo", __LINE__);
    return IDMX_E_DATA;
  }
  // The unit lies in the demuxer's buffer, where point-of-sale text is
  // decrypted in place.
  uint8_t* pPayload = const_cast<uint8_t*>(pUnit) + 4;
  const uint32_t nPayload = nLen - 4;
  const uint32_t nType = R->unInfo.priv.nPrivateType;
  // Unit lists pass before the first key frame, since the list precedes the frame it describes and
  // the first I-frame may need it for its decryption.
  if (!m_nAnyKeySeen && nType != 21) return IDMX_OK;
  uint32_t r = IDMX_OK;
  switch (nType) {
    case 2:
      r = ProcessCodecFrame(pPayload, nPayload, R->nTimeStampMs);
      break;
    case 7:
      r = ProcessPOSFrame(pPayload, nPayload);
      break;
    case 21:
      r = ProcessNalLengthList(pPayload, nPayload);
      // Notes which time stamp the list belongs to, and only if the list was accepted.
      if (r == IDMX_OK) m_nNalListTs = R->nTimeStampMs;
      break;
    case 3:
    case 4:
    case 5:
    case 0x1007:
      r = ProcessIntelFrame(pPayload, nPayload, nType);
      break;
    default:
      r = ProcessPrivtFrameCom(pPayload, nPayload, nType);
      break;
  }
  // A rejected unit leaves the stream's times and counter untouched.
  if (r != IDMX_OK) return r;
  if (S->nFirstTs == kUnset) {
    S->nFirstTs = R->nTimeStampMs;
    S->nFirstFrameNum = 0;
  }
  S->nLastTs = R->nTimeStampMs;
  ++S->nFrameCounter;
  m_stPrivate.nTimeStamp = S->nLastTs;
  m_stPrivate.nTimeStampOffset = TsOffset(S->nLastTs, m_nPrivateFirstTs, m_nSystemFormat);
  if (m_nFlags & IDMX_FLAG_WITH_PACKETS) {
    // With packets the unit pointer refers to the full data behind its first 12 bytes; shorter
    // data gives length 0.
    m_stPrivate.pUnit = R->nLength >= 12 ? R->pData + 12 : R->pData;
    m_stPrivate.nUnitLen = R->nLength >= 12 ? R->nLength - 12 : 0;
  } else {
    m_stPrivate.pUnit = pUnit;
    m_stPrivate.nUnitLen = nLen;
  }
  m_nCurFrameType = IDMX_FRAME_PRIVATE;
  // A unit-length list only feeds the decryption, unless the frames are
  // handed out with their packets or left encrypted.
  m_nFrameComplete = (nType != 21 || (m_nFlags & (IDMX_FLAG_WITH_PACKETS | IDMX_FLAG_KEEP_ENCRYPTED))) ? 1 : 0;
  return IDMX_OK;
}
