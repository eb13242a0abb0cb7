// The JT/T 1078 RTP packet reader, fed as its demux class feeds it: each
// packet behind its 4-byte little-endian length. Input: the mode byte
// (bit 0: the whole run in one call through the output callback, bit 1:
// 10-byte SIM numbers, the bits above: a row of stream tables), then the
// packets, each behind a 2-byte big-endian length. Every call returns, and
// a second run over the same packets gives the same outputs.
#include <cstring>
#include <memory>

#include "bitstream/crc32.h"
#include "harness.h"
#include "rtpjt_demux.h"

namespace {

using vt::fuzz::Finding;

// The payload types of the wanted streams: video and audio as the demux
// class names them, one of them, none, and every type it knows.
struct StreamTable {
  uint32_t count;
  uint32_t types[kRtpJtMaxStreams];
};
const StreamTable kTables[] = {
    {2, {98, 6}}, {2, {99, 19}}, {1, {98}}, {1, {19}}, {0, {}},
    {11, {2, 6, 7, 8, 17, 19, 23, 26, 98, 99, 101}}, {2, {101, 7}}, {2, {98, 98}},
};

struct Reader {
  vt::fuzz::FrameRecorder* out;
  const uint8_t* data = nullptr;  // the bytes of the running call
  size_t size = 0;
};

void Record(Reader* rd, const RtpJtDemuxOutput& o) {
  vt::fuzz::CheckInside("RTPJTDemux_Process", rd->data, rd->size, o.payload, o.payload_length);
  vt::fuzz::Frame f;
  f.data = o.payload;
  f.length = o.payload_length;
  f.kind = o.marker | (o.loss << 1);
  f.codec = o.payload_type;
  f.time = int64_t((uint64_t(o.time_stamp_high) << 32) | o.time_stamp_low);
  rd->out->Add(f);
}

void OnPacket(const RtpJtDemuxOutput* o, void* user) {
  const vt::fuzz::HarnessScope scope;
  if (o == nullptr) return Finding("output callback without a record");
  Record(static_cast<Reader*>(user), *o);
}

// The packets of the input, each behind its 4-byte length.
std::vector<std::vector<uint8_t>> Packets(vt::fuzz::Input in) {
  std::vector<std::vector<uint8_t>> packets;
  while (in.size() != 0) {
    const size_t n = (size_t(in.u8()) << 8) | in.u8();
    const std::vector<uint8_t> body = in.take(n);
    std::vector<uint8_t> p = {uint8_t(body.size()), uint8_t(body.size() >> 8), 0, 0};
    p.insert(p.end(), body.begin(), body.end());
    packets.push_back(std::move(p));
  }
  return packets;
}

// Returns false when the reader could not be created.
bool Read(uint8_t mode, const std::vector<std::vector<uint8_t>>& packets, vt::fuzz::FrameRecorder* out) {
  const bool callback = (mode & 1) != 0;
  const StreamTable& table = kTables[(mode >> 2) % (sizeof kTables / sizeof kTables[0])];
  Reader rd{out};
  auto para = vt::fuzz::Record<RtpJtDemuxCreatePara>();
  para->stream_count = table.count;
  std::memcpy(para->payload_types, table.types, sizeof table.types);
  para->sim_length_flag = (mode >> 1) & 1;
  if (callback) {
    para->output = &OnPacket;
    para->user = &rd;
  }
  uint32_t r;
  {
    const vt::fuzz::CallGuard guard("RTPJTDemux_GetMemSize");
    r = RTPJTDemux_GetMemSize(para.get());
  }
  if (r != kRtpJtOk) return false;
  std::unique_ptr<uint64_t[]> block(new uint64_t[(para->memory_size + 7) / 8]);
  para->memory = block.get();
  void* h = nullptr;
  vt::fuzz::ReportCheck reports;
  {
    const vt::fuzz::CallGuard guard("RTPJTDemux_Create");
    r = RTPJTDemux_Create(para.get(), &h);
    if (r == kRtpJtOk) RTPJTDemux_SetErrorCallBack(h, &vt::fuzz::ReportCheck::Callback, &reports);
  }
  if (r != kRtpJtOk || h == nullptr) return false;
  // One call over the bytes; the reader takes whole packets only.
  auto process = [&](const uint8_t* p, size_t n) {
    auto pp = vt::fuzz::Record<RtpJtDemuxProcessPara>();
    pp->data = p;
    pp->length = uint32_t(n);
    rd.data = p;
    rd.size = n;
    reports.BeginCall();
    {
      const vt::fuzz::CallGuard guard("RTPJTDemux_Process");
      r = RTPJTDemux_Process(pp.get(), h);
    }
    if (r != kRtpJtOk && r != kRtpJtFailed) Finding("process answered %#x", r);
    const size_t used = vt::fuzz::Consumed("RTPJTDemux_Process", n, pp->remaining);
    if (callback && pp->output != nullptr) Finding("a packet handed out beside the output callback");
    if (!callback && pp->output != nullptr) Record(&rd, *pp->output);
    return used;
  };
  if (callback) {
    std::vector<uint8_t> run;
    for (const auto& p : packets) run.insert(run.end(), p.begin(), p.end());
    vt::fuzz::ExactCopy copy(run.data(), run.size());
    if (copy.size() != 0 && process(copy.data(), copy.size()) != copy.size())
      Finding("a run of whole packets was not read to its end");
  } else {
    for (const auto& p : packets) {
      vt::fuzz::ExactCopy copy(p.data(), p.size());
      if (process(copy.data(), copy.size()) != copy.size()) Finding("a whole packet was not consumed");
    }
  }
  return true;
}

void Drive(const uint8_t* data, size_t size) {
  vt::fuzz::Input in(data, size);
  const uint8_t mode = in.u8();
  const std::vector<std::vector<uint8_t>> packets = Packets(in);
  vt::fuzz::FrameRecorder first, second;
  if (!Read(mode, packets, &first)) return;
  Read(mode, packets, &second);
  first.ExpectSame(second, "two runs over the same packets");
}

}  // namespace

// The reader allocates nothing: its context and stream table are the harness's.
VT_FUZZ_TARGET(Drive, 0);
