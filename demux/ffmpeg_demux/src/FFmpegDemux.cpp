/*
 * Demultiplexes media through FFmpeg libraries loaded at run time, with every FFmpeg call going
 * through the function table m_f. In file mode FFmpeg opens a path and OutputData reads each
 * packet itself; in stream mode InputData feeds caller bytes through a custom I/O context and
 * reads one packet, which OutputData then describes. Both modes share m_stPacket, so a frame's
 * data lasts only until the next packet is read or converted. On the way out AAC gains ADTS
 * headers, H.264 and HEVC become start-code streams, interlaced H.264 is refused, and video frames
 * may be given a wall-clock time.
 */
#include "FFmpegDemux.h"

#include <cstring>
#include <ctime>
#include <new>

#include "bitstream/adts.h"
#include "bitstream/global_time.h"
#include "bitstream/h26x_sps.h"
#include "bitstream/start_code.h"
#include "vl_time.h"

namespace {

// Size of m_pOut, which receives a 7-byte ADTS header followed by the AAC payload. Video is never
// copied here; it is handed out from the packet.
constexpr uint32_t kOutBufSize = 131072;
constexpr int kIoBufSize = 8192;
constexpr size_t kMaxPathLen = 512;
// Three seconds, in the microseconds FFmpeg uses for max_analyze_duration.
constexpr int64_t kFileAnalyzeUs = 3000000;
constexpr int64_t kStreamProbeSize = 153600;
constexpr uint32_t kCodecH264 = AV_CODEC_ID_H264;
constexpr uint32_t kCodecHevc = AV_CODEC_ID_HEVC;
constexpr uint32_t kCodecMjpeg = AV_CODEC_ID_MJPEG;
constexpr uint32_t kCodecMpeg4 = AV_CODEC_ID_MPEG4;
constexpr uint32_t kCodecAac = AV_CODEC_ID_AAC;
static_assert(kCodecH264 == 27 && kCodecHevc == 173 && kCodecMjpeg == 7 && kCodecMpeg4 == 12 &&
                  kCodecAac == 0x15002,
              "FFmpeg codec ids as the frame record carries them");

// The result is also the offset of the NAL header behind the start code; callers take 0 to mean
// that no start code stands at p.
uint32_t StartCodeLen(const uint8_t* p, size_t n) { return vt::StartCodeLengthAt(p, n, 0); }

// Whether a start-code frame carries a sequence parameter set of its own.
bool HasSequenceSet(const uint8_t* p, size_t n, uint32_t codec) {
  // The condition at + 3 < n makes sure the NAL header byte exists before it is read. H.264 keeps
  // the type in the low five bits (0x67 & 0x1F = 7), HEVC in the six bits above the lowest (0x42
  // >> 1 = 33). Any codec other than H.264 is read the HEVC way, so callers must pass one of the
  // two.
  for (size_t at = vt::FindStartCode3(p, n, 0); at + 3 < n; at = vt::FindStartCode3(p, n, at + 3)) {
    const uint8_t h = p[at + 3];
    if (codec == kCodecH264 ? (h & 0x1F) == 7 : ((h >> 1) & 0x3F) == 33) return true;
  }
  return false;
}

}  // namespace

CFFmpegDemux::CFFmpegDemux() {
  // A zeroed packet has null data and buf, which is how the other methods tell that there is
  // nothing to release.
  std::memset(&m_stPacket, 0, sizeof(m_stPacket));
  std::memset(m_abySpsSeen, 0, sizeof(m_abySpsSeen));
}

CFFmpegDemux::~CFFmpegDemux() {
  // Close must come first: it releases FFmpeg objects through m_f, which FreeLibraries empties.
  Close();
  FreeLibraries();
}

