/*
 * Cuts a transport stream into PES packets, writes such packets again as a program stream, and
 * drives demuxer handles with input split at chosen places. ReadTsPes yields the list WritePs
 * takes. FeedPs, FeedTs and FeedRtp each create a handle, run Feed on it and destroy it; Feed
 * copies each frame out through Take before its next call, so results outlive the handle. A failed
 * creation gives a result that is stalled and holds the error 0xFFFFFFFF. The last two functions
 * build the key sample and the encrypted payload of a codec check frame.
 */
#include "ps_fixture.h"

#include "Manager/IDMXFrameSecrets.h"
#include "bitstream/crc32.h"
#include "crypto/aes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <random>

#include "IDemux.h"
#include "feeder.h"
#include "mpeg2_test_util.h"

namespace idmxtest {

namespace {

// The 33 bits lie in five bytes as 3, 15 and 15 bits, each group closed by a marker bit that is
// masked or shifted out. For 21 00 05 BF 21 the parts are 4 << 14 = 65536, 191 << 7 = 24448 and 33
// >> 1 = 16, together 90000, one second.
uint64_t ReadTs33(const uint8_t* p) {
  return (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xFE) << 14) |
         (uint64_t(p[3]) << 7) | (p[4] >> 1);
}

bool FinishPes(TsPes* p, const std::vector<uint8_t>& raw) {
  if (raw.size() < 9 || raw[0] != 0 || raw[1] != 0 || raw[2] != 1) return false;
  const uint8_t flags = raw[7];
  const size_t hlen = raw[8];
  if (9 + hlen > raw.size()) return false;
  if (flags & 0x80) {
    p->has_pts = true;
    p->pts = ReadTs33(raw.data() + 9);
  }
  if ((flags & 0xC0) == 0xC0) {
    p->has_dts = true;
    p->dts = ReadTs33(raw.data() + 14);
  }
  // The packet length in bytes 4 and 5 is not used: the payload is all that was collected up to
  // the next unit start on the same PID.
  p->es.assign(raw.begin() + 9 + long(hlen), raw.end());
  return true;
}

}  // namespace

// One pass over the packets: tables fill pmt_pids and types, and stream packets add to the PES
// open on their PID. all and raws grow together, so one index names a PES in both; headers are
// parsed at the end, once all bytes are there.
std::vector<TsPes> ReadTsPes(const std::vector<uint8_t>& ts) {
  std::vector<TsPes> all;
  std::vector<std::vector<uint8_t>> raws;
  std::set<uint32_t> pmt_pids;
  std::map<uint32_t, uint8_t> types;
  std::map<uint32_t, size_t> open;
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const uint8_t* p = ts.data() + off;
    if (p[0] != 0x47) continue;
    const bool pusi = (p[1] & 0x40) != 0;
    const uint32_t pid = ((p[1] & 0x1F) << 8) | p[2];
    const uint32_t afc = (p[3] >> 4) & 3;
    size_t pos = 4;
    bool rai = false;
    // Bit 1 announces an adaptation field behind its length byte. A length of 7 puts the payload
    // at 12, leaving 176 bytes; a length of 0 has no flags byte to read.
    if (afc & 2) {
      const size_t alen = p[4];
      if (alen > 0) rai = (p[5] & 0x40) != 0;
      pos = 5 + alen;
    }
    if (!(afc & 1) || pos >= 188) continue;
    const uint8_t* pl = p + pos;
    const size_t plen = 188 - pos;
    if (pid == 0 || pmt_pids.count(pid)) {
      if (!pusi) continue;
      const uint8_t* s = pl + 1 + pl[0];
      const size_t slen = ((s[1] & 0x0F) << 8) | s[2];
      if (pid == 0) {
        // The section ends at 3 + slen with a 4-byte CRC, so slen 13 leaves exactly one entry, at
        // 8 to 11. Program number 0 names the network PID, not a PMT.
        for (size_t e = 8; e + 4 <= 3 + slen - 4; e += 4)
          if ((s[e] << 8 | s[e + 1]) != 0) pmt_pids.insert(((s[e + 2] & 0x1F) << 8) | s[e + 3]);
      } else {
        const size_t pinfo = ((s[10] & 0x0F) << 8) | s[11];
        size_t e = 12 + pinfo;
        while (e + 5 <= 3 + slen - 4) {
          types[((s[e + 1] & 0x1F) << 8) | s[e + 2]] = s[e];
          e += 5 + (((s[e + 3] & 0x0F) << 8) | s[e + 4]);
        }
      }
      continue;
    }
    // A stream's packets count only once a PMT has listed its PID, so PES data ahead of the first
    // PMT is dropped.
    if (!types.count(pid)) continue;
    if (pusi) {
      TsPes t;
      t.pid = pid;
      t.stream_type = types[pid];
      t.key = rai;
      // An index, as a pointer into all would dangle when push_back reallocates.
      open[pid] = all.size();
      all.push_back(t);
      raws.emplace_back();
    }
    auto it = open.find(pid);
    if (it == open.end()) continue;
    raws[it->second].insert(raws[it->second].end(), pl, pl + plen);
  }
  std::vector<TsPes> out;
  for (size_t i = 0; i < all.size(); ++i)
    if (FinishPes(&all[i], raws[i])) out.push_back(std::move(all[i]));
  return out;
}

