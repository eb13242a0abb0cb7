/*
 * Turns one input frame at a time into RTP packets that the caller then pulls out. InputData
 * readies the packer on first use, cuts the frame into units, gathers parameter sets on key
 * frames, encrypts, and leaves the result in m_stUnits and m_stUnit without packing anything.
 * GetOutputData packs a unit only when the packets of the one before are used up, so input data
 * that the units point to has to stay valid until the frame is drained. Headers and packets share
 * m_pbyOutput, so a returned pointer holds only until the next call. A new frame drops whatever
 * packets of the last one were not fetched.
 */
#include "rtp_muxer.h"

#include <cstring>
#include <random>

#include "bitstream/adts.h"
#include "bitstream/byte_io.h"
#include "bitstream/start_code.h"
#include "mpeg2_track.h"
#include "muxer_common.h"

namespace vt::imux {

namespace {

constexpr uint32_t kVideoSsrc = 0x55667788u;
constexpr uint32_t kSecondSsrc = 0x11223344u;
constexpr uint32_t kPrivateSsrc = 0x12345678u;
constexpr uint32_t kCameraMark = 130;

bool IsAudioFrame(uint32_t t) { return t == FRAME_TYPE_AUDIO || t == FRAME_TYPE_AUDIO_1007; }

// Zero means "no seed given" to the constructor, so a drawn 0 is turned into 1 and a seed in use
// is never 0.
uint32_t DrawSeed() {
  std::random_device rd;
  uint32_t s = rd();
  return s != 0 ? s : 1;
}

// The JPEG type of a picture from its SOF0 luminance sampling: 0 for 4:2:2
// (2 x 1), 1 for 4:2:0 (2 x 2); 1 when the picture does not say.
uint8_t JpegTypeOf(const uint8_t* d, uint32_t n) {
  // After the marker FF C0 come length (2 bytes), precision (1), height (2), width (2), component
  // count (1) and the first component's id (1), which puts its sampling byte at i + 11. The loop
  // bound keeps that read inside the data, and a very short picture falls through to the default.
  for (uint32_t i = 0; i + 12 < n; ++i) {
    if (d[i] != 0xFF || d[i + 1] != 0xC0) continue;
    const uint8_t s = d[i + 11];
    return s == 0x21 ? 0 : 1;
  }
  return 1;
}

// A table apart from PayloadType: 0x7261 gives 103 here and 102 there, and a codec without an
// entry gives all ones instead of 255. A change to one table does not reach the other.
uint32_t RecordAudioPt(uint32_t c) {
  switch (c) {
    case 0x2000: return 14;
    case 0x2001: return 104;
    case 0x2002: return 100;
    case 0x3002: return 115;
    case 0x7000: case 0x7001: return 11;
    case 0x7110: return 0;
    case 0x7111: return 8;
    case 0x7221: return 98;
    case 0x7260: case 0x7261: return 103;
    case 0x7262: return 102;
    default: return 0xFFFFFFFFu;
  }
}

}  // namespace

CRTPMuxer::CRTPMuxer(uint32_t dwSeed) : m_dwSeed(dwSeed != 0 ? dwSeed : DrawSeed()), m_cPrivate(kPrivateRulePS) {}

CRTPMuxer::~CRTPMuxer() { Release(); }

// Serves both the destructor and the undo step of a failed Setup. Pointers, capacities and the
// header flag go back to their state before setup, so nothing later uses freed memory and the
// header is still owed.
void CRTPMuxer::Release() {
  imux_mem_free(m_pPackerMem);
  imux_mem_free(m_pbyOutput);
  imux_mem_free(m_pbyRecord);
  m_pPackerMem = nullptr;
  m_pbyOutput = nullptr;
  m_pbyRecord = nullptr;
  m_hPacker = nullptr;
  m_dwCapacity = 0;
  m_dwRecordCap = 0;
  m_dwRecordLen = 12;
  m_bHeaderPending = true;
}

// Only the pointer is kept, so the key bytes must outlive every frame that is encrypted with them.
// Setting a key does not start encryption by itself; a frame also has to name an encryption type.
uint32_t CRTPMuxer::SetEncryptKey(const uint8_t* pKey, uint32_t dwKeyLen) {
  if (pKey == nullptr || dwKeyLen == 0) return IMUX_E_PARA;
  m_pKey = pKey;
  m_dwKeyLen = dwKeyLen;
  return IMUX_OK;
}

// The RTP payload type field has 7 bits, so 255 can't be a real value and marks a codec without
// one.
uint32_t CRTPMuxer::PayloadType(uint32_t c) {
  switch (c) {
    case 0x100: case 1: case 3: case 5: return 96;
    case 2: return 32;
    case 4: return 26;
    case 6: return 99;
    case 0x2000: return 14;
    case 0x2001: return 104;
    case 0x2002: return 100;
    case 0x3002: return 115;
    case 0x7000: case 0x7001: return 11;
    case 0x7110: return 0;
    case 0x7111: return 8;
    case 0x7221: return 98;
    case 0x7231: return 4;
    case 0x7260: return 103;
    case 0x7261: case 0x7262: return 102;
    case 0x7290: return 18;
    case 0xBDBF: return 112;
    default: return 255;
  }
}

// The RTP clock is not always the sampling rate: 0x2000 runs at 90 kHz whatever its rate. Where
// the rate does count, a frame that leaves it at 0 gets 8000, so the clock is never 0.
uint32_t CRTPMuxer::AudioClockHz(uint32_t c, uint32_t rate) {
  switch (c) {
    case 0x2000: return 90000;
    case 0x2001: case 0x2002: case 0x3002: case 0x7000: case 0x7001: return rate != 0 ? rate : 8000;
    case 0x7221: return 16000;
    default: return 8000;
  }
}

// ms x clock / 1000 in 64 bits, rounded: no drift at rates that are not
// whole kHz.
uint32_t CRTPMuxer::RtpTimeStamp(uint32_t ms, uint32_t hz) {
  // 25 ms at 44100 Hz is 1102.5 ticks: 1102500 + 500, divided by 1000, gives 1103. At 90 kHz the
  // product passes 32 bits after about 47.7 seconds, hence the 64-bit step; the cast then wraps
  // the result as RTP stamps do.
  return uint32_t((uint64_t(ms) * hz + 500) / 1000);
}

// Rebuilds m_stPara from nothing, so each call needs a frame record that is filled in completely.
// It also writes to the caller's record: with multi-track input, the picture fields and codec of
// track 0 are copied to the top level, where later steps read them. More than one track is
// refused.
uint32_t CRTPMuxer::FillPara(MuxFramePara* p) {
  RtpPackParam& q = m_stPara;
  q = RtpPackParam{};
  if (p->dwMultiTrack) {
    if (p->dwTrackCount > 1) return IMUX_E_PARA;
    CopyPictureFields(p->stTrack[0], p);
    p->dwVideoCodec = p->stTrack[0].dwVideoCodec;
  }
  m_dwVideoCodec = p->dwVideoCodec;
  m_dwAudioCodec = p->dwAudioCodec;
  q.dwVideoStreamType = imux_codec_to_stream_type(p->dwVideoCodec);
  q.dwVideoPt = PayloadType(p->dwVideoCodec);
  q.dwVideoStreamCount = q.dwVideoStreamType != 0 ? 1 : 0;
  if (q.dwVideoStreamType != 0) {
    q.dwStreamFlags |= RTPMUX_STREAM_VIDEO;
    q.dwVideoSsrc[0] = kVideoSsrc;
    if (p->dwStreamKind == kCameraMark) {
      q.dwVideoSsrc[1] = kSecondSsrc;
      q.dwVideoStreamCount = 2;
    }
    RtpVideoDescSource& v = q.stVideo;
    v.dwEncVersion = kEncoderVersion;
    v.dwEncYear = kEncoderYear;
    v.dwEncMonth = kEncoderMonth;
    v.dwEncDay = kEncoderDay;
    v.dwWidth = p->wPicWidth;
    v.dwHeight = p->wPicHeight;
    v.dwFieldA = p->wPicFieldA;
    v.dwFieldB = p->wPicFieldB;
    for (int i = 0; i < 4; ++i) v.dwWord[i] = p->dwPicWord[i];
    v.dwFrameInterval = FrameDuration90k(p->fFrameRate);
    if (p->pCrop != nullptr) {
      v.dwClipFlag = 1;
      for (int i = 0; i < 4; ++i) v.dwClip[i] = p->pCrop[i];
    }
  }
  q.dwAudioStreamType = imux_codec_to_stream_type(p->dwAudioCodec);
  if (q.dwAudioStreamType != 0) {
    q.dwStreamFlags |= RTPMUX_STREAM_AUDIO;
    q.dwAudioSsrc[0] = kSecondSsrc;
    q.dwAudioStreamCount = 1;
    q.dwAudioPt = PayloadType(p->dwAudioCodec);
    // A rate read from an ADTS header wins over the frame record. During the first Setup none has
    // been read yet, so InputData calls FillPara again once it has parsed the header.
    q.dwAudioSampleRate = m_dwAacRate != 0 ? m_dwAacRate : p->dwSampleRate;
    q.dwAudioBitRate = p->dwBitRate;
    q.dwAudioChannelsMinus1 = ChannelsMinusOne(m_dwAacChannels != 0 ? uint8_t(m_dwAacChannels) : p->byChannels);
  }
  m_dwSampleRate = m_dwAacRate != 0 ? m_dwAacRate : p->dwSampleRate;
  q.dwStreamFlags |= RTPMUX_STREAM_PRIVATE;
  q.dwPrivateSsrc = kPrivateSsrc;
  q.dwExtension = 1;
  q.dwPadding = 1;
  q.dwVideoDescMode = p->dwPackerWord[1];
  q.dwPacketSize = p->dwPacketSize;
  q.dwMfiCount = p->dwMfiInnerCount != 0 ? p->dwMfiInnerCount : p->dwMfiCount;
  return IMUX_OK;
}

// Failures return at once without freeing anything; InputData hands Release to m_cSetup as the
// cleanup.
uint32_t CRTPMuxer::Setup(MuxFramePara* p) {
  uint32_t ret = imux_check_para(p);
  if (ret != IMUX_OK) return ret;
  ret = FillPara(p);
  if (ret != IMUX_OK) return ret;
  uint32_t size = 0;
  if (RTPMUX_GetMemSize(&size) != RTPMUX_OK) return IMUX_E_PACKER;
  m_pPackerMem = imux_mem_alloc(64, size);
  m_pbyOutput = static_cast<uint8_t*>(imux_mem_alloc(64, kOutputCapacity));
  m_pbyRecord = static_cast<uint8_t*>(imux_mem_alloc(64, kRecordCapacity));
  if (m_pPackerMem == nullptr || m_pbyOutput == nullptr || m_pbyRecord == nullptr) return IMUX_E_MEMORY;
  m_dwCapacity = kOutputCapacity;
  m_dwRecordCap = kRecordCapacity;
  imux_mem_set(m_pbyRecord, 0, kRecordCapacity);
  // The first 12 bytes are kept free for three 32-bit words that CollectParamSets fills in last,
  // when the total length is known.
  m_dwRecordLen = 12;
  m_stHeader = MediaInfoHeader{};
  ret = imux_write_media_header(p, &m_stHeader);
  if (ret != IMUX_OK) return ret;
  m_stHeader.wSystemFormat = SYSTEM_RTP;
  // The media header waits in the packet buffer itself. This works because GetOutputData hands it
  // out before it packs any unit over it.
  std::memcpy(m_pbyOutput, &m_stHeader, sizeof m_stHeader);
  m_bHeaderPending = true;
  RtpPackCreate cr{};
  cr.dwSize = size;
  cr.pMem = m_pPackerMem;
  cr.stPara = m_stPara;
  cr.dwSeed = m_dwSeed;
  if (RTPMUX_Create(&cr, &m_hPacker) != RTPMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

// Adds one entry, a little-endian length followed by the bytes. With a 512-byte buffer and 12
// bytes used, a set of 600 bytes needs 616, so the capacity doubles to 1024. The 1 MiB limit also
// keeps the doubling from overflowing.
uint32_t CRTPMuxer::AppendRecord(const uint8_t* d, uint32_t n) {
  const uint64_t need = uint64_t(m_dwRecordLen) + 4 + n;
  if (need > 0x100000) return IMUX_E_DATA;
  if (need > m_dwRecordCap) {
    // The record grows past its first 512 bytes when the sets need it.
    uint32_t cap = m_dwRecordCap * 2;
    while (cap < need) cap *= 2;
    uint8_t* b = static_cast<uint8_t*>(imux_mem_alloc(64, cap));
    if (b == nullptr) return IMUX_E_MEMORY;
    std::memcpy(b, m_pbyRecord, m_dwRecordLen);
    // The old buffer goes only after the copy, so a failed allocation leaves the record whole. A
    // record pointer given out earlier dies here, when a later key frame brings larger sets.
    imux_mem_free(m_pbyRecord);
    m_pbyRecord = b;
    m_dwRecordCap = cap;
  }
  vt::StoreLE32(m_pbyRecord + m_dwRecordLen, n);
  std::memcpy(m_pbyRecord + m_dwRecordLen + 4, d, n);
  m_dwRecordLen += 4 + n;
  return IMUX_OK;
}

// Builds the record anew from one key frame and reports IMUX_E_DATA, with the length back at 12,
// when the sets are incomplete. It reads unit types and bodies, so it has to run before the units
// are encrypted.
uint32_t CRTPMuxer::CollectParamSets(const MuxFramePara* p, const uint8_t* data, uint32_t len) {
  m_dwRecordLen = 12;
  const uint32_t st = m_stPara.dwVideoStreamType;
  bool done = false;
  if (st == 0x1B || st == 0x24) {
    bool vps = false, sps = false;
    for (uint32_t i = 0; i < m_stUnits.dwUnitCount && !done; ++i) {
      const MuxUnit& u = m_stUnits.stUnit[i];
      const unsigned sc = vt::StartCodeLengthAt(u.pData, u.dwLen, 0);
      if (u.dwLen <= sc) continue;
      const uint8_t* nal = u.pData + sc;
      const uint32_t n = u.dwLen - sc;
      const uint32_t t = st == 0x1B ? (nal[0] & 31u) : ((nal[0] >> 1) & 63u);
      const bool is_sps = st == 0x1B ? t == 7 : t == 33;
      const bool is_pps = st == 0x1B ? t == 8 : t == 34;
      const bool is_vps = st == 0x24 && t == 32;
      if (!(is_sps || is_pps || is_vps)) continue;
      const uint32_t r = AppendRecord(nal, n);
      if (r != IMUX_OK) return r;
      vps |= is_vps;
      sps |= is_sps;
      // Sets are stored in stream order and the walk ends at the first PPS that has an SPS (for
      // H.265 also a VPS) before it. A PPS that comes too early is stored but does not end the
      // walk.
      if (is_pps && sps && (st == 0x1B || vps)) done = true;
    }
  } else if (st == 0x10) {
    // MPEG-4 Part 2: the configuration segments in front of the picture.
    uint32_t counted = 0;
    size_t at = 0;
    unsigned code = 0;
    if (vt::StartCodeLengthAt(data, len, 0) == 0) return IMUX_E_DATA;
    at = vt::FindStartCode3(data, len, 0);
    while (at < len) {
      const size_t next = vt::FindStartCode3(data, len, at + 3);
      if (next >= len) break;  // the segment after the last start code is not taken
      const uint8_t c = at + 3 < len ? data[at + 3] : 0;
      // Codes B0, B5 and 20 are counted, while 00 is stored without counting. Three counted
      // segments make the record complete; the test is on their number, not on one of each.
      // Entries begin with the code byte, without the 00 00 01 prefix.
      const bool counts = c == 0xB0 || c == 0xB5 || c == 0x20;
      if (counts || c == 0x00) {
        const uint32_t r = AppendRecord(data + at + 3, uint32_t(next - at - 3));
        if (r != IMUX_OK) return r;
        counted += counts;
      }
      at = next;
    }
    (void)code;
    done = counted >= 3;
  }
  (void)p;
  if (!done) {
    m_dwRecordLen = 12;
    return IMUX_E_DATA;
  }
  // The first word is big-endian and counts the bytes after itself; the other words are
  // little-endian. An SPS of 20 bytes and a PPS of 4 give 12 + 24 + 8 = 44 bytes and a first word
  // of 40.
  vt::StoreBE32(m_pbyRecord, m_dwRecordLen - 4);
  const uint32_t v = m_dwVideoCodec;
  vt::StoreLE32(m_pbyRecord + 4, (v == 1 || v == 5 || v == 0x100) ? 96u : 0xFFFFFFFFu);
  vt::StoreLE32(m_pbyRecord + 8, RecordAudioPt(m_dwAudioCodec));
  return IMUX_OK;
}

uint32_t CRTPMuxer::InputData(MuxFramePara* p, MuxFrameExtra* extra, uint8_t* data, uint32_t len) {
  uint32_t ret = CheckInput(p, data, len);
  if (ret != IMUX_OK) return ret;
  // Sixteen SSRCs and sequence counters per kind: a larger track index has none.
  if (p->dwTrackIndex >= RTPMUX_MAX_STREAMS) return IMUX_E_PARA;
  // Clears the state of the previous frame. The flags for the media header and the parameter-set
  // record are left alone, so those still go out if the caller has not fetched them.
  m_dwOutLen = 0;
  m_dwOutPos = 0;
  m_dwUnitIndex = 0;
  m_bFirstPiece = true;
  m_bKey = false;
  m_dwDataType = 0;
  m_stUnits.dwUnitCount = 0;
  ret = m_cSetup.Run([&] { return Setup(p); }, [&] { Release(); });
  if (ret != IMUX_OK) return ret;
  std::memset(&m_stUnit, 0, sizeof(m_stUnit));
  const uint32_t t = p->dwFrameType;
  const bool audio = IsAudioFrame(t);
  // AAC's clock and audio descriptor follow the ADTS header, whatever the
  // frame record says (a source header may leave them out).
  bool aac_changed = false;
  vt::AdtsHeader adts{};
  if (audio && imux_codec_to_stream_type(p->dwAudioCodec) == 0x0F && vt::ReadAdtsHeader(data, len, &adts)) {
    const uint32_t rate = vt::AacSampleRateOfIndex(adts.sampling_index);
    // A sampling index without a known rate changes nothing, and the values found before stay in
    // force.
    if (rate != 0 && (rate != m_dwAacRate || adts.channel_config != m_dwAacChannels)) {
      m_dwAacRate = rate;
      m_dwAacChannels = adts.channel_config;
      aac_changed = true;
    }
  }
  // The packer's parameters are renewed on key frames and on an AAC change. A stream without video
  // has no key frames to wait for, so there each audio frame renews them.
  if (t == FRAME_TYPE_I || aac_changed || (audio && m_stPara.dwVideoStreamType == 0)) {
    ret = FillPara(p);
    if (ret != IMUX_OK) return ret;
    if (RTPMUX_SetPara(m_hPacker, &m_stPara) != RTPMUX_OK) return IMUX_E_PACKER;
  }
  // New audio values reach a receiver before the audio they describe, not
  // only with the next key frame.
  m_bDescriptorsDue = aac_changed && m_stPara.dwVideoStreamType != 0;
  uint8_t* unit_data = data;
  uint32_t unit_len = len;
  if (t == FRAME_TYPE_I || t == FRAME_TYPE_P || t == FRAME_TYPE_B) {
    m_dwDataType = MUX_OUTPUT_VIDEO;
    m_bKey = t == FRAME_TYPE_I;
    m_dwStreamType = m_stPara.dwVideoStreamType;
    m_dwClockHz = 90000;
  } else if (audio) {
    m_dwDataType = MUX_OUTPUT_AUDIO;
    m_dwStreamType = m_stPara.dwAudioStreamType;
    m_dwClockHz = AudioClockHz(m_dwAudioCodec, m_dwSampleRate);
  } else if (t == FRAME_TYPE_PRIVATE) {
    m_dwDataType = MUX_OUTPUT_PRIVATE;
    m_dwStreamType = 0xBD;
    m_dwClockHz = 90000;
    if (len > kPrivatePayloadMax) return IMUX_E_PARA;
    ret = m_cPrivate.Write(p, data, len);
    if (ret != IMUX_OK) return ret;
    // The unit now points into m_cPrivate's buffer, which must stay untouched until GetOutputData
    // has packed it.
    unit_data = m_cPrivate.data();
    unit_len = m_cPrivate.size();
  } else {
    return IMUX_E_SUPPORT;
  }
  if (m_dwStreamType == 0) return IMUX_E_SUPPORT;
  int32_t kind = imux_frame_kind(t);
  RtpPackUnit& u = m_stUnit;
  u.dwFrameKind = kind < 0 ? 0 : uint32_t(kind);
  u.dwCompanyMark = kCompanyMark;
  u.dwStreamKind = p->dwStreamKind;
  u.dwFrameNum = p->dwFrameNum;
  u.dwTimeStamp = RtpTimeStamp(p->dwTimeStamp, m_dwClockHz);
  // PackUnit overwrites the unit's stamp for every access unit, so the frame's own stamp is kept
  // here as the base.
  m_dwFrameRtpTs = u.dwTimeStamp;
  u.dwStreamIndex = p->dwTrackIndex;
  u.dwKey = m_bKey;
  u.stTime = AbsTimeOf(p);
  m_dwPieceMode = p->dwPackerWord[0];
  m_dwTimeStampMs = p->dwTimeStamp;
  m_dwMfiSum = 0;
  m_bAccessUnits = false;
  if (m_dwDataType == MUX_OUTPUT_VIDEO && (p->dwMfiInnerCount != 0 || p->dwMfiCount != 0)) {
    // An MFI picture: its inner frames' units, each marked first or last of
    // its inner frame.
    m_stMfi.dwCount = 0;
    if (p->dwMfiInnerCount != 0) {
      ret = imux_split_mfi_blocks(p, m_dwStreamType, &m_stUnits, &m_stMfi, unit_data, unit_len);
      if (ret != IMUX_OK) return ret;
      // PackUnit reads one m_stMfi entry per unit and sends the declared count with each, so a
      // split that found another number of inner frames is refused.
      if (m_stMfi.dwCount != p->dwMfiInnerCount) return IMUX_E_DATA;
      m_dwMfiSum = p->dwMfiInnerCount;
    } else {
      ret = imux_split_mfi_frame(p, m_dwStreamType, &m_stUnits, &m_stMfi, unit_data, unit_len);
      if (ret != IMUX_OK) return ret;
      m_dwMfiSum = p->dwMfiCount;
      if (p->dwMfiVersion == 2) {
        u.wMfiVersion = 2;
        for (int i = 0; i < 6; ++i) u.dwMfiSplice[i] = p->dwMfiField[i];
      }
    }
  } else if (m_dwDataType == MUX_OUTPUT_VIDEO) {
    ret = imux_split_units(p, m_dwStreamType, &m_stUnits, unit_data, unit_len);
    if (ret != IMUX_OK) return ret;
  } else {
    m_stUnits.stUnit[0] = MuxUnit{unit_data, unit_len, 0};
    m_stUnits.dwUnitCount = 1;
    if (m_dwStreamType == 0x0F) SplitAdtsFrames(unit_data, unit_len);
  }
  // This must come before EncryptFrame, while the unit headers are still readable. A failed
  // collection has already cut the record to its bare 12 bytes, so the found flag is taken back as
  // long as the record has not gone out.
  if (m_bKey && (m_dwStreamType == 0x1B || m_dwStreamType == 0x24 || m_dwStreamType == 0x10)) {
    if (CollectParamSets(p, data, len) == IMUX_OK) {
      m_bParamSetsFound = true;
    } else if (m_bRecordPending) {
      m_bParamSetsFound = false;
    }
  }
  m_bJpegOverride = extra != nullptr && extra->byJpegOverride != 0;
  if (m_bJpegOverride) {
    m_byJpegQ = extra->byJpegQ;
    m_byJpegType = extra->byJpegType;
  }
  if (m_dwStreamType == 0xB1) {
    u.dwJpeg = 1;
    u.abyJpeg[4] = m_bJpegOverride ? m_byJpegType : JpegTypeOf(data, len);
    // In the RTP JPEG payload format a Q of 255 says that the quantisation tables travel with the
    // picture. Width and height count in blocks of 8 pixels, so 1920 becomes 240, and 2040 is the
    // largest size that fits the byte.
    u.abyJpeg[5] = m_bJpegOverride ? m_byJpegQ : 255;
    u.abyJpeg[6] = uint8_t(p->wPicWidth / 8);
    u.abyJpeg[7] = uint8_t(p->wPicHeight / 8);
  }
  ret = EncryptFrame(p);
  // With no units left, GetOutputData has no media to pack, so a frame whose encryption stopped
  // halfway does not go out.
  if (ret != IMUX_OK) m_stUnits.dwUnitCount = 0;
  return ret;
}

void CRTPMuxer::SplitAdtsFrames(uint8_t* data, uint32_t len) {
  // A frame of several ADTS frames (a PES may carry them so) goes out as one
  // access unit per packet, each 1024 samples after the one before.
  uint32_t at = 0, n = 0;
  while (at < len && n < kMaxUnits) {
    uint8_t* f = data + at;
    const uint32_t hl = AdtsHeaderLen(f, len - at);
    if (hl == 0) break;
    const uint32_t fl = AdtsFrameLen(f);
    // A length no larger than its header, or one beyond the remaining data, ends the walk. This
    // keeps the reads in bounds and makes every round move forward.
    if (fl <= hl || fl > len - at) break;
    m_stUnits.stUnit[n++] = MuxUnit{f, fl, 0};
    at += fl;
  }
  if (n < 2) return;
  // Frames of 200, 210 and 190 bytes in 610 bytes of data leave 10 over, so the third unit becomes
  // 200 bytes long.
  if (at < len) m_stUnits.stUnit[n - 1].dwLen += len - at;  // what follows stays with the last
  m_stUnits.dwUnitCount = n;
  m_bAccessUnits = true;
}

// Encrypts the units in place of a clear frame and fills in how the packets declare it. Without a
// key, with type 0, or when the frame's kind is not allowed, it returns IMUX_OK and the frame goes
// out in the clear. An unknown type is refused before any unit is touched.
uint32_t CRTPMuxer::EncryptFrame(const MuxFramePara* p) {
  m_bUnitRecordPending = false;
  if (m_pKey == nullptr || p->dwEncryptType == 0) return IMUX_OK;
  const bool video = m_dwDataType == MUX_OUTPUT_VIDEO;
  const uint32_t kind = video ? kEncryptKindVideo : (m_dwDataType == MUX_OUTPUT_AUDIO ? kEncryptKindAudio : 0);
  if (!imux_encrypt_allowed(p, kind)) return IMUX_OK;
  const uint32_t type = p->dwEncryptType;
  EncryptDeclaration d{};
  if (!EncryptDeclarationOf(type, &d)) return IMUX_E_SUPPORT;
  const uint32_t ret = imux_encrypt_units(p, &m_stUnits, m_pKey, m_dwKeyLen, kind);
  if (ret != IMUX_OK) return ret;
  m_stUnits.dwFrameKind = kind;
  // The extension declares the form; e5 tells the length-prefixed forms.
  RtpPackUnit& u = m_stUnit;
  // Written only after encryption has succeeded. InputData zeroes m_stUnit for each frame, so a
  // clear frame declares nothing.
  u.abyEncrypt[0] = d.byAlgorithm;
  u.abyEncrypt[1] = d.byVariant;
  u.abyEncrypt[2] = d.byMode;
  u.abyEncrypt[3] = d.byKeyClass;
  u.abyEncrypt[4] = EncryptTypeHasPrefix(type) ? 3 : 1;
  u.byClearNal = uint8_t(m_stUnits.stUnit[0].dwClearNalByte);
  if (video && EncryptTypeHasRecord(type) && imux_units_need_record(p, &m_stUnits, kind)) {
    m_dwUnitRecordLen = imux_build_unit_record(p, &m_stUnits, m_byUnitRecord);
    m_bUnitRecordPending = m_dwUnitRecordLen != 0;
  }
  return IMUX_OK;
}

// Grows without keeping the contents, so it may be called only when no unread packets are left in
// the buffer.
uint32_t CRTPMuxer::EnsureOutput(uint32_t need) {
  if (need <= m_dwCapacity) return IMUX_OK;
  uint8_t* b = static_cast<uint8_t*>(imux_mem_alloc(64, need));
  if (b == nullptr) return IMUX_E_MEMORY;
  imux_mem_free(m_pbyOutput);
  m_pbyOutput = b;
  m_dwCapacity = need;
  return IMUX_OK;
}

// Packs the unit at m_dwUnitIndex into the output buffer. The caller must have checked that such a
// unit exists and that the packets before it are used up.
uint32_t CRTPMuxer::PackUnit() {
  RtpPackUnit& u = m_stUnit;
  const uint32_t i = m_dwUnitIndex;
  const uint32_t count = m_stUnits.dwUnitCount;
  // When the input is a piece of a frame, the mode decides the flags and the unit's position does
  // not: 1 ends the frame, 2 opens it, 3 does neither. Otherwise the first and last units of the
  // input carry them.
  switch (m_dwPieceMode) {
    case 1: u.dwFirstUnit = 0; u.dwLastUnit = 1; break;
    case 2: u.dwFirstUnit = 1; u.dwLastUnit = 0; break;
    case 3: u.dwFirstUnit = 0; u.dwLastUnit = 0; break;
    default: u.dwFirstUnit = i == 0; u.dwLastUnit = i + 1 == count; break;
  }
  if (m_bAccessUnits) {
    // Each access unit is a frame of its own to the receiver.
    u.dwFirstUnit = u.dwLastUnit = 1;
    // Counted from the saved base and not from the field, which still holds the previous unit's
    // stamp. The third unit gets the base plus 2048.
    u.dwTimeStamp = m_dwFrameRtpTs + i * 1024;
  }
  if (m_dwMfiSum != 0) {
    const MuxUnitInfoEntry& e = m_stMfi.stEntry[i];
    u.dwFirstUnit = e.dwFirst;
    u.dwLastUnit = e.dwLast;
    u.dwMfiIndex = e.dwSeq;
    u.dwMfiCount = m_dwMfiSum;
    u.dwMfiNew = e.dwFirst;
  }
  u.dwUnitStart = 1;
  u.dwDescriptors = m_bDescriptorsDue && i == 0;
  u.pData = m_stUnits.stUnit[i].pData;
  u.dwLen = m_stUnits.stUnit[i].dwLen;
  u.byClearNal = uint8_t(m_stUnits.stUnit[i].dwClearNalByte);
  // Room for every packet of the unit and two descriptor packets.
  const uint32_t s = rtpmux_packet_size(m_stPara.dwPacketSize);
  // Each packet is taken to carry at least s - 64 bytes, and 4 more bytes hold its length word.
  // For s = 1400 and a unit of 10000 bytes, 10000 / 1336 gives 7, plus 4 makes 11 packets, or
  // 15444 bytes. The limit checked below keeps the sum within 32 bits.
  const uint64_t packets = uint64_t(u.dwLen) / (s > 64 ? s - 64 : 1) + 4;
  const uint64_t need = packets * (s + 4);
  if (need > 0x8000000) return IMUX_E_DATA;
  uint32_t r = EnsureOutput(uint32_t(need));
  if (r != IMUX_OK) return r;
  u.pOut = m_pbyOutput;
  u.dwOutCap = m_dwCapacity;
  u.dwPackets = 0;
  u.dwWritten = 0;
  r = RTPMUX_Process(m_hPacker, &u);
  // Writing nothing counts as a failure, since GetOutputData relies on finding a packet. The unit
  // index moves on only after success, so the next call tries the same unit again.
  if (r != RTPMUX_OK || u.dwWritten == 0) return IMUX_E_PACKER;
  m_dwOutLen = u.dwWritten;
  m_dwOutPos = 0;
  ++m_dwUnitIndex;
  return IMUX_OK;
}

uint32_t CRTPMuxer::PackUnitRecord() {
  m_bUnitRecordPending = false;
  // Works on a copy, so the changes made for the record do not leak into the media units that
  // follow. The copy keeps the frame's stamp and stream index, but drops the encryption and JPEG
  // fields because they describe the media and not the record.
  RtpPackUnit r = m_stUnit;
  r.dwFrameKind = 5;
  r.dwKey = 0;
  r.dwFirstUnit = r.dwLastUnit = r.dwUnitStart = 1;
  r.pData = m_byUnitRecord;
  r.dwLen = m_dwUnitRecordLen;
  std::memset(r.abyEncrypt, 0, sizeof(r.abyEncrypt));
  r.dwJpeg = 0;
  const uint32_t s = rtpmux_packet_size(m_stPara.dwPacketSize);
  const uint64_t packets = uint64_t(r.dwLen) / (s > 64 ? s - 64 : 1) + 2;
  uint32_t ret = EnsureOutput(uint32_t(packets * (s + 4)));
  if (ret != IMUX_OK) return ret;
  r.pOut = m_pbyOutput;
  r.dwOutCap = m_dwCapacity;
  r.dwPackets = r.dwWritten = 0;
  ret = RTPMUX_Process(m_hPacker, &r);
  if (ret != RTPMUX_OK || r.dwWritten == 0) return IMUX_E_PACKER;
  m_dwOutLen = r.dwWritten;
  m_dwOutPos = 0;
  return IMUX_OK;
}

// Hands out one piece per call in a fixed order: media header, parameter-set record, unit-length
// record, then media. Call it until it returns IMUX_E_NO_MORE before giving the next frame.
uint32_t CRTPMuxer::GetOutputData(MuxOutputInfo* info, uint8_t** data, uint32_t* len) {
  if (info == nullptr || data == nullptr || len == nullptr) return IMUX_E_PARA;
  if (m_pbyOutput == nullptr) return IMUX_E_NOT_READY;
  if (m_bHeaderPending) {
    m_bHeaderPending = false;
    info->dwDataType = MUX_OUTPUT_HEADER;
    *data = m_pbyOutput;
    *len = sizeof(MediaInfoHeader);
    return IMUX_OK;
  }
  if (m_bRecordPending && m_bParamSetsFound) {
    m_bRecordPending = false;
    info->dwDataType = MUX_OUTPUT_RTP_PARAM;
    *data = m_pbyRecord;
    *len = m_dwRecordLen;
    return IMUX_OK;
  }
  if (m_bUnitRecordPending) {
    // The frame's unit-length record goes first, in a piece of its own.
    const uint32_t r = PackUnitRecord();
    if (r != IMUX_OK) return r;
    *data = m_pbyOutput;
    *len = m_dwOutLen;
    // The record's packets all leave in this one piece; emptying the window makes the next call
    // pack the first media unit.
    m_dwOutLen = m_dwOutPos = 0;
    SetPieceInfo(info, MUX_OUTPUT_PRIVATE, false, m_dwTimeStampMs, m_bFirstPiece, false);
    m_bFirstPiece = false;
    return IMUX_OK;
  }
  if (m_dwOutPos >= m_dwOutLen) {
    if (m_dwUnitIndex >= m_stUnits.dwUnitCount) return IMUX_E_NO_MORE;
    const uint32_t r = PackUnit();
    if (r != IMUX_OK) return r;
  }
  // One media packet per call; descriptor packets go with the packet behind
  // them, and a private frame's packets all at once.
  const uint32_t start = m_dwOutPos;
  // Every packet has a big-endian length word in front, and those words are part of what the
  // caller gets. A descriptor of 100 bytes before a media packet of 1400 comes out as one piece of
  // 104 + 1404 = 1508 bytes.
  while (m_dwOutPos + 4 <= m_dwOutLen) {
    const uint32_t n = vt::LoadBE32(m_pbyOutput + m_dwOutPos);
    const uint8_t* pkt = m_pbyOutput + m_dwOutPos + 4;
    m_dwOutPos += 4 + n;
    // The mask removes the marker bit from the payload type. The data type is tested as well, so
    // that a private frame's own packets are not taken for descriptors.
    const bool descriptor = m_dwDataType != MUX_OUTPUT_PRIVATE && (pkt[1] & 0x7F) == RTPMUX_PRIVATE_PT;
    if (!descriptor && m_dwDataType != MUX_OUTPUT_PRIVATE) break;
  }
  *data = m_pbyOutput + start;
  *len = m_dwOutPos - start;
  // Both tests are needed: the buffer runs empty after every unit, and the frame ends only when no
  // unit is waiting either.
  const bool last = m_dwOutPos >= m_dwOutLen && m_dwUnitIndex >= m_stUnits.dwUnitCount;
  SetPieceInfo(info, m_dwDataType, m_bKey, m_dwTimeStampMs, m_bFirstPiece, last);
  m_bFirstPiece = false;
  return IMUX_OK;
}

}  // namespace vt::imux
