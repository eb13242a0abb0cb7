/*
 * Converts between FLV tag bytes, RTMP chunk streams and Annex B video. WalkFlvTags and
 * DechunkRtmp parse bytes into tags and messages, two converters map one to the other, and
 * FlvVideoFrames with JoinAnnexB turns video tags into a start-code stream. ChunkRtmp is the
 * counterpart of DechunkRtmp: both keep the last header per chunk stream id, and both must begin
 * with the same chunk size.
 */
#include "flv_rtmp.h"

#include <cstring>
#include <map>

namespace vt::test {

namespace {

uint32_t Be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void PutBe(Bytes* out, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out->push_back(uint8_t(v >> (8 * i)));
}

int32_t Si24(const uint8_t* p) {
  uint32_t v = Be(p, 3);
  return (v & 0x800000) ? int32_t(v | 0xFF000000u) : int32_t(v);
}

void AddUnit(Bytes* out, const uint8_t* p, size_t n) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  out->insert(out->end(), kStart, kStart + 4);
  out->insert(out->end(), p, p + n);
}

// Parameter sets of a decoder configuration record, as Annex B.
Bytes ConfigSets(const uint8_t* r, size_t n, bool hevc) {
  Bytes out;
  if (!hevc) {
    if (n < 7) return out;
    size_t at = 5;
    // The low five bits count the SPS entries; a full byte after them counts the PPS. Each entry
    // is a two-byte length and its data, and a record cut short yields the sets before the cut.
    uint32_t sps = r[at++] & 0x1F;
    for (uint32_t i = 0; i < sps && at + 2 <= n; ++i) {
      uint32_t len = Be(r + at, 2);
      if (at + 2 + len > n) return out;
      AddUnit(&out, r + at + 2, len);
      at += 2 + len;
    }
    if (at >= n) return out;
    uint32_t pps = r[at++];
    for (uint32_t i = 0; i < pps && at + 2 <= n; ++i) {
      uint32_t len = Be(r + at, 2);
      if (at + 2 + len > n) return out;
      AddUnit(&out, r + at + 2, len);
      at += 2 + len;
    }
    return out;
  }
  if (n < 23) return out;
  size_t at = 23;
  for (uint32_t a = 0; a < r[22]; ++a) {
    if (at + 3 > n) return out;
    uint32_t count = Be(r + at + 1, 2);
    at += 3;
    for (uint32_t i = 0; i < count; ++i) {
      if (at + 2 > n) return out;
      uint32_t len = Be(r + at, 2);
      if (at + 2 + len > n) return out;
      AddUnit(&out, r + at + 2, len);
      at += 2 + len;
    }
  }
  return out;
}

}  // namespace

// back goes in front, so it is the size field that belongs to the tag before this one. The low 24
// bits of the time come first, then its top byte: 0x01020304 is written as 02 03 04 01.
Bytes FlvTagBytes(uint8_t type, uint32_t time, const Bytes& data, uint32_t back) {
  Bytes t;
  PutBe(&t, back, 4);
  t.push_back(type);
  PutBe(&t, uint32_t(data.size()), 3);
  PutBe(&t, time & 0xFFFFFF, 3);
  t.push_back(uint8_t(time >> 24));
  PutBe(&t, 0, 3);
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

Bytes FlvFileHeader() { return Bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9}; }

