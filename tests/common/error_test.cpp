/*
 * Checks a collector that gathers appended bytes in a fixed buffer and hands them to a callback in
 * one record. Init must come before the first append; after that data can be appended, reported
 * and appended again, and Report leaves the collection empty. Refused appends are told apart by
 * their result codes and change nothing already held. The VL_ functions reach the same object
 * through a pointer and accept a null one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CError.h"

namespace {

// One call and the code it must return. null_data passes a null pointer in place of the shared
// source block.
struct Append {
  bool null_data;
  uint32_t length;
  uint32_t result;
};

// Sequences of appends to a fresh collection: each result, then the length
// that stays collected. A refused append keeps what was collected before.
TEST(CError, AppendsAgainstTheFixedBuffer) {
  // The buffer holds 0x3ef000 bytes. In the third row 100 + (0x3ef000 - 99) is one too many, while
  // 100 less than the capacity then fits exactly. In the last row 5 + 0xFFFFFFFF would wrap to 4
  // in 32 bits, so a check on such a sum would let it through.
  struct Case {
    const char* name;
    std::vector<Append> appends;
    uint32_t used;
  } cases[] = {
      {"exactly full, then one byte more", {{false, 0x3ef000, 0}, {false, 1, 0x80000005}}, 0x3ef000},
      {"one byte over alone", {{false, 0x3ef001, 0x80000005}}, 0},
      {"refusal keeps earlier data", {{false, 100, 0}, {false, 0x3ef000 - 99, 0x80000005}, {false, 0x3ef000 - 100, 0}},
       0x3ef000},
      {"null data", {{true, 10, 0x80000003}}, 0},
      {"length 0", {{false, 0, 0x80000003}}, 0},
      {"huge length", {{false, 5, 0}, {false, 0xFFFFFFFF, 0x80000005}}, 5},
  };
  // One byte larger than the capacity, so the row that goes one over has real bytes behind it.
  std::vector<uint8_t> data(0x3ef001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CError error;
    ASSERT_EQ(error.Init(), 0u);
    for (const Append& a : c.appends) {
      // Lengths beyond the source block are refused before anything is read.
      EXPECT_EQ(error.AppendData(a.null_data ? nullptr : data.data(), a.length), a.result);
    }
    EXPECT_EQ(error.GetUsedLength(), c.used);
  }
}

TEST(CError, CollectionSurvivesRefusalAndReportsBytes) {
  CError error;
  ASSERT_EQ(error.Init(), 0u);
  const uint8_t first[] = {1, 2, 3};
  const uint8_t second[] = {4, 5};
  ASSERT_EQ(error.AppendData(first, 3), 0u);
  std::vector<uint8_t> big(0x3ef000);
  EXPECT_EQ(error.AppendData(big.data(), static_cast<uint32_t>(big.size())), 0x80000005u);
  ASSERT_EQ(error.AppendData(second, 2), 0u);
  ASSERT_EQ(error.GetUsedLength(), 5u);
  // The second piece follows the first directly: the refused append between them left neither
  // bytes nor a gap.
  EXPECT_EQ(std::memcmp(error.GetBuffer(), "\1\2\3\4\5", 5), 0);
}

// Holds what the callback saw, copied while the call was running. The record's pointer leads into
// the collector's own buffer, so the bytes are taken out before the collection is reused.
struct Captured {
  int calls = 0;
  uint8_t record[48];
  std::vector<uint8_t> data;
  void* user = nullptr;
};

void Capture(StreamInforData* p, void* user) {
  auto* c = static_cast<Captured*>(user);
  ++c->calls;
  c->user = user;
  // Copies the record raw, so that unnamed and padding bytes can be compared too. This relies on
  // StreamInforData being at least 48 bytes long.
  std::memcpy(c->record, p, sizeof c->record);
  c->data.assign(p->pData, p->pData + p->dwDataLen);
}

TEST(CError, ReportRecordByteForByteThenEmpty) {
  CError error;
  ASSERT_EQ(error.Init(), 0u);
  Captured cap;
  ASSERT_EQ(error.SetStreamInforCallBack(Capture, &cap), 0u);
  std::vector<uint8_t> packet(1500);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(error.AppendData(packet.data(), 1000), 0u);
  ASSERT_EQ(error.AppendData(packet.data() + 1000, 500), 0u);
  EXPECT_EQ(error.Report(), 0u);
  // Two appends arrive as one call with all 1500 bytes.
  ASSERT_EQ(cap.calls, 1);
  EXPECT_EQ(cap.user, &cap);

  // The expected record starts with 1, has the buffer pointer at 16 and the length at 24, low byte
  // first: 1500 is DC 05. All other bytes must be 0, so a field left unset shows up as a
  // difference.
  uint8_t expect[48] = {0};
  expect[0] = 1;
  const uint8_t* buffer = error.GetBuffer();
  std::memcpy(expect + 16, &buffer, sizeof buffer);
  expect[24] = 1500 & 0xFF;
  expect[25] = 1500 >> 8;
  EXPECT_EQ(std::memcmp(cap.record, expect, sizeof expect), 0);
  EXPECT_EQ(cap.data, packet);
  EXPECT_EQ(error.GetUsedLength(), 0u);

  // A NULL callback removes it: the report only empties the collection.
  error.SetStreamInforCallBack(nullptr, nullptr);
  // With no callback set the report still returns 0 and drops the ten bytes, while the call count
  // stays at 1.
  ASSERT_EQ(error.AppendData(packet.data(), 10), 0u);
  EXPECT_EQ(error.Report(), 0u);
  EXPECT_EQ(cap.calls, 1);
  EXPECT_EQ(error.GetUsedLength(), 0u);
}

TEST(CError, NoBufferRefusesAppendsAndNullObjectIsSafe) {
  const uint8_t byte = 0x42;
  CError fresh;  // never initialised
  // Without a buffer the append gives 0x80000002, both before Init and after FreeBuffer. A further
  // Init makes the object usable again.
  EXPECT_EQ(fresh.AppendData(&byte, 1), 0x80000002u);

  CError error;
  ASSERT_EQ(error.Init(), 0u);
  ASSERT_EQ(error.AppendData(&byte, 1), 0u);
  EXPECT_EQ(error.FreeBuffer(), 0u);
  EXPECT_EQ(error.AppendData(&byte, 1), 0x80000002u);
  EXPECT_EQ(error.FreeBuffer(), 0u);  // nothing to free
  EXPECT_EQ(error.Init(), 0u);
  EXPECT_EQ(error.AppendData(&byte, 1), 0u);
  EXPECT_EQ(VL_ErrorReset(&error), 0u);
  EXPECT_EQ(error.GetUsedLength(), 0u);

  // A null object gives 0 even with good data, so callers need no check of their own. With a real
  // object the codes of the member function come through, as the null data shows.
  EXPECT_EQ(VL_ErrorAppendData(nullptr, &byte, 1), 0u);
  EXPECT_EQ(VL_ErrorReset(nullptr), 0u);
  EXPECT_EQ(VL_ErrorReport(nullptr), 0u);
  EXPECT_EQ(VL_ErrorAppendData(&error, nullptr, 1), 0x80000003u);
  EXPECT_EQ(VL_ErrorAppendData(&error, &byte, 1), 0u);
  EXPECT_EQ(VL_ErrorReport(&error), 0u);
  EXPECT_EQ(error.GetUsedLength(), 0u);
}

}  // namespace
