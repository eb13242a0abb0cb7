/*
 * Drives one conversion through the VELTRA calls and judges the resulting file with ffprobe and
 * ffmpeg. Convert creates a handle, registers callbacks that write into the caller's Heard,
 * applies capacity and configuration, starts, feeds the input, then stops and releases. The first
 * failing status skips the remaining setup and input but not VELTRA_Stop and VELTRA_Release once a
 * handle was created. CheckConverted works on the finished file and combines Streams, DecodeErrors
 * and PictureMd5, which all go through the peer runner.
 */
#include "api_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "files.h"
#include "mpeg2_feed.h"
#include "peer.h"

namespace vt::test {

namespace {

// The user pointer is the Heard passed at registration, so that object must outlive the handle.
void OnInternal(InternalErrInfo* info, void* user) { static_cast<Heard*>(user)->internal.push_back(info->nErrCode); }
void OnError(ErrDetailInfo* info, void* user) { static_cast<Heard*>(user)->details.push_back(info->nErrCode); }
void OnDetail(DetailFrameInfo* info, void* user) { static_cast<Heard*>(user)->pieces.push_back(*info); }

}  // namespace

uint32_t Convert(const Conversion& c, Heard* heard) {
  TransInfo info;
  std::memset(&info, 0, sizeof(info));
  Bytes h = c.header;
  info.pMediaHeader = h.data();
  info.dwHeaderLen = uint32_t(h.size());
  info.enTgtType = c.target;
  void* handle = nullptr;
  uint32_t status;
  if (c.session) {
    SessionInfo session;
    std::memset(&session, 0, sizeof(session));
    session.dwSessionType = SESSION_MEDIA_HEADER;
    session.dwDataLen = uint32_t(h.size());
    session.pData = h.data();
    session.enTgtType = c.target;
    status = VELTRA_CreateEx(&handle, SESSION_MEDIA_HEADER, &session);
  } else {
    status = VELTRA_Create(&handle, &info);
  }
  if (status != VELTRA_OK) return status;
  const uint32_t filter[8] = {1};
  EXPECT_EQ(VELTRA_RegisterInternalErrInfoCB(handle, OnInternal, filter, heard), VELTRA_OK);
  EXPECT_EQ(VELTRA_RegisterErrDetailCallBack(handle, OnError, heard), VELTRA_OK);
  if (c.detail) {
    EXPECT_EQ(VELTRA_RegisterDetailDataCallBack(handle, OnDetail, heard), VELTRA_OK);
  }
  for (uint32_t code : c.capacity) {
    if (status == VELTRA_OK) status = VELTRA_EnableCapacity(handle, &code);
  }
  if (status == VELTRA_OK && (c.config_flags != 0 || c.inspect_mode >= 0)) {
    ConfigInfo cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.dwFlags = c.config_flags;
    InspectConfig inspect;
    std::memset(&inspect, 0, sizeof(inspect));
    inspect.dwBufferSize = 0x200000;
    inspect.enInspectMode = uint32_t(c.inspect_mode);
    // The entry is filled only for a mode that was asked for; the default of -1 would otherwise
    // reach enInspectMode as 0xFFFFFFFF.
    if (c.inspect_mode >= 0) cfg.stEntry[0] = {CONFIG_ENTRY_INSPECT, 0, &inspect};
    status = VELTRA_Config(handle, &cfg);
  }
  if (status == VELTRA_OK && !c.file.empty()) {
    status = VELTRA_Start(handle, c.file.c_str(), c.dst.c_str());
    uint32_t percent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // File mode is polled every 2 ms until it reports 100 percent, a call fails or 60 s pass.
    // Running out of time leaves status at VELTRA_OK, so it is the check on percent below that
    // fails the test.
    while (status == VELTRA_OK && percent < 100 && std::chrono::steady_clock::now() < end) {
      status = VELTRA_GetTransPercent(handle, &percent);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (status == VELTRA_OK) {
      EXPECT_EQ(percent, 100u);
    }
  } else if (status == VELTRA_OK) {
    status = VELTRA_Start(handle, nullptr, c.dst.c_str());
    for (size_t i = 0; status == VELTRA_OK && i < c.pieces.size(); ++i) {
      // VELTRA_InputData gets a copy, which leaves the pieces in the const Conversion untouched.
      Bytes piece = c.pieces[i];
      const uint32_t r = VELTRA_InputData(handle, STREAM_DATA, piece.data(), int32_t(piece.size()));
      // With every_piece the answer is only recorded, so the loop goes on after a refusal; without
      // it the first refusal ends the loop and becomes the result.
      if (c.every_piece)
        heard->answers.push_back(r);
      else
        status = r;
    }
  }
  const uint32_t stop = VELTRA_Stop(handle);
  const uint32_t release = VELTRA_Release(handle);
  // An earlier failure outranks those of stopping and releasing, and a failed stop outranks a
  // failed release.
  if (status != VELTRA_OK) return status;
  return stop != VELTRA_OK ? stop : release;
}

// The last piece takes what is left: 10 bytes with size 4 give 4, 4 and 2. Empty input gives no
// pieces, and size must not be 0 or pos would never advance.
std::vector<Bytes> Pieces(const Bytes& in, size_t size) {
  std::vector<Bytes> out;
  for (size_t pos = 0; pos < in.size(); pos += size)
    out.emplace_back(in.begin() + long(pos), in.begin() + long(std::min(in.size(), pos + size)));
  return out;
}

std::vector<StreamEntry> Streams(const std::string& file) {
  KeyValues kv;
  auto r = Ffprobe({"-count_packets", "-show_entries", "stream=codec_type,codec_name,codec_tag,id,nb_read_packets"},
                   file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<StreamEntry> out;
  for (const auto& [k, v] : kv) {
    // The wrappers that separate streams are switched off, so codec_name opens each entry. This
    // relies on ffprobe printing it before the other fields asked for, whatever their order in the
    // argument.
    if (k == "codec_name") out.emplace_back();
    if (out.empty()) continue;
    if (k == "codec_name") out.back().codec = v;
    if (k == "codec_type") out.back().type = v;
    if (k == "codec_tag") out.back().tag = v;
    if (k == "id") out.back().id = v;
    if (k == "nb_read_packets") out.back().packets = v == "N/A" ? -1 : std::stoi(v);
  }
  return out;
}

int PacketCount(const std::string& file) {
  KeyValues kv;
  auto r = Ffprobe({"-count_packets", "-show_entries", "stream=nb_read_packets"}, file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  auto v = ValuesOf(kv, "nb_read_packets");
  return v.empty() ? -1 : std::stoi(v[0]);
}

std::vector<std::string> PictureMd5(const std::string& file) {
  // Passthrough stops ffmpeg from repeating or dropping pictures to fit a frame rate, which would
  // change the list.
  return FrameMd5(file, "v:0", {}, {"-fps_mode", "passthrough"});
}

std::string DecodeErrors(const std::string& file, bool g711_in_mpeg2, bool b_frames) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", file};
  if (g711_in_mpeg2) argv.insert(argv.end(), {"-map", "0:v"});
  argv.insert(argv.end(), {"-f", "null", "-"});
  auto r = RunPeer(argv);
  EXPECT_TRUE(r.ok()) << r.err;
  std::string out;
  size_t pos = 0;
  while (pos < r.err.size()) {
    size_t end = r.err.find('\n', pos);
    if (end == std::string::npos) end = r.err.size();
    const std::string line = r.err.substr(pos, end - pos);
    // The two known messages are left out only when the caller expects them, and all other text on
    // stderr is returned. The search from position 0 below is a prefix test.
    const bool b_notice = b_frames && line.find("non monotonically increasing dts") != std::string::npos;
    const bool g711_probe = g711_in_mpeg2 && line.rfind("[mp2 @", 0) == 0;
    if (!line.empty() && !b_notice && !g711_probe) out += line + "\n";
    pos = end + 1;
  }
  return out;
}

void CheckConverted(const std::string& file, uint32_t target, const Expected& want) {
  const std::vector<StreamEntry> streams = Streams(file);
  ASSERT_FALSE(streams.empty());
  // The video has to be the first stream of the file.
  EXPECT_EQ(streams[0].codec, want.video_codec);
  EXPECT_EQ(streams[0].packets, want.video_packets);
  const bool mpeg2 = target == SYSTEM_PS || target == SYSTEM_TS;
  const bool alaw_in_mpeg2 = mpeg2 && want.audio_codec == "pcm_alaw";
  if (want.audio_codec.empty()) {
    // A transport stream's program may list a stream that never came.
    for (const StreamEntry& e : streams) EXPECT_NE(e.type, "audio");
  } else if (!alaw_in_mpeg2) {
    bool found = false;
    for (const StreamEntry& e : streams) {
      // Each stream with the wanted codec must have the full packet count, and found makes sure
      // there was at least one.
      if (e.codec != want.audio_codec) continue;
      found = true;
      EXPECT_EQ(e.packets, want.audio_packets);
    }
    EXPECT_TRUE(found) << want.audio_codec;
  } else {
    const Bytes out = ReadFileBytes(file);
    Bytes payload;
    if (target == SYSTEM_PS) {
      payload = PsStreamPayload(out, 0xC0);
    } else {
      for (const StreamEntry& e : streams)
        if (e.tag == "0x0090") payload = TsStreamPayload(out, uint16_t(std::stoul(e.id, nullptr, 16)));
    }
    // Comparing inside EXPECT_TRUE makes a failure print the size instead of dumping both buffers.
    EXPECT_TRUE(payload == want.alaw) << payload.size() << " bytes";
  }
  EXPECT_EQ(DecodeErrors(file, alaw_in_mpeg2, want.b_frames), "");
  // The decoded pictures must match those of the source in content, number and order.
  EXPECT_EQ(PictureMd5(file), want.pictures);
}

}  // namespace vt::test
