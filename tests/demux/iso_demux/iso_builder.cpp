/*
 * Builds small MP4 files in memory, both plain and fragmented, from descriptions of tracks and
 * samples. Integer and byte helpers feed Box and Full, which nest into sample entries, sample
 * tables, tracks and the moov, so each level is a finished byte string before its parent measures
 * it. BuildFile and Fragment need positions that depend on the size of the index itself, so they
 * build that index twice: once with zero offsets to measure it, then with the real ones. The short
 * makers at the end supply ready tracks and samples.
 */
#include "iso_builder.h"

#include <cstring>

#include "files.h"

namespace vt::test::iso {

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes U8(uint8_t v) { return {v}; }
// Numbers are written high byte first, as the format wants; the wider helpers keep the same order.
Bytes U16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes U32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes U64(uint64_t v) { return Cat({U32(uint32_t(v >> 32)), U32(uint32_t(v))}); }
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Zeros(size_t n) { return Bytes(n, 0); }

// The size field counts its own 4 bytes and the 4 of the type, so a 4-byte payload gives 12. That
// holds only when the type has exactly four characters.
Bytes Box(const std::string& type, const Bytes& payload) {
  return Cat({U32(uint32_t(payload.size() + 8)), Str(type), payload});
}

// The flags take 24 bits: the top byte of the argument is dropped, and 0x000301 is written as 00
// 03 01.
Bytes Full(const std::string& type, uint8_t version, uint32_t flags, const Bytes& rest) {
  return Box(type, Cat({U8(version), U8(uint8_t(flags >> 16)), U16(uint16_t(flags)), rest}));
}

// The unit is one byte longer than body_len because of its header.
Bytes Nal(uint8_t header, size_t body_len, uint8_t fill) {
  Bytes n = {header};
  n.insert(n.end(), body_len, fill);
  return n;
}

// The type sits one bit up in a 2-byte header, so type 32 starts with 40 01.
Bytes Nal265(uint8_t type, size_t body_len, uint8_t fill) {
  Bytes n = {uint8_t(type << 1), 0x01};
  n.insert(n.end(), body_len, fill);
  return n;
}

// Puts a 4-byte length before each unit, the width that the avcC and hvcC records made here
// declare.
Bytes Lengths(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) out = Cat({out, U32(uint32_t(n.size())), n});
  return out;
}

namespace {

// The fixed fields add up to 78 bytes, and the child boxes must start right after them. Width and
// height are whole 16-bit numbers here, while the two resolutions are 16.16 fixed point.
Bytes VisualHead(const std::string& type, uint16_t width, uint16_t height, const Bytes& children) {
  return Box(type, Cat({Zeros(6), U16(1), Zeros(16), U16(width), U16(height), U32(0x00480000), U32(0x00480000),
                        U32(0), U16(1), Zeros(32), U16(0x18), U16(0xFFFF), children}));
}

// Here the fixed part is 28 bytes. The rate is stored as 16.16, so the 16-bit value moves to the
// upper half; rates above 65535 do not fit the parameter.
Bytes AudioHead(const std::string& type, uint16_t channels, uint16_t rate, const Bytes& children) {
  return Box(type, Cat({Zeros(6), U16(1), U16(0), U16(0), U32(0), U16(channels), U16(16), U16(0), U16(0),
                        U32(uint32_t(rate) << 16), children}));
}

// A descriptor with a one-byte length.
Bytes Descriptor(uint8_t tag, const Bytes& body) { return Cat({U8(tag), U8(uint8_t(body.size())), body}); }

// Joins equal neighbours into count and value: 40, 40, 20 becomes (2, 40), (1, 20). Equal values
// that are not adjacent stay in separate runs, so sample order is kept.
template <typename T>
std::vector<std::pair<uint32_t, T>> RunLength(const std::vector<T>& v) {
  std::vector<std::pair<uint32_t, T>> out;
  for (const T& x : v) {
    if (!out.empty() && out.back().second == x) {
      ++out.back().first;
    } else {
      out.push_back({1, x});
    }
  }
  return out;
}

uint64_t TrackDuration(const TrackSpec& t) {
  // Zero means "not set"; the sample durations are then added up instead.
  if (t.duration != 0) return t.duration;
  uint64_t d = 0;
  for (const Sample& s : t.samples) d += s.duration;
  return d;
}

}  // namespace

