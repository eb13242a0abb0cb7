/*
 * Reads a video source and, if one is named, an audio source, cuts both into frames and turns the
 * interleaved frames into packets. Each packet's frame index is kept beside the frames a receiver
 * should rebuild, so a test can tell which frames a damaged packet touches. A source that cannot
 * be read or split ends the work with `error` set and `ok` still false, so callers check `ok`
 * first.
 */
#include "rtpjt_source.h"

#include <algorithm>

#include "bitstream/adts.h"
#include "files.h"
#include "mpeg2_feed.h"

namespace jttest {

Made MakeJt(const Source& s) {
  Made m;
  Bytes es;
  if (!vt::test::ReadSourceFile(s.video, &es, &m.error)) return m;
  const std::vector<Bytes> video = vt::test::SplitAnnexB(es, s.hevc);
  std::vector<Bytes> audio;
  double audio_ms = 40.0;
  if (s.audio_kind != AudioKind::kNone) {
    Bytes a;
    if (!vt::test::ReadSourceFile(s.audio, &a, &m.error)) return m;
    if (s.audio_kind == AudioKind::kAlaw) {
      audio = vt::test::SplitFixed(a, 320);
      m.sample_rate = 8000;
      m.channels = 1;
    } else {
      vt::AdtsHeader h = {};
      for (const Bytes& f : vt::test::SplitAdts(a)) {
        if (!vt::ReadAdtsHeader(f.data(), uint32_t(f.size()), &h)) break;
        const size_t head = h.protection_absent ? 7 : 9;
        audio.emplace_back(f.begin() + long(head), f.end());
      }
      if (audio.empty()) {
        m.error = "no ADTS frames in " + s.audio;
        return m;
      }
      m.sample_rate = vt::AacSampleRateOfIndex(h.sampling_index);
      m.channels = h.channel_config;
      audio_ms = 1024.0 * 1000.0 / m.sample_rate;
    }
  }
  const uint8_t video_pt = s.hevc ? 99 : 98;
  const uint8_t audio_pt = s.audio_kind == AudioKind::kAac ? 19 : 6;
  uint16_t video_seq = 1, audio_seq = 1;
  for (const vt::test::SourceFrame& f : vt::test::Interleave(video, s.hevc, audio, audio_ms)) {
    Frame out;
    out.video = f.video;
    out.key = f.key;
    out.data = f.data;
    out.ts = kTime0 + f.ms;
    const size_t index = m.frames.size();
    const bool aac = !f.video && s.audio_kind == AudioKind::kAac;
    // An AAC body also carries its AU header, for which four bytes are set aside: with the limit
    // of 950, at most 946 bytes of the frame go into one packet.
    const size_t max = aac ? s.max_body - 4 : s.max_body;
    // A 2000-byte video frame leaves as bodies of 950, 950 and 100 bytes, marked first, middle and
    // last; one of 950 bytes or less is atomic. An empty frame still gets one packet, and the
    // break at the end is needed because `pos` would stay 0.
    for (size_t pos = 0; pos < f.data.size() || pos == 0;) {
      const size_t n = std::min(max, f.data.size() - pos);
      const bool first = pos == 0, last = pos + n == f.data.size();
      PacketFields p;
      p.marker = last;
      p.pt = f.video ? video_pt : audio_pt;
      p.seq = f.video ? video_seq++ : audio_seq++;
      p.long_sim = s.long_sim;
      p.data_type = !f.video ? kAudio : f.key ? kVideoI : kVideoP;
      p.sub_mark = first && last ? kAtomic : first ? kFirst : last ? kLast : kMiddle;
      p.ts = out.ts;
      Bytes body;
      if (aac) body = AuHeader(uint32_t(n));
      body.insert(body.end(), f.data.begin() + long(pos), f.data.begin() + long(pos + n));
      m.packets.push_back(Packet(p, body));
      m.frame_of.push_back(index);
      pos += n;
      if (n == 0) break;
    }
    m.frames.push_back(std::move(out));
  }
  if (m.frames.empty() || !m.frames[0].video || !m.frames[0].key) {
    m.error = "the source does not begin with a key frame";
    return m;
  }
  m.ok = true;
  return m;
}

}  // namespace jttest
