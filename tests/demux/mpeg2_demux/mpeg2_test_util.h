// Helpers for the MPEG-2 reader tests: a reader in a heap block, the split
// feeding loop of the demux classes, and a builder of the byte layouts.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/crc32.h"
#include "feeder.h"
#include "mpeg2_demux.h"

namespace mpeg2test {

using Bytes = std::vector<uint8_t>;

struct Reports {
  std::vector<uint32_t> codes;
  std::vector<std::string> functions;
  std::vector<uint8_t> levels;
  static void Callback(ErrorDetail* d, void* user) {
    auto* r = static_cast<Reports*>(user);
    r->codes.push_back(d->code);
    r->functions.push_back(d->function ? d->function : "");
    r->levels.push_back(d->level);
  }
};

// One reader context in its own block.
class Reader {
 public:
  explicit Reader(uint32_t system, uint32_t capacity = 16, uint32_t video = 0, uint32_t audio = 0,
                  bool with_errors = true, Mpeg2OutputCallBack output = nullptr, void* user = nullptr) {
    para_.output_callback = output;
    para_.user = user;
    para_.system = system;
    para_.stream_capacity = capacity;
    para_.video_stream_type = video;
    para_.audio_stream_type = audio;
    create_result_ = MPEG2Demux_GetMemSize(&para_);
    if (create_result_ != 0) return;
    block_.reset(new uint64_t[para_.memory_size / 8 + 1]);
    para_.memory = block_.get();
    create_result_ = MPEG2Demux_Create(&para_, &handle_);
    if (create_result_ == 0 && with_errors) MPEG2Demux_SetErrorCallBack(handle_, &Reports::Callback, &reports);
  }
  bool ok() const { return create_result_ == 0 && handle_ != nullptr; }
  void* handle() const { return handle_; }

  // One call over an exact-size heap copy of `data`.
  uint32_t Process(const Bytes& data, Mpeg2DemuxProcessPara* para, Mpeg2ProcessExOutput* ex = nullptr) {
    copy_.reset(new uint8_t[data.size() + 1]);
    if (!data.empty()) std::memcpy(copy_.get(), data.data(), data.size());
    return Process(copy_.get(), data.size(), para, ex);
  }
  // One call over the bytes where they lie.
  uint32_t Process(const uint8_t* data, size_t size, Mpeg2DemuxProcessPara* para, Mpeg2ProcessExOutput* ex) {
    *para = Mpeg2DemuxProcessPara{};
    para->data = data;
    para->length = uint32_t(size);
    if (ex != nullptr) return MPEG2Demux_ProcessEx(para, ex, handle_);
    return MPEG2Demux_Process(para, handle_);
  }
  const uint8_t* copy() const { return copy_.get(); }

  Reports reports;

