// The output callback of the header's guide, compiled from the header and
// run against the library: for every target it writes the file the library
// writes itself, and for fragmented MP4 (callbacks only) a file ffmpeg
// decodes to the source's pictures.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "peer.h"
#include "ps_fixture.h"
#include "veltrane.h"

namespace {

using vt::test::FixturePath;
using vt::test::RunPeer;

// The guide's example, as the header holds it.
std::string GuideExample() {
  const std::vector<uint8_t> bytes = vt::test::ReadFileBytes(VT_PUBLIC_HEADER_DIR "/veltrane.h");
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line, code;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == " * ---- example: output callback ----") {
      inside = true;
    } else if (line == " * ---- end of example ----") {
      inside = false;
    } else if (inside) {
      code += (line.size() > 3 ? line.substr(3) : std::string()) + "\n";
    }
  }
  return code;
}

// A conversion through the example's callback, beside the library's own
// target file (none for target 12).
const char kDriver[] = R"(
int main(int argc, char** argv) {
  static uint8_t piece[64 * 1024];
  MediaInfoHeader h;
  TransInfo info;
  Writer w;
  void* handle = NULL;
  uint32_t status;
  size_t got;
  FILE* in;
  if (argc != 9) return 2;
  memset(&h, 0, sizeof(h));
  memcpy(h.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  h.wVersion = 0x0102;
  h.wSystemFormat = (uint16_t)strtoul(argv[2], NULL, 0);
  h.wVideoCodec = (uint16_t)strtoul(argv[4], NULL, 0);
  h.wAudioCodec = (uint16_t)strtoul(argv[5], NULL, 0);
  h.dwAudioSampleRate = 8000;
  h.byAudioChannels = 1;
  h.byAudioBitsPerSample = 8;
  memset(&info, 0, sizeof(info));
  info.pMediaHeader = (uint8_t*)&h;
  info.dwHeaderLen = sizeof(h);
  info.enTgtType = (uint32_t)strtoul(argv[3], NULL, 0);
  info.dwTgtPacketSize = (uint32_t)strtoul(argv[8], NULL, 0);
  memset(&w, 0, sizeof(w));
  w.target = info.enTgtType;
  w.file = fopen(argv[6], "wb");
  in = fopen(argv[1], "rb");
  if (w.file == NULL || in == NULL) return 3;
  status = VELTRA_Create(&handle, &info);
  if (status == VELTRA_OK) status = VELTRA_RegisterOutputDataCallBack(handle, on_output, &w);
  if (status == VELTRA_OK) status = VELTRA_Start(handle, NULL, strcmp(argv[7], "-") == 0 ? NULL : argv[7]);
  while (status == VELTRA_OK && (got = fread(piece, 1, sizeof(piece), in)) > 0)
    status = VELTRA_InputData(handle, STREAM_DATA, piece, (int32_t)got);
  if (handle != NULL) {
    uint32_t stopped = VELTRA_Stop(handle);
    if (status == VELTRA_OK) status = stopped;
    VELTRA_Release(handle);
  }
  fclose(in);
  if (fclose(w.file) != 0) w.failed = 1;
  free(w.pending);
  if (status != VELTRA_OK) fprintf(stderr, "status 0x%08X\n", (unsigned)status);
  return status != VELTRA_OK || w.failed || w.pending_len != 0;
}
)";

TEST(HeaderGuide, ExampleCallbackWritesEveryTargetAsTheLibraryDoes) {
  vt::test::ScratchDir dir;
  const std::string src = dir.file("guide.c");
  const std::string code = GuideExample() + kDriver;
  ASSERT_TRUE(vt::test::WriteFileBytes(src, code.data(), code.size()));
  const std::string exe = dir.file("guide");
  std::vector<std::string> cc{VT_C_COMPILER, "-std=c99", "-Wall", "-Werror", "-I" VT_PUBLIC_HEADER_DIR, src, "-o", exe,
                              "-L" VT_LIBRARY_DIR, "-lveltrane", "-Wl,-rpath," VT_LIBRARY_DIR};
  // A sanitized library needs its runtime first in the program.
  if (std::string(VT_SANITIZE_FLAGS) != "") cc.push_back(VT_SANITIZE_FLAGS);
  auto built = RunPeer(cc);
  ASSERT_TRUE(built.ok()) << built.err << code;

  // A G.711 program stream for the WAV target: its map names A-law only.
  const auto pes = idmxtest::ReadTsPes(vt::test::ReadFileBytes(FixturePath("ps/h265_alaw.ts")));
  const auto alaw = idmxtest::WritePs(pes, idmxtest::PsOptions());
  const std::string alaw_ps = dir.file("alaw.ps");
  ASSERT_TRUE(vt::test::WriteFileBytes(alaw_ps, alaw.bytes.data(), alaw.bytes.size()));
  const std::string ts = FixturePath("stream/ts_h264_aac.ts");
  struct Row {
    std::string source, format;
    uint32_t target, video, audio, packet_size;
  } rows[] = {
      {ts, "3", SYSTEM_RAW, 0x100, 0x2001, 0},
      {ts, "3", SYSTEM_PS, 0x100, 0x2001, 0},
      {ts, "3", SYSTEM_TS, 0x100, 0x2001, 0},
      {ts, "3", SYSTEM_MPEG4, 0x100, 0x2001, 0},
      {ts, "3", SYSTEM_MPEG4_FRONT_INDEX, 0x100, 0x2001, 0},
      {ts, "3", SYSTEM_MPEG4_RESERVED_INDEX, 0x100, 0x2001, 20480},
      {alaw_ps, "2", SYSTEM_WAV, 5, 0x7111, 0},
      {ts, "3", SYSTEM_FLV, 0x100, 0x2001, 0},
      {FixturePath("stream/ts_h265_aac.ts"), "3", TRANS_SYSTEM_FLV_ENHANCED, 5, 0x2001, 0},
  };
  for (const Row& r : rows) {
    const std::string t = std::to_string(r.target);
    // The library keeps "<target>.vltmp" beside a target that needs one.
    const std::string mine = dir.file("cb_" + t + ".out"), theirs = dir.file("lib_" + t + ".out");
    auto run = RunPeer({exe, r.source, r.format, t, std::to_string(r.video), std::to_string(r.audio), mine, theirs,
                        std::to_string(r.packet_size)});
    ASSERT_TRUE(run.ok()) << t << run.err;
    const auto a = vt::test::ReadFileBytes(mine), b = vt::test::ReadFileBytes(theirs);
    ASSERT_FALSE(b.empty()) << t;
    if (r.target == SYSTEM_RAW) {
      // The raw target file holds the media header and the video frames only.
      EXPECT_GT(a.size(), b.size()) << t;
      EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 40), std::vector<uint8_t>(b.begin(), b.begin() + 40));
    } else {
      EXPECT_EQ(a, b) << "target " << t;
    }
  }

  // Target 12: callbacks only; ffmpeg decodes the pictures of the source.
  const std::string fmp4 = dir.file("cb_12.mp4");
  auto run = RunPeer({exe, ts, "3", "12", "256", "8193", fmp4, "-", "0"});
  ASSERT_TRUE(run.ok()) << run.err;
  const auto expected = vt::test::FrameMd5(ts, "v");
  EXPECT_EQ(expected.size(), 100u);
  EXPECT_EQ(vt::test::FrameMd5(fmp4, "v"), expected);
}

}  // namespace