uint32_t CFFmpegDemux::LoadLibraries(const char* szDir, int32_t nLen) {
  using vt::ff::kAvcodec;
  using vt::ff::kAvformat;
  using vt::ff::kAvutil;
// Each entry pairs a symbol's name and its library with the address of the slot of the same name
// in m_f, so the loader can fill the table directly. A function newly used through m_f needs an
// entry here as well.
#define VT_SYM(name, lib) {#name, lib, reinterpret_cast<void**>(&m_f.name)}
  const vt::ff::Symbol syms[] = {
      VT_SYM(avformat_open_input, kAvformat),  VT_SYM(avformat_close_input, kAvformat),
      VT_SYM(avformat_find_stream_info, kAvformat), VT_SYM(avformat_alloc_context, kAvformat),
      VT_SYM(av_find_input_format, kAvformat), VT_SYM(av_read_frame, kAvformat),
      VT_SYM(avio_size, kAvformat),            VT_SYM(avio_seek, kAvformat),
      VT_SYM(avio_alloc_context, kAvformat),   VT_SYM(avio_context_free, kAvformat),
      VT_SYM(avio_feof, kAvformat),            VT_SYM(av_parser_init, kAvcodec),
      VT_SYM(avcodec_find_decoder, kAvcodec),  VT_SYM(avcodec_alloc_context3, kAvcodec),
      VT_SYM(av_packet_unref, kAvcodec),       VT_SYM(av_parser_close, kAvcodec),
      VT_SYM(avcodec_free_context, kAvcodec),  VT_SYM(avcodec_parameters_copy, kAvcodec),
      VT_SYM(av_bsf_get_by_name, kAvcodec),    VT_SYM(av_bsf_send_packet, kAvcodec),
      VT_SYM(av_bsf_receive_packet, kAvcodec), VT_SYM(av_bsf_init, kAvcodec),
      VT_SYM(av_bsf_alloc, kAvcodec),          VT_SYM(av_bsf_free, kAvcodec),
      VT_SYM(av_log_set_level, kAvutil),       VT_SYM(av_malloc, kAvutil),
      VT_SYM(av_freep, kAvutil),               VT_SYM(av_dict_set, kAvutil),
      VT_SYM(av_dict_free, kAvutil),           VT_SYM(avformat_version, kAvformat),
      VT_SYM(avcodec_version, kAvcodec),       VT_SYM(avutil_version, kAvutil),
  };
#undef VT_SYM
  static const vt::ff::LoaderStyle kStyle = {nullptr, "FFMPEG_DEMX_FAIL", "FFMPEG_DEMX", true,
                                             0x80000001u, 0x80000005u, 0x80000005u};
  // Drops any set loaded earlier, so that its handles are not overwritten by the new ones.
  FreeLibraries();
  const size_t len = nLen > 0 ? static_cast<size_t>(nLen) : 0;
  const uint32_t ret = vt::ff::LoadLibs(kStyle, szDir, len, &m_stLibs, syms, sizeof(syms) / sizeof(syms[0]));
  m_bLoaded = ret == 0;
  // A load that fails part way may have filled some slots; clearing them all keeps pointers into
  // unloaded libraries from being called.
  if (!m_bLoaded) m_f = Fns{};
  return ret;
}

void CFFmpegDemux::FreeLibraries() {
  vt::ff::FreeLibs(&m_stLibs);
  m_bLoaded = false;
  m_f = Fns{};
}

// Sets up one of the two modes. Any failure returns at once and leaves what was already allocated
// in the members; the caller must then destroy the object, whose destructor releases it.
uint32_t CFFmpegDemux::Open(const FFmpegDemuxCreatePara* p) {
  // Measuring up to one byte past the limit tells a path that just fits from one too long: 512
  // bytes are accepted, 513 are refused.
  const size_t path_len = p->szPath != nullptr ? strnlen(p->szPath, kMaxPathLen + 1) : 0;
  if (path_len > kMaxPathLen) return FFMPEG_DEMX_E_SUPPORT;
  const char* dir = p->szLibDir;
  const size_t dir_len = dir != nullptr ? strnlen(dir, vt::ff::kMaxDirLen + 1) : 0;
  // The libraries come before everything else because each later step, the log level included,
  // calls through m_f.
  if (LoadLibraries(dir, static_cast<int32_t>(dir_len)) != 0) return FFMPEG_DEMX_E_PARA;
  m_f.av_log_set_level(p->dwLogSwitch == 0 ? AV_LOG_QUIET : AV_LOG_TRACE);
  m_dwMode = p->dwMode;
  m_dwFlags = p->dwFlags;
  m_pOut = new (std::nothrow) uint8_t[kOutBufSize];
  if (m_pOut == nullptr) return FFMPEG_DEMX_E_MEMORY;

  if (m_dwMode == FFMPEG_DEMX_MODE_FILE) {
    const char* name = static_cast<const char*>(p->pFormatName);
    m_pInputFormat = name != nullptr ? m_f.av_find_input_format(name) : nullptr;
    // A null format would make FFmpeg probe the file and choose for itself, so an absent or
    // unknown name is refused here.
    if (m_pInputFormat == nullptr) return FFMPEG_DEMX_E_SUPPORT;
    if (p->szPath == nullptr) return FFMPEG_DEMX_E_PARA;
    AVDictionary* opts = nullptr;
    m_f.av_dict_set(&opts, "timeout", "3000", 0);
    // Paths are bytes: handed over as they are.
    const int r = m_f.avformat_open_input(&m_pFmt, p->szPath, m_pInputFormat, &opts);
    // FFmpeg leaves the options it did not use in the dictionary, so it is freed before the result
    // is looked at, on success and on failure alike.
    m_f.av_dict_free(&opts);
    if (r < 0) return FFMPEG_DEMX_E_FAIL;
    // The context exists only once the open has succeeded, and the limit has to be in place before
    // the stream analysis that obeys it.
    m_pFmt->max_analyze_duration = kFileAnalyzeUs;
    if (m_f.avformat_find_stream_info(m_pFmt, nullptr) < 0) return FFMPEG_DEMX_E_FAIL;
    FindStreams();
    FillBlocksFromStreams();
    return 0;
  }

  // Stream mode prepares only the context and its I/O here. The input itself is opened by the
  // first InputData call, when there are bytes to recognise the format from.
  m_pFmt = m_f.avformat_alloc_context();
  if (m_pFmt == nullptr) return FFMPEG_DEMX_E_MEMORY;
  m_pIoBuf = static_cast<uint8_t*>(m_f.av_malloc(kIoBufSize));
  if (m_pIoBuf == nullptr) return FFMPEG_DEMX_E_MEMORY;
  // Read-only I/O whose source is the window in m_stRead. There is no seek callback, so FFmpeg can
  // neither seek nor learn a size, and GetProgress stays at 0 in this mode.
  m_pIo = m_f.avio_alloc_context(m_pIoBuf, kIoBufSize, 0, &m_stRead, &vt::ff::ReadFromWindow, nullptr, nullptr);
  if (m_pIo == nullptr) return FFMPEG_DEMX_E_MEMORY;
  m_pIoBuf = nullptr;  // the I/O context owns it now
  m_pFmt->pb = m_pIo;
  // The I/O context is ours: closing the input, opened or not, leaves it.
  m_pFmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  return 0;
}