// tag must have its high bit clear, since the bytes after it follow the layout FlvVideoFrames
// reads in that case. Units come without start codes, as each gets a four-byte length instead.
Bytes FlvVideoBody(uint8_t tag, std::initializer_list<Bytes> units, uint32_t cts) {
  Bytes m = {tag, 0x01, uint8_t(cts >> 16), uint8_t(cts >> 8), uint8_t(cts)};
  for (const Bytes& u : units) {
    const uint32_t n = uint32_t(u.size());
    m.insert(m.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    m.insert(m.end(), u.begin(), u.end());
  }
  return m;
}

bool WalkFlvTags(const Bytes& in, bool file, std::vector<FlvTag>* tags, size_t* rest) {
  size_t at = 0;
  if (file) {
    if (in.size() < 9 || std::memcmp(in.data(), "FLV", 3) != 0) return false;
    at = Be(in.data() + 5, 4);
  }
  // 15 bytes are the back field plus the 11-byte tag header. The four-byte size behind a last tag
  // is shorter than that, so it ends the loop and *rest points at it. A tag with its data cut off
  // gives false, with *rest at its back field.
  while (at + 15 <= in.size()) {
    const uint8_t* p = in.data() + at;
    FlvTag t;
    t.back = Be(p, 4);
    t.type = p[4];
    uint32_t size = Be(p + 5, 3);
    t.time = Be(p + 8, 3) | (uint32_t(p[11]) << 24);
    t.stream_id = Be(p + 12, 3);
    if (at + 15 + size > in.size()) {
      if (rest) *rest = at;
      return false;
    }
    t.data.assign(p + 15, p + 15 + size);
    tags->push_back(std::move(t));
    at += 15 + size;
  }
  if (rest) *rest = at;
  return true;
}

std::vector<FlvVideoFrame> FlvVideoFrames(const std::vector<FlvTag>& tags) {
  std::vector<FlvVideoFrame> out;
  // The latest parameter sets, taken from packets of type 0. They stay in force across tags and go
  // in front of each key frame.
  Bytes sets;
  for (const FlvTag& t : tags) {
    if (t.type != 9 || t.data.size() < 5) continue;
    const uint8_t* d = t.data.data();
    const size_t n = t.data.size();
    bool hevc, key = ((d[0] >> 4) & 7) == 1;
    uint32_t packet;
    int32_t cts = 0;
    size_t body;
    // The high bit marks the layout with a FourCC in bytes 1 to 4. There 0x91 is a key frame of
    // packet type 1, followed by three cts bytes; type 3 has none and keeps cts 0. Without the
    // bit, 0x17 is a key frame and byte 1 holds the packet type.
    if (d[0] & 0x80) {
      if (std::memcmp(d + 1, "hvc1", 4) != 0) continue;
      hevc = true;
      packet = d[0] & 0x0F;
      if (packet == 1) {
        if (n < 8) continue;
        cts = Si24(d + 5);
        body = 8;
      } else {
        body = 5;
      }
    } else {
      hevc = (d[0] & 0x0F) == 12;
      packet = d[1];
      cts = Si24(d + 2);
      body = 5;
    }
    if (packet == 0) {
      sets = ConfigSets(d + body, n - body, hevc);
      continue;
    }
    if (packet != 1 && packet != 3) continue;
    FlvVideoFrame f;
    f.dts = t.time;
    f.cts = cts;
    f.key = key;
    if (key) f.annexb = sets;
    for (size_t at = body; at + 4 <= n;) {
      uint32_t len = Be(d + at, 4);
      if (at + 4 + len > n) break;
      AddUnit(&f.annexb, d + at + 4, len);
      at += 4 + len;
    }
    out.push_back(std::move(f));
  }
  return out;
}

Bytes JoinAnnexB(const std::vector<FlvVideoFrame>& frames) {
  Bytes out;
  for (const auto& f : frames) out.insert(out.end(), f.annexb.begin(), f.annexb.end());
  return out;
}

// Returns false when a chunk is cut off, with the messages finished before it in *out. Input that
// ends between two chunks gives true, and a message still open then is left out.
bool DechunkRtmp(const Bytes& in, uint32_t chunk_size, std::vector<RtmpMessage>* out) {
  struct Stream {
    uint32_t ts = 0, delta = 0, len = 0, msid = 0, field = 0;
    uint8_t type = 0;
    Bytes partial;
    bool active = false;
  };
  std::map<uint32_t, Stream> streams;
  size_t at = 0;
  while (at < in.size()) {
    const uint8_t* p = in.data() + at;
    size_t left = in.size() - at;
    uint32_t fmt = p[0] >> 6, csid = p[0] & 63;
    size_t h = 1;
    if (csid == 0) {
      if (left < 2) return false;
      csid = 64 + p[1];
      h = 2;
    } else if (csid == 1) {
      if (left < 3) return false;
      csid = 64 + p[1] + 256u * p[2];
      h = 3;
    }
    static const size_t kLen[4] = {11, 7, 3, 0};
    if (left < h + kLen[fmt]) return false;
    Stream& s = streams[csid];
    // fmt 3 has no timestamp field, so the last one of this chunk stream tells whether four
    // extended bytes follow.
    uint32_t field = s.field;
    if (fmt < 3) field = Be(p + h, 3);
    if (fmt <= 1) {
      s.len = Be(p + h + 3, 3);
      s.type = p[h + 6];
    }
    if (fmt == 0) s.msid = p[h + 7] | (p[h + 8] << 8) | (p[h + 9] << 16) | (uint32_t(p[h + 10]) << 24);
    h += kLen[fmt];
    uint32_t value = field;
    if (field == 0xFFFFFF) {
      if (left < h + 4) return false;
      value = Be(p + h, 4);
      h += 4;
    }
    if (fmt < 3) s.field = field;
    // The time moves only on a message's first chunk. fmt 0 also stores its absolute time as the
    // delta, so a fmt 0 message at 40 followed by a new fmt 3 message gives 80.
    if (!s.active) {
      if (fmt == 0) s.ts = value, s.delta = value;
      else if (fmt <= 2) s.delta = value, s.ts += value;
      else s.ts += s.delta;
      s.active = true;
      s.partial.clear();
    }
    size_t k = std::min<size_t>(chunk_size, s.len - s.partial.size());
    if (left < h + k) return false;
    s.partial.insert(s.partial.end(), p + h, p + h + k);
    at += h + k;
    if (s.partial.size() == s.len) {
      s.active = false;
      RtmpMessage m{csid, s.type, s.ts, s.msid, s.partial};
      if (m.type == 1 && m.data.size() >= 4) chunk_size = Be(m.data.data(), 4) & 0x7FFFFFFF;
      out->push_back(std::move(m));
    }
  }
  return true;
}

std::vector<FlvTag> RtmpMessagesToTags(const std::vector<RtmpMessage>& messages) {
  std::vector<FlvTag> out;
  for (const RtmpMessage& m : messages) {
    if (m.type == 8 || m.type == 9) {
      FlvTag t;
      t.type = m.type;
      t.time = m.time;
      t.data = m.data;
      out.push_back(std::move(t));
    } else if (m.type == 22) {
      std::vector<FlvTag> sub;
      // In a type 22 body the first tag starts right with its header, so four zero bytes stand in
      // for the back field WalkFlvTags expects. Tag times are taken as they are, without regard to
      // m.time.
      Bytes body(4, 0);
      body.insert(body.end(), m.data.begin(), m.data.end());
      WalkFlvTags(body, false, &sub);
      for (auto& t : sub) out.push_back(std::move(t));
    }
  }
  return out;
}

std::vector<RtmpMessage> TagsToRtmpMessages(const std::vector<FlvTag>& tags) {
  std::vector<RtmpMessage> out;
  for (const FlvTag& t : tags) {
    if (t.type != 8 && t.type != 9 && t.type != 0xBF) continue;
    RtmpMessage m;
    m.type = t.type == 0xBF ? 0xBD : t.type;
    m.time = t.time;
    m.stream_id = 1;
    m.data = t.data;
    out.push_back(std::move(m));
  }
  return out;
}

Bytes ChunkRtmp(const std::vector<RtmpMessage>& messages, const ChunkPlan& plan) {
  struct State {
    bool seen = false;
    uint32_t ts = 0, delta = 0, len = 0, msid = 0;
    uint8_t type = 0;
  };
  std::map<uint32_t, State> st;
  Bytes out;
  uint32_t chunk = plan.chunk_size;
  // Ids below 64 fit the first byte, those below 320 take one more and the rest two, low byte
  // first: 400 is 336 past 64, written as 80 and 1.
  auto basic = [&](uint32_t fmt, uint32_t csid) {
    if (csid < 64) {
      out.push_back(uint8_t((fmt << 6) | csid));
    } else if (csid < 320) {
      out.push_back(uint8_t(fmt << 6));
      out.push_back(uint8_t(csid - 64));
    } else {
      out.push_back(uint8_t((fmt << 6) | 1));
      out.push_back(uint8_t((csid - 64) & 0xFF));
      out.push_back(uint8_t((csid - 64) >> 8));
    }
  };
  // Header of a message's first chunk; returns the extended value repeated on fmt 3.
  auto header = [&](const RtmpMessage& m, uint32_t csid, bool* ext, uint32_t* ext_value) {
    State& s = st[csid];
    const uint32_t len = uint32_t(m.data.size());
    uint32_t fmt = 0, value = m.time;
    // Only fmt 0 carries the stream id and an absolute time, so a new stream id or a time running
    // backwards needs it. With equal length and type, times 0, 40 and 80 give fmt 0, 2 and 3, as
    // the stored delta is 0, then 40.
    if (plan.smallest_header && s.seen && s.msid == m.stream_id && m.time >= s.ts) {
      const uint32_t delta = m.time - s.ts;
      value = delta;
      if (len != s.len || m.type != s.type) fmt = 1;
      else if (delta != s.delta) fmt = 2;
      else fmt = 3;
    }
    *ext = value >= 0xFFFFFF;
    *ext_value = value;
    basic(fmt, csid);
    if (fmt < 3) PutBe(&out, *ext ? 0xFFFFFF : value, 3);
    if (fmt <= 1) {
      PutBe(&out, len, 3);
      out.push_back(m.type);
    }
    if (fmt == 0) {
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(m.stream_id >> (8 * i)));
    }
    if (*ext) PutBe(&out, value, 4);
    s.seen = true;
    s.delta = fmt == 0 ? m.time : value;
    s.ts = m.time;
    s.len = len;
    s.type = m.type;
    s.msid = m.stream_id;
  };
  auto csid_of = [&](const RtmpMessage& m) {
    if (m.csid) return m.csid;
    if (m.type == 8) return plan.csid_audio;
    if (m.type == 9 || m.type == 22 || m.type == 0xBD) return plan.csid_video;
    return 3u;
  };
  // Writes a whole message, optionally with another message's chunks after its first chunk.
  auto write = [&](const RtmpMessage& m, const RtmpMessage* inner) {
    const uint32_t csid = csid_of(m);
    bool ext;
    uint32_t ext_value;
    header(m, csid, &ext, &ext_value);
    size_t at = 0;
    bool first = true;
    while (true) {
      size_t k = std::min<size_t>(chunk, m.data.size() - at);
      out.insert(out.end(), m.data.begin() + long(at), m.data.begin() + long(at + k));
      at += k;
      if (first && inner) {
        // The other message goes whole between this message's chunks.
        bool e2;
        uint32_t v2;
        header(*inner, csid_of(*inner), &e2, &v2);
        size_t j = 0;
        while (true) {
          size_t k2 = std::min<size_t>(chunk, inner->data.size() - j);
          out.insert(out.end(), inner->data.begin() + long(j), inner->data.begin() + long(j + k2));
          j += k2;
          if (j >= inner->data.size()) break;
          basic(3, csid_of(*inner));
          if (e2 && plan.repeat_extended) PutBe(&out, v2, 4);
        }
      }
      first = false;
      if (at >= m.data.size()) break;
      basic(3, csid);
      // DechunkRtmp expects the value again on each continuation chunk, so it can read such a
      // stream only with repeat_extended set.
      if (ext && plan.repeat_extended) PutBe(&out, ext_value, 4);
    }
  };
  uint32_t count = 0;
  bool alt = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const RtmpMessage& m = messages[i];
    if (plan.change_chunk_every && count > 0 && count % plan.change_chunk_every == 0) {
      alt = !alt;
      const uint32_t size = alt ? plan.chunk_size + 173 : plan.chunk_size;
      RtmpMessage set{2, 1, m.time, 0, {}};
      PutBe(&set.data, size, 4);
      // The message goes out at the old size and chunk changes after it, as DechunkRtmp switches
      // once it has the whole message. Sizes alternate, for example 128, 301, 128.
      write(set, nullptr);
      chunk = size;
    }
    ++count;
    const RtmpMessage* inner = nullptr;
    // The video message must be larger than one chunk, so that some of it is left to follow the
    // audio. The pair counts once toward change_chunk_every.
    if (plan.interleave_audio && m.type == 9 && m.data.size() > chunk && i + 1 < messages.size() &&
        messages[i + 1].type == 8) {
      inner = &messages[i + 1];
    }
    write(m, inner);
    if (inner) ++i;
  }
  return out;
}

}  // namespace vt::test