Bytes Avc1Entry(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps, uint16_t width, uint16_t height,
                const Bytes& extra) {
  // The last two bytes declare 4-byte unit lengths and the number of SPS, of which the low five
  // bits can hold up to 31.
  Bytes c = {1, 0x64, 0, 0x1E, 0xFF, uint8_t(0xE0 | sps.size())};
  for (const Bytes& s : sps) c = Cat({c, U16(uint16_t(s.size())), s});
  c.push_back(uint8_t(pps.size()));
  for (const Bytes& p : pps) c = Cat({c, U16(uint16_t(p.size())), p});
  return VisualHead("avc1", width, height, Cat({Box("avcC", c), extra}));
}

Bytes Hvc1Entry(const Bytes& vps, const Bytes& sps, const Bytes& pps, const std::string& type) {
  // 22 fixed bytes, then the number of arrays, which is 3 for the loop below.
  Bytes c = Zeros(22);
  c[0] = 1;
  c[21] = 3;  // 4-byte lengths
  c.push_back(3);
  // The order matters: the position gives the unit type, so VPS, SPS and PPS become 32, 33 and 34,
  // each in an array with one unit.
  const Bytes* units[3] = {&vps, &sps, &pps};
  for (int i = 0; i < 3; ++i)
    c = Cat({c, U8(uint8_t(0x80 | (32 + i))), U16(1), U16(uint16_t(units[i]->size())), *units[i]});
  return VisualHead(type, 320, 240, Box("hvcC", c));
}

// Packs 5 bits of object type (2), 4 of sampling index and 4 of channels. The index straddles the
// two bytes, its lowest bit landing on top of the second: Asc(4, 2) gives 12 10.
Bytes Asc(uint32_t sampling_index, uint32_t channels) {
  return {uint8_t((2 << 3) | (sampling_index >> 1)), uint8_t(((sampling_index & 1) << 7) | (channels << 3))};
}

Bytes Mp4aEntry(uint8_t object_type, const Bytes& dsi, uint16_t channels, uint16_t rate) {
  // The descriptors are nested from the inside out, since each length covers everything within.
  // Lengths are a single byte, so a body has to stay under 128 bytes; a 2-byte dsi makes this one
  // 17.
  const Bytes config = Descriptor(4, Cat({U8(object_type), U8(0x15), Zeros(3), U32(128000), U32(128000),
                                          Descriptor(5, dsi)}));
  const Bytes es = Descriptor(3, Cat({U16(1), U8(0), config, Descriptor(6, {2})}));
  return AudioHead("mp4a", channels, rate, Full("esds", 0, 0, es));
}

Bytes AlawEntry(uint16_t channels, uint16_t rate, const std::string& type) {
  return AudioHead(type, channels, rate, {});
}

// Only the 8 bytes common to all sample entries, with no fields for picture or sound.
Bytes PlainEntry(const std::string& type) { return Box(type, Cat({Zeros(6), U16(1)})); }