// Releases everything Open and the later calls acquired. It copes with an Open that stopped at any
// step, since each pointer is tested, and it may run more than once, since all of them are null
// afterwards.
void CFFmpegDemux::Close() {
  // Without loaded libraries m_f is empty, and no FFmpeg object can exist that would need it.
  if (m_bLoaded) {
    if (m_stPacket.data != nullptr || m_stPacket.buf != nullptr) m_f.av_packet_unref(&m_stPacket);
    // The input goes before its I/O context, which the demuxer may still refer to while it is
    // being closed.
    if (m_pFmt != nullptr) m_f.avformat_close_input(&m_pFmt);
    if (m_pIo != nullptr) {
      // FFmpeg may have replaced the buffer since Open, so the one the context holds now is freed,
      // not a remembered pointer. avio_context_free releases only the context itself, hence this
      // order.
      m_f.av_freep(&m_pIo->buffer);
      m_f.avio_context_free(&m_pIo);
    }
    if (m_pIoBuf != nullptr) m_f.av_freep(&m_pIoBuf);
    if (m_pBsf != nullptr) m_f.av_bsf_free(&m_pBsf);
  }
  m_pFmt = nullptr;
  m_pIo = nullptr;
  m_pIoBuf = nullptr;
  m_pBsf = nullptr;
  delete[] m_pOut;
  m_pOut = nullptr;
}

// Picks the first video and the first audio stream by index; -1 means there is none. OutputData
// can still fill a missing one in later.
void CFFmpegDemux::FindStreams() {
  m_nVideoIndex = m_nAudioIndex = -1;
  for (unsigned i = 0; i < m_pFmt->nb_streams; ++i) {
    const AVCodecParameters* par = m_pFmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && m_nVideoIndex < 0) m_nVideoIndex = static_cast<int>(i);
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && m_nAudioIndex < 0) m_nAudioIndex = static_cast<int>(i);
  }
  m_bStreamsKnown = true;
}

void CFFmpegDemux::FillBlocksFromStreams() {
  if (m_nVideoIndex >= 0) {
    const AVStream* st = m_pFmt->streams[m_nVideoIndex];
    m_stVideo.wWidth = static_cast<uint16_t>(st->codecpar->width);
    m_stVideo.wHeight = static_cast<uint16_t>(st->codecpar->height);
    // A zero denominator means the rate is unknown; the value already in the block is then kept
    // and no division by zero happens.
    if (st->avg_frame_rate.den != 0)
      m_stVideo.fFrameRate = static_cast<float>(double(st->avg_frame_rate.num) / st->avg_frame_rate.den);
  }
  if (m_nAudioIndex >= 0) {
    const AVCodecParameters* par = m_pFmt->streams[m_nAudioIndex]->codecpar;
    m_stAudio.wChannels = static_cast<uint16_t>(par->ch_layout.nb_channels);
    m_stAudio.dwSampleRate = static_cast<uint32_t>(par->sample_rate);
    m_stAudio.dwBitRate = static_cast<uint32_t>(par->bit_rate);
    // The raw sample depth is preferred; formats that do not state it fall back to the coded
    // depth.
    const int bits = par->bits_per_raw_sample != 0 ? par->bits_per_raw_sample : par->bits_per_coded_sample;
    m_stAudio.wBitsPerSample = static_cast<uint16_t>(bits);
  }
}

