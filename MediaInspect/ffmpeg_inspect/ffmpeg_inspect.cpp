/*
 * Identifies media by letting FFmpeg open it, and copies the format name and stream parameters
 * into a flat record. Both entry points go the same way: check the arguments, load the libraries
 * and fill a table of function pointers, open the input, collect stream information, run
 * FillRecord, then release everything. One reads a path through FFmpeg's own I/O, the other feeds
 * a memory buffer through a custom I/O context. The function pointers are valid only between
 * loading and FreeLibs, so every FFmpeg object has to be released before the libraries are.
 */
#include "ffmpeg_inspect.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ffmpeg_libs.h"

namespace {

using vt::ff::kAvformat;
using vt::ff::kAvutil;

constexpr size_t kMaxPathLen = 512;
constexpr int kIoBufSize = 8192;
constexpr int64_t kFileAnalyzeUs = 5000000;

// Each entry point resolves just the functions it needs, and the rest stay null: the file path has
// no avio or allocation functions, the stream path no dictionary functions. A new call therefore
// needs a new row in the matching loader. Only the functions are looked up at run time; structure
// fields are read directly, so the loaded libraries must match the layout of the headers used for
// the build.
struct InspectFns {
  AVFormatContext* (*avformat_alloc_context)(void);
  int (*avformat_open_input)(AVFormatContext**, const char*, const AVInputFormat*, AVDictionary**);
  void (*avformat_close_input)(AVFormatContext**);
  int (*avformat_find_stream_info)(AVFormatContext*, AVDictionary**);
  AVIOContext* (*avio_alloc_context)(unsigned char*, int, int, void*, int (*)(void*, uint8_t*, int),
                                     int (*)(void*, uint8_t*, int), int64_t (*)(void*, int64_t, int));
  void (*avio_context_free)(AVIOContext**);
  void* (*av_malloc)(size_t);
  void (*av_freep)(void*);
  void (*av_log_set_level)(int);
  int (*av_dict_set)(AVDictionary**, const char*, const char*, int);
  void (*av_dict_free)(AVDictionary**);
};

// The member's name doubles as the symbol to look up, so members must be spelled exactly like
// FFmpeg's exported functions.
#define VT_SYM(name, lib) {#name, lib, reinterpret_cast<void**>(&f->name)}

uint32_t LoadFile(const char* dir, vt::ff::LibSet* set, InspectFns* f) {
  const vt::ff::Symbol syms[] = {
      VT_SYM(avformat_open_input, kAvformat), VT_SYM(avformat_close_input, kAvformat),
      VT_SYM(avformat_find_stream_info, kAvformat), VT_SYM(av_log_set_level, kAvutil),
      VT_SYM(av_dict_set, kAvutil), VT_SYM(av_dict_free, kAvutil),
  };
  static const vt::ff::LoaderStyle kStyle = {"FFmpegInspect_LoadLibrary failed (%s)\n", "FF_FILE_INSPECT_FAIL",
                                             "FF_FILE_INSPECT", false, 0x80000001u, 0x80000003u, 0x80000003u};
  return vt::ff::LoadLibs(kStyle, dir, dir != nullptr ? std::strlen(dir) : 0, set, syms,
                          sizeof(syms) / sizeof(syms[0]));
}

uint32_t LoadStream(const char* dir, vt::ff::LibSet* set, InspectFns* f) {
  const vt::ff::Symbol syms[] = {
      VT_SYM(avformat_alloc_context, kAvformat), VT_SYM(avformat_open_input, kAvformat),
      VT_SYM(avformat_close_input, kAvformat),   VT_SYM(avformat_find_stream_info, kAvformat),
      VT_SYM(avio_alloc_context, kAvformat),     VT_SYM(avio_context_free, kAvformat),
      VT_SYM(av_malloc, kAvutil),                VT_SYM(av_freep, kAvutil),
      VT_SYM(av_log_set_level, kAvutil),
  };
  static const vt::ff::LoaderStyle kStyle = {"FFmpegInspect_LoadLibrary failed (%s)\n", "FF_STREAM_INSPECT_FAIL",
                                             "FF_STREAM_INSPECT", false, 0x80000001u, 0x80000003u, 0x80000003u};
  return vt::ff::LoadLibs(kStyle, dir, dir != nullptr ? std::strlen(dir) : 0, set, syms,
                          sizeof(syms) / sizeof(syms[0]));
}

#undef VT_SYM

// At most 480 bytes pass: 480 + 32 is 512, while 481 is refused. strnlen bounds the scan, and a
// null directory is accepted.
bool DirTooLong(const char* dir) { return dir != nullptr && strnlen(dir, kMaxPathLen) + 32 > kMaxPathLen; }

// Whole seconds of a stream's duration, in ms; 0 when it is not known.
uint32_t DurationMs(const AVStream* st) {
  if (st->time_base.den <= 0 || st->duration == AV_NOPTS_VALUE || st->duration < 0) return 0;
  // The integer division drops the fraction: at a time base of 1/90000, a duration of 950000 gives
  // 10 seconds and thus 10000 ms.
  const uint32_t seconds = static_cast<uint32_t>(st->duration / st->time_base.den);
  return seconds * 1000u;
}

void FillRecord(const AVFormatContext* ctx, FFmpegInspectInfo* r) {
  const char* name = ctx->iformat != nullptr && ctx->iformat->name != nullptr ? ctx->iformat->name : "";
  // A name that does not fit is cut to 127 characters and still terminated.
  std::snprintf(r->szFormatName, sizeof(r->szFormatName), "%s", name);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      // Eight entries of a kind; further streams of it are left out.
      if (r->dwVideoCount >= 8) continue;
      // The record's own counters choose the next slot, so they must be zero on entry; leftover
      // counts would place the entries too far along or drop them.
      FFmpegInspectVideo& v = r->stVideo[r->dwVideoCount++];
      v.dwCodecId = static_cast<uint32_t>(par->codec_id);
      v.dwDuration = DurationMs(st);
      v.dwWidth = static_cast<uint32_t>(par->width);
      v.dwHeight = static_cast<uint32_t>(par->height);
      // The average rate is preferred, then r_frame_rate. A denominator of 0 means the rate is
      // unknown and must not be divided by; 30000/1001 gives about 29.97.
      if (st->avg_frame_rate.den > 0)
        v.fFrameRate = static_cast<float>(double(st->avg_frame_rate.num) / st->avg_frame_rate.den);
      else if (st->r_frame_rate.den > 0)
        v.fFrameRate = static_cast<float>(double(st->r_frame_rate.num) / st->r_frame_rate.den);
      else
        v.fFrameRate = 0.0f;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      // Skips this stream rather than ending the loop, since video streams may still follow.
      if (r->dwAudioCount >= 8) continue;
      FFmpegInspectAudio& a = r->stAudio[r->dwAudioCount++];
      a.dwCodecId = static_cast<uint32_t>(par->codec_id);
      a.dwChannels = static_cast<uint32_t>(par->ch_layout.nb_channels);
      // G.711 has no raw sample width: its coded one is the sample width.
      a.dwBitsPerSample = static_cast<uint32_t>(par->bits_per_raw_sample != 0 ? par->bits_per_raw_sample
                                                                             : par->bits_per_coded_sample);
      a.dwSampleRate = static_cast<uint32_t>(par->sample_rate);
      a.dwBitRate = static_cast<uint32_t>(par->bit_rate);
      a.dwDuration = DurationMs(st);
    }
  }
}

}  // namespace

