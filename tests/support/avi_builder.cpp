/*
 * Writes an AVI file front to back, counting the write position in pos_ and leaving zero where a
 * list size is not known yet. The constructor writes everything up to the open movi list, chunks
 * follow, and EndFirstPart fills in the sizes and writes the entries gathered in index_. Further
 * parts come as BeginAvix, chunks, EndAvix; they reuse the same two size offsets, so one part must
 * be ended before the next begins.
 */
#include "avi_builder.h"

#include <cstring>

namespace vt::test {

namespace {
void Put32(std::vector<uint8_t>* v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back(uint8_t(x >> (8 * i)));
}
void Put16(std::vector<uint8_t>* v, uint16_t x) {
  v->push_back(uint8_t(x));
  v->push_back(uint8_t(x >> 8));
}
void PutId(std::vector<uint8_t>* v, const char* id) { v->insert(v->end(), id, id + 4); }
}  // namespace

AviBuilder::AviBuilder(const std::string& path, uint32_t width, uint32_t height,
                       const std::vector<AviStreamDesc>& streams, bool junk_in_hdrl) {
  f_ = std::fopen(path.c_str(), "wb");
  std::vector<uint8_t> hdrl;
  PutId(&hdrl, "avih");
  Put32(&hdrl, 56);
  Put32(&hdrl, 40000);
  Put32(&hdrl, 0);
  Put32(&hdrl, 0);
  Put32(&hdrl, 0x10);
  Put32(&hdrl, 0);  // total frames
  Put32(&hdrl, 0);
  Put32(&hdrl, uint32_t(streams.size()));
  Put32(&hdrl, 0);
  Put32(&hdrl, width);
  Put32(&hdrl, height);
  for (int i = 0; i < 4; ++i) Put32(&hdrl, 0);
  for (const auto& s : streams) {
    std::vector<uint8_t> strl;
    PutId(&strl, "strl");
    PutId(&strl, "strh");
    Put32(&strl, 56);
    PutId(&strl, s.type.c_str());
    if (s.type == "auds") Put32(&strl, s.wave_tag);
    else PutId(&strl, s.handler.c_str());
    Put32(&strl, 0);
    Put32(&strl, 0);
    Put32(&strl, 0);
    Put32(&strl, s.scale);
    Put32(&strl, s.rate);
    for (int i = 0; i < 7; ++i) Put32(&strl, 0);
    PutId(&strl, "strf");
    if (s.type == "auds") {
      Put32(&strl, 18);
      Put16(&strl, s.wave_tag);
      Put16(&strl, s.channels);
      Put32(&strl, s.samples_per_sec);
      Put32(&strl, s.avg_bytes);
      Put16(&strl, uint16_t(s.channels * s.bits / 8));
      Put16(&strl, s.bits);
      Put16(&strl, 0);
    } else {
      Put32(&strl, 40);
      Put32(&strl, 40);
      Put32(&strl, width);
      Put32(&strl, height);
      Put16(&strl, 1);
      Put16(&strl, 24);
      PutId(&strl, s.handler.c_str());
      for (int i = 0; i < 5; ++i) Put32(&strl, 0);
    }
    PutId(&hdrl, "LIST");
    // strl already starts with its own list id, so its length is the list size; hdrl gets its id
    // later, hence the + 4 there.
    Put32(&hdrl, uint32_t(strl.size()));
    hdrl.insert(hdrl.end(), strl.begin(), strl.end());
    if (junk_in_hdrl) {
      PutId(&hdrl, "JUNK");
      Put32(&hdrl, 6);
      for (int i = 0; i < 6; ++i) hdrl.push_back(0);
    }
  }
  std::vector<uint8_t> head;
  PutId(&head, "RIFF");
  Put32(&head, 0);
  PutId(&head, "AVI ");
  PutId(&head, "LIST");
  Put32(&head, uint32_t(hdrl.size() + 4));
  PutId(&head, "hdrl");
  head.insert(head.end(), hdrl.begin(), hdrl.end());
  PutId(&head, "LIST");
  Put32(&head, 0);
  PutId(&head, "movi");
  riff_size_at_ = 4;
  // The last 12 bytes of head are LIST, the size and movi, so the size field is 8 bytes from the
  // end and the movi id 4.
  movi_size_at_ = head.size() - 8;
  movi_pos_ = head.size() - 4;
  Raw(head.data(), head.size());
}

AviBuilder::~AviBuilder() { Close(); }

// Patches no sizes, so EndFirstPart or EndAvix must come first. Clearing f_ makes the destructor's
// call do nothing after an explicit Close.
void AviBuilder::Close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

void AviBuilder::Raw(const void* p, size_t n) {
  if (n != 0) std::fwrite(p, 1, n, f_);
  pos_ += n;
}

void AviBuilder::Le32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  Raw(b, 4);
}

void AviBuilder::PatchLe32(uint64_t at, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  std::fseek(f_, long(at), SEEK_SET);
  std::fwrite(b, 1, 4, f_);
  // Goes back to the end, since Raw writes wherever the file position is; pos_ itself did not
  // move.
  std::fseek(f_, long(pos_), SEEK_SET);
}

void AviBuilder::Chunk(const char* id, const std::vector<uint8_t>& data, bool index) {
  if (index && in_first_) {
    PutId(&index_, id);
    Put32(&index_, 0x10);
    // Offsets count from the movi id, not the file start, so the first chunk in the list gets 4.
    Put32(&index_, uint32_t(pos_ - movi_pos_));
    Put32(&index_, uint32_t(data.size()));
  }
  Raw(id, 4);
  Le32(uint32_t(data.size()));
  Raw(data.data(), data.size());
  if (data.size() & 1) Raw("\0", 1);
}

void AviBuilder::Hole(const char* id, uint64_t n, bool index) {
  if (index && in_first_) {
    PutId(&index_, id);
    Put32(&index_, 0);
    Put32(&index_, uint32_t(pos_ - movi_pos_));
    Put32(&index_, uint32_t(n));
  }
  Raw(id, 4);
  Le32(uint32_t(n));
  // Skips the data and its pad byte without writing; the range becomes part of the file once
  // something is written behind it.
  pos_ += n + (n & 1);
  std::fseek(f_, long(pos_), SEEK_SET);
}

void AviBuilder::EndFirstPart(const std::vector<std::vector<uint8_t>>& extra) {
  // Must run before idx1 is written, while pos_ still marks the end of the movi list.
  PatchLe32(movi_size_at_, uint32_t(pos_ - movi_size_at_ - 4));
  for (const auto& e : extra) index_.insert(index_.end(), e.begin(), e.end());
  Raw("idx1", 4);
  Le32(uint32_t(index_.size()));
  Raw(index_.data(), index_.size());
  PatchLe32(riff_size_at_, uint32_t(pos_ - 8));
  in_first_ = false;
}

void AviBuilder::BeginAvix() {
  riff_size_at_ = pos_ + 4;
  Raw("RIFF", 4);
  Le32(0);
  Raw("AVIX", 4);
  movi_size_at_ = pos_ + 4;
  Raw("LIST", 4);
  Le32(0);
  Raw("movi", 4);
}

void AviBuilder::EndAvix() {
  PatchLe32(movi_size_at_, uint32_t(pos_ - movi_size_at_ - 4));
  PatchLe32(riff_size_at_, uint32_t(pos_ - riff_size_at_ - 4));
}

}  // namespace vt::test
