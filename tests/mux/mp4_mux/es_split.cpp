/*
 * Cuts raw elementary streams into frames for muxer tests and gives each a key flag and a time
 * stamp. The splitters copy the bytes, so the frames do not depend on the input afterwards. Video
 * frames are spaced 40 ms apart, audio times follow from the amount of audio before them, and
 * ApplyPts can then put times and flags from a text file in their place. NalPayloads stands apart:
 * it returns bare units without start codes.
 */
#include "es_split.h"

#include <fstream>
#include <sstream>

#include "bitstream/start_code.h"
#include "files.h"

namespace vt::test {

std::vector<std::vector<uint8_t>> NalPayloads(const std::vector<uint8_t>& es) {
  std::vector<std::vector<uint8_t>> out;
  unsigned len = 0;
  // Bytes before the first start code are skipped. The loop relies on FindStartCode giving
  // es.size() when there is no further one, so the last unit runs to the end.
  size_t at = FindStartCode(es.data(), es.size(), 0, &len);
  while (at < es.size()) {
    size_t body = at + len;
    unsigned next_len = 0;
    size_t next = FindStartCode(es.data(), es.size(), body, &next_len);
    out.emplace_back(es.begin() + long(body), es.begin() + long(next));
    at = next;
    len = next_len;
  }
  return out;
}

std::vector<EsFrame> SplitAnnexB(const std::vector<uint8_t>& es, uint32_t codec) {
  std::vector<EsFrame> frames;
  unsigned len = 0;
  size_t at = FindStartCode(es.data(), es.size(), 0, &len);
  size_t frame_start = at;
  bool key = false, vcl = false;
  while (at < es.size()) {
    unsigned next_len = 0;
    size_t next = FindStartCode(es.data(), es.size(), at + len, &next_len);
    uint8_t h = es[at + len];
    uint32_t type = codec == 0x1B ? (h & 0x1F) : ((h >> 1) & 0x3F);
    bool aud = codec == 0x1B ? type == 9 : type == 35;
    // A delimiter after a picture begins the next access unit.
    if (aud && vcl) {
      frames.push_back({std::vector<uint8_t>(es.begin() + long(frame_start), es.begin() + long(at)), key, 0});
      frame_start = at;
      key = vcl = false;
    }
    if (codec == 0x1B ? (type >= 1 && type <= 5) : type < 32) vcl = true;
    // IDR for H.264, the random access types 16 to 21 for H.265.
    if (codec == 0x1B ? type == 5 : (type >= 16 && type <= 21)) key = true;
    at = next;
    len = next_len;
  }
  if (frame_start < es.size())
    frames.push_back({std::vector<uint8_t>(es.begin() + long(frame_start), es.end()), key, 0});
  for (size_t i = 0; i < frames.size(); ++i) frames[i].pts_ms = uint32_t(i * 40);
  return frames;
}

std::vector<EsFrame> SplitMpeg4(const std::vector<uint8_t>& es) {
  std::vector<EsFrame> frames;
  size_t start = 0;
  bool has_vop = false, key = false;
  for (size_t at = FindStartCode3(es.data(), es.size(), 0); at + 3 < es.size();
       at = FindStartCode3(es.data(), es.size(), at + 3)) {
    uint8_t code = es[at + 3];
    // A header or VOP after a VOP begins the next frame.
    if (has_vop && (code == 0xB0 || code == 0xB3 || code == 0xB6)) {
      // Headers that follow a VOP, such as B0 or B3, thus open the frame of the next VOP.
      frames.push_back({std::vector<uint8_t>(es.begin() + long(start), es.begin() + long(at)), key, 0});
      start = at;
      has_vop = false;
    }
    if (code == 0xB6) {
      has_vop = true;
      // The top two bits after B6 are the coding type; 0 is an I-VOP.
      key = at + 4 < es.size() && (es[at + 4] >> 6) == 0;
    }
  }
  if (start < es.size()) frames.push_back({std::vector<uint8_t>(es.begin() + long(start), es.end()), key, 0});
  for (size_t i = 0; i < frames.size(); ++i) frames[i].pts_ms = uint32_t(i * 40);
  return frames;
}

std::vector<EsFrame> SplitAdts(const std::vector<uint8_t>& es, uint32_t* rate_out) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000, 7350};
  std::vector<EsFrame> frames;
  size_t at = 0;
  uint32_t rate = 0;
  while (at + 7 <= es.size() && es[at] == 0xFF && (es[at + 1] & 0xF0) == 0xF0) {
    // 13 bits over three bytes, header included: with 0, 0x2E and 0x40 the length is 46 * 8 + 2 =
    // 370.
    size_t n = ((es[at + 3] & 3u) << 11) | (size_t(es[at + 4]) << 3) | (es[at + 5] >> 5);
    if (n < 7 || at + n > es.size()) break;
    rate = kRates[(es[at + 2] >> 2) & 0xF];
    EsFrame f;
    f.data.assign(es.begin() + long(at), es.begin() + long(at + n));
    f.key = true;
    // Taken from the frame count, so rounding does not add up: frame 3 at 44100 Hz is at 69 ms.
    f.pts_ms = uint32_t(uint64_t(frames.size()) * 1024 * 1000 / rate);
    frames.push_back(std::move(f));
    at += n;
  }
  if (rate_out) *rate_out = rate;
  return frames;
}