uint32_t FFmpeg_Inspect_File(const char* szPath, FFmpegInspectInfo* pstInfo, const char* szLibDir) {
  if (szPath == nullptr || pstInfo == nullptr || DirTooLong(szLibDir)) return 0x80000001u;
  // 512 bytes are accepted and 513 refused. Scanning one byte past the limit is enough to tell the
  // two apart.
  if (strnlen(szPath, kMaxPathLen + 1) > kMaxPathLen) return 0x80000003u;
  vt::ff::LibSet set;
  InspectFns f{};
  uint32_t ret = LoadFile(szLibDir, &set, &f);
  if (ret != 0) return ret;
  f.av_log_set_level(AV_LOG_QUIET);
  AVDictionary* opts = nullptr;
  f.av_dict_set(&opts, "timeout", "3000", 0);
  AVFormatContext* ctx = nullptr;
  // Paths are bytes: handed over as they are.
  const int r = f.avformat_open_input(&ctx, szPath, nullptr, &opts);
  // Opening leaves the options it did not use in the dictionary, so it is freed whether or not the
  // open succeeded.
  f.av_dict_free(&opts);
  // A failed open has already freed the context and nulled ctx, so only the other branch closes
  // it.
  if (r < 0) {
    ret = 0x80000002u;
  } else {
    // Counted in microseconds, so FFmpeg examines at most about 5 seconds of media. It has to be
    // set before the stream information is collected.
    ctx->max_analyze_duration = kFileAnalyzeUs;
    if (f.avformat_find_stream_info(ctx, nullptr) < 0) {
      ret = 0x80000003u;
    } else {
      FillRecord(ctx, pstInfo);
      ret = 0;
    }
    f.avformat_close_input(&ctx);
  }
  vt::ff::FreeLibs(&set);
  return ret;
}