// Takes one window of input, opens and analyses the stream when that is still to be done, then
// reads at most one packet into m_stPacket for OutputData. Calls must therefore alternate: a
// second InputData releases a packet that was not fetched.
uint32_t CFFmpegDemux::InputData(const uint8_t* pData, uint32_t dwSize, uint32_t* pdwRemaining) {
  if (pData == nullptr || pdwRemaining == nullptr) return FFMPEG_DEMX_E_PARA;
  m_stRead.pos = pData;
  m_stRead.left = dwSize;
  *pdwRemaining = dwSize;
  if (!m_bLoaded || m_pFmt == nullptr) return FFMPEG_DEMX_E_HANDLE;
  // One dry window must not end the stream: each input is new data.
  if (m_pFmt->pb != nullptr) m_pFmt->pb->eof_reached = 0;
  // FFmpeg sets iformat when an input is opened, so a null one means the open is still to come.
  if (m_pFmt->iformat == nullptr) {
    const int r = m_f.avformat_open_input(&m_pFmt, nullptr, nullptr, nullptr);
    if (r < 0) {
      if (r == AVERROR_EOF) return FFMPEG_DEMX_E_NEED_DATA;
      *pdwRemaining = m_stRead.left;
      return FFMPEG_DEMX_E_OPEN;
    }
  }
  if (!m_bStreamsKnown) {
    // Analysed once after the open, also for a format whose header already
    // names its streams: their parameters are completed from the packets.
    m_pFmt->probesize = kStreamProbeSize;
    const int r = m_f.avformat_find_stream_info(m_pFmt, nullptr);
    if (r < 0) {
      if (r == AVERROR_EOF) return FFMPEG_DEMX_E_NEED_DATA;
      *pdwRemaining = m_stRead.left;
      return FFMPEG_DEMX_E_FAIL;
    }
    // m_bStreamsKnown stays false here, so the analysis runs again with the next input.
    if (m_pFmt->nb_streams == 0) return FFMPEG_DEMX_E_NEED_DATA;
    // Once the streams are known the audio block is filled, as in file mode.
    FindStreams();
    FillBlocksFromStreams();
  }
  *pdwRemaining = m_stRead.left;
  if (m_stPacket.data != nullptr || m_stPacket.buf != nullptr) m_f.av_packet_unref(&m_stPacket);
  // Cleared a second time because the open or the analysis may have run the window dry within this
  // same call, and av_read_frame would then report the end at once.
  m_pFmt->pb->eof_reached = 0;
  const int r = m_f.av_read_frame(m_pFmt, &m_stPacket);
  if (r < 0) return r == AVERROR_EOF ? FFMPEG_DEMX_E_NEED_DATA : FFMPEG_DEMX_E_FAIL;
  *pdwRemaining = m_stRead.left;
  return 0;
}

// Smooths the percentage so that it never goes back. With last = 10, a reading of 25 is taken at
// once, being at most 20 ahead. A reading of 50 is held back and 10 is returned; if the next one
// is 52, both lie above 30 and 52 is taken. A lower reading changes only the remembered previous
// one.
uint32_t CFFmpegDemux::StepProgress(uint32_t* pdwLast, uint32_t* pdwPrev, uint32_t dwReading) {
  const uint32_t last = *pdwLast;
  const bool small_step = dwReading > last && dwReading - last <= 20;
  // A real jump shows in two readings in a row; a single stray one does not.
  const bool confirmed = dwReading > last + 20 && *pdwPrev > last + 20;
  if (small_step || confirmed) *pdwLast = dwReading;
  *pdwPrev = dwReading;
  return *pdwLast;
}

uint32_t CFFmpegDemux::GetProgress() {
  if (m_pFmt == nullptr) return 0;
  if (!m_bLoaded) return FFMPEG_DEMX_E_HANDLE;
  if (m_pFmt->pb == nullptr) return 0;
  const int64_t size = m_f.avio_size(m_pFmt->pb);
  const int64_t pos = m_f.avio_seek(m_pFmt->pb, 0, SEEK_CUR);
  // A negative size is FFmpeg's error code, as for input that cannot be sized; it and an empty
  // input give 0.
  if (size <= 0 || pos > size) return 0;
  // A position 3,000,000 bytes into 12,000,000 reads as 25. A negative position is an error and
  // counts as the start.
  const uint32_t reading = static_cast<uint32_t>(static_cast<uint64_t>(pos < 0 ? 0 : pos) * 100 / size);
  return StepProgress(&m_dwLastProgress, &m_dwPrevReading, reading);
}

// May be called in mid-stream: the next video frame gets exactly this time and the frame count
// starts anew. The all-ones previous time stamp means that none is known yet; OutputData replaces
// it with that of the next video frame.
void CFFmpegDemux::SetGlobalTime(const GlobalTime16& stTime) {
  m_stStartTime = stTime;
  m_bHasStartTime = 1;
  m_bFirstPending = 1;
  m_dwPrevTs = 0xFFFFFFFFu;
  m_qwFramesSinceStart = 0;
}

uint32_t CFFmpegDemux::ToMilliseconds(int64_t llPts, AVRational stBase) {
  if (stBase.num == 0 || stBase.den == 0) return 0;
  // The divisor is the number of ticks in a millisecond: a base of 1/90000 gives 90, so a time
  // stamp of 180000 becomes 2000 ms.
  const double ms = double(llPts) / (double(stBase.den) / stBase.num / 1000.0);
  // Kept to 32 bits; a value no integer holds (a damaged base) gives 0.
  if (!(ms > -9.0e18 && ms < 9.0e18)) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(ms));
}

