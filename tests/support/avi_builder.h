// Builds AVI files for the reader's tests: a header area with stream lists,
// a "movi" list, idx1 and optional AVIX parts, chunk by chunk, written to a
// file as it goes (holes stay sparse).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vt::test {

struct AviStreamDesc {
  std::string type;     // "vids", "auds", "pris"
  std::string handler;  // FourCC, or the wave tag for audio (below)
  uint32_t scale = 1, rate = 25;
  uint16_t wave_tag = 0, channels = 1, bits = 8;
  uint32_t samples_per_sec = 8000, avg_bytes = 8000;
};

class AviBuilder {
 public:
  AviBuilder(const std::string& path, uint32_t width, uint32_t height, const std::vector<AviStreamDesc>& streams,
             bool junk_in_hdrl = true);
  ~AviBuilder();
  // A data chunk in the current list; indexed while the first part is open.
  void Chunk(const char* id, const std::vector<uint8_t>& data, bool index = true);
  // A chunk whose data is a hole of n bytes (sparse).
  void Hole(const char* id, uint64_t n, bool index = false);
  // Ends the first part with idx1 (entries as given so far, plus extra).
  void EndFirstPart(const std::vector<std::vector<uint8_t>>& extra_entries = {});
  // Opens a further RIFF AVIX part with its movi list.
  void BeginAvix();
  void EndAvix();
  // Raw bytes.
  void Raw(const void* p, size_t n);
  uint64_t pos() const { return pos_; }
  void Close();

 private:
  void Le32(uint32_t v);
  void PatchLe32(uint64_t at, uint32_t v);
  FILE* f_ = nullptr;
  uint64_t pos_ = 0;
  uint64_t riff_size_at_ = 0, movi_size_at_ = 0, movi_pos_ = 0;
  std::vector<uint8_t> index_;
  bool in_first_ = true;
};

}  // namespace vt::test