// Writes the sample tables of one track. Each offset belongs to the sample at the same index, and
// the size of the result depends on the number of offsets but not on their values, which BuildFile
// relies on.
Bytes Stbl(const TrackSpec& t, const std::vector<uint64_t>& offsets) {
  std::vector<uint32_t> durations, sizes;
  std::vector<int32_t> ctts;
  Bytes sync;
  uint32_t sync_count = 0;
  for (size_t i = 0; i < t.samples.size(); ++i) {
    durations.push_back(t.samples[i].duration);
    sizes.push_back(uint32_t(t.samples[i].data.size()));
    ctts.push_back(t.samples[i].cto);
    if (t.samples[i].sync) {
      // Samples are numbered from 1 in this table.
      sync = Cat({sync, U32(uint32_t(i + 1))});
      ++sync_count;
    }
  }
  Bytes stts;
  const auto stts_runs = RunLength(durations);
  for (const auto& r : stts_runs) stts = Cat({stts, U32(r.first), U32(r.second)});
  Bytes out = Cat({Full("stsd", 0, 0, Cat({U32(1), t.entry})),
                   Full("stts", 0, 0, Cat({U32(uint32_t(stts_runs.size())), stts}))});
  if (t.ctts) {
    Bytes c;
    const auto runs = RunLength(ctts);
    // The cast keeps the bits of a negative offset: -40 is written as FF FF FF D8.
    for (const auto& r : runs) c = Cat({c, U32(r.first), U32(uint32_t(r.second))});
    out = Cat({out, Full("ctts", 0, 0, Cat({U32(uint32_t(runs.size())), c}))});
  }
  if (t.stss && sync_count != 0) out = Cat({out, Full("stss", 0, 0, Cat({U32(sync_count), sync}))});
  Bytes sz;
  for (uint32_t s : sizes) sz = Cat({sz, U32(s)});
  // A single rule puts one sample in each chunk, so the chunk offset table has one entry per
  // sample and samples of different tracks can be mixed freely. The leading zero in stsz says that
  // sizes differ and follow as a list.
  out = Cat({out, Full("stsc", 0, 0, Cat({U32(1), U32(1), U32(1), U32(1)})),
             Full("stsz", 0, 0, Cat({U32(0), U32(uint32_t(sizes.size())), sz}))});
  Bytes co;
  for (uint64_t o : offsets) co = Cat({co, t.co64 ? U64(o) : U32(uint32_t(o))});
  return Box("stbl", Cat({out, Full(t.co64 ? "co64" : "stco", 0, 0, Cat({U32(uint32_t(offsets.size())), co}))}));
}

Bytes Trak(const TrackSpec& t, const std::vector<uint64_t>& offsets) {
  // Matrix entries are signed and are written with their bits unchanged.
  Bytes matrix;
  for (int32_t m : t.matrix) matrix = Cat({matrix, U32(uint32_t(m))});
  const uint64_t duration = TrackDuration(t);
  const Bytes tkhd = Full("tkhd", 0, 3, Cat({U32(0), U32(0), U32(t.id), U32(0), U32(uint32_t(duration)), Zeros(8),
                                             U16(0), U16(0), U16(0), U16(0), matrix, U32(320u << 16),
                                             U32(240u << 16)}));
  const Bytes mdhd = Full("mdhd", 0, 0, Cat({U32(0), U32(0), U32(t.timescale), U32(uint32_t(duration)), U16(0x55C4),
                                             U16(0)}));
  const Bytes hdlr = Full("hdlr", 0, 0, Cat({U32(0), Str(t.handler), Zeros(12), U8(0)}));
  return Box("trak", Cat({tkhd, Box("mdia", Cat({mdhd, hdlr, Box("minf", Stbl(t, offsets))}))}));
}

// Needs one offset list per track, in the same order as the tracks.
Bytes Moov(const std::vector<TrackSpec>& tracks, const std::vector<std::vector<uint64_t>>& offsets,
           const Bytes& extra) {
  // One is 0x10000 in the first entries but 0x40000000 in the last, which has 30 fraction bits.
  Bytes identity;
  for (int32_t m : {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000}) identity = Cat({identity, U32(uint32_t(m))});
  Bytes out = Full("mvhd", 0, 0, Cat({U32(0), U32(0), U32(1000), U32(0), U32(0x10000), U16(0x100), Zeros(10),
                                      identity, Zeros(24), U32(uint32_t(tracks.size() + 1))}));
  for (size_t i = 0; i < tracks.size(); ++i) {
    TrackSpec t = tracks[i];
    // A track without an id gets its position counted from 1. EmptyMoov repeats this rule for its
    // trex boxes, so the two must change together.
    if (t.id == 0) t.id = uint32_t(i + 1);
    out = Cat({out, Trak(t, offsets[i])});
  }
  return Box("moov", Cat({out, extra}));
}

