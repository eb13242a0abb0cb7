// Hand-built MP4 boxes and files for the MP4 reader tests: a movie of tracks
// whose samples each lie in a chunk of their own, laid out with the index in
// front or behind the media, and fragments.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vt::test::iso {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts);
Bytes U8(uint8_t v);
Bytes U16(uint16_t v);
Bytes U32(uint32_t v);
Bytes U64(uint64_t v);
Bytes Str(const std::string& s);
Bytes Zeros(size_t n);
Bytes Box(const std::string& type, const Bytes& payload);
// A full box: version, 24-bit flags, then the rest.
Bytes Full(const std::string& type, uint8_t version, uint32_t flags, const Bytes& rest);

// H.264 / H.265 units as stored: a 4-byte length in front of each.
Bytes Nal(uint8_t header, size_t body_len, uint8_t fill = 0x11);
Bytes Nal265(uint8_t type, size_t body_len, uint8_t fill = 0x22);
Bytes Lengths(std::initializer_list<Bytes> nals);  // joins length-prefixed NALs

// Sample entries.
Bytes Avc1Entry(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps, uint16_t width = 320,
                uint16_t height = 240, const Bytes& extra = {});
Bytes Hvc1Entry(const Bytes& vps, const Bytes& sps, const Bytes& pps, const std::string& type = "hvc1");
// mp4a with an esds: object type and the decoder-specific information.
Bytes Mp4aEntry(uint8_t object_type, const Bytes& dsi, uint16_t channels = 2, uint16_t rate = 44100);
// The AudioSpecificConfig of AAC LC.
Bytes Asc(uint32_t sampling_index, uint32_t channels);
Bytes AlawEntry(uint16_t channels, uint16_t rate, const std::string& type = "alaw");
Bytes PlainEntry(const std::string& type);  // "text", "rtp " and the like

struct Sample {
  Bytes data;
  uint32_t duration = 40;
  int32_t cto = 0;
  bool sync = true;
};

struct TrackSpec {
  std::string handler = "vide";
  uint32_t timescale = 1000;
  uint64_t duration = 0;  // 0: the sum of the sample durations
  uint32_t id = 0;        // 0: position + 1
  Bytes entry;
  std::vector<Sample> samples;
  bool ctts = false;
  bool stss = true;     // a sync table listing the sync samples
  bool co64 = false;
  std::array<int32_t, 9> matrix = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
};

// The sample table boxes of a track with one sample per chunk at the given
// offsets.
Bytes Stbl(const TrackSpec& t, const std::vector<uint64_t>& offsets);
Bytes Trak(const TrackSpec& t, const std::vector<uint64_t>& offsets);
Bytes Moov(const std::vector<TrackSpec>& tracks, const std::vector<std::vector<uint64_t>>& offsets,
           const Bytes& extra = {});

struct Layout {
  bool moov_first = true;
  // Samples in file order as {track, sample}; empty: by index, track by track
  // for each index.
  std::vector<std::pair<size_t, size_t>> order;
  Bytes between;  // bytes inserted into mdat between every two samples
};
// ftyp, then moov and mdat in the order the layout names.
Bytes BuildFile(const std::vector<TrackSpec>& tracks, const Layout& layout = Layout());

// Fragments: a moov without samples (with trex defaults), then moof + mdat.
struct RunSpec {
  uint32_t track_id;
  uint32_t tfhd_flags = 0;  // 0x1 base offset, 0x8 default duration, 0x10 default size, 0x20 flags
  uint32_t default_duration = 0;
  uint32_t default_size = 0;
  uint32_t trun_flags = 0x301;  // per entry: duration, size (0x100, 0x200, 0x400, 0x800)
  uint8_t version = 0;
  std::vector<Sample> samples;
};
Bytes EmptyMoov(const std::vector<TrackSpec>& tracks, const std::vector<std::array<uint32_t, 2>>& trex);
// The runs' media lie in the mdat in `media_order` (run indexes; empty: in
// order), each trun pointing at its bytes with a data offset.
Bytes Fragment(const std::vector<RunSpec>& runs, uint32_t sequence = 1, const std::vector<size_t>& media_order = {});

// Parts of test movies: an SPS and a PPS (and their block in start-code
// form), a video track of them, an AAC track (44100 Hz stereo), a picture of
// one IDR or non-IDR slice whose last byte is the marker, an AAC frame of the
// marker's bytes.
extern const Bytes kSps, kPps, kStartCode, kBlock;
Bytes AnnexB(std::initializer_list<Bytes> nals);
TrackSpec Video(std::vector<Sample> samples, uint32_t timescale = 1000);
TrackSpec Audio(std::vector<Sample> samples, uint32_t timescale = 44100);
Sample Pic(uint8_t marker, bool key, uint32_t duration = 40, int32_t cto = 0, size_t body = 6);
Sample Aac(uint8_t marker, size_t size = 20, uint32_t duration = 1024);
// A track of a sample entry without a description ("text", "rtp ").
TrackSpec Plain(const std::string& handler, const std::string& entry, std::vector<Sample> samples);

// Writes the bytes to a file; false on failure.
bool WriteFile(const std::string& path, const Bytes& b);

}  // namespace vt::test::iso