uint32_t FFmpeg_Inspect_Stream(const uint8_t* pData, uint32_t dwSize, FFmpegInspectInfo* pstInfo,
                               const char* szLibDir) {
  if (pData == nullptr || pstInfo == nullptr || DirTooLong(szLibDir)) return 0x80000001u;
  vt::ff::LibSet set;
  InspectFns f{};
  uint32_t ret = LoadStream(szLibDir, &set, &f);
  if (ret != 0) return ret;
  f.av_log_set_level(AV_LOG_QUIET);
  // The read callback's state lives on this stack frame, which outlasts the I/O context that
  // points to it.
  vt::ff::ReadWindow state;
  state.pos = pData;
  state.left = dwSize;
  // Stands for every failure from here on, a failed allocation included, until the record is
  // filled.
  ret = 1;
  uint8_t* buf = static_cast<uint8_t*>(f.av_malloc(kIoBufSize));
  AVFormatContext* ctx = f.avformat_alloc_context();
  // Read-only and without a seek callback: FFmpeg has to take the data from front to back.
  AVIOContext* io = buf != nullptr ? f.avio_alloc_context(buf, kIoBufSize, 0, &state, &vt::ff::ReadFromWindow, nullptr, nullptr)
                                   : nullptr;
  if (io != nullptr) buf = nullptr;  // the I/O context owns it now
  if (ctx != nullptr && io != nullptr) {
    ctx->pb = io;
    // Marks pb as the caller's, so closing the input leaves the I/O context for the code below to
    // free.
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A failed open frees the context itself.
    if (f.avformat_open_input(&ctx, nullptr, nullptr, nullptr) >= 0 &&
        f.avformat_find_stream_info(ctx, nullptr) >= 0) {
      FillRecord(ctx, pstInfo);
      ret = 0;
    }
  }
  // The input first, then the I/O context it read from, on every path.
  if (ctx != nullptr) f.avformat_close_input(&ctx);
  if (io != nullptr) {
    // avio_context_free does not free the buffer. It is taken from io because FFmpeg may have
    // replaced the one allocated above while probing.
    f.av_freep(&io->buffer);
    f.avio_context_free(&io);
  }
  // Reached with a buffer only when no I/O context was made to take it over.
  if (buf != nullptr) f.av_freep(&buf);
  vt::ff::FreeLibs(&set);
  return ret;
}