std::vector<EsFrame> SplitMpegAudio(const std::vector<uint8_t>& es, uint32_t* rate_out) {
  static const uint32_t kKbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const uint32_t kRates[3] = {44100, 48000, 32000};
  std::vector<EsFrame> frames;
  size_t at = 0;
  uint32_t rate = 0;
  while (at + 4 <= es.size() && es[at] == 0xFF && (es[at + 1] & 0xFE) == 0xFA) {
    uint32_t br = es[at + 2] >> 4, sr = (es[at + 2] >> 2) & 3, pad = (es[at + 2] >> 1) & 1;
    if (br == 0 || br == 15 || sr == 3) break;
    rate = kRates[sr];
    // 128 kbit/s at 44100 Hz gives 417 bytes, or 418 with padding.
    size_t n = 144000 * kKbps[br] / rate + pad;
    if (at + n > es.size()) break;
    EsFrame f;
    f.data.assign(es.begin() + long(at), es.begin() + long(at + n));
    f.key = true;
    f.pts_ms = uint32_t(uint64_t(frames.size()) * 1152 * 1000 / rate);
    frames.push_back(std::move(f));
    at += n;
  }
  if (rate_out) *rate_out = rate;
  return frames;
}

std::vector<EsFrame> SplitFixed(const std::vector<uint8_t>& es, size_t bytes) {
  std::vector<EsFrame> frames;
  for (size_t at = 0; at < es.size(); at += bytes) {
    EsFrame f;
    f.data.assign(es.begin() + long(at), es.begin() + long(std::min(es.size(), at + bytes)));
    f.key = true;
    // 8000 bytes make one second, so offset 160 is 20 ms.
    f.pts_ms = uint32_t(uint64_t(at) * 1000 / 8000);
    frames.push_back(std::move(f));
  }
  return frames;
}

// Each line holds a time and K for a key frame. False means too few lines, with the first frames
// already changed; surplus lines are ignored.
bool ApplyPts(std::vector<EsFrame>* frames, const std::string& path) {
  std::ifstream in(path);
  std::string line;
  size_t i = 0;
  while (std::getline(in, line) && i < frames->size()) {
    std::istringstream ls(line);
    long ms = 0;
    std::string k;
    ls >> ms >> k;
    (*frames)[i].pts_ms = uint32_t(ms);
    (*frames)[i].key = k == "K";
    ++i;
  }
  return i == frames->size();
}

}  // namespace vt::test