// Writes the 7-byte header into pOut; dwFrameLen must include those 7 bytes. The rate and channel
// count are only the fallback: a readable AudioSpecificConfig overrides them. For example the
// bytes 12 10 hold object type 2, rate index 4 and channel configuration 2, which gives profile 1.
uint32_t CFFmpegDemux::BuildAdtsHeader(uint8_t* pOut, uint32_t dwFrameLen, uint32_t dwSampleRate, uint32_t dwChannels,
                                       const uint8_t* pAsc, uint32_t dwAscLen) {
  if (pOut == nullptr) return FFMPEG_DEMX_E_PARA;
  uint32_t profile = 1;  // AAC LC
  uint32_t index = vt::AacIndexOfSampleRate(dwSampleRate, 8);
  uint32_t config = dwChannels;
  uint32_t aot = 0, asc_index = 0, asc_config = 0;
  if (pAsc != nullptr && dwAscLen >= 2 && vt::ReadAudioSpecificConfig(pAsc, dwAscLen, &aot, &asc_index, &asc_config) &&
      aot >= 1 && aot <= 4) {
    // ADTS codes object types 1 to 4 (profile = type - 1); an explicit rate
    // has no index there, so the rate's own stands.
    profile = aot - 1;
    if (asc_index < 13) index = asc_index;
    config = asc_config;
  }
  vt::WriteAdtsHeader(pOut, dwFrameLen, index, config, profile);
  return 0;
}

uint32_t CFFmpegDemux::CheckSpsInterlace(const uint8_t* pSps, uint32_t dwLen, uint32_t* pdwInterlaced) {
  if (pSps == nullptr || pdwInterlaced == nullptr) return FFMPEG_DEMX_E_PARA;
  if (dwLen < 5) return FFMPEG_DEMX_E_SPS;
  // A flag already set is final; no later parameter set clears it.
  if (*pdwInterlaced != 0) return 0;
  const uint32_t prefix = StartCodeLen(pSps, dwLen);
  // The set may start with a start code or directly with its NAL header. prefix is 0 in the second
  // case, so prefix + 1 skips exactly the header byte as well. A set that cannot be parsed leaves
  // the flag alone and so counts as progressive.
  vt::H264SpsSyntax s;
  // The analysis's reader skips emulation-prevention bytes as it reads; the
  // bytes themselves stay as they are.
  if (!vt::ReadH264Sps(pSps + prefix + 1, dwLen - prefix - 1, &s)) return 0;
  *pdwInterlaced = s.frame_mbs_only == 0 ? 1 : 0;
  return 0;
}

// Finds the H.264 parameter set in the extradata or, when that is too short to hold one, at the
// front of a key packet. Returns FFMPEG_DEMX_E_SUPPORT for interlaced video, and 0 when no set is
// found.
uint32_t CFFmpegDemux::CheckInterlace(const AVCodecParameters* par) {
  const uint8_t* sps = nullptr;
  uint32_t len = 0;
  const uint8_t* ex = par->extradata;
  const uint32_t ex_len = par->extradata_size > 0 ? static_cast<uint32_t>(par->extradata_size) : 0;
  if (ex != nullptr && ex_len >= 6) {
    // A first byte of 1 marks an avcC record: the length of its first parameter set is in bytes 6
    // and 7, big-endian, and the set starts at byte 8. Other extradata is taken to be in
    // start-code form.
    if (ex[0] == 1) {
      if (ex_len > 8) {
        const uint32_t sps_len = (uint32_t(ex[6]) << 8) | ex[7];
        if (sps_len + 8 <= ex_len) {
          sps = ex + 8;
          len = sps_len;
        }
      }
    } else {
      sps = ex;
      len = ex_len;
    }
  } else if ((m_stPacket.flags & AV_PKT_FLAG_KEY) && m_stPacket.size > 4) {
    const uint8_t* p = m_stPacket.data;
    const uint32_t n = static_cast<uint32_t>(m_stPacket.size);
    const uint32_t sc = StartCodeLen(p, n);
    if (sc != 0 && sc < n - 3 && (p[sc] & 0x1F) == 7) {
      // The set ends where the next start code begins, and len counts its own start code too: a
      // 4-byte start code and a 10-byte set give 14. With no further start code the end is unknown
      // and nothing is checked.
      for (uint32_t i = sc + 1; i + 3 <= n; ++i) {
        const uint32_t next = StartCodeLen(p + i, n - i);
        if (next != 0) {
          sps = p;
          len = i;
          break;
        }
      }
    }
  }
  if (sps == nullptr) return 0;
  // The verdict of a parameter set is kept: the same bytes are read once.
  if (len <= sizeof(m_abySpsSeen) && len == m_dwSpsSeenLen && std::memcmp(sps, m_abySpsSeen, len) == 0)
    return m_dwInterlaced != 0 ? FFMPEG_DEMX_E_SUPPORT : 0;
  const uint32_t ret = CheckSpsInterlace(sps, len, &m_dwInterlaced);
  if (ret != 0) return ret;
  // A set too long for the buffer is not remembered and is parsed again for each packet.
  if (len <= sizeof(m_abySpsSeen)) {
    std::memcpy(m_abySpsSeen, sps, len);
    m_dwSpsSeenLen = len;
  }
  return m_dwInterlaced != 0 ? FFMPEG_DEMX_E_SUPPORT : 0;
}

