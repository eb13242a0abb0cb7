// The MP4 reader in the mode the build names (VT_FUZZ_ISO_STREAM: 1 stream mode, 0 file mode).
// Stream mode, fed as its demux class feeds it: input: the buffer byte (bit
// 0: the largest moov buffer), the cutting seed (4 bytes), then the file's
// bytes. Fed whole and in the cutting, the reader must hand out the same
// samples.
// File mode, over a memory file: input: the seek count byte (its low two
// bits), the file, then three bytes per seek at the end (the sample count
// after which it is asked, the mode: 1 to a video sample, 2 to a time, and
// the sample or the time in tenths of a second). Read with the sample
// buffer of the demux class (1 MiB) and again from a one-byte buffer grown
// to its exact new size each time the reader asks for more room, the file
// must give the same samples.
#include <cstring>
#include <memory>

#include "bitstream/crc32.h"
#include "harness.h"
#include "iso_demux.h"

namespace {

using vt::fuzz::Finding;

vt::fuzz::Frame FrameOf(const IsoFrameInfo& s) {
  vt::fuzz::Frame f;
  f.data = s.data;
  f.length = s.length;
  f.kind = s.composition | (s.stereo << 1);
  f.codec = s.codec;
  f.time = s.time_stamp;
  f.time2 = int64_t(s.offset);
  f.width = s.width;
  f.height = s.height;
  f.rate = s.frame_rate;
  const uint32_t words[15] = {s.audio_codec, s.channels, s.bits_per_sample, s.sample_rate, s.audio_duration,
                              s.video_codec, s.video_duration, s.private_codec, s.private_type, s.hint_duration,
                              s.text_codec, s.text_duration, 0, 0, 0};
  f.extra = vt::Crc32Mpeg2(reinterpret_cast<const uint8_t*>(words), sizeof words);
  std::memcpy(&f.abs_time[0], &s.rotation, sizeof s.rotation);
  return f;
}

// The reader and its context block; false when it could not be created.
struct Reader {
  std::unique_ptr<uint64_t[]> block;
  void* h = nullptr;
  vt::fuzz::ReportCheck reports;

