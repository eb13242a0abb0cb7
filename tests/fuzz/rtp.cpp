// The RTP packet reader, fed one packet per call as its demux class feeds
// it, or as a run of packets each behind its 4-byte little-endian length
// through the output callback. Input: the mode byte (bit 0: the run through
// the output callback, the bits above: a row of stream tables), then the
// packets, each behind a 2-byte big-endian length. Every call returns, and
// a second run over the same packets gives the same records.
#include <cstring>
#include <memory>

#include "bitstream/crc32.h"
#include "harness.h"
#include "rtp_demux.h"

namespace {

using vt::fuzz::Finding;

// The streams a demux class names: from a media header or an SDP text, with
// and without the private entry it adds, and every codec the reader knows.
struct StreamTable {
  uint32_t count;
  RtpStreamPair streams[kRtpMaxStreams];
};
const StreamTable kTables[] = {
    {3, {{kRtpWordH264, 96}, {kRtpWordAac, 97}, {kRtpWordPrivate, kRtpPrivatePayloadType}}},
    {3, {{kRtpWordH265, 96}, {kRtpWordPcma, 8}, {kRtpWordPrivate, kRtpPrivatePayloadType}}},
    {2, {{kRtpWordMp4v, 96}, {kRtpWordPcmu, 0}}},
    {1, {{kRtpWordJpeg, 26}}},
    {1, {{kRtpWordAac, 97}}},
    {2, {{kRtpWordSvac, 96}, {kRtpWordAacRaw, 97}}},
    {0, {}},
    {18,
     {{kRtpWordH264, 96}, {kRtpWordH265, 98}, {kRtpWordSvac, 99}, {kRtpWordJpeg, 26}, {kRtpWordMp2v, 32},
      {kRtpWordMp4v, 100}, {kRtpWordMpa, 14}, {kRtpWordG722, 9}, {kRtpWordG723, 4}, {kRtpWordG726, 101},
      {kRtpWordG729, 18}, {kRtpWordPcma, 8}, {kRtpWordPcmu, 0}, {kRtpWordRpcm, 102}, {kRtpWordOpus, 111},
      {kRtpWordAac, 97}, {kRtpWordDvi4, 5}, {kRtpWordPrivate, kRtpPrivatePayloadType}}},
};

struct Reader {
  vt::fuzz::FrameRecorder* out;
  const uint8_t* data = nullptr;  // the bytes of the running call
  size_t size = 0;
};

void Record(Reader* rd, const RtpPacketRecord& o) {
  // A JPEG unit lies in the context's picture buffer, every other one in the input.
  if (o.codec_word != kRtpWordJpeg)
    vt::fuzz::CheckInside("RTPDemux_Process", rd->data, rd->size, o.payload, o.payload_length);
  if (o.nal_header_length > 16) Finding("a NAL header of %u bytes", o.nal_header_length);
  vt::fuzz::Frame f;
  f.data = o.payload;
  f.length = o.payload_length;
  f.kind = o.kind | (o.start << 4) | (o.end << 5) | (o.marker << 6) | (o.loss << 7) | (o.hint << 8) |
           (o.descriptors << 10);
  f.codec = o.codec_word;
  f.time = o.timestamp;
  f.time2 = int64_t(o.sequence) | (int64_t(o.payload_type) << 16) | (int64_t(o.encrypt_type) << 24);
  f.rate = float(o.frame_field);
  uint32_t words[2] = {o.ssrc, o.nal_header_length};
  f.extra = vt::Crc32Mpeg2(reinterpret_cast<const uint8_t*>(words), sizeof words);
  if (o.nal_header != nullptr && o.nal_header_length != 0)
    f.extra ^= vt::Crc32Mpeg2(o.nal_header, o.nal_header_length);
  rd->out->Add(f);
}

void OnPacket(RtpPacketRecord* o, void* user) {
  const vt::fuzz::HarnessScope scope;
  if (o == nullptr) return Finding("output callback without a record");
  Record(static_cast<Reader*>(user), *o);
}

// The packets of the input.
std::vector<std::vector<uint8_t>> Packets(vt::fuzz::Input in) {
  std::vector<std::vector<uint8_t>> packets;
  while (in.size() != 0) {
    const size_t n = (size_t(in.u8()) << 8) | in.u8();
    packets.push_back(in.take(n));
  }
  return packets;
}

// Returns false when the reader could not be created.
bool Read(uint8_t mode, const std::vector<std::vector<uint8_t>>& packets, vt::fuzz::FrameRecorder* out) {
  const bool callback = (mode & 1) != 0;
  const StreamTable& table = kTables[(mode >> 1) % (sizeof kTables / sizeof kTables[0])];
  Reader rd{out};
  auto para = vt::fuzz::Record<RtpDemuxCreatePara>();
  para->stream_count = table.count;
  std::memcpy(para->streams, table.streams, sizeof table.streams);
  para->single_packet = callback ? 0 : 1;
  if (callback) {
    para->output_callback = &OnPacket;
    para->user = &rd;
  }
  uint32_t r;
  {
    const vt::fuzz::CallGuard guard("RTPDemux_GetMemSize");
    r = RTPDemux_GetMemSize(para.get());
  }
  if (r != 0) return false;
  std::unique_ptr<uint64_t[]> block(new uint64_t[(para->memory_size + 7) / 8]);
  para->memory = block.get();
  void* h = nullptr;
  vt::fuzz::ReportCheck reports;
  {
    const vt::fuzz::CallGuard guard("RTPDemux_Create");
    r = RTPDemux_Create(para.get(), &h);
    if (r == 0) RTPDemux_SetErrorCallBack(h, &vt::fuzz::ReportCheck::Callback, &reports);
  }
  if (r != 0 || h == nullptr) return false;
  auto process = [&](const uint8_t* p, size_t n) {
    auto pp = vt::fuzz::Record<RtpDemuxProcessPara>();
    pp->data = p;
    pp->length = uint32_t(n);
    rd.data = p;
    rd.size = n;
    reports.BeginCall();
    {
      const vt::fuzz::CallGuard guard("RTPDemux_Process");
      r = RTPDemux_Process(pp.get(), h);
    }
    if (r != 0 && r != 1) Finding("process answered %#x", r);
    vt::fuzz::Consumed("RTPDemux_Process", n, pp->remaining);
    if (callback && pp->output != nullptr) Finding("a packet handed out beside the output callback");
    if (!callback && pp->output != nullptr) Record(&rd, *pp->output);
  };
  if (callback) {
    std::vector<uint8_t> run;
    for (const auto& p : packets) {
      const uint32_t n = uint32_t(p.size());
      const uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), 0, 0};
      run.insert(run.end(), len, len + 4);
      run.insert(run.end(), p.begin(), p.end());
    }
    vt::fuzz::ExactCopy copy(run.data(), run.size());
    if (copy.size() != 0) process(copy.data(), copy.size());
  } else {
    for (const auto& p : packets) {
      vt::fuzz::ExactCopy copy(p.data(), p.size());
      if (copy.size() != 0) process(copy.data(), copy.size());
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

// The reader allocates nothing: its context is the harness's.
VT_FUZZ_TARGET(Drive, 0);