PsLayout WritePs(const std::vector<TsPes>& pes, const PsOptions& opt) {
  PsLayout L;
  uint8_t vtype = 0, atype = 0;
  for (const TsPes& p : pes) {
    const bool video = p.stream_type == 0x1B || p.stream_type == 0x24;
    if (video && !vtype) vtype = p.stream_type;
    if (!video && !atype) atype = p.stream_type == 0x06 ? 0x90 : p.stream_type;
  }
  auto isVideo = [&](const TsPes& p) { return p.stream_type == vtype; };
  std::vector<bool> done(pes.size(), false);
  auto put = [&](const std::vector<uint8_t>& unit) {
    L.unit_starts.push_back(L.bytes.size());
    L.bytes.insert(L.bytes.end(), unit.begin(), unit.end());
  };
  auto writeOne = [&](const TsPes& p, size_t from, size_t to, bool first) {
    put(mpeg2test::Pack());
    std::vector<uint8_t> head;
    uint8_t flags = 0;
    if (first && p.has_pts) {
      flags = p.has_dts ? 0xC0 : 0x80;
      // Prefix values of the standard: 2 for a lone PTS, 3 for a PTS with a DTS behind it, 1 for
      // that DTS.
      head = mpeg2test::TimeStamp(p.has_dts ? 3 : 2, p.pts);
      if (p.has_dts) {
        const auto d = mpeg2test::TimeStamp(1, p.dts);
        head.insert(head.end(), d.begin(), d.end());
      }
    }
    put(mpeg2test::Pes(isVideo(p) ? 0xE0 : 0xC0, flags, head,
                       std::vector<uint8_t>(p.es.begin() + long(from), p.es.begin() + long(to))));
  };
  auto writePes = [&](const TsPes& p, size_t from, size_t to, bool first) {
    // With the default limit 150000 bytes become 65280, 65280 and 19440, and only the first piece
    // can carry timestamps. The second condition lets an empty range through once, so an empty PES
    // is still written.
    for (size_t s = from; s < to || (s == from && from == to); s += opt.max_pes_payload) {
      const size_t e = std::min(to, s + opt.max_pes_payload);
      writeOne(p, s, e, first && s == from);
      if (e == to) break;
    }
  };
  for (size_t i = 0; i < pes.size(); ++i) {
    if (done[i]) continue;
    const TsPes& p = pes[i];
    done[i] = true;
    if (isVideo(p) && p.key) {
      put(mpeg2test::Pack());
      std::vector<mpeg2test::MapEntry> entries = {{vtype, 0xE0, {}}};
      if (atype) entries.push_back({atype, 0xC0, {}});
      put(mpeg2test::Map({}, entries));
    }
    // One audio PES per video frame: in V1 A1 A2 V2, A1 goes between the halves of V1 and is
    // marked done, and A2 follows by itself. Two bytes are the least that give two non-empty
    // halves.
    if (isVideo(p) && opt.interleave_audio && p.es.size() >= 2) {
      size_t j = i + 1;
      while (j < pes.size() && (done[j] || isVideo(pes[j]))) ++j;
      const size_t half = p.es.size() / 2;
      writePes(p, 0, half, true);
      if (j < pes.size()) {
        writePes(pes[j], 0, pes[j].es.size(), true);
        done[j] = true;
      }
      writePes(p, half, p.es.size(), false);
    } else {
      writePes(p, 0, p.es.size(), true);
    }
  }
  L.bytes.insert(L.bytes.end(), {0, 0, 1, 0xB9});
  return L;
}

