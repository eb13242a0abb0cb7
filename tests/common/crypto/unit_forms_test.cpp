/*
 * Checks the byte forms that describe units: the length field with its marker, the list of
 * lengths, the record around that list, the end of a JPEG SOS header and the number of leading
 * bytes left clear. For lengths and lists the writer's output is compared byte for byte and then
 * given to the reader, so both sides must agree on the format. Rows sit at the borders where a
 * form grows by one byte. Sizes that cannot be expressed make the writers return 0.
 */
#include <gtest/gtest.h>

#include <vector>

#include "crypto/unit_forms.h"

namespace {

using namespace vt::units;
using Bytes = std::vector<uint8_t>;

// Length classes at their borders: written by the writer, read back by the
// reader, with the marker behind the field.
TEST(UnitForms, LengthFieldClassesRoundTrip) {
  // size counts the marker as well. The length itself takes 1 to 4 bytes and holds 6, 14, 22 or 30
  // bits, so the borders are 63, 16383, 0x3FFFFF and 0x3FFFFFFF.
  struct Case {
    uint32_t unit_len;
    uint32_t size;
  } const kCases[] = {{20, 2},       {63, 2},       {64, 3},         {16383, 3},
                      {16384, 4},    {0x3FFFFF, 4}, {0x400000, 5},   {0x3FFFFFFF, 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.unit_len);
    // The class follows the unit length, not the value stored. For a unit of 64 the value is 60,
    // which would fit into six bits, yet the field takes the longer form.
    const uint32_t v = c.unit_len - 4;
    uint8_t out[8] = {};
    ASSERT_EQ(LengthPrefixSize(c.unit_len), c.size);
    ASSERT_EQ(WriteLengthPrefix(out, v, c.unit_len), c.size);
    EXPECT_EQ(out[c.size - 1], kLengthMarker);
    uint32_t got = 0, field = 0;
    ASSERT_TRUE(ReadLengthField(out, c.size, &got, &field));
    EXPECT_EQ(got, v);
    EXPECT_EQ(field, c.size - 1);
    // The reader's field size leaves out the marker. With one byte less than that the read must
    // fail.
    EXPECT_FALSE(ReadLengthField(out, field - 1, &got, &field));
  }
  uint8_t out[8];
  // The value 1 would fit easily; it is the unit length of 2^30 that is refused.
  EXPECT_EQ(WriteLengthPrefix(out, 1, 0x40000000), 0u);
}

TEST(UnitForms, LengthFieldBytes) {
  uint8_t out[8] = {};
  // A 70-byte unit behind a 4-byte head: two bytes carry V = 66.
  ASSERT_EQ(WriteLengthPrefix(out, 66, 70), 3u);
  // The two top bits of the first byte tell the field size, here 01 for two bytes, and the other
  // 14 bits are the value, high byte first. In the same way 45 10 reads as 0x510.
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x40, 66, 0x40}));
  const uint8_t field[] = {0x45, 0x10, 0x40};
  uint32_t v = 0, size = 0;
  ASSERT_TRUE(ReadLengthField(field, 3, &v, &size));
  EXPECT_EQ(v, 0x510u);
  EXPECT_EQ(size, 2u);
}

TEST(UnitForms, ListEntriesAtTheirBorders) {
  // The top three bits of the first byte count the bytes that follow it, 0 to 3, which leaves 5,
  // 13, 21 or 29 bits for the length. 256 becomes 21 00: one more byte, then the value 0x100.
  struct Case {
    uint32_t len;
    Bytes bytes;
  } const kCases[] = {{5, {0x05}},
                      {31, {0x1F}},
                      {32, {0x20, 0x20}},
                      {256, {0x21, 0x00}},
                      {8191, {0x3F, 0xFF}},
                      {8192, {0x40, 0x20, 0x00}},
                      {0x10203, {0x41, 0x02, 0x03}},
                      {0x1FFFFF, {0x5F, 0xFF, 0xFF}},
                      {0x200000, {0x60, 0x20, 0x00, 0x00}},
                      {0x1FFFFFFF, {0x7F, 0xFF, 0xFF, 0xFF}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.len);
    uint8_t out[4] = {};
    ASSERT_EQ(WriteListEntry(out, c.len), c.bytes.size());
    EXPECT_EQ(Bytes(out, out + c.bytes.size()), c.bytes);
    uint32_t got = 0, size = 0;
    ASSERT_TRUE(ReadListEntry(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &got, &size));
    EXPECT_EQ(got, c.len);
    EXPECT_EQ(size, c.bytes.size());
    // One byte less than the entry needs must be refused; for one-byte entries that is an empty
    // input.
    EXPECT_FALSE(ReadListEntry(c.bytes.data(), size - 1, &got, &size));
  }
  uint8_t out[4];
  // 2^29 is the first length that no longer fits into 29 bits.
  EXPECT_EQ(WriteListEntry(out, 0x20000000), 0u);
}

