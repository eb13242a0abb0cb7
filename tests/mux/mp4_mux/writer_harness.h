// Drives the MP4 writer directly and assembles the file the way the muxer
// class lays it out: end index appended, front index prepended, reserved
// index written over the start of the growing file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mp4mux.h"

namespace vt::test {

Mp4MuxConfig VideoAudioConfig(uint32_t video_type, uint32_t audio_type, uint32_t rate = 48000,
                              uint32_t channels = 1);

class WriterRun {
 public:
  WriterRun(uint32_t mode, uint32_t reserved = 0) : mode_(mode), reserved_(reserved) {}
  ~WriterRun();
  uint32_t Create(const Mp4MuxConfig& cfg, uint8_t udta = 0);
  // One frame; on success its output is appended to the file.
  uint32_t Feed(uint32_t type, bool key, uint32_t stamp, const uint8_t* data, size_t len,
                uint32_t interval = 40, const NalSizeTable* nal = nullptr, int32_t comp = 0,
                size_t out_cap = 0);
  uint32_t Feed(uint32_t type, bool key, uint32_t stamp, const std::vector<uint8_t>& d) {
    return Feed(type, key, stamp, d.data(), d.size());
  }
  // Builds the index into `index`, growing the buffer on 0x80000003; an
  // index that outgrew the reserved area has the moov behind the area.
  uint32_t Index(bool final, std::vector<uint8_t>* index);
  // Index plus the bytes handed out so far, as the file reads.
  std::vector<uint8_t> Assemble(bool final = true);
  const std::vector<uint8_t>& bytes() const { return file_; }
  // Without keeping, the bytes handed out are dropped (for very long runs).
  void set_keep(bool keep) { keep_ = keep; }
  Mp4MuxHandle handle() const { return h_; }
  const Mp4MuxFramePara& last() const { return fp_; }

 private:
  uint32_t mode_, reserved_;
  Mp4MuxConfig cfg_{};
  std::vector<uint8_t> block_;
  Mp4MuxHandle h_ = nullptr;
  std::vector<uint8_t> file_, out_;
  Mp4MuxFramePara fp_{};
  bool keep_ = true;
};

}  // namespace vt::test