// Duration, the mfi widths, lefts and total width, and unit_sizes are left out, so a test that
// cares for them must compare them itself.
bool Frame::operator==(const Frame& o) const {
  return data == o.data && codec == o.codec && type == o.type && ts == o.ts && ts_ms == o.ts_ms &&
         stream_id == o.stream_id && width == o.width && height == o.height && frame_num == o.frame_num &&
         ts_offset == o.ts_offset && rate == o.rate && channels == o.channels && sample_rate == o.sample_rate &&
         private_type == o.private_type && sub_type == o.sub_type && mfi_sum == o.mfi_sum &&
         std::memcmp(&abs, &o.abs, sizeof abs) == 0;
}

std::string Frame::Describe() const {
  char b[256];
  std::snprintf(b, sizeof b, "codec %#x type %#x ts %u id %#x %ux%u %.2f len %zu", codec, type, ts, stream_id, width,
                height, double(rate), data.size());
  return b;
}

namespace {

Frame Take(const DemuxFrameInfo& f, const DemuxFrameExtra& e) {
  Frame r;
  const NalSizeTable& t = e.stNalTable.stTable;
  // A count beyond the table's capacity yields no sizes.
  r.unit_sizes.assign(t.anSize, t.anSize + (t.nCount <= VT_NAL_SIZE_MAX ? t.nCount : 0));
  if (f.pData != nullptr && f.nLength != 0) r.data.assign(f.pData, f.pData + f.nLength);
  r.codec = f.nCodec;
  r.ts = f.nTimeStamp;
  r.abs = f.stAbsTime;
  r.mfi_sum = f.nMfiSum;
  // The codec picks the one sub-structure that is read: 0xBDBF private, 0x1000 up to that audio,
  // such as 0x2001, the rest video.
  if (f.nCodec == 0xBDBF) {
    r.type = 0x2001;
    r.private_type = f.stPrivate.nPrivateType;
    r.sub_type = f.stPrivate.nSubType;
    r.ts_ms = f.stPrivate.nTimeStamp;
  } else if (f.nCodec >= 0x1000 && f.nCodec < 0xBDBF) {
    r.type = 0x1006;
    r.ts_ms = f.stAudio.nTimeStamp;
    r.channels = f.stAudio.wChannels;
    r.sample_rate = f.stAudio.nSampleRate;
    r.duration = f.stAudio.nFrameDuration;
    r.stream_id = f.stAudio.nStreamId;
  } else {
    r.type = f.stVideo.nFrameType;
    r.stream_id = f.stVideo.nStreamId;
    r.ts_ms = f.stVideo.nTimeStampMs;
    r.width = f.stVideo.wWidth;
    r.height = f.stVideo.wHeight;
    r.rate = f.stVideo.fFrameRate;
    r.frame_num = f.stVideo.nFrameNum;
    r.ts_offset = f.stVideo.nTimeStampOffset;
    if (f.nMfiSum) {
      for (uint32_t i = 0; i < f.nMfiSum && i < 64; ++i) {
        r.mfi_widths.push_back(f.stVideo.stMfi.awWidth[i]);
        r.mfi_lefts.push_back(f.stVideo.stMfi.anLeft[i]);
      }
      r.mfi_total_width = f.stVideo.stMfi.nTotalWidth;
    }
  }
  return r;
}

}  // namespace