TEST(UnitForms, ListRecordBothForms) {
  uint8_t rec[kListRecordCapacity];
  const uint32_t lens[] = {5, 300};
  // After four head bytes come a flag byte, four bytes of reference, the count 2, then 05 and 21
  // 2C for 5 and 300. That makes 13 bytes, filled with zeros to 16. Bytes 2 and 3 read 3, the
  // payload of 12 bytes in words of four.
  ASSERT_EQ(BuildListRecord(rec, lens, 2, true, 0xE1), 16u);
  EXPECT_EQ(Bytes(rec, rec + 16),
            (Bytes{0x00, 0x15, 0x00, 0x03, 0x3F, 0, 0, 0, 0xE1, 0x02, 0x05, 0x21, 0x2C, 0, 0, 0}));
  ParsedList list;
  // The parser gets the payload without the four head bytes. The count tells it where the entries
  // stop, so the zero padding is not taken for more of them.
  ASSERT_EQ(ParseList(rec + 4, 12, true, &list), ListResult::kOk);
  EXPECT_EQ(list.reference, 0xE1u);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(list.lengths[0], 5u);
  EXPECT_EQ(list.lengths[1], 300u);

  const uint32_t one[] = {5};
  // Without a reference the first payload byte lacks bit 0x10 and the count follows at once.
  ASSERT_EQ(BuildListRecord(rec, one, 1, false, 0), 8u);
  EXPECT_EQ(Bytes(rec, rec + 8), (Bytes{0x00, 0x15, 0x00, 0x01, 0x2F, 0x01, 0x05, 0x00}));
  ASSERT_EQ(ParseList(rec + 4, 4, true, &list), ListResult::kOk);
  EXPECT_EQ(list.reference, 0u);
  EXPECT_EQ(list.count, 1u);

  // The count is a single byte, so 256 entries cannot be written. An entry that cannot be encoded
  // likewise refuses the whole record.
  std::vector<uint32_t> many(256, 1);
  EXPECT_EQ(BuildListRecord(rec, many.data(), 256, false, 0), 0u);
  const uint32_t huge[] = {0x20000000};
  EXPECT_EQ(BuildListRecord(rec, huge, 1, false, 0), 0u);
}

