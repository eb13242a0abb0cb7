// Drives one demuxer class directly, as the IDemux manager does: Init with a
// create record, InputData on exact-size copies of the caller's bytes, then
// GetFrame after every 0, and the end signal on request; the messages of the
// error relay are kept.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "IDMXDefine.h"

namespace idmxtest {

struct ClassFrame {
  std::vector<uint8_t> data, elem;
  uint32_t codec = 0, ts = 0, ts_ms = 0, stream_id = 0, present = 0, encrypt = 0;
  GlobalDescriptorBlock desc = {};
  FrameStreamInfo info = {};
};

template <class D>
struct ClassDriver {
  D d;
  std::vector<uint32_t> messages;
  std::vector<ClassFrame> frames;
  std::vector<uint32_t> results;  // of the input calls, other than 0 and "more data"

  static IdmxCreatePara Para(uint32_t flags, uint32_t video, uint32_t audio, uint32_t format) {
    IdmxCreatePara p;
    std::memset(&p, 0, sizeof p);
    p.nFlags = flags;
    p.nSystemFormat = format;
    p.nVideoCodec = video;
    p.nAudioCodec = audio;
    return p;
  }
  explicit ClassDriver(uint32_t flags = 0, uint32_t video = 0, uint32_t audio = 0, uint32_t format = 0)
      : ClassDriver(Para(flags, video, audio, format)) {}
  explicit ClassDriver(IdmxCreatePara p) {
    EXPECT_EQ(d.Init(&p), 0u);
    d.SetMessageCallBack(
        [](DemuxErrorMsg* m, void* u, ErrorDetail* detail) {
          EXPECT_NE(detail, nullptr);
          static_cast<std::vector<uint32_t>*>(u)->push_back(m->nCode);
        },
        &messages);
  }
  // One input call on an exact-size copy, so that a read past it is caught.
  uint32_t Input(const std::vector<uint8_t>& b, uint32_t* remaining = nullptr) {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(b.size() + 1));
    if (!b.empty()) std::memcpy(copy, b.data(), b.size());
    uint32_t rem = 0;
    const uint32_t r = d.InputData(copy, uint32_t(b.size()), &rem);
    std::free(copy);
    EXPECT_LE(rem, b.size());
    if (remaining != nullptr) *remaining = rem;
    return r;
  }
  bool Take() {
    DemuxerFrameRecord r;
    if (d.GetFrame(&r) != 0) return false;
    ClassFrame f;
    f.data.assign(r.pData, r.pData + r.nLength);
    if (r.pElemData != nullptr) f.elem.assign(r.pElemData, r.pElemData + r.nElemLength);
    f.codec = r.nCodec;
    f.ts = r.nTimeStamp;
    f.ts_ms = r.nTimeStampMs;
    f.stream_id = r.nStreamId;
    f.present = r.nDescriptorPresent;
    f.encrypt = r.nEncryptType;
    f.desc = r.stDescriptor;
    f.info = r.unInfo;
    frames.push_back(f);
    return true;
  }
  // Feeds the input in pieces at the cut points, the bytes not consumed kept
  // in front of the next piece; every frame is taken, with the end signal
  // at the end on request.
  void Feed(const std::vector<uint8_t>& in, const std::vector<size_t>& cuts = {}, bool flush = false) {
    std::vector<uint8_t> held;
    size_t prev = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(in.size());
    for (size_t end : ends) {
      if (end < prev || end > in.size()) continue;
      held.insert(held.end(), in.begin() + long(prev), in.begin() + long(end));
      prev = end;
      while (!held.empty()) {
        uint32_t rem = 0;
        const uint32_t r = Input(held, &rem);
        const size_t used = held.size() - rem;
        held.erase(held.begin(), held.begin() + long(used));
        if (r == 0) {
          Take();
        } else if (r == 0x80000002u) {
          break;
        } else {
          results.push_back(r);
          if (used == 0) break;
        }
      }
    }
    uint32_t rem = 0;
    if (flush && d.InputData(nullptr, 0xFFFFFFFFu, &rem) == 0) Take();
  }
};

}  // namespace idmxtest