FeedResult Feed(void* h, const std::vector<uint8_t>& data, const std::vector<size_t>& cuts, size_t max_held) {
  FeedResult res;
  DemuxFrameInfo info;
  DemuxFrameExtra extra;
  // A frame is taken after every input that completed one (0, or 0x8000000D
  // when it is still encrypted).
  auto take = [&](uint32_t r) {
    if (r != 0 && r != 0x8000000D) return false;
    std::memset(&info, 0, sizeof info);
    std::memset(&extra, 0, sizeof extra);
    // A failed or empty output adds no frame, yet the input still counts as a frame step.
    if (IDMX_OutputData(h, &info, &extra) == 0 && info.nLength != 0) res.frames.push_back(Take(info, extra));
    return true;
  };
  auto input = [&](const uint8_t* p, size_t n) {
    IdmxInputData in = {p, uint32_t(n), 0};
    const uint32_t r = IDMX_InputData(h, &in);
    const size_t used = n - in.nRemaining;
    if (take(r)) return vt::test::Step{used, vt::test::StepKind::kFrame};
    if (r == 0x80000002) {
      // A demuxer that wants more while leaving over max_held bytes unread is reported as stalled.
      if (n - used > max_held) res.stalled = true;
      return vt::test::Step{used, vt::test::StepKind::kMore};
    }
    res.errors.push_back(r);
    return vt::test::Step{used, vt::test::StepKind::kError};
  };
  // The bytes held moved: before the end signal they are offered once more
  // where they lie now, as the demux-side manager does (the raw demuxer
  // flushes the bytes of its last input).
  bool reoffered = false;
  auto end = [&](const uint8_t* p, size_t n) {
    if (!reoffered && n != 0) {
      reoffered = true;
      IdmxInputData in = {p, uint32_t(n), 0};
      // Any other result is ignored here and not put in errors.
      if (IDMX_InputData(h, &in) == 0) take(0);
      return vt::test::Step{0, vt::test::StepKind::kNone};
    }
    // A null pointer with length 0xFFFFFFFF is the end signal; it is repeated, and each one may
    // release a further frame.
    IdmxInputData in = {nullptr, 0xFFFFFFFFu, 0};
    const uint32_t r = IDMX_InputData(h, &in);
    res.final_code = r;
    if (take(r)) return vt::test::Step{0, vt::test::StepKind::kFrame};
    // No frame left, or a demuxer that takes no end signal (the raw, DHAV
    // and JT/T 1078 demuxers answer 0x80000001).
    const bool done = r == 0x80000007 || r == 0x80000001;
    return vt::test::Step{0, done ? vt::test::StepKind::kEnd : vt::test::StepKind::kNone};
  };
  vt::test::FeedLimits limits;
  limits.end_calls = 200;
  const vt::test::FeedStats st = vt::test::FeedStream(data.data(), data.size(), cuts, input, end, limits);
  if (!st.ok()) res.stalled = true;
  return res;
}

FeedResult FeedRtp(const std::vector<uint8_t>& header, const std::vector<std::vector<uint8_t>>& packets) {
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof p);
  p.nSystemFormat = 4;
  p.nOnePacket = 1;
  void* h = nullptr;
  if (IDMX_Create(&p, &h) != 0) return FeedResult{{}, {0xFFFFFFFFu}, true, 0};
  std::vector<uint8_t> all = header;
  std::vector<size_t> cuts;
  for (const std::vector<uint8_t>& pkt : packets) {
    // A 40-byte header and packets of 100 and 200 bytes give cuts 40 and 140, so each packet
    // starts a piece of its own.
    cuts.push_back(all.size());
    all.insert(all.end(), pkt.begin(), pkt.end());
  }
  FeedResult r = Feed(h, all, cuts);
  IDMX_Destroy(h);
  return r;
}

// Size 10 and step 4 give 4 and 8; the size itself is no cut. The step must not be 0, or the loop
// never advances.
std::vector<size_t> CutsEvery(size_t size, size_t step) {
  std::vector<size_t> c;
  for (size_t i = step; i < size; i += step) c.push_back(i);
  return c;
}

std::vector<size_t> CutsRandom(size_t size, uint32_t seed, size_t max_piece) {
  std::mt19937 rng(seed);
  std::vector<size_t> c;
  size_t pos = 0;
  for (;;) {
    // Mostly small pieces, now and then a large one.
    const size_t n = (rng() % 4 == 0) ? 1 + rng() % max_piece : 1 + rng() % 2048;
    pos += n;
    if (pos >= size) break;
    c.push_back(pos);
  }
  return c;
}