TEST(UnitForms, ListParsing) {
  // ps chooses how the four reference bytes 00 00 01 E1 are read: as 0xE1, the last byte alone, or
  // as 0x1E1, from the word. Rows that fail compare the result code and nothing more.
  struct Case {
    const char* name;
    Bytes payload;
    bool ps;
    ListResult result;
    uint32_t reference;
    std::vector<uint32_t> lengths;
  } const kCases[] = {
      {"three forms", {0x00, 3, 0x05, 0x21, 0x00, 0x41, 0x02, 0x03}, true, ListResult::kOk, 0, {5, 256, 0x10203}},
      {"program-stream id", {0x10, 0x00, 0x00, 0x01, 0xE1, 1, 7}, true, ListResult::kOk, 0xE1, {7}},
      {"word reference", {0x10, 0x00, 0x00, 0x01, 0xE1, 1, 7}, false, ListResult::kOk, 0x1E1, {7}},
      {"too short", {0x00}, true, ListResult::kTooShort, 0, {}},
      {"reference cut", {0x10, 0, 0, 1}, true, ListResult::kMalformed, 0, {}},
      {"no count", {0x10, 0, 0, 1, 0xE0}, true, ListResult::kMalformed, 0, {}},
      {"entry past the end", {0x00, 2, 0x05, 0x21}, true, ListResult::kMalformed, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ParsedList list{};
    ASSERT_EQ(ParseList(c.payload.data(), static_cast<uint32_t>(c.payload.size()), c.ps, &list), c.result);
    if (c.result != ListResult::kOk) continue;
    EXPECT_EQ(list.reference, c.reference);
    ASSERT_EQ(list.count, c.lengths.size());
    for (size_t i = 0; i < c.lengths.size(); ++i) EXPECT_EQ(list.lengths[i], c.lengths[i]);
  }
  // 128 entries are read, 129 refused.
  for (uint32_t n : {128u, 129u}) {
    // All n entries are present and 129 fits into the count byte, so the refusal comes from the
    // limit of 128 and not from missing data.
    Bytes p = {0x00, static_cast<uint8_t>(n)};
    p.insert(p.end(), n, 0x01);
    ParsedList list;
    EXPECT_EQ(ParseList(p.data(), static_cast<uint32_t>(p.size()), true, &list),
              n == 128 ? ListResult::kOk : ListResult::kMalformed);
  }
}

TEST(UnitForms, SosSearch) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xAA, 0xBB};
  // The marker FF DA is at 2 and its length field at 4. The length 12 includes the field itself,
  // so the header ends at 4 + 12 = 16.
  EXPECT_EQ(FindSosEnd(jpeg.data(), static_cast<uint32_t>(jpeg.size())), 16);
  const Bytes none = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0, 0};
  EXPECT_EQ(FindSosEnd(none.data(), static_cast<uint32_t>(none.size())), -1);
  EXPECT_EQ(FindSosEnd(jpeg.data(), 3), -1);
  // The marker must begin below len - 3.
  EXPECT_EQ(FindSosEnd(jpeg.data(), 5), -1);
}

// The two sides' clear heads, one row per case; the reader keeps the SVAC
// start code and refuses what the writer would cover from byte 0.
TEST(UnitForms, ClearHeads) {
  const Bytes h264_4 = {0, 0, 0, 1, 0x65, 1, 2, 3};
  const Bytes h264_3 = {0, 0, 1, 0x41, 1, 2, 3};
  const Bytes plain = {9, 9, 9, 9, 9, 9, 9, 9};
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xAA, 0xBB};
  const Bytes aac_short = {0xFF, 0xF1, 0x50};
  // For H.264 the clear head is the start code; for H.265 two more bytes follow it, giving 6 and
  // 5. For MJPEG it reaches to the end of the SOS header. Where no head is found the sides may
  // differ: for a short AAC unit the writer still says 7, while the reader reports kHeadUnknown.
  struct Case {
    const char* name;
    bool audio;
    uint32_t codec;
    const Bytes* unit;
    uint32_t writer, reader;
  } const kCases[] = {
      {"H.264 4-byte", false, kCodecH264, &h264_4, 4, 4},
      {"H.264 3-byte", false, kCodecH264, &h264_3, 3, 3},
      {"H.264 without start code", false, kCodecH264, &plain, kHeadUnknown, 99},
      {"H.265 4-byte", false, kCodecH265, &h264_4, 6, 6},
      {"H.265 3-byte", false, kCodecH265, &h264_3, 5, 5},
      {"SVAC", false, kCodecSvac, &h264_4, 0, 4},
      {"MPEG-4", false, kCodecMpeg4, &plain, 3, 3},
      {"MJPEG", false, kCodecMjpeg, &jpeg, 16, 16},
      {"MJPEG without SOS", false, kCodecMjpeg, &plain, 0, kHeadUnknown},
      {"older video", false, kCodecZav, &plain, 20, 20},
      {"MPEG-2 video", false, 2, &plain, 0, 0},
      {"AAC", true, kCodecAac, &plain, 7, 7},
      {"AAC shorter than its header", true, kCodecAac, &aac_short, 7, kHeadUnknown},
      {"G.711", true, 0x7110, &plain, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = static_cast<uint32_t>(c.unit->size());
    EXPECT_EQ(WriterClearHead(c.audio, c.codec, c.unit->data(), n), c.writer);
    // The reader goes by the codec alone and gets no audio flag. The 99 is a fallback it hands
    // back for H.264 data without a start code.
    EXPECT_EQ(ReaderClearHead(c.codec, c.unit->data(), n, 99), c.reader);
  }
}

}  // namespace
