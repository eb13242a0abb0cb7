// Drives the MP4 reader the way its demux class does: file mode pulls
// samples into a buffer, stream mode feeds pieces and presents the remain
// again in front of the next piece.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "iso_builder.h"
#include "iso_demux.h"

namespace vt::test::iso {

struct Frame {
  uint32_t codec = 0;
  uint32_t time = 0;
  uint64_t offset = 0;
  Bytes data;
};

inline Frame TakeFrame(const IsoFrameInfo* f) {
  Frame out;
  out.codec = f->codec;
  out.time = f->time_stamp;
  out.offset = f->offset;
  out.data.assign(f->data, f->data + f->length);
  return out;
}

class Reader {
 public:
  // File mode on a path.
  explicit Reader(const std::string& path) {
    para_.mode = ISO_MODE_FILE;
    path_ = path;
    para_.path = path_.c_str();
    Create();
  }
  // Stream mode with a moov buffer of (at least) buffer_size bytes.
  explicit Reader(uint64_t buffer_size) {
    para_.mode = ISO_MODE_STREAM;
    para_.buffer_size = buffer_size;
    Create();
  }
  ~Reader() {
    if (handle_ != nullptr) ISODemux_Destroy(handle_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  uint32_t status() const { return status_; }
  void* handle() const { return handle_; }
  const std::vector<uint32_t>& reports() const { return reports_; }

  // File mode: one call with a buffer of `capacity` bytes.
  uint32_t Next(Frame* out, uint32_t capacity = 1u << 22, uint32_t seek_mode = 0, uint32_t seek_value = 0) {
    if (buffer_.size() != capacity) buffer_.assign(capacity, 0xAB);
    return Call(buffer_.data(), capacity, nullptr, out, seek_mode, seek_value);
  }
  // File mode: every sample until the end (damaged ones are passed over).
  std::vector<Frame> All(uint32_t* last_status = nullptr) {
    std::vector<Frame> frames;
    uint32_t r = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
      Frame f;
      r = Next(&f);
      if (r == ISO_OK) frames.push_back(f);
      else if (r != ISO_E_DATA) break;
    }
    if (last_status != nullptr) *last_status = r;
    return frames;
  }

  // Stream mode: one call over the bytes; the remain is what to keep.
  uint32_t Feed(const uint8_t* data, uint32_t len, uint32_t* remain, Frame* out, uint32_t seek_mode = 0,
                uint32_t seek_value = 0) {
    return Call(const_cast<uint8_t*>(data), len, remain, out, seek_mode, seek_value);
  }
  // Stream mode: the bytes in pieces of `piece` (0: whole); every frame
  // handed out, and the results other than 0 and 2 in *faults.
  std::vector<Frame> Stream(const Bytes& file, size_t piece, std::vector<uint32_t>* faults = nullptr,
                            bool* stalled = nullptr) {
    std::vector<Frame> frames;
    Bytes pending;
    size_t pos = 0;
    if (stalled != nullptr) *stalled = false;
    for (;;) {
      bool more = pos < file.size();
      if (more) {
        const size_t n = piece == 0 ? file.size() - pos : std::min(piece, file.size() - pos);
        pending.insert(pending.end(), file.begin() + long(pos), file.begin() + long(pos + n));
        pos += n;
      }
      // As the demux class: calls go on while they take input or hand out.
      for (int idle = 0; !pending.empty();) {
        uint32_t remain = 0;
        Frame f;
        last_.frame = nullptr;
        const uint32_t r = Feed(pending.data(), uint32_t(pending.size()), &remain, &f);
        if (remain > pending.size()) {
          if (stalled != nullptr) *stalled = true;
          return frames;
        }
        const size_t used = pending.size() - remain;
        const bool out = r == ISO_OK && last_.frame != nullptr;
        if (out) frames.push_back(f);
        if (r != ISO_OK && r != ISO_NEED_MORE && r != ISO_EMPTY_FRAGMENT && faults != nullptr) faults->push_back(r);
        pending.erase(pending.begin(), pending.begin() + long(used));
        if (r == ISO_NEED_MORE) break;
        if (used == 0 && !out) {
          // Neither took input nor handed out: a stall unless more data helps.
          if (++idle > 2) {
            if (!more && stalled != nullptr) *stalled = true;
            break;
          }
        } else {
          idle = 0;
        }
      }
      if (!more) break;
    }
    return frames;
  }

  const IsoDemuxProcessPara& last() const { return last_; }
  const IsoDemuxCreatePara& para() const { return para_; }

 private:
  uint32_t Call(uint8_t* data, uint32_t len, uint32_t* remain, Frame* out, uint32_t seek_mode, uint32_t seek_value) {
    IsoDemuxProcessPara p = {};
    p.data = data;
    p.length = len;
    p.seek_mode = seek_mode;
    p.seek_index = seek_value;
    p.seek_time = seek_value;
    const uint32_t r = ISODemux_Process(&p, handle_);
    if (remain != nullptr) *remain = p.remain;
    if (r == ISO_OK && p.frame != nullptr && out != nullptr) *out = TakeFrame(p.frame);
    last_ = p;
    return r;
  }
  void Create() {
    status_ = ISODemux_GetMemSize(&para_);
    if (status_ != ISO_OK) return;
    memory_.assign(para_.memory_size, 0);
    para_.memory = memory_.data();
    status_ = ISODemux_Create(&para_, &handle_);
    if (status_ != ISO_OK) {
      handle_ = nullptr;
      return;
    }
    ISODemux_SetErrorCallBack(handle_, &Reader::OnReport, this);
  }
  static void OnReport(ErrorDetail* d, void* user) { static_cast<Reader*>(user)->reports_.push_back(d->code); }

  std::string path_;
  IsoDemuxCreatePara para_ = {};
  std::vector<uint8_t> memory_;
  std::vector<uint8_t> buffer_;
  void* handle_ = nullptr;
  uint32_t status_ = 0;
  IsoDemuxProcessPara last_ = {};
  std::vector<uint32_t> reports_;
};

}  // namespace vt::test::iso