Bytes BuildFile(const std::vector<TrackSpec>& tracks, const Layout& layout) {
  const Bytes ftyp = Box("ftyp", Cat({Str("isom"), U32(0x200), Str("isom"), Str("mp41")}));
  std::vector<std::pair<size_t, size_t>> order = layout.order;
  // Without a given order the tracks take turns: with 2 and 1 samples the pairs of track and
  // sample are (0,0), (1,0), (0,1). A track that has run out is passed over.
  if (order.empty()) {
    size_t most = 0;
    for (const TrackSpec& t : tracks) most = std::max(most, t.samples.size());
    for (size_t i = 0; i < most; ++i)
      for (size_t t = 0; t < tracks.size(); ++t)
        if (i < tracks[t].samples.size()) order.push_back({t, i});
  }
  std::vector<std::vector<uint64_t>> offsets(tracks.size());
  for (size_t t = 0; t < tracks.size(); ++t) offsets[t].assign(tracks[t].samples.size(), 0);
  // Zero offsets are enough to learn the size, because each entry has a fixed width.
  const size_t moov_size = Moov(tracks, offsets).size();
  // The position of the first media byte, past the 8-byte mdat header. The ftyp box is 24 bytes,
  // so with the moov last this is 32.
  uint64_t pos = ftyp.size() + (layout.moov_first ? moov_size : 0) + 8;
  Bytes media;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k != 0) media = Cat({media, layout.between});
    const Bytes& d = tracks[order[k].first].samples[order[k].second].data;
    // Taken after the filler and before the sample is added, so the offset points at the sample's
    // own first byte.
    offsets[order[k].first][order[k].second] = pos + media.size();
    media = Cat({media, d});
  }
  (void)pos;
  const Bytes mdat = Box("mdat", media);
  const Bytes moov = Moov(tracks, offsets);
  return layout.moov_first ? Cat({ftyp, moov, mdat}) : Cat({ftyp, mdat, moov});
}

Bytes EmptyMoov(const std::vector<TrackSpec>& tracks, const std::vector<std::array<uint32_t, 2>>& trex) {
  std::vector<TrackSpec> empty = tracks;
  std::vector<std::vector<uint64_t>> offsets(tracks.size());
  for (TrackSpec& t : empty) {
    t.samples.clear();
    t.stss = false;
    // With the samples gone the sum would be 0; a set duration of 1 is written instead.
    t.duration = 1;
  }
  Bytes mvex;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const uint32_t id = tracks[i].id != 0 ? tracks[i].id : uint32_t(i + 1);
    // Default duration and default size, in that order; tracks beyond the end of the list get
    // zeros.
    const std::array<uint32_t, 2> d = i < trex.size() ? trex[i] : std::array<uint32_t, 2>{0, 0};
    mvex = Cat({mvex, Full("trex", 0, 0, Cat({U32(id), U32(1), U32(d[0]), U32(d[1]), U32(0)}))});
  }
  return Moov(empty, offsets, Box("mvex", mvex));
}