uint32_t CFFmpegDemux::ConvertToAnnexB(const char* szFilter, const AVStream* pStream) {
  // The filter is built on first use and kept until Close, so szFilter and pStream matter only on
  // that first call.
  if (m_pBsf == nullptr) {
    const AVBitStreamFilter* f = m_f.av_bsf_get_by_name(szFilter);
    if (f == nullptr) return FFMPEG_DEMX_E_OPEN;
    if (m_f.av_bsf_alloc(f, &m_pBsf) < 0 || m_f.avcodec_parameters_copy(m_pBsf->par_in, pStream->codecpar) < 0 ||
        m_f.av_bsf_init(m_pBsf) < 0) {
      if (m_pBsf != nullptr) m_f.av_bsf_free(&m_pBsf);
      m_pBsf = nullptr;
      return FFMPEG_DEMX_E_OPEN;
    }
  }
  // Sending moves the packet into the filter, and receiving puts the converted one into the same
  // m_stPacket. Data pointers and sizes taken from the packet earlier are stale after this.
  if (m_f.av_bsf_send_packet(m_pBsf, &m_stPacket) < 0) return FFMPEG_DEMX_E_NEED_DATA;
  if (m_f.av_bsf_receive_packet(m_pBsf, &m_stPacket) < 0) return FFMPEG_DEMX_E_NEED_DATA;
  return 0;
}

// Fills the frame's absolute time. The local clock, when enabled, wins over a set start time; with
// neither, the record's time is left untouched.
void CFFmpegDemux::StampVideo(FFmpegFrameInfo* f, uint32_t dwCodec, uint32_t dwPtsMs, const AVStream* pStream) {
  if (m_bHasStartTime && !m_bLocalClock) {
    if (m_bFirstPending) {
      f->stAbsTime = m_stStartTime;
      m_bFirstPending = 0;
      m_qwFramesSinceStart = 0;
    } else if (dwCodec == kCodecH264 || dwCodec == kCodecHevc || dwCodec == kCodecMjpeg) {
      // Frame n lies n frame durations after the start, at the stream's rate.
      ++m_qwFramesSinceStart;
      const AVRational rate = pStream->avg_frame_rate;
      uint64_t ms;
      // Worked out from the total count, so rounding does not add up over frames: at 25/1 frame 3
      // lies 120 ms after the start, at 30000/1001 frame 30 lies 1001 ms after it. Without a
      // usable rate each frame counts 40 ms.
      if (rate.num > 0 && rate.den > 0)
        ms = m_qwFramesSinceStart * 1000u * static_cast<uint64_t>(rate.den) / static_cast<uint64_t>(rate.num);
      else
        ms = m_qwFramesSinceStart * 40u;
      GlobalTime t{};
      vt::WidenTime(m_stStartTime, &t);
      VL_AddGlobalTimeMs(&t, static_cast<uint32_t>(ms > 0xFFFFFFFFull ? 0xFFFFFFFFull : ms));
      const uint16_t dow = f->stAbsTime.wDayOfWeek;
      vt::NarrowTime(t, &f->stAbsTime);
      f->stAbsTime.wDayOfWeek = dow;
    } else {
      // A step back counts as none.
      const uint32_t step = dwPtsMs >= m_dwPrevTs ? dwPtsMs - m_dwPrevTs : 0;
      GlobalTime t{};
      vt::WidenTime(f->stAbsTime, &t);
      VL_AddGlobalTimeMs(&t, step);
      const uint16_t dow = f->stAbsTime.wDayOfWeek;
      vt::NarrowTime(t, &f->stAbsTime);
      f->stAbsTime.wDayOfWeek = dow;
    }
    m_dwPrevTs = dwPtsMs;
  } else if (m_bLocalClock) {
    const time_t now = time(nullptr);
    struct tm lt{};
    localtime_r(&now, &lt);
    f->stAbsTime.wYear = static_cast<uint16_t>(lt.tm_year + 1900);
    f->stAbsTime.wMonth = static_cast<uint16_t>(lt.tm_mon + 1);
    f->stAbsTime.wDay = static_cast<uint16_t>(lt.tm_mday);
    f->stAbsTime.wHour = static_cast<uint16_t>(lt.tm_hour);
    f->stAbsTime.wMinute = static_cast<uint16_t>(lt.tm_min);
    f->stAbsTime.wSecond = static_cast<uint16_t>(lt.tm_sec);
    f->stAbsTime.wMilliseconds = 0;
  }
}

