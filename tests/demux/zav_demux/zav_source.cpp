/*
 * Builds a stream whose contents are known: video is split into access units and stamped, audio
 * into frames stamped from their sample count, and both are merged into one feeding order. The
 * merged frames then go one by one through the muxer, whose output becomes the stream, so a test
 * can hold a demuxer's output against what went in. Frame types have to be settled before the
 * merge, which uses them to keep B-frames with the frame before them. `ok` is set only after the
 * muxer took every frame.
 */
#include "zav_source.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "bitstream/adts.h"
#include "files.h"
#include "imux.h"
#include "mpeg2_feed.h"
#include "veltrane.h"

namespace zavtest {

namespace {

struct Timed {
  Bytes data;
  uint32_t ms = 0;
  bool key = false;
};

// "<ms> <K|->" per frame in decode order.
bool ReadTimes(const std::string& path, std::vector<Timed>* frames) {
  // Lines beyond the last frame are ignored, but a list shorter than the frames fails, as does a
  // blank line or a negative time. Some frames may already be restamped by then, so the caller
  // must give up on failure.
  std::ifstream in(path);
  std::string line;
  size_t i = 0;
  while (std::getline(in, line) && i < frames->size()) {
    std::istringstream ls(line);
    long ms = -1;
    std::string k;
    ls >> ms >> k;
    if (ms < 0) return false;
    (*frames)[i].ms = uint32_t(ms);
    (*frames)[i].key = k == "K";
    ++i;
  }
  return i == frames->size();
}

}  // namespace

GlobalTime16 AbsoluteTime(uint32_t ms) {
  // Counted in seconds since midnight: 61,500 ms gives 37,230 + 61 = 37,291 s, which is 10:21:31
  // and 500 ms. The date is fixed, so stamps must stay below 49,170,000 ms, where midnight falls.
  const uint32_t s = (10 * 3600 + 20 * 60 + 30) + ms / 1000;
  GlobalTime16 t = {2024, 3, 5, 15, 0, 0, 0, 0};
  t.wHour = uint16_t(s / 3600);
  t.wMinute = uint16_t(s / 60 % 60);
  t.wSecond = uint16_t(s % 60);
  t.wMilliseconds = uint16_t(ms % 1000);
  return t;
}

Made MakeZav(const Source& s) {
  Made m;
  Bytes es;
  if (!vt::test::ReadSourceFile(s.video, &es, &m.error)) return m;
  std::vector<Timed> video;
  for (Bytes& au : vt::test::SplitAnnexB(es, false)) {
    Timed t;
    t.ms = uint32_t(video.size() * 40);
    t.key = vt::test::IsKeyUnit(au, false);
    // Moved out last, because the key test above still reads the unit.
    t.data = std::move(au);
    video.push_back(std::move(t));
  }
  if (!s.pts.empty() && !ReadTimes(s.pts, &video)) {
    m.error = "the time list does not match the frames: " + s.pts;
    return m;
  }
  std::vector<Timed> audio;
  uint32_t bit_rate = 0;
  if (s.audio_kind != AudioKind::kNone) {
    Bytes a;
    if (!vt::test::ReadSourceFile(s.audio, &a, &m.error)) return m;
    std::vector<Bytes> pieces;
    uint32_t samples = 0;
    if (s.audio_kind == AudioKind::kAlaw) {
      pieces = vt::test::SplitFixed(a, 320);
      m.audio_codec = AUDIO_G711A;
      m.sample_rate = 8000;
      bit_rate = 64000;
      samples = 320;
    } else {
      pieces = vt::test::SplitAdts(a);
      vt::AdtsHeader h = {};
      if (pieces.empty() || !vt::ReadAdtsHeader(pieces[0].data(), uint32_t(pieces[0].size()), &h)) {
        m.error = "no ADTS frames in " + s.audio;
        return m;
      }
      m.audio_codec = AUDIO_AAC;
      m.sample_rate = vt::AacSampleRateOfIndex(h.sampling_index);
      bit_rate = 32000;
      samples = 1024;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      Timed t;
      // Worked out from the index, not summed, so rounding does not build up: AAC piece 5 at
      // 48,000 Hz gets 5 x 1024 x 1000 / 48,000 = 106 ms. The product needs 64 bits, as it passes
      // 32 bits from piece 4195 on.
      t.ms = uint32_t(uint64_t(i) * samples * 1000 / m.sample_rate);
      t.data = std::move(pieces[i]);
      audio.push_back(std::move(t));
    }
  }

  // Video in decode order, 40 ms apart in that order; a frame shown before
  // one decoded earlier is a B-frame. Audio goes in by its time, video first,
  // never between a frame and the B-frames behind it: a B-frame has no frame
  // header of its own and belongs to the group before it.
  std::vector<uint32_t> types(video.size());
  uint32_t max_pts = 0;
  for (size_t i = 0; i < video.size(); ++i) {
    // `max_pts` is the latest stamp among the frames decoded so far. Stamps 0, 120, 40, 80 behind
    // a key frame give I, P, B, B; a stamp equal to the latest counts as P.
    types[i] = video[i].key ? FRAME_TYPE_I : (i > 0 && video[i].ms < max_pts) ? FRAME_TYPE_B : FRAME_TYPE_P;
    max_pts = std::max(max_pts, video[i].ms);
  }
  size_t v = 0, a = 0;
  uint32_t audio_num = 0;
  while (v < video.size() || a < audio.size()) {
    // Video is placed by its decode position, not by `ms`, which can run backwards at B-frames. A
    // finished list gets the largest value, so the other one drains.
    const uint64_t tv = v < video.size() ? uint64_t(v) * 40 : UINT64_MAX;
    const uint64_t ta = a < audio.size() ? audio[a].ms : UINT64_MAX;
    Fed f;
    if (tv <= ta || (v < video.size() && types[v] == FRAME_TYPE_B)) {
      const Timed& e = video[v];
      f.data = e.data;
      f.ms = e.ms;
      f.frame_num = uint32_t(v);
      f.frame_type = types[v];
      ++v;
    } else {
      f.data = audio[a].data;
      f.ms = audio[a].ms;
      f.frame_num = audio_num++;
      f.frame_type = FRAME_TYPE_AUDIO;
      ++a;
    }
    f.abs = AbsoluteTime(f.ms);
    m.frames.push_back(std::move(f));
  }
  if (m.frames.empty() || m.frames[0].frame_type != FRAME_TYPE_I) {
    m.error = "the source does not begin with an I-frame";
    return m;
  }

  vt::test::FeedConfig cfg;
  cfg.target = IMUX_TARGET_ZAV;
  cfg.video_codec = VIDEO_H264;
  cfg.audio_codec = m.audio_codec;
  cfg.sample_rate = m.sample_rate;
  cfg.width = s.width;
  cfg.height = s.height;
  vt::test::MuxFeed feed(cfg);
  for (const Fed& f : m.frames) {
    MuxFramePara p = feed.BasePara();
    p.dwFrameType = f.frame_type;
    p.dwTimeStamp = f.ms;
    p.dwFrameNum = f.frame_num;
    p.stGlobalTime = f.abs;
    p.dwBitRate = bit_rate;
    const uint32_t r = feed.Input(&p, f.data);
    if (r != 0) {
      m.error = "IMux refused a frame: " + std::to_string(r);
      return m;
    }
  }
  m.stream = feed.Stream();
  m.ok = true;
  return m;
}

}  // namespace zavtest
