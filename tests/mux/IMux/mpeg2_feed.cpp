/*
 * Cuts elementary streams into frames, pushes them through one muxer handle, and takes the
 * resulting program, transport or RTP stream apart again so that tests can compare payload with
 * input. Interleave merges split frames by time, and MuxFeed turns each into parameters plus data,
 * then drains the muxer after every accepted input. The drained pieces accumulate over the life of
 * the MuxFeed, so Stream returns the output of all frames so far. The splitters and payload
 * readers stop at the first bytes they cannot parse and return what they had gathered.
 */
#include "mpeg2_feed.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bitstream/start_code.h"
#include "veltrane.h"

namespace vt::test {

namespace {

// Offsets of the start codes (the leading zero of a four-byte one
// included) and the NAL header behind each.
struct Nal {
  size_t start, header;
};
std::vector<Nal> Nals(const Bytes& es) {
  std::vector<Nal> out;
  size_t pos = 0;
  while (pos < es.size()) {
    unsigned len = 0;
    size_t k = vt::FindStartCode(es.data(), es.size(), pos, &len);
    // A start code that ends the buffer has no header byte, so it is dropped; callers may then
    // read es[n.header] without a check.
    if (len == 0 || k + len >= es.size()) break;
    out.push_back({k, k + len});
    pos = k + len;
  }
  return out;
}

}  // namespace

// Cuts at each access unit delimiter: 0x46 gives type 35 for H.265, 0x09 gives type 9 for H.264.
// Bytes ahead of the first delimiter are lost, and a stream without delimiters yields no units.
std::vector<Bytes> SplitAnnexB(const Bytes& es, bool hevc) {
  std::vector<size_t> cuts;
  for (const Nal& n : Nals(es)) {
    uint8_t h = es[n.header];
    bool aud = hevc ? ((h >> 1) & 0x3F) == 35 : (h & 0x1F) == 9;
    if (aud) cuts.push_back(n.start);
  }
  std::vector<Bytes> out;
  for (size_t i = 0; i < cuts.size(); ++i) {
    size_t end = i + 1 < cuts.size() ? cuts[i + 1] : es.size();
    out.emplace_back(es.begin() + cuts[i], es.begin() + end);
  }
  return out;
}

bool IsKeyUnit(const Bytes& au, bool hevc) {
  for (const Nal& n : Nals(au)) {
    uint8_t h = au[n.header];
    if (hevc) {
      unsigned t = (h >> 1) & 0x3F;
      if (t >= 16 && t <= 21) return true;
    } else if ((h & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}

std::vector<Bytes> SplitAdts(const Bytes& es) {
  std::vector<Bytes> out;
  size_t i = 0;
  while (i + 7 <= es.size()) {
    // The 13-bit length spans three bytes and includes the header: 0x40, 0x02, 0x1F give 0 + 16 +
    // 0 = 16. A value below 7 ends the loop, which also keeps a zero length from spinning.
    size_t len = ((es[i + 3] & 3u) << 11) | (es[i + 4] << 3) | (es[i + 5] >> 5);
    if (len < 7 || i + len > es.size()) break;
    out.emplace_back(es.begin() + i, es.begin() + i + len);
    i += len;
  }
  return out;
}

std::vector<Bytes> SplitMpegAudio(const Bytes& es) {
  static const unsigned kRate[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  static const unsigned kHz[3] = {44100, 48000, 32000};
  std::vector<Bytes> out;
  size_t i = 0;
  while (i + 4 <= es.size()) {
    unsigned br = es[i + 2] >> 4, sr = (es[i + 2] >> 2) & 3, pad = (es[i + 2] >> 1) & 1;
    // Index 15 and rate code 3 lie outside the tables, and index 0 would give a length of zero, so
    // i might not advance.
    if (es[i] != 0xFF || br == 0 || br == 15 || sr == 3) break;
    // For example, 192 kbit/s at 48000 Hz gives 144000 * 192 / 48000 = 576 bytes; the division
    // truncates and the padding bit adds one.
    size_t len = 144000u * kRate[br] / kHz[sr] + pad;
    if (i + len > es.size()) break;
    out.emplace_back(es.begin() + i, es.begin() + i + len);
    i += len;
  }
  return out;
}

// The last chunk may be shorter: 10 bytes in chunks of 4 give 4, 4 and 2. The chunk size must not
// be zero, because i advances by it.
std::vector<Bytes> SplitFixed(const Bytes& es, size_t chunk) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < es.size(); i += chunk)
    out.emplace_back(es.begin() + i, es.begin() + std::min(es.size(), i + chunk));
  return out;
}

MuxFeed::MuxFeed(const FeedConfig& cfg) : cfg_(cfg), h_(IMUX_Create()) {
  for (uint32_t o : cfg.options) IMUX_SetOption(h_, o);
}

MuxFeed::~MuxFeed() { IMUX_Destroy(h_); }

// Leaves frame type, time stamp and frame number at zero for the caller to set.
MuxFramePara MuxFeed::BasePara() const {
  MuxFramePara p;
  std::memset(&p, 0, sizeof p);
  p.dwPacketSize = cfg_.packet_size;
  p.dwMuxerKey = 1;
  p.dwTargetFormat = cfg_.target;
  p.dwVideoCodec = cfg_.video_codec;
  p.dwAudioCodec = cfg_.audio_codec;
  p.fFrameInterval = 40.0f;
  p.fFrameRate = 25.0f;
  p.wPicWidth = p.wOutWidth = cfg_.width;
  p.wPicHeight = p.wOutHeight = cfg_.height;
  p.stGlobalTime = GlobalTime16{2026, 7, 3, 15, 13, 45, 30, 250};
  p.byChannels = 1;
  p.byBitsPerSample = 16;
  p.dwSampleRate = cfg_.sample_rate;
  p.dwBitRate = 32000;
  return p;
}

uint32_t MuxFeed::Input(MuxFramePara* para, const Bytes& data, MuxFrameExtra* extra) {
  // Room behind the data, as in the manager's frame buffer.
  Bytes buf(data.size() + 64);
  std::memcpy(buf.data(), data.data(), data.size());
  OutData in{buf.data(), uint32_t(data.size())};
  uint32_t ret = IMUX_InputData_Ex(h_, para, extra, &in);
  // A refused frame is not drained, so last_output_ keeps the value of an earlier call.
  if (ret != IMUX_OK) return ret;
  for (;;) {
    MuxOutputInfo info{};
    OutData out{};
    last_output_ = IMUX_OutputData(h_, &info, &out);
    if (last_output_ != IMUX_OK || out.nDataLen == 0) break;
    // The bytes are copied, so a piece stays valid whatever the next output call does with its
    // buffer.
    pieces_.push_back({info, Bytes(out.pData, out.pData + out.nDataLen)});
  }
  return IMUX_OK;
}

uint32_t MuxFeed::InputFrame(const SourceFrame& f, uint32_t frame_num) {
  MuxFramePara p = BasePara();
  p.dwFrameType = f.video ? (f.key ? FRAME_TYPE_I : FRAME_TYPE_P) : FRAME_TYPE_AUDIO;
  p.dwTimeStamp = f.ms;
  p.dwFrameNum = frame_num;
  return Input(&p, f.data);
}

Bytes MuxFeed::Stream(bool with_header) const {
  Bytes out;
  for (const Piece& p : pieces_) {
    if (!with_header && p.info.dwDataType == MUX_OUTPUT_HEADER) continue;
    out.insert(out.end(), p.data.begin(), p.data.end());
  }
  return out;
}

std::vector<SourceFrame> Interleave(const std::vector<Bytes>& video, bool hevc,
                                    const std::vector<Bytes>& audio, double audio_ms) {
  std::vector<SourceFrame> out;
  size_t v = 0, a = 0;
  while (v < video.size() || a < audio.size()) {
    // An exhausted list gets a time beyond any real one, so the other list drains. Ties go to
    // video: with 21.33 ms audio the order is video 0, audio 0, audio 21, video 40.
    double tv = v < video.size() ? v * 40.0 : 1e18;
    double ta = a < audio.size() ? a * audio_ms : 1e18;
    SourceFrame f;
    if (tv <= ta) {
      f.data = video[v];
      f.video = true;
      f.key = IsKeyUnit(video[v], hevc);
      f.ms = uint32_t(tv);
      ++v;
    } else {
      f.data = audio[a];
      f.ms = uint32_t(ta);
      ++a;
    }
    out.push_back(std::move(f));
  }
  return out;
}

Bytes PsStreamPayload(const Bytes& ps, uint8_t id, size_t* packets) {
  Bytes out;
  size_t n = 0;
  size_t i = 0;
  while (i + 4 <= ps.size() && !(ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1 && ps[i + 3] == 0xBA))
    ++i;
  while (i + 6 <= ps.size()) {
    if (!(ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1)) {
      ADD_FAILURE() << "lost sync at " << i;
      break;
    }
    uint8_t code = ps[i + 3];
    // A pack header is 14 bytes plus up to 7 stuffing bytes; the other packets carry a 16-bit
    // length that does not count their first 6 bytes.
    size_t len = code == 0xBA ? 14 + (ps[i + 13] & 7) : 6 + ((ps[i + 4] << 8) | ps[i + 5]);
    if (code == id) {
      size_t hdl = ps[i + 8];
      out.insert(out.end(), ps.begin() + i + 9 + hdl, ps.begin() + i + len);
      ++n;
    }
    i += len;
  }
  if (packets) *packets = n;
  return out;
}

Bytes TsStreamPayload(const Bytes& ts, uint16_t pid, size_t* packets) {
  size_t i = 0;
  while (i + 189 <= ts.size() && !(ts[i] == 0x47 && ts[i + 188] == 0x47)) ++i;
  std::vector<Bytes> pes;
  for (; i + 188 <= ts.size(); i += 188) {
    const uint8_t* q = ts.data() + i;
    if (q[0] != 0x47) {
      ADD_FAILURE() << "lost sync at " << i;
      break;
    }
    if ((((q[1] & 0x1F) << 8) | q[2]) != pid) continue;
    // With an adaptation field, its length byte at offset 4 and the field itself are skipped;
    // otherwise the payload follows the 4-byte header.
    size_t off = (q[3] & 0x20) ? 5 + q[4] : 4;
    if (q[1] & 0x40) pes.emplace_back();
    if (pes.empty()) continue;
    pes.back().insert(pes.back().end(), q + off, q + 188);
  }
  Bytes out;
  for (const Bytes& p : pes) {
    if (p.size() < 9) continue;
    // PES headers are removed only after reassembly, since one may run across several transport
    // packets.
    out.insert(out.end(), p.begin() + 9 + p[8], p.end());
  }
  if (packets) *packets = pes.size();
  return out;
}

void RtpPackets(const std::vector<Piece>& pieces, Bytes* header, std::vector<Bytes>* packets) {
  for (const Piece& p : pieces) {
    if (p.info.dwDataType == MUX_OUTPUT_HEADER) {
      *header = p.data;
      continue;
    }
    if (p.info.dwDataType == MUX_OUTPUT_RTP_PARAM) continue;
    for (size_t at = 0; at + 4 <= p.data.size();) {
      const size_t n = size_t(p.data[at]) << 24 | size_t(p.data[at + 1]) << 16 | size_t(p.data[at + 2]) << 8 |
                       p.data[at + 3];
      EXPECT_LE(n, p.data.size() - at - 4);
      // The expectation above only records the failure; this break keeps the copy inside the
      // piece.
      if (n > p.data.size() - at - 4) break;
      packets->emplace_back(p.data.begin() + long(at + 4), p.data.begin() + long(at + 4 + n));
      at += 4 + n;
    }
  }
}

}  // namespace vt::test
