// The public input road for one source format (the build names it:
// VT_FUZZ_API_SOURCE): VELTRA_Create with a media header, the settings,
// VELTRA_Start without paths, VELTRA_InputData, VELTRA_Stop, VELTRA_Release.
//
// Input: the header byte (a row of kHeaders), the target byte (a row of
// kTargets), two plan bytes (below), a settings byte, the cutting seed
// (4 bytes), then the source: a stream, or for packet sources packets each
// behind a 2-byte big-endian length, or for raw frames records each behind a
// type byte (a row of kRecordTypes) and a 2-byte big-endian length.
//
// Raw output (target 0) goes to the output callback and is compared between
// two runs: fed whole (or from a memory file in file mode) and in the
// cutting; packet sources are fed alike twice, and sources read from files
// only are read twice. Other targets are checked for faults only.
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

#include "bitstream/crc32.h"
#include "files.h"
#include "harness.h"
#include "veltrane.h"

namespace {

using vt::fuzz::CallGuard;
using vt::fuzz::Finding;
using vt::fuzz::HarnessScope;

// One row per source format with a media header.
struct Source {
  uint32_t system;
  bool packets;  // one packet per call (each behind a 2-byte length)
  bool key;      // a byte sets a decryption key, so the decryption walk is fuzzed
  bool file;     // also read in file mode from a memory file
  bool stream = true;  // fed through VELTRA_InputData; else read in file mode only
  bool frames = false;  // raw frames: records of the data types beside STREAM_DATA
};
const Source kSources[] = {
    {SYSTEM_PS, false, true, true},
    {SYSTEM_TS, false, false, true},
    {SYSTEM_ZAV, false, false, true},
    {SYSTEM_FLV, false, false, true},
    {TRANS_SYSTEM_RTMP, false, false, false},  // stream mode only
    {SYSTEM_RAW, false, false, true},          // raw elementary video
    {SYSTEM_ASF, false, false, true},
    {SYSTEM_DHAV, false, false, true},
    {SYSTEM_RTPJT, true, false, false},
    {SYSTEM_RTP, true, true, false},
    {SYSTEM_AVI, false, false, true, false},   // files only
    {SYSTEM_MPEG4, false, false, false},       // an MP4 file fed as a stream
    {SYSTEM_RAW, true, false, false, true, true},              // raw frames
    {SYSTEM_RAW_FRAME_QUICK, true, false, false, true, true},  // raw frames, quick analysis
};

#ifndef VT_FUZZ_API_FRAMES
#define VT_FUZZ_API_FRAMES 0
#endif

const Source* FindSource() {
  for (const Source& s : kSources)
    if (s.system == VT_FUZZ_API_SOURCE && s.frames == (VT_FUZZ_API_FRAMES != 0)) return &s;
  return nullptr;
}

// The data type of a raw-frame record.
const uint32_t kRecordTypes[] = {VIDEO_PARA, VIDEO_DATA, AUDIO_PARA, AUDIO_DATA, VIDEO_PARA_EX, STREAM_DATA};

// Codecs and stream marks of the media header; the system is the source's.
struct HeaderRow {
  uint16_t version, video, audio;
  uint8_t channels, bits;
  uint32_t sample_rate;
  uint8_t stream_kind, camera_mark;
};
const HeaderRow kHeaders[] = {
    {0x0102, VIDEO_H264, AUDIO_AAC, 2, 16, 44100, 0, 0},
    {0x0102, VIDEO_H265, AUDIO_AAC, 1, 16, 48000, 0, 0},
    {0x0102, VIDEO_H264, AUDIO_G711A, 1, 16, 8000, 0, 0},
    {0x0102, VIDEO_H265, AUDIO_G711U, 1, 16, 8000, 0, 0},
    {0x0102, VIDEO_H264, 0, 0, 0, 0, 0, 0},
    {0x0102, 0, AUDIO_AAC, 2, 16, 48000, 0, 0},
    {0x0102, VIDEO_MPEG2, AUDIO_MPEG, 2, 16, 48000, 0, 0},
    {0x0103, VIDEO_H264, AUDIO_AAC, 1, 16, 16000, 0x84, 0},  // multi-frame pictures
    {0x0103, VIDEO_H264, AUDIO_AAC, 1, 16, 16000, 0x85, 0},  // several tracks
    {0x0102, VIDEO_H264, AUDIO_AAC, 1, 16, 8000, 0, 0x81},   // RTP: the SDP text in the first packet
    {0x0102, VIDEO_MPEG4, 0, 0, 0, 0, 0, 0},
    {0x0102, VIDEO_MJPEG, 0, 0, 0, 0, 0, 0},
};

const uint32_t kTargets[] = {SYSTEM_RAW,  SYSTEM_PS,   SYSTEM_TS,      SYSTEM_MPEG4,
                             SYSTEM_PS_ALT, SYSTEM_TS_FRAME, SYSTEM_MPEG4_FRONT_INDEX, SYSTEM_MPEG4_FRAG,
                             SYSTEM_MPEG4_RESERVED_INDEX, SYSTEM_WAV, SYSTEM_RTP, SYSTEM_ASF,
                             SYSTEM_AVI, SYSTEM_FLV, TRANS_SYSTEM_RTMP, TRANS_SYSTEM_RTMP_ENHANCED,
                             TRANS_SYSTEM_FLV_ENHANCED};
constexpr size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

const uint32_t kConfigFlags[] = {0,
                                 CONFIG_FLAG_DROP_AUDIO,
                                 CONFIG_FLAG_DEMUX_2,
                                 CONFIG_FLAG_PS_NO_AUDIO,
                                 CONFIG_FLAG_DEMUX_8,
                                 CONFIG_FLAG_MUX_OPTION_5 | CONFIG_FLAG_MUX_OPTION_7,
                                 CONFIG_FLAG_DEMUX_100 | CONFIG_FLAG_DEMUX_400,
                                 CONFIG_FLAG_MUX_OPTION_3 | CONFIG_FLAG_NO_INDEX_AT_I,
                                 CONFIG_FLAG_PRIVATE_EARLY | CONFIG_FLAG_MUX_OPTION_10,
                                 CONFIG_FLAG_MUX_OPTION_9 | CONFIG_FLAG_PRIVATE_ENCRYPT};
const uint32_t kBufferSizes[] = {0x80000, 0x200000, 0xC00000, 0x100000};
const uint32_t kDecryptTypes[] = {DECRYPT_AES128, DECRYPT_AES256, DECRYPT_AES128_ALT, DECRYPT_NONE};

// What one input asks for.
struct Plan {
  const Source* source;
  HeaderRow header;
  uint32_t target;
  // plan byte 1
  bool file_first;     // the first run reads a memory file in file mode
  bool detail;         // frames to the detail callback rather than the output callback
  bool output_ex;      // the Ex registration of the output callback
  bool no_pack;
  bool skip_errors;
  bool stream_end;     // VELTRA_StreamEnd before Stop
  bool finish_marker;  // the MP4 finish marker before Stop
  bool key;
  // plan byte 2
  uint8_t capacity;    // VELTRA_EnableCapacity code, 0..8
  bool config;
  bool dumps;          // dump files of the handle, in a scratch directory
  uint8_t settings;    // config flags row, buffer size row, key type, media field
};

uint32_t Crc(const void* p, size_t n) {
  return p != nullptr && n != 0 ? vt::Crc32Mpeg2(static_cast<const uint8_t*>(p), n) : 0;
}

// Every callback reads all it is given (a bad pointer or length is caught)
// and keeps the output pieces in order.
struct Sink {
  vt::fuzz::FrameRecorder output;
  uint32_t checked = 0;

