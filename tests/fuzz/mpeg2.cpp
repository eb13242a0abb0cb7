// The MPEG-2 reader in program-stream or transport-stream mode (the build
// names the system: VT_FUZZ_MPEG2_SYSTEM), fed as the demux classes feed it.
// Input: a creation byte (stream capacity, presets), a byte of preset types,
// the cutting seed (4 bytes), then the stream. Fed whole and in the cutting,
// the reader must hand out the same records.
#include <cstring>
#include <memory>

#include "bitstream/crc32.h"
#include "harness.h"
#include "mpeg2_demux.h"

namespace {

using vt::fuzz::Finding;

const uint32_t kVideoTypes[] = {0x1B, 0x24, 0x02, 0x10, 0xB2, 0x80, 0x01, 0xB0};
const uint32_t kAudioTypes[] = {0x0F, 0x90, 0x91, 0x03, 0x04, 0x92, 0x96, 0x81};

struct Setup {
  uint32_t capacity, video, audio;
};

// One reader context fed with `cuts`; every record goes to `out`.
void Read(const Setup& s, const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
          vt::fuzz::FrameRecorder* out) {
  Mpeg2DemuxCreatePara para{};
  para.system = VT_FUZZ_MPEG2_SYSTEM;
  para.stream_capacity = s.capacity;
  para.video_stream_type = s.video;
  para.audio_stream_type = s.audio;
  uint32_t r;
  {
    const vt::fuzz::CallGuard guard("MPEG2Demux_GetMemSize");
    r = MPEG2Demux_GetMemSize(&para);
  }
  if (r != 0) {
    Finding("size query refused a valid record: %#x", r);
    return;
  }
  std::unique_ptr<uint8_t[]> block(new uint8_t[para.memory_size]);
  para.memory = block.get();
  void* h = nullptr;
  vt::fuzz::ReportCheck reports;
  {
    const vt::fuzz::CallGuard guard("MPEG2Demux_Create");
    r = MPEG2Demux_Create(&para, &h);
    if (r == 0) MPEG2Demux_SetErrorCallBack(h, &vt::fuzz::ReportCheck::Callback, &reports);
  }
  if (r != 0 || h == nullptr) {
    Finding("creation refused a valid record: %#x", r);
    return;
  }
  const bool ps = VT_FUZZ_MPEG2_SYSTEM == kMpeg2SystemPs;
  auto ex = vt::fuzz::Record<Mpeg2ProcessExOutput>();
  auto input = [&](const uint8_t* p, size_t n) {
    auto pp = vt::fuzz::Record<Mpeg2DemuxProcessPara>();
    pp->data = p;
    pp->length = uint32_t(n);
    reports.BeginCall();
    uint32_t res;
    {
      const vt::fuzz::CallGuard guard("MPEG2Demux_Process");
      // The PS class reads the private data and NAL index; the TS class not.
      res = ps ? MPEG2Demux_ProcessEx(pp.get(), ex.get(), h) : MPEG2Demux_Process(pp.get(), h);
    }
    if (res > 1) Finding("process answered %#x", res);
    const size_t used = vt::fuzz::Consumed("MPEG2Demux_Process", n, pp->remaining);
    const Mpeg2EsOutput* o = pp->output;
    if (o == nullptr) return vt::fuzz::NoFrame(used);
    vt::fuzz::CheckInside("MPEG2Demux_Process", p, n, o->payload, o->payload_length);
    vt::fuzz::Frame f;
    f.data = o->payload;
    f.length = o->payload_length;
    f.kind = o->stream_type;
    f.codec = o->stream_id;
    f.time = o->pts;
    f.time2 = o->dts;
    f.width = o->scrambling;
    f.height = o->private_value;
    // As the PS class does: the addresses, once given, name the private data
    // and NAL index of the PES just read.
    if (ps && ex->private_data != nullptr && ex->nal_index != nullptr) {
      if (ex->private_data[0] > 14) Finding("private data count %u", ex->private_data[0]);
      if (ex->nal_index[kMpeg2MaxNalOffsets] > kMpeg2MaxNalOffsets)
        Finding("NAL index count %u", ex->nal_index[kMpeg2MaxNalOffsets]);
      const uint32_t bytes = ex->private_data[0] > 14 ? 14u : ex->private_data[0];
      uint32_t crc = vt::Crc32Mpeg2(ex->private_data, 1u + bytes);
      const uint32_t max = kMpeg2MaxNalOffsets;
      const uint32_t count = ex->nal_index[max] > max ? max : ex->nal_index[max];
      crc = vt::Crc32Mpeg2(reinterpret_cast<const uint8_t*>(ex->nal_index), sizeof(uint32_t) * count, crc);
      f.extra = crc;
    }
    out->Add(f);
    return vt::test::Step{used, vt::test::StepKind::kFrame};
  };
  auto end = [](const uint8_t*, size_t) { return vt::test::Step{0, vt::test::StepKind::kEnd}; };
  vt::fuzz::FeedChecked("MPEG2Demux_Process", data, size, cuts, input, end);
  auto info = vt::fuzz::Record<Mpeg2StreamInfo>();
  {
    const vt::fuzz::CallGuard guard("MPEG2Demux_GetStreamInfo");
    r = MPEG2Demux_GetStreamInfo(info.get(), h);
  }
  if (r > 1 || info->count > kMpeg2MaxStreams) Finding("stream information: %#x, %u streams", r, info->count);
}

void Drive(const uint8_t* data, size_t size) {
  vt::fuzz::Input in(data, size);
  const uint8_t create = in.u8();
  const uint8_t types = in.u8();
  Setup s;
  s.capacity = 1u + (create & 63u);
  s.video = (create & 0x40) ? kVideoTypes[types & 7] : 0;
  s.audio = (create & 0x80) ? kAudioTypes[(types >> 3) & 7] : 0;
  if (s.capacity < (s.video ? 2u : 0u) + (s.audio ? 1u : 0u)) s.capacity = 3;  // room for the presets
  const uint32_t seed = in.u32();
  vt::fuzz::FrameRecorder whole, cut;
  Read(s, in.data(), in.size(), {}, &whole);
  Read(s, in.data(), in.size(), vt::fuzz::Cutting(seed, in.size()), &cut);
  whole.ExpectSame(cut, "whole and cut input");
}

}  // namespace

// The reader allocates nothing: its block is the harness's.
VT_FUZZ_TARGET(Drive, 0);