void* CreatePs(uint32_t flags, uint32_t vcodec, uint32_t acodec, uint32_t format) {
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof p);
  p.nFlags = flags;
  p.nSystemFormat = format;
  p.nVideoCodec = vcodec;
  p.nAudioCodec = acodec;
  p.unCountOrPath.nValue = 1;
  void* h = nullptr;
  if (IDMX_Create(&p, &h) != 0) return nullptr;
  return h;
}

FeedResult FeedPs(const std::vector<uint8_t>& data, const std::vector<size_t>& cuts, uint32_t flags) {
  void* h = CreatePs(flags);
  if (h == nullptr) return FeedResult{{}, {0xFFFFFFFFu}, true, 0};
  FeedResult r = Feed(h, data, cuts);
  IDMX_Destroy(h);
  return r;
}

namespace {
void CollectMessage(DemuxErrorMsg* m, void* user, ErrorDetail*) {
  static_cast<std::vector<uint32_t>*>(user)->push_back(m->nCode);
}
}  // namespace

FeedResult FeedTs(const std::vector<uint8_t>& data, const std::vector<size_t>& cuts, uint32_t flags,
                  std::vector<uint32_t>* messages) {
  void* h = CreatePs(flags, 0, 0, 3);
  if (h == nullptr) return FeedResult{{}, {0xFFFFFFFFu}, true, 0};
  // Set before feeding, so messages from the first bytes on are collected.
  if (messages != nullptr) IDMX_SetErrorCallBack(h, CollectMessage, nullptr, messages);
  FeedResult r = Feed(h, data, cuts, 188);
  IDMX_Destroy(h);
  return r;
}

// Without a slice NAL of type 1 or 5 the sample starts at byte 0. At least 32 bytes must follow
// the start found.
std::vector<uint8_t> CodecSampleOf(const std::vector<uint8_t>& d) {
  size_t o = 0;
  for (size_t i = 0; i + 4 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && ((d[i + 3] & 0x1F) == 1 || (d[i + 3] & 0x1F) == 5)) {
      o = i + 3;
      break;
    }
  }
  std::vector<uint8_t> s(d.begin() + long(o), d.begin() + long(o) + 32);
  s.insert(s.end(), d.end() - 32, d.end());
  return s;
}

std::vector<uint8_t> CodecCheckPayload(const std::vector<uint8_t>& sample, uint16_t version, uint32_t part) {
  const IdmxFrameSecrets& k = IdmxDefaultFrameSecrets();
  const uint8_t* magic = k.abyCodecMagic[version == 2 ? 1 : 0];
  std::vector<uint8_t> frame(magic, magic + 4);
  const uint32_t content = part >= 6 ? part - 6 : 0;
  frame.push_back(uint8_t(content));
  frame.push_back(uint8_t(content >> 8));
  for (uint32_t i = 0; i < content; ++i) frame.push_back(uint8_t(0x30 + i));
  frame.resize(part);
  uint8_t key[16];
  std::memcpy(key, k.abyCodecKeyText, 12);
  // The reversed CRC-32, most significant byte first.
  const uint32_t crc = vt::Crc32Mpeg2(sample.data(), sample.size());
  key[12] = uint8_t(crc), key[13] = uint8_t(crc >> 8), key[14] = uint8_t(crc >> 16), key[15] = uint8_t(crc >> 24);
  vt::AesSchedule s;
  vt::Aes128ExpandKeyRounds(key, version == 1 ? 3 : 10, &s);
  // Whole blocks only, each encrypted alone and in place: of 40 bytes, 32 are encrypted and the
  // last 8 stay plain.
  for (size_t i = 0; i + 16 <= frame.size(); i += 16) vt::AesEncryptBlock(s, frame.data() + i, frame.data() + i);
  // The length is 16 * hi plus a low byte, with hi capped at 15: 100 gives 6 and 4, 300 gives 15
  // and 60. The low byte ends at 255, so part may be at most 495.
  const uint8_t hi = uint8_t(part / 16 <= 15 ? part / 16 : 15);
  std::vector<uint8_t> payload(4 + frame.size());
  payload[2] = hi;
  payload[3] = uint8_t(part - 16u * hi);
  std::copy(frame.begin(), frame.end(), payload.begin() + 4);
  return payload;
}

}  // namespace idmxtest