// Describes the current packet in f. File mode reads a new packet first; stream mode uses the one
// InputData left. pData is borrowed from the packet or from m_pOut, so the caller must use or copy
// it before the next call.
uint32_t CFFmpegDemux::OutputData(FFmpegFrameInfo* f) {
  if (!m_bLoaded || m_pFmt == nullptr) return FFMPEG_DEMX_E_HANDLE;
  if (m_dwMode == FFMPEG_DEMX_MODE_FILE) {
    if (m_stPacket.data != nullptr || m_stPacket.buf != nullptr) m_f.av_packet_unref(&m_stPacket);
    const int r = m_f.av_read_frame(m_pFmt, &m_stPacket);
    if (r < 0) {
      if (r == AVERROR_EOF) f->dwEndOfFile = 1;
      return FFMPEG_DEMX_E_FAIL;
    }
  }
  if (m_stPacket.stream_index < 0 || static_cast<unsigned>(m_stPacket.stream_index) >= m_pFmt->nb_streams)
    return FFMPEG_DEMX_E_FAIL;
  // FFmpeg marks a missing time stamp with the most negative value, so this turns both that and
  // real negative times into 0.
  if (m_stPacket.pts < 0) m_stPacket.pts = 0;
  const AVStream* st = m_pFmt->streams[m_stPacket.stream_index];
  const AVCodecParameters* par = st->codecpar;
  const uint32_t codec = static_cast<uint32_t>(par->codec_id);
  f->dwCodecId = codec;
  f->dwLength = static_cast<uint32_t>(m_stPacket.size);
  f->pData = m_stPacket.data;
  f->dwStreamTimeStamp = static_cast<uint32_t>(m_stPacket.pts);
  const uint32_t pts_ms = ToMilliseconds(m_stPacket.pts, st->time_base);

  // A stream that appears only after the analysis can still be the first of
  // its kind.
  if (par->codec_type == AVMEDIA_TYPE_VIDEO && m_nVideoIndex < 0) m_nVideoIndex = m_stPacket.stream_index;
  if (par->codec_type == AVMEDIA_TYPE_AUDIO && m_nAudioIndex < 0) {
    m_nAudioIndex = m_stPacket.stream_index;
    FillBlocksFromStreams();
  }
  // Only the first video and the first audio stream are converted; packets
  // of any other stream of those kinds are withheld and not counted.
  const bool other_av = (par->codec_type == AVMEDIA_TYPE_VIDEO && m_stPacket.stream_index != m_nVideoIndex) ||
                        (par->codec_type == AVMEDIA_TYPE_AUDIO && m_stPacket.stream_index != m_nAudioIndex);
  if (other_av) {
    f->dwMediaType = FFMPEG_MEDIA_WITHHELD;
    f->dwLength = 0;
    return 0;
  }

  if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    const uint32_t size = static_cast<uint32_t>(m_stPacket.size);
    // A first byte of 0xFF is taken for the ADTS sync word, and such a packet goes out as it is. A
    // bare payload of 300 bytes goes out as 307.
    if (codec == kCodecAac && size + 7 < kOutBufSize && size > 0 && m_stPacket.data[0] != 0xFF) {
      const uint32_t asc_len = par->extradata_size > 0 ? static_cast<uint32_t>(par->extradata_size) : 0;
      BuildAdtsHeader(m_pOut, size + 7, static_cast<uint32_t>(par->sample_rate),
                      static_cast<uint32_t>(par->ch_layout.nb_channels), par->extradata, asc_len);
      std::memcpy(m_pOut + 7, m_stPacket.data, size);
      f->pData = m_pOut;
      f->dwLength = size + 7;
    }
    m_stAudio.dwTimeStamp = pts_ms;
    m_stAudio.dwDuration = ToMilliseconds(m_stPacket.duration, st->time_base);
    f->stAudio = m_stAudio;
    f->dwMediaType = FFMPEG_MEDIA_AUDIO;
  } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (codec == kCodecH264) {
      // Comes before the conversion, because the filter replaces the packet whose leading
      // parameter set may be examined here.
      const uint32_t ret = CheckInterlace(par);
      if (ret != 0) return ret;
    }
    const bool avcc = par->extradata != nullptr && par->extradata_size > 0 && par->extradata[0] == 1;
    const uint32_t ex_len = par->extradata_size > 0 ? static_cast<uint32_t>(par->extradata_size) : 0;
    // Start-code parameter sets kept apart from the packets (NUT, for one)
    // go in front of each key frame that lacks them: FFmpeg's dump_extra.
    const bool annexb_apart = !avcc && ex_len > 4 && StartCodeLen(par->extradata, ex_len) != 0 &&
                              (codec == kCodecH264 || codec == kCodecHevc) && (m_stPacket.flags & AV_PKT_FLAG_KEY) &&
                              !HasSequenceSet(m_stPacket.data, static_cast<size_t>(m_stPacket.size), codec);
    const char* filter = nullptr;
    if (avcc && (codec == kCodecHevc || codec == kCodecH264 || codec == kCodecMpeg4))
      filter = codec == kCodecHevc ? "hevc_mp4toannexb" : "h264_mp4toannexb";
    else if (annexb_apart)
      filter = "dump_extra";
    if (filter != nullptr) {
      const uint32_t ret = ConvertToAnnexB(filter, st);
      if (ret != 0) return ret;
      // The conversion has replaced the packet, so the pointer and length stored above no longer
      // hold.
      f->pData = m_stPacket.data;
      f->dwLength = static_cast<uint32_t>(m_stPacket.size);
    }
    m_stVideo.wWidth = static_cast<uint16_t>(par->width);
    m_stVideo.wHeight = static_cast<uint16_t>(par->height);
    if (st->avg_frame_rate.den != 0)
      m_stVideo.fFrameRate = static_cast<float>(double(st->avg_frame_rate.num) / st->avg_frame_rate.den);
    m_stVideo.dwFrameNum = m_dwFrameCounter++;
    m_stVideo.dwTimeStamp = pts_ms;
    // Gives the first frame after a start or a new start time a step of zero instead of a jump
    // from the marker value.
    if (m_dwPrevTs == 0xFFFFFFFFu) m_dwPrevTs = pts_ms;
    if (m_stPacket.flags & AV_PKT_FLAG_KEY) {
      m_bKeySeen = 1;
      m_stVideo.dwFrameType = FFMPEG_FRAME_KEY;
    } else {
      m_stVideo.dwFrameType = FFMPEG_FRAME_OTHER;
    }
    f->dwMediaType = FFMPEG_MEDIA_VIDEO;
    f->stVideo = m_stVideo;
    StampVideo(f, codec, pts_ms, st);
  } else {
    // Subtitles, data and the like go out unconverted under FFmpeg's own media type number, and do
    // not wait for a key frame.
    f->dwMediaType = static_cast<uint32_t>(par->codec_type);
    return 0;
  }

  // Until the first video key frame, audio is held back as well as video. The packet has been
  // numbered and stamped by then, so withheld video frames still advance the frame number and the
  // clock.
  if ((m_dwFlags & FFMPEG_DEMX_FLAG_KEEP_LEADING) == 0 && !m_bKeySeen) {
    f->dwMediaType = FFMPEG_MEDIA_WITHHELD;
    f->dwLength = 0;
  }
  return 0;
}

