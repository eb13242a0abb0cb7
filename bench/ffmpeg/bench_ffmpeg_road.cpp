// Matroska -> MP4 through the FFmpeg road of the transform proxy, in file
// mode, beside ffmpeg's stream copy of the same file in the same run
// (medians of the runs), and the cost of one FFmpeg inspection try that does
// not recognise its data.
//
//   bench_ffmpeg_road [runs]
//
// The 120-s 1080p25 H.264 (4 Mb/s) + AAC input is made on first use in the
// bench data folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TransformProxy.h"
#include "bench_tools.h"
#include "ffmpeg_inspect.h"

namespace {

using vt::bench::Exists;
using vt::bench::Run;
using vt::bench::Seconds;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One conversion through the proxy; 0 on success.
uint32_t Convert(const std::string& src, const std::string& dst) {
  FFmpegInspectInfo info{};
  uint32_t r = FFmpeg_Inspect_File(src.c_str(), &info, nullptr);
  if (r != 0) return r;
  CTransformProxy p;
  TransInfo t{};
  t.pMediaHeader = reinterpret_cast<uint8_t*>(&info);
  t.dwHeaderLen = sizeof(info);
  t.enTgtType = SYSTEM_MPEG4;
  if ((r = p.InitSource(&t)) != 0) return r;
  if ((r = p.Start(src.c_str(), dst.c_str())) != 0) return r;
  uint32_t percent = 0;
  while (p.GetTransPercent(&percent) == 0 && percent < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return p.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string dir = VT_BENCH_DATA_DIR;
  mkdir(dir.c_str(), 0755);
  const std::string mkv = dir + "/bench_1080p_120s.mkv";
  if (!vt::bench::MakeInput(mkv, "matroska")) {
    std::fprintf(stderr, "ffmpeg could not make the input\n");
    return 1;
  }
  const std::string ours = dir + "/bench_ffmpeg_road.mp4";
  const std::string theirs = dir + "/bench_ffmpeg_copy.mp4";
  std::vector<double> t_ours, t_theirs;
  for (int i = 0; i < runs; ++i) {
    unlink(ours.c_str());
    auto a = std::chrono::steady_clock::now();
    const uint32_t r = Convert(mkv, ours);
    auto b = std::chrono::steady_clock::now();
    if (r != 0) {
      std::fprintf(stderr, "conversion failed: 0x%08X\n", r);
      return 1;
    }
    t_ours.push_back(Seconds(a, b));
    unlink(theirs.c_str());
    a = std::chrono::steady_clock::now();
    Run({"ffmpeg", "-y", "-v", "error", "-i", mkv, "-c", "copy", "-f", "mp4", theirs});
    b = std::chrono::steady_clock::now();
    t_theirs.push_back(Seconds(a, b));
  }
  const double ours_s = Median(t_ours), theirs_s = Median(t_theirs);
  std::printf("MKV -> MP4 (file mode): ours %.3f s, ffmpeg -c copy %.3f s, ratio %.2fx\n", ours_s, theirs_s,
              theirs_s / ours_s);

  // One inspection try on 10240 bytes FFmpeg does not recognise: the
  // libraries are loaded and freed each time.
  std::vector<uint8_t> noise(10240);
  std::mt19937 rng(1);
  for (uint8_t& x : noise) x = static_cast<uint8_t>(rng());
  std::vector<double> t_try;
  for (int i = 0; i < 20; ++i) {
    FFmpegInspectInfo info{};
    const auto a = std::chrono::steady_clock::now();
    FFmpeg_Inspect_Stream(noise.data(), static_cast<uint32_t>(noise.size()), &info, nullptr);
    t_try.push_back(Seconds(a, std::chrono::steady_clock::now()));
  }
  std::printf("one failed FFmpeg inspection try (10240 bytes): %.2f ms\n", Median(t_try) * 1000.0);
  return 0;
}