Bytes Fragment(const std::vector<RunSpec>& runs, uint32_t sequence, const std::vector<size_t>& media_order) {
  // The moof size does not depend on the data offsets: built twice.
  auto build = [&](const std::vector<uint32_t>& data_offsets) {
    Bytes trafs;
    for (size_t r = 0; r < runs.size(); ++r) {
      const RunSpec& s = runs[r];
      // Optional fields must follow in the order of their flag bits, because a reader finds them
      // only by knowing which ones came before.
      Bytes tfhd = U32(s.track_id);
      if (s.tfhd_flags & 0x1) tfhd = Cat({tfhd, U64(0)});
      if (s.tfhd_flags & 0x2) tfhd = Cat({tfhd, U32(1)});
      if (s.tfhd_flags & 0x8) tfhd = Cat({tfhd, U32(s.default_duration)});
      if (s.tfhd_flags & 0x10) tfhd = Cat({tfhd, U32(s.default_size)});
      if (s.tfhd_flags & 0x20) tfhd = Cat({tfhd, U32(0x01010000)});
      Bytes entries;
      for (const Sample& x : s.samples) {
        // Each flag adds one 4-byte field to each sample; whatever is left out has to come from
        // the defaults in tfhd or trex.
        if (s.trun_flags & 0x100) entries = Cat({entries, U32(x.duration)});
        if (s.trun_flags & 0x200) entries = Cat({entries, U32(uint32_t(x.data.size()))});
        if (s.trun_flags & 0x400) entries = Cat({entries, U32(x.sync ? 0x02000000 : 0x01010000)});
        if (s.trun_flags & 0x800) entries = Cat({entries, U32(uint32_t(x.cto))});
      }
      Bytes trun = U32(uint32_t(s.samples.size()));
      if (s.trun_flags & 0x1) trun = Cat({trun, U32(data_offsets[r])});
      if (s.trun_flags & 0x4) trun = Cat({trun, U32(0x02000000)});
      trafs = Cat({trafs, Box("traf", Cat({Full("tfhd", 0, s.tfhd_flags, tfhd),
                                           Full("trun", s.version, s.trun_flags, Cat({trun, entries}))}))});
    }
    return Box("moof", Cat({Full("mfhd", 0, 0, U32(sequence)), trafs}));
  };
  std::vector<uint32_t> data_offsets(runs.size(), 0);
  const size_t moof_size = build(data_offsets).size();
  // Runs can lie in the media in another order than their traf boxes. A run missing from a given
  // order keeps offset 0 and its samples are not written.
  std::vector<size_t> order = media_order;
  if (order.empty())
    for (size_t r = 0; r < runs.size(); ++r) order.push_back(r);
  Bytes media;
  for (size_t r : order) {
    // Counted from the first byte of the moof, with 8 for the mdat header: after a 100-byte moof
    // the first run starts at 108.
    data_offsets[r] = uint32_t(moof_size + 8 + media.size());
    for (const Sample& x : runs[r].samples) media = Cat({media, x.data});
  }
  return Cat({build(data_offsets), Box("mdat", media)});
}

const Bytes kSps = {0x67, 0x64, 0x00, 0x1E, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};
const Bytes kStartCode = {0, 0, 0, 1};
// Joined from the constants above, which must stay defined before it, as they are initialised in
// order of appearance.
const Bytes kBlock = Cat({kStartCode, kSps, kStartCode, kPps});

Bytes AnnexB(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) out = Cat({out, kStartCode, n});
  return out;
}

TrackSpec Video(std::vector<Sample> samples, uint32_t timescale) {
  TrackSpec t;
  t.timescale = timescale;
  t.entry = Avc1Entry({kSps}, {kPps});
  t.samples = std::move(samples);
  return t;
}

TrackSpec Audio(std::vector<Sample> samples, uint32_t timescale) {
  TrackSpec t;
  t.handler = "soun";
  t.timescale = timescale;
  // Index 4 and 2 channels describe 44100 Hz stereo, whatever timescale the caller picks.
  t.entry = Mp4aEntry(0x40, Asc(4, 2));
  t.samples = std::move(samples);
  t.stss = false;
  return t;
}

// The marker fills the body so that a test can recognise the picture in the output. A body of 10
// makes a 15-byte sample: 4 of length, 1 of header and the body.
Sample Pic(uint8_t marker, bool key, uint32_t duration, int32_t cto, size_t body) {
  Sample s;
  s.data = Lengths({Nal(key ? 0x65 : 0x41, body, marker)});
  s.duration = duration;
  s.sync = key;
  s.cto = cto;
  return s;
}

Sample Aac(uint8_t marker, size_t size, uint32_t duration) {
  Sample s;
  s.data.assign(size, marker);
  s.duration = duration;
  return s;
}

TrackSpec Plain(const std::string& handler, const std::string& entry, std::vector<Sample> samples) {
  TrackSpec t;
  t.handler = handler;
  t.entry = PlainEntry(entry);
  t.stss = false;
  t.samples = std::move(samples);
  return t;
}

bool WriteFile(const std::string& path, const Bytes& b) { return vt::test::WriteFileBytes(path, b.data(), b.size()); }

}  // namespace vt::test::iso