// ---- the C interface ----

uint32_t FFMPEG_DEMX_CheckLibPath(const char* szDir, int32_t nLen) {
  static const vt::ff::LoaderStyle kStyle = {"FFmpegDemux_LoadLibrary failed (%s)\n", "FFMPEG_DEMX_CHECK_FAIL",
                                             nullptr, true, 0x80000001u, 0x80000000u, 0x80000000u};
  // Tries the libraries without keeping them: no symbols are asked for, and the set is freed
  // whether or not the load succeeded.
  vt::ff::LibSet set;
  const size_t len = szDir != nullptr && nLen > 0 ? static_cast<size_t>(nLen) : 0;
  const uint32_t ret = vt::ff::LoadLibs(kStyle, szDir, len, &set, nullptr, 0);
  vt::ff::FreeLibs(&set);
  return ret;
}

uint32_t FFMPEG_DEMX_Create(const FFmpegDemuxCreatePara* pstPara, void** phHandle) {
  if (pstPara == nullptr || phHandle == nullptr) return FFMPEG_DEMX_E_PARA;
  auto* d = new (std::nothrow) CFFmpegDemux();
  if (d == nullptr) return FFMPEG_DEMX_E_MEMORY;
  const uint32_t ret = d->Open(pstPara);
  // Deleting the object also frees whatever a partly finished Open acquired. The caller's handle
  // is written only on success.
  if (ret != 0) {
    delete d;
    return ret;
  }
  *phHandle = d;
  return 0;
}

uint32_t FFMPEG_DEMX_InputData(void* hHandle, FFmpegDemuxInputData* pstInput) {
  if (pstInput == nullptr) return FFMPEG_DEMX_E_PARA;
  if (hHandle == nullptr) return FFMPEG_DEMX_E_HANDLE;
  return static_cast<CFFmpegDemux*>(hHandle)->InputData(pstInput->pData, pstInput->dwSize, &pstInput->dwRemaining);
}

uint32_t FFMPEG_DEMX_OutputData(void* hHandle, FFmpegFrameInfo* pstFrame) {
  if (pstFrame == nullptr) return FFMPEG_DEMX_E_PARA;
  if (hHandle == nullptr) return FFMPEG_DEMX_E_HANDLE;
  return static_cast<CFFmpegDemux*>(hHandle)->OutputData(pstFrame);
}

uint32_t FFMPEG_DEMX_Destroy(void* hHandle) {
  if (hHandle == nullptr) return FFMPEG_DEMX_E_HANDLE;
  delete static_cast<CFFmpegDemux*>(hHandle);
  return 0;
}

uint32_t FFMPEG_DEMX_SetGlobalTime(void* hHandle, const GlobalTime16* pstTime) {
  if (hHandle == nullptr) return FFMPEG_DEMX_E_HANDLE;
  if (pstTime == nullptr) return FFMPEG_DEMX_E_PARA;
  static_cast<CFFmpegDemux*>(hHandle)->SetGlobalTime(*pstTime);
  return 0;
}

uint32_t FFMPEG_DEMX_EnableLocalTime(void* hHandle) {
  if (hHandle == nullptr) return FFMPEG_DEMX_E_HANDLE;
  static_cast<CFFmpegDemux*>(hHandle)->EnableLocalTime();
  return 0;
}

uint32_t FFMPEG_DEMX_GetProgress(void* hHandle) {
  if (hHandle == nullptr) return FFMPEG_DEMX_E_HANDLE;
  return static_cast<CFFmpegDemux*>(hHandle)->GetProgress();
}
