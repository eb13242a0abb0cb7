/*
 * Turns an Annex-B video file and an optional A-law file into a DHAV stream held in memory. The
 * sources are split into access units and 320-byte audio frames, interleaved, and each piece
 * becomes one chunk stamped with a date from DateAt. Beside the bytes, the result records where
 * each chunk starts and which media chunk it is, so a test can tell what a reader should hand out.
 * A source that cannot be read or does not begin with a key frame leaves ok false.
 */
#include "dhav_source.h"

#include <algorithm>
#include <cstdint>

#include "files.h"
#include "mpeg2_feed.h"

namespace dhavtest {

void DateAt(uint32_t ms, uint32_t out[6]) {
  // The day carries at midnight: 60711000 ms after 07:08:09 gives 2024-05-07 00:00:00.
  const uint32_t s = 7 * 3600 + 8 * 60 + 9 + ms / 1000;
  const uint32_t d[6] = {2024, 5, 6 + s / 86400, s / 3600 % 24, s / 60 % 60, s % 60};
  std::copy(d, d + 6, out);
}

Made MakeDhav(const Source& s) {
  Made m;
  Bytes es;
  if (!vt::test::ReadSourceFile(s.video, &es, &m.error)) return m;
  const std::vector<Bytes> video = vt::test::SplitAnnexB(es, s.hevc);
  std::vector<Bytes> audio;
  if (!s.alaw.empty()) {
    Bytes a;
    if (!vt::test::ReadSourceFile(s.alaw, &a, &m.error)) return m;
    audio = vt::test::SplitFixed(a, 320);
  }
  const std::vector<vt::test::SourceFrame> frames = vt::test::Interleave(video, s.hevc, audio, 40.0);
  if (frames.empty() || !frames[0].video || !frames[0].key) {
    m.error = "the source does not begin with a key frame";
    return m;
  }
  uint32_t video_num = 0, audio_num = 0;
  for (const vt::test::SourceFrame& f : frames) {
    Written w;
    w.type = !f.video ? 0xF0 : f.key ? 0xFD : 0xFC;
    w.payload = f.data;
    w.ms = f.ms;
    w.number = f.video ? video_num++ : audio_num++;
    DateAt(f.ms, w.date);
    ChunkFields c;
    c.type = w.type;
    c.number = w.number;
    // The chunk holds the low 16 bits only: 70000 ms is written as 4464, while w.ms keeps the full
    // clock.
    c.ms = uint16_t(w.ms);
    c.date_time = PackDateTime(w.date[0], w.date[1], w.date[2], w.date[3], w.date[4], w.date[5]);
    Bytes ext;
    if (!f.video) {
      ext = AudioFormat(1, 14, 0);  // mono A-law at 8000 Hz
    } else {
      if (f.key) ext = s.hevc ? PictureSize(s.width, s.height) : PictureSize8(s.width, s.height);
      const Bytes codec = VideoCodec(s.hevc ? 12 : 2, 25);
      ext.insert(ext.end(), codec.begin(), codec.end());
    }
    // Both are taken before the appends below, so they name the chunk about to be written.
    m.starts.push_back(m.stream.size());
    m.media_index.push_back(m.chunks.size());
    const Bytes chunk = Chunk(c, ext, w.payload);
    m.stream.insert(m.stream.end(), chunk.begin(), chunk.end());
    m.chunks.push_back(std::move(w));
    // Chunks that carry no media: one that is never handed out, with a
    // payload that looks like video, and an empty one of a type of its own
    // (ffprobe would take a payload there for video).
    const size_t n = m.chunks.size();
    if (s.extra_chunks && (n == 10 || n == 31)) {
      ChunkFields x;
      x.type = n == 10 ? 0xF1 : 0xF5;
      x.ms = c.ms;
      x.date_time = c.date_time;
      const Bytes junk =
          Chunk(x, {}, n == 10 ? Bytes{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A, 0x22, 0x33} : Bytes{});
      m.starts.push_back(m.stream.size());
      m.media_index.push_back(SIZE_MAX);
      m.stream.insert(m.stream.end(), junk.begin(), junk.end());
    }
  }
  m.ok = true;
  return m;
}

}  // namespace dhavtest