 private:
  Mpeg2DemuxCreatePara para_{};
  std::unique_ptr<uint64_t[]> block_;
  std::unique_ptr<uint8_t[]> copy_;
  void* handle_ = nullptr;
  uint32_t create_result_ = 1;
};

// What one output record says, with a copy of its payload.
struct Record {
  uint32_t stream_type = 0, stream_id = 0, pts = 0, dts = 0, private_value = 0, scrambling = 0;
  Bytes payload;
  Bytes private_data;
  std::vector<uint32_t> nal;
  bool operator==(const Record& o) const {
    return stream_type == o.stream_type && stream_id == o.stream_id && pts == o.pts && dts == o.dts &&
           private_value == o.private_value && scrambling == o.scrambling && payload == o.payload &&
           private_data == o.private_data && nal == o.nal;
  }
};

struct RunResult {
  std::vector<Record> records;
  uint32_t calls = 0;
  uint32_t flags = 0;  // all flag words OR-ed
  bool stalled = false;
};

// Feeds `data` in pieces whose sizes `next_piece` gives, as the demux classes
// do: the bytes a call leaves are presented again in front of new data. Each
// call either consumes a byte, hands out a record, or asks for more.
inline RunResult Run(Reader& reader, const Bytes& data, const std::function<size_t()>& next_piece) {
  RunResult out;
  vt::test::FeedLimits limits;
  limits.calls_per_byte = 50;
  vt::test::StreamFeeder feeder(limits);
  auto input = [&](const uint8_t* p, size_t n) {
    Mpeg2DemuxProcessPara para;
    Mpeg2ProcessExOutput ex{};
    const uint32_t r = reader.Process(p, n, &para, &ex);
    out.flags |= para.flags;
    if (r >= 0x80000000u || para.remaining > n) {
      feeder.Fail("failed call or remaining past the input");
      return vt::test::Step{0, vt::test::StepKind::kError};
    }
    const size_t consumed = n - para.remaining;
    if (para.output == nullptr)
      return vt::test::Step{consumed, consumed == 0 ? vt::test::StepKind::kMore : vt::test::StepKind::kNone};
    const Mpeg2EsOutput* o = para.output;
    Record rec;
    rec.stream_type = o->stream_type;
    rec.stream_id = o->stream_id;
    rec.pts = o->pts;
    rec.dts = o->dts;
    rec.private_value = o->private_value;
    rec.scrambling = o->scrambling;
    if (o->payload_length > 0) {
      if (o->payload < p || o->payload + o->payload_length > p + n) {
        feeder.Fail("a payload outside the input");
        return vt::test::Step{0, vt::test::StepKind::kError};
      }
      rec.payload.assign(o->payload, o->payload + o->payload_length);
    }
    if (r == 0 && ex.private_data != nullptr) {
      rec.private_data.assign(ex.private_data + 1, ex.private_data + 1 + ex.private_data[0]);
      rec.nal.assign(ex.nal_index, ex.nal_index + ex.nal_index[64]);
    }
    out.records.push_back(std::move(rec));
    return vt::test::Step{consumed, vt::test::StepKind::kFrame};
  };
  for (size_t fed = 0; fed < data.size() && feeder.ok();) {
    size_t n = std::min(next_piece(), data.size() - fed);
    if (n == 0) n = 1;
    feeder.Push(data.data() + fed, n, input);
    fed += n;
  }
  out.calls = uint32_t(feeder.stats().calls);
  if (!feeder.ok()) out.stalled = true;
  return out;
}

inline RunResult RunWhole(Reader& reader, const Bytes& data) {
  return Run(reader, data, [&] { return data.size(); });
}

// Byte builder for maps, tables, descriptors and PES packets.
struct B {
  Bytes b;
  B& u8(uint32_t v) { b.push_back(uint8_t(v)); return *this; }
  B& be16(uint32_t v) { u8(v >> 8); return u8(v); }
  B& be32(uint32_t v) { be16(v >> 16); return be16(v); }
  B& raw(const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
  B& raw(std::initializer_list<uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
  B& fill(uint8_t v, size_t n) { b.insert(b.end(), n, v); return *this; }
  size_t size() const { return b.size(); }
};

// A 5-byte PTS/DTS field with prefix nibble `prefix`.
inline Bytes TimeStamp(uint32_t prefix, uint64_t ts) {
  return {uint8_t((prefix << 4) | ((ts >> 29) & 0x0E) | 1), uint8_t(ts >> 22), uint8_t(((ts >> 14) & 0xFE) | 1),
          uint8_t(ts >> 7), uint8_t(((ts << 1) & 0xFE) | 1)};
}

// MPEG-2 pack header with `stuffing` bytes.
inline Bytes Pack(const Bytes& stuffing = {}) {
  B p;
  p.raw({0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3}).u8(0xF8 | uint8_t(stuffing.size())).raw(stuffing);
  return p.b;
}

// PES packet: header flags byte, header data, payload. In PS the length is
// filled in; `length` overrides it when given.
inline Bytes Pes(uint8_t id, uint8_t flags, const Bytes& header_data, const Bytes& payload, int length = -1,
                 uint8_t first = 0x80) {
  B p;
  p.raw({0, 0, 1, id});
  size_t l = 3 + header_data.size() + payload.size();
  p.be16(length >= 0 ? uint32_t(length) : uint32_t(l));
  p.u8(first).u8(flags).u8(uint8_t(header_data.size())).raw(header_data).raw(payload);
  return p.b;
}

struct MapEntry {
  uint8_t type, id;
  Bytes descriptors;
};

// Program stream map with program descriptors and entries (CRC appended).
inline Bytes Map(const Bytes& program_descriptors, const std::vector<MapEntry>& entries) {
  B es;
  for (const auto& e : entries) es.u8(e.type).u8(e.id).be16(uint32_t(e.descriptors.size())).raw(e.descriptors);
  B body;
  body.u8(0x80).u8(0xFF).be16(uint32_t(program_descriptors.size())).raw(program_descriptors);
  body.be16(uint32_t(es.size())).raw(es.b);
  B m;
  m.raw({0, 0, 1, 0xBC}).be16(uint32_t(body.size() + 4)).raw(body.b);
  uint32_t crc = vt::Crc32Mpeg2(m.b.data(), m.size());
  m.be32(crc);
  return m.b;
}

// A TS packet: header, optional adaptation field body, payload, padded with
// 0xFF stuffing in the adaptation field so that it is 188 bytes.
inline Bytes TsPacket(uint32_t pid, bool unit_start, const Bytes& payload, const Bytes* adaptation = nullptr,
                      uint32_t cc = 0) {
  B p;
  bool need_af = adaptation != nullptr || payload.size() < 184;
  p.u8(0x47).u8((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F)).u8(pid & 0xFF);
  p.u8((need_af ? 0x30 : 0x10) | (cc & 15));
  if (need_af) {
    size_t body = adaptation ? adaptation->size() : 0;
    size_t a = 183 - payload.size();
    p.u8(uint8_t(a));
    if (a > 0) {
      if (adaptation) {
        p.raw(*adaptation);
      } else {
        p.u8(0);
        body = 1;
      }
      p.fill(0xFF, a - body);
    }
  }
  p.raw(payload);
  return p.b;
}

inline Bytes Section(uint8_t table_id, uint32_t id_ext, const Bytes& body, uint8_t section_number = 0) {
  B s;
  s.u8(table_id).be16(0xB000 | uint32_t(5 + body.size() + 4)).be16(id_ext).u8(0xC1).u8(section_number).u8(0);
  s.raw(body);
  uint32_t crc = vt::Crc32Mpeg2(s.b.data(), s.size());
  s.be32(crc);
  return s.b;
}

inline Bytes Pat(const std::vector<std::pair<uint32_t, uint32_t>>& programs) {
  B body;
  for (auto& p : programs) body.be16(p.first).be16(0xE000 | p.second);
  B out;
  out.u8(0).raw(Section(0, 1, body.b));
  return out.b;
}

struct PmtStream {
  uint8_t type;
  uint32_t pid;
  Bytes descriptors;
};

inline Bytes Pmt(uint32_t program, const Bytes& program_descriptors, const std::vector<PmtStream>& streams,
                 uint8_t section_number = 0) {
  B body;
  body.be16(0xE000 | 0x100).be16(0xF000 | uint32_t(program_descriptors.size())).raw(program_descriptors);
  for (auto& s : streams) body.u8(s.type).be16(0xE000 | s.pid).be16(0xF000 | uint32_t(s.descriptors.size())).raw(s.descriptors);
  B out;
  out.u8(0).raw(Section(2, program, body.b, section_number));
  return out.b;
}

inline Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(std::min(n, b.size()))); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace mpeg2test