  bool Create(uint32_t mode, const char* path, uint64_t buffer_size) {
    auto para = vt::fuzz::Record<IsoDemuxCreatePara>();
    para->mode = mode;
    para->path = path;
    para->buffer_size = buffer_size;
    uint32_t r;
    {
      const vt::fuzz::CallGuard guard("ISODemux_GetMemSize");
      r = ISODemux_GetMemSize(para.get());
    }
    if (r != ISO_OK) return false;
    block.reset(new uint64_t[(para->memory_size + 7) / 8]);
    para->memory = block.get();
    const vt::fuzz::CallGuard guard("ISODemux_Create");
    r = ISODemux_Create(para.get(), &h);
    if (r != ISO_OK || h == nullptr) {
      if (h != nullptr) Finding("creation answered %#x but gave a context", r);
      h = nullptr;
      return false;
    }
    ISODemux_SetErrorCallBack(h, &vt::fuzz::ReportCheck::Callback, &reports);
    return true;
  }
  uint32_t Process(IsoDemuxProcessPara* pp) {
    reports.BeginCall();
    const vt::fuzz::CallGuard guard("ISODemux_Process");
    return ISODemux_Process(pp, h);
  }
  void Progress() {
    uint32_t p;
    {
      const vt::fuzz::CallGuard guard("ISODemux_GetProgress");
      p = ISODemux_GetProgress(h);
    }
    if (p > 100 && p < 0x80000000u) Finding("progress %u", p);  // a percent, or an error code
  }
  ~Reader() {
    if (h == nullptr) return;
    const vt::fuzz::CallGuard guard("ISODemux_Destroy");
    ISODemux_Destroy(h);
  }
};

bool ReadStream(uint64_t buffer_size, const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
                vt::fuzz::FrameRecorder* out) {
  Reader rd;
  if (!rd.Create(ISO_MODE_STREAM, nullptr, buffer_size)) return false;
  auto input = [&](const uint8_t* p, size_t n) {
    auto pp = vt::fuzz::Record<IsoDemuxProcessPara>();
    pp->data = const_cast<uint8_t*>(p);
    pp->length = uint32_t(n);
    const uint32_t r = rd.Process(pp.get());
    const size_t used = vt::fuzz::Consumed("ISODemux_Process", n, pp->remain);
    rd.Progress();
    if (r == ISO_OK && pp->frame != nullptr) {
      out->Add(FrameOf(*pp->frame));
      return vt::test::Step{used, vt::test::StepKind::kFrame};
    }
    // A track without a time base or a sample without a usable description
    // is refused with ISO_E_PARA: a data error too.
    if (r != ISO_OK && r != ISO_EMPTY_FRAGMENT && r != ISO_NEED_MORE && r != ISO_E_END && r != ISO_E_DATA &&
        r != ISO_E_BUFFER && r != ISO_E_SUPPORT && r != ISO_E_NO_STSC && r != ISO_E_NO_MATCH && r != ISO_E_PARA)
      Finding("process answered %#x", r);
    if (r == ISO_NEED_MORE || r == ISO_E_END) return vt::test::Step{used, vt::test::StepKind::kMore};
    // A track of an unknown kind ends the sample-table stream for good: the
    // reader waits for nothing more.
    if (r == ISO_E_SUPPORT && used == 0) return vt::test::Step{0, vt::test::StepKind::kMore};
    // Any other error passes over what could not be read (a damaged sample,
    // a box over the buffer), also in a call that took none of its bytes yet:
    // the next call reads on, with or without new data.
    if (r != ISO_OK && r != ISO_EMPTY_FRAGMENT) return vt::test::Step{used, vt::test::StepKind::kError};
    // As the demux class: a call that takes nothing and hands out nothing
    // waits for more data.
    if (used == 0) return vt::test::Step{0, vt::test::StepKind::kMore};
    return vt::test::Step{used, vt::test::StepKind::kNone};
  };
  // Each damaged sample a table names is passed over by a call that takes no
  // input: the calls stay bounded by the input size alone.
  vt::test::FeedLimits limits;
  limits.idle = 1 << 30;
  // The reader holds nothing the end would flush: no end signal.
  auto end = [](const uint8_t*, size_t) { return vt::test::Step{0, vt::test::StepKind::kEnd}; };
  vt::fuzz::FeedChecked("ISODemux_Process", data, size, cuts, input, end, limits);
  return true;
}

using Seek = vt::fuzz::FileSeek;

bool ReadFile(const std::string& path, bool smallest, const std::vector<Seek>& seeks, size_t file_size,
              vt::fuzz::FrameRecorder* out) {
  Reader rd;
  if (!rd.Create(ISO_MODE_FILE, path.c_str(), 0)) return false;
  uint32_t capacity = smallest ? 1 : 1u << 20;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  // A call hands out a sample or steps over damaged data; seeks may read
  // the file again.
  const size_t bound = (seeks.size() + 1) * (file_size + 16) + 64;
  size_t samples = 0, next_seek = 0, calls = 0;
  auto pp = vt::fuzz::Record<IsoDemuxProcessPara>();
  for (;;) {
    if (++calls > bound) {
      Finding("no end after %zu calls over a file of %zu bytes", calls, file_size);
      break;
    }
    std::memset(pp.get(), 0, sizeof *pp);
    bool seeking = false;
    if (next_seek < seeks.size() && seeks[next_seek].after <= samples) {
      seeking = true;
      const Seek& s = seeks[next_seek++];
      pp->seek_mode = s.mode;
      pp->seek_index = s.value;
      pp->seek_time = s.value * 100;
    }
    uint32_t r;
    for (;;) {
      pp->data = buffer.get();
      pp->length = capacity;
      r = rd.Process(pp.get());
      if (r != ISO_E_BUFFER) break;
      // The sample stays; a larger buffer of its exact size takes it.
      if (capacity >= (1u << 28)) {
        Finding("asked for more room than %u bytes", capacity);
        return true;
      }
      capacity *= 2;
      buffer.reset(new uint8_t[capacity]);
    }
    rd.Progress();
    if (r == ISO_E_END) break;
    if (r == ISO_E_DATA) continue;  // damaged data is stepped over, as the demux class does
    if (r == ISO_E_PARA && seeking) continue;  // the seek is refused
    if (r != ISO_OK) break;
    const IsoFrameInfo* f = pp->frame;
    if (f == nullptr) continue;
    if (f->data != buffer.get() || f->length > capacity)
      Finding("a sample of %u bytes outside the buffer of %u", f->length, capacity);
    ++samples;
    out->Add(FrameOf(*f));
  }
  return true;
}

[[maybe_unused]] void DriveStream(const uint8_t* data, size_t size) {
  vt::fuzz::Input in(data, size);
  const uint64_t buffer_size = (in.u8() & 1) ? 0xC00000 : 0;
  const uint32_t seed = in.u32();
  vt::fuzz::FrameRecorder whole, cut;
  if (!ReadStream(buffer_size, in.data(), in.size(), {}, &whole)) return;
  ReadStream(buffer_size, in.data(), in.size(), vt::fuzz::Cutting(seed, in.size()), &cut);
  whole.ExpectSame(cut, "whole and cut input");
}

[[maybe_unused]] void DriveFile(const uint8_t* data, size_t size) {
  vt::fuzz::DriveFile(data, size, ReadFile, "the default and the smallest sample buffer");
}

}  // namespace

// The reader's context block and the sample buffers are the harness's; the
// reader itself takes only the fragment area of stream mode (4 MiB at first).
#if VT_FUZZ_ISO_STREAM
VT_FUZZ_TARGET(DriveStream, 4u << 20);
#else
VT_FUZZ_TARGET(DriveFile, 0);
#endif