  static void Output(OutputDataInfo* info, void* user) {
    const HarnessScope scope;
    auto* s = static_cast<Sink*>(user);
    if (info == nullptr) return Finding("output callback without a record");
    if (info->DataLen != 0 && info->pData == nullptr) Finding("output piece of %u bytes without data", info->DataLen);
    vt::fuzz::Frame f;
    f.data = info->pData;
    f.length = info->DataLen;
    f.kind = info->DataType;
    f.codec = info->Flag;
    s->output.Add(f);
  }
  static void Detail(DetailFrameInfo* info, void* user) {
    const HarnessScope scope;
    if (info == nullptr) return Finding("detail callback without a record");
    if (info->raw_len != 0 && info->pData == nullptr) Finding("detail piece of %u bytes without data", info->raw_len);
    static_cast<Sink*>(user)->checked ^= Crc(info->pData, info->raw_len);
  }
  static void ErrDetail(ErrDetailInfo* info, void* user) {
    const HarnessScope scope;
    if (info == nullptr) return Finding("error-detail callback without a record");
    static_cast<Sink*>(user)->checked ^= Crc(info->pData, info->dwDataLen);
  }
  static void InternalErr(InternalErrInfo* info, void* user) {
    const HarnessScope scope;
    if (info == nullptr) return Finding("internal-error callback without a record");
    size_t n = 0;
    if (info->szSourcePath != nullptr) n += std::strlen(info->szSourcePath);
    if (info->szFunction != nullptr) n += std::strlen(info->szFunction);
    static_cast<Sink*>(user)->checked += uint32_t(n);
  }
  static void StreamInfo(StreamInforData* info, void* user) {
    const HarnessScope scope;
    if (info == nullptr) return Finding("stream-information callback without a record");
    static_cast<Sink*>(user)->checked ^= Crc(info->pData, info->dwDataLen);
  }
};

// Formats every log message with its arguments, so that a format that does
// not match them is caught.
void LogMessage(int32_t, const char* format, va_list* args, void*) {
  const HarnessScope scope;
  if (format == nullptr || args == nullptr) return Finding("log callback without a format");
  char line[2048];
  va_list copy;
  va_copy(copy, *args);
  std::vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
}

// Applies the settings a plan asks for before Start.
void Settings(void* h, const Plan& plan, Sink* sink) {
  const CallGuard guard("settings");
  if (plan.detail) {
    VELTRA_RegisterDetailDataCallBack(h, &Sink::Detail, sink);
  } else if (plan.output_ex) {
    VELTRA_RegisterOutputDataCallBackEx(h, &Sink::Output, sink);
  } else {
    VELTRA_RegisterOutputDataCallBack(h, &Sink::Output, sink);
  }
  VELTRA_RegisterErrDetailCallBack(h, &Sink::ErrDetail, sink);
  const uint32_t filter[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  VELTRA_RegisterInternalErrInfoCB(h, &Sink::InternalErr, filter, sink);
  VELTRA_RegisterStreamInforCB(h, &Sink::StreamInfo, sink);
  if (plan.config) {
    auto config = vt::fuzz::Record<ConfigInfo>();
    auto inspect = vt::fuzz::Record<InspectConfig>();
    auto audio = vt::fuzz::Record<AudioOverride>();
    config->dwFlags = kConfigFlags[plan.settings % 10];
    inspect->dwBufferSize = kBufferSizes[(plan.settings >> 4) & 3];
    inspect->enInspectMode = INSPECT_OWN_RAW;
    config->stEntry[0] = {CONFIG_ENTRY_INSPECT, 0, inspect.get()};
    if (plan.settings & 0x40) {
      audio->dwEnable = 1;
      audio->dwAudioCodec = AUDIO_G711A;
      audio->dwChannels = 1;
      audio->dwSampleRate = 8000;
      audio->dwBitsPerSample = 16;
      config->stEntry[1] = {CONFIG_ENTRY_AUDIO, 0, audio.get()};
    }
    VELTRA_Config(h, config.get());
  }
  auto capacity = vt::fuzz::Record<uint32_t>();
  *capacity = plan.capacity;
  if (plan.capacity != 0) VELTRA_EnableCapacity(h, capacity.get());
  if (plan.settings & 0x80) VELTRA_ModifyMediaField(h, MEDIA_FIELD_FRAME_NUM, float(plan.settings & 0x0F));
  if (plan.settings & 0x08) VELTRA_ModifyMediaField(h, MEDIA_FIELD_TIME_SCALE, (plan.settings & 4) ? 0.5f : 2.0f);
  if (plan.no_pack) VELTRA_NoPack(h, 1);
  if (plan.skip_errors) VELTRA_SkipErrorData(h, 1);
  if (plan.key && plan.source->key) {
    static const uint8_t key[32] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15,
                                    0x88, 0x09, 0xCF, 0x4F, 0x3C, 1,    2,    3,    4,    5,    6,
                                    7,    8,    9,    10,   11,   12,   13,   14,   15,   16};
    const uint32_t type = kDecryptTypes[(plan.settings >> 2) & 3];
    VELTRA_SetEncryptKey(h, type, key, type == DECRYPT_AES256 ? 256 : 128);
  }
  if (plan.target == SYSTEM_MPEG4_FRAG) {
    auto frag = vt::fuzz::Record<FMP4PackPara>();
    frag->dwSegmentBoxes = plan.settings & 1;
    frag->dwCutRule = (plan.settings >> 1) % 3;
    VELTRA_FMP4PackType(h, frag.get());
  }
}

// Dump files are switched on after Start, when the settings are applied at once.
void Dumps(void* h, const std::string& dir) {
  auto config = vt::fuzz::Record<ConfigInfo>();
  auto log = vt::fuzz::Record<LogSettings>();
  log->byDumpSwitch = 1;
  log->byLogSwitch = 0;
  log->byDumpFileNum = 2;
  log->dwDumpFileSize = 1;
  std::snprintf(log->szLogPath, sizeof log->szLogPath, "%s", dir.c_str());
  config->stEntry[0] = {CONFIG_ENTRY_LOG, 0, log.get()};
  const CallGuard guard("VELTRA_Config (dumps)");
  VELTRA_Config(h, config.get());
}

// Hands the source to the handle: whole pieces of `cuts`, or packets.
void FeedStream(void* h, const Plan& plan, const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
  auto input = [&](const uint8_t* p, size_t n) {
    const CallGuard guard("VELTRA_InputData");
    VELTRA_InputData(h, STREAM_DATA, const_cast<uint8_t*>(p), int32_t(n));
    return vt::test::Step{n, vt::test::StepKind::kMore};  // the handle keeps what its demuxer leaves
  };
  if (!plan.source->packets) {
    vt::fuzz::FeedChecked("VELTRA_InputData", data, size, cuts, input,
                          [](const uint8_t*, size_t) { return vt::test::Step{0, vt::test::StepKind::kEnd}; });
    return;
  }
  vt::fuzz::Input in(data, size);
  if (plan.source->frames) {
    // Each record alone in a block of its exact size.
    while (in.size() != 0) {
      const uint32_t type = kRecordTypes[in.u8() % (sizeof kRecordTypes / sizeof kRecordTypes[0])];
      const size_t n = (size_t(in.u8()) << 8) | in.u8();
      const std::vector<uint8_t> record = in.take(n);
      vt::fuzz::ExactCopy copy(record.data(), record.size());
      const CallGuard guard("VELTRA_InputData");
      VELTRA_InputData(h, type, copy.size() != 0 ? copy.data() : nullptr, int32_t(copy.size()));
    }
    return;
  }
  vt::test::StreamFeeder feeder;
  while (in.size() != 0) {
    const size_t n = (size_t(in.u8()) << 8) | in.u8();
    const std::vector<uint8_t> packet = in.take(n);
    if (!packet.empty()) feeder.Push(packet.data(), packet.size(), input);
  }
}

// Waits in file mode until the worker has read the whole memory file.
void WaitForFile(void* h) {
  for (int i = 0; i < 10000; ++i) {
    auto percent = vt::fuzz::Record<uint32_t>();
    uint32_t r;
    {
      const CallGuard guard("VELTRA_GetTransPercent");
      r = VELTRA_GetTransPercent(h, percent.get());
    }
    if (r != VELTRA_OK || *percent >= 100) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Finding("file mode did not read a memory file of its input within 10 s");
}

// One run of the road; false when the handle was not created.
bool Convert(const Plan& plan, bool file_mode, const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
             Sink* sink) {
  auto header = vt::fuzz::Record<MediaInfoHeader>();
  std::memcpy(header->byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  header->wVersion = plan.header.version;
  header->wSystemFormat = uint16_t(plan.source->system);
  header->wVideoCodec = plan.header.video;
  header->wAudioCodec = plan.header.audio;
  header->byAudioChannels = plan.header.channels;
  header->byAudioBitsPerSample = plan.header.bits;
  header->dwAudioSampleRate = plan.header.sample_rate;
  header->byStreamKind = plan.header.stream_kind;
  header->byCameraMark = plan.header.camera_mark;
  auto info = vt::fuzz::Record<TransInfo>();
  info->pMediaHeader = reinterpret_cast<uint8_t*>(header.get());
  info->dwHeaderLen = sizeof(MediaInfoHeader);
  info->enTgtType = plan.target;
  // An RTMP source names the chunk size its stream starts at: that of a new connection.
  if (plan.source->system == TRANS_SYSTEM_RTMP) info->dwRtmpAggregate = 128;
  void* h = nullptr;
  uint32_t r;
  {
    const CallGuard guard("VELTRA_Create");
    r = VELTRA_Create(&h, info.get());
  }
  if (r != VELTRA_OK) {
    if (h != nullptr) Finding("VELTRA_Create failed with %#x but gave a handle", r);
    return false;
  }
  vt::test::ScratchDir dumps;
  Settings(h, plan, sink);
  std::unique_ptr<vt::fuzz::MemoryFile> file;
  if (file_mode) file.reset(new vt::fuzz::MemoryFile(data, size));
  {
    const CallGuard guard("VELTRA_Start");
    r = VELTRA_Start(h, file != nullptr && file->ok() ? file->path().c_str() : nullptr, nullptr);
  }
  if (r == VELTRA_OK) {
    if (plan.dumps && !file_mode && !dumps.path().empty()) Dumps(h, dumps.path());
    if (file != nullptr) {
      WaitForFile(h);
    } else {
      FeedStream(h, plan, data, size, cuts);
    }
    if (plan.stream_end) {
      const CallGuard guard("VELTRA_StreamEnd");
      VELTRA_StreamEnd(h, 1);
    }
    if (plan.finish_marker) {
      const CallGuard guard("VELTRA_InputData (finish marker)");
      VELTRA_InputData(h, STREAM_DATA, nullptr, -1);
    }
    const CallGuard guard("VELTRA_Stop");
    VELTRA_Stop(h);
  }
  {
    const CallGuard guard("VELTRA_Release");
    r = VELTRA_Release(h);
  }
  if (r != VELTRA_OK) Finding("VELTRA_Release answered %#x", r);
  return true;
}

void Drive(const uint8_t* data, size_t size) {
  static const Source* const source = FindSource();
  if (source == nullptr) return Finding("no source row for system %u", unsigned(VT_FUZZ_API_SOURCE));
  vt::fuzz::CountLibraryThreads();  // the worker of file mode, the mux side
  vt::fuzz::Input in(data, size);
  Plan plan;
  plan.source = source;
  plan.header = kHeaders[in.u8() % (sizeof kHeaders / sizeof kHeaders[0])];
  plan.target = kTargets[in.u8() % kTargetCount];
  const uint8_t a = in.u8(), b = in.u8();
  plan.file_first = ((a & 1) && source->file && !source->packets) || !source->stream;
  plan.detail = (a & 2) != 0;
  plan.output_ex = (a & 4) != 0;
  plan.no_pack = (a & 8) != 0;
  plan.skip_errors = (a & 16) != 0;
  plan.stream_end = (a & 32) != 0;
  plan.finish_marker = (a & 64) != 0;
  plan.key = (a & 128) != 0;
  plan.capacity = b % 9;
  plan.config = (b & 16) != 0;
  // A Config call of its own turns the dump files on, after Start; file mode
  // refuses it, and its flag word (0) empties the demux side's option codes,
  // capacity among them. So dumps go only with plans whose runs all stream,
  // which keeps the compared runs configured alike.
  plan.dumps = (b & 32) != 0 && !plan.file_first;
  plan.settings = in.u8();
  const uint32_t seed = in.u32();
  {
    const CallGuard guard("VELTRA_RegisterLogCallBack");
    VELTRA_RegisterLogCallBack(&LogMessage, nullptr);
  }
  // Only raw output through the output callback is compared.
  const bool compare = plan.target == SYSTEM_RAW && !plan.detail;
  const std::vector<size_t> cuts = source->packets ? std::vector<size_t>() : vt::fuzz::Cutting(seed, in.size());
  Sink first, second;
  if (compare && Convert(plan, plan.file_first, in.data(), in.size(), {}, &first)) {
    // A source read from files only is read twice alike.
    Convert(plan, !source->stream, in.data(), in.size(), cuts, &second);
    const std::string diff = first.output.Compare(second.output);
    if (!diff.empty())
      Finding("raw output differs between %s and %s: %s", plan.file_first ? "file mode" : "whole input",
              source->packets || !source->stream ? "a second run" : "the cut input", diff.c_str());
  } else if (!compare) {
    Convert(plan, plan.file_first, in.data(), in.size(), cuts, &second);
  }
  {
    const CallGuard guard("VELTRA_RegisterLogCallBack");
    VELTRA_RegisterLogCallBack(nullptr, nullptr);
  }
}

}  // namespace

// A handle's fixed buffers: the demux manager's input buffer (up to 12 MiB
// as configured), the demuxer's frame buffers (at least 512 KiB each, a few
// streams), the mux manager's 1 MiB copy buffer, and the muxers' output and
// index buffers. The MP4 reader in stream mode keeps a buffer of the
// configured size of its own, beside about 2 MiB of sample buffers.
VT_FUZZ_TARGET(Drive, (24u << 20) + (VT_FUZZ_API_SOURCE == SYSTEM_MPEG4 ? 15u << 20 : 0u));
