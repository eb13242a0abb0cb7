// The IDemux C interface: argument checks in their order, creation, keys,
// resets, and the demuxer base conventions (growth, flags, error relay).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Demux/IDMXBaesDemux.h"
#include "Demux/IDMXPSDemux.h"
#include "IDemux.h"

namespace {

IdmxCreatePara Para(uint32_t format, uint32_t flags = 0) {
  IdmxCreatePara p;
  // The other creation fields are zeroed, so a case depends only on its format and flags.
  std::memset(&p, 0, sizeof p);
  p.nSystemFormat = format;
  p.nFlags = flags;
  return p;
}

// Does nothing; the argument checks only need a callback that is not null.
void Msg(DemuxErrorMsg*, void*, ErrorDetail*) {}

TEST(IdmxInterface, Creation) {
  EXPECT_EQ(IDMX_GetVersion(), 0x711C3112u);
  void* h = reinterpret_cast<void*>(1);
  IdmxCreatePara p = Para(2);
  EXPECT_EQ(IDMX_Create(nullptr, &h), 0x80000001u);
  EXPECT_EQ(IDMX_Create(&p, nullptr), 0x80000001u);
  struct Case {
    // Unknown formats give 0x80000003, while flags above the low byte give 0x80000001 on a format
    // that is otherwise accepted. 0x11 and 0xEE together cover all eight low bits for format 2.
    uint32_t format, flags, result;
  } cases[] = {
      {9, 0, 0x80000003},  {8, 0, 0x80000003},  {0, 0, 0},               {3, 0, 0},
      {0, 0x01, 0},  // a raw handle takes 0x01 as 0x10
      {2, 0x100, 0x80000001}, {2, 0x200, 0x80000001}, {2, 0x11, 0},         {2, 0xEE, 0},
  };
  for (const Case& c : cases) {
    // The address 1 is only a marker and is never dereferenced. It shows whether a refused
    // creation touched the caller's handle.
    void* out = reinterpret_cast<void*>(1);
    IdmxCreatePara q = Para(c.format, c.flags);
    EXPECT_EQ(IDMX_Create(&q, &out), c.result) << c.format << " " << c.flags;
    if (c.result == 0) {
      EXPECT_EQ(IDMX_Destroy(out), 0u);
    } else {
      EXPECT_EQ(out, reinterpret_cast<void*>(1));  // nothing written
    }
  }
}

TEST(IdmxInterface, ArgumentChecksInOrder) {
  IdmxCreatePara p = Para(2);
  void* h = nullptr;
  ASSERT_EQ(IDMX_Create(&p, &h), 0u);
  // Null with length 0 is still a valid record for the check order: it gets past the record check,
  // so the null handle is what gets reported.
  IdmxInputData in = {nullptr, 0, 0};
  DemuxFrameInfo f;
  DemuxFrameExtra x;
  IdmxSeekPara s = {};
  // Only EXPECT checks follow this allocation, so a failed one does not skip the release at the
  // end of the test.
  StreamInfoTable* t = static_cast<StreamInfoTable*>(std::calloc(1, sizeof(StreamInfoTable)));
  GlobalTime16 g = {};
  const uint8_t key[32] = {};
  // Records are checked before the handle, except the key and the start time.
  EXPECT_EQ(IDMX_InputData(nullptr, nullptr), 0x80000001u);
  EXPECT_EQ(IDMX_InputData(nullptr, &in), 0x80000007u);
  EXPECT_EQ(IDMX_OutputData(nullptr, nullptr, &x), 0x80000001u);
  EXPECT_EQ(IDMX_OutputData(h, &f, nullptr), 0x80000001u);
  EXPECT_EQ(IDMX_OutputData(nullptr, &f, &x), 0x80000007u);
  // Shares its code with a null handle, so a caller cannot tell the two apart by the result alone.
  EXPECT_EQ(IDMX_OutputData(h, &f, &x), 0x80000007u);  // no frame ready
  EXPECT_EQ(IDMX_Seek(nullptr, nullptr), 0x80000001u);
  EXPECT_EQ(IDMX_Seek(h, &s), 0x80000005u);
  EXPECT_EQ(IDMX_GetStreamInfo(nullptr, nullptr), 0x80000001u);
  EXPECT_EQ(IDMX_GetStreamInfo(nullptr, t), 0x80000007u);
  // Here the order is reversed: with both the handle and the key null, the handle error comes
  // back.
  EXPECT_EQ(IDMX_SetDecryptKey(nullptr, nullptr, 128, 1), 0x80000007u);
  EXPECT_EQ(IDMX_SetDecryptKey(h, nullptr, 128, 1), 0x80000001u);
  EXPECT_EQ(IDMX_SetGlobalTime(nullptr, nullptr), 0x80000007u);
  EXPECT_EQ(IDMX_SetGlobalTime(h, nullptr), 0x80000001u);
  EXPECT_EQ(IDMX_SetGlobalTime(h, &g), 0u);
  EXPECT_EQ(IDMX_SetErrorCallBack(nullptr, nullptr, nullptr, nullptr), 0x80000001u);
  EXPECT_EQ(IDMX_SetErrorCallBack(nullptr, Msg, nullptr, nullptr), 0x80000007u);
  EXPECT_EQ(IDMX_SetErrorCallBack(h, Msg, nullptr, nullptr), 0u);
  EXPECT_EQ(IDMX_EnableLocalTime(nullptr), 0x80000007u);
  EXPECT_EQ(IDMX_SetOption(nullptr, 1, 0), 0x80000007u);
  EXPECT_EQ(IDMX_SetOption(h, 2, 0), 0u);  // the PS class's pass-through switch
  EXPECT_EQ(IDMX_SetOption(h, 7, 0), 0x80000005u);
  EXPECT_EQ(IDMX_GetProgress(nullptr), 0x80000007u);
  EXPECT_EQ(IDMX_GetProgress(h), 0x80000005u);
  EXPECT_EQ(IDMX_Reset(nullptr, 0), 0x80000007u);
  // Modes 0, 1 and 2 are the accepted ones; the handle must still work after each of them.
  EXPECT_EQ(IDMX_Reset(h, 5), 0x80000001u);
  for (uint32_t m : {0u, 1u, 2u}) EXPECT_EQ(IDMX_Reset(h, m), 0u);
  EXPECT_EQ(IDMX_Destroy(nullptr), 0x80000007u);
  // Input data given as NULL with a length other than the end signal.
  in = {nullptr, 5, 0};
  EXPECT_EQ(IDMX_InputData(h, &in), 0x80000001u);
  EXPECT_EQ(IDMX_Destroy(h), 0u);
  (void)key;
  std::free(t);
}

TEST(IdmxInterface, DecryptKeyModes) {
  IdmxCreatePara p = Para(2);
  void* h = nullptr;
  ASSERT_EQ(IDMX_Create(&p, &h), 0u);
  // 32 bytes, so that the 256-bit case has a full key to read.
  const uint8_t key[32] = {1, 2, 3};
  struct Case {
    // Size and mode must agree: mode 1 takes 128 bits and mode 2 takes 256, and crossing them
    // gives 0x80000001. An unknown mode gives 0x80000005 instead, even with a valid size. Zero
    // bits with mode 0 is accepted.
    uint32_t bits, mode, result;
  } cases[] = {{128, 1, 0},          {256, 2, 0},          {256, 1, 0x80000001}, {128, 2, 0x80000001},
               {0, 0, 0},            {192, 1, 0x80000001}, {128, 3, 0x80000005}};
  for (const Case& c : cases) EXPECT_EQ(IDMX_SetDecryptKey(h, key, c.bits, c.mode), c.result) << c.bits << " " << c.mode;
  EXPECT_EQ(IDMX_Destroy(h), 0u);
}

TEST(IdmxBase, BufferGrowth) {
  uint8_t* buf = nullptr;
  uint32_t cap = 0;
  ASSERT_TRUE(IDMXBaesDemux::GrowBuffer(&buf, &cap, 100, 0));
  // A request for 100 bytes is raised to a floor of 512 KiB. The capacity leaves out a tail of
  // 8192 bytes filled with 0xAC, so the last tail byte sits at capacity + 8191.
  EXPECT_EQ(cap, 0x80000u);
  EXPECT_EQ(buf[0x80000 + 8191], 0xAC);
  buf[0] = 7;
  // With the last argument 1 the old contents must survive the move, as buf[0] shows, and the tail
  // is written again behind the new capacity.
  ASSERT_TRUE(IDMXBaesDemux::GrowBuffer(&buf, &cap, 1 << 20, 1));
  EXPECT_EQ(cap, 1u << 20);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[(1 << 20) + 8191], 0xAC);
  // Far above any picture, and sizes that would wrap 32 bits, are refused.
  EXPECT_FALSE(IDMXBaesDemux::GrowBuffer(&buf, &cap, (64ull << 20) + 1, 1));
  // The sum is 0x100001FFF. Cut to 32 bits it would be 8191 and seem to fit the present buffer, so
  // the size has to be compared in 64 bits.
  EXPECT_FALSE(IDMXBaesDemux::GrowBuffer(&buf, &cap, 0xFFFFFFFFull + 8192, 1));
  // A refused request leaves pointer, capacity and contents as they were, so the caller can go on
  // using the old buffer.
  EXPECT_EQ(cap, 1u << 20);
  EXPECT_EQ(buf[0], 7);
  // The caller owns the buffer and releases it with free, so GrowBuffer has to allocate from the
  // malloc family.
  std::free(buf);
}

TEST(IdmxBase, FlagRefusals) {
  using C = IDMXBaesDemux::FlagClass;
  struct Case {
    C cls;
    // Masks are paired to pin down which bits are refused: the file-like class refuses 0x01 and
    // 0x20 and accepts 0xDE, which is every other low bit. The first class refuses 0x100, whereas
    // kDhav accepts 0x1000. Creation can still pass 0x01 for a raw handle, since it is turned into
    // 0x10 there.
    uint32_t flags;
    bool refused;
  } cases[] = {
      {C::kPsTsRtpZav, 0xFF, false}, {C::kPsTsRtpZav, 0x100, true}, {C::kRaw, 0x01, true},
      {C::kRaw, 0xFE, false},        {C::kFlv, 0x20, true},         {C::kFlv, 0x01, false},
      {C::kFileLike, 0x01, true},    {C::kFileLike, 0x20, true},    {C::kFileLike, 0xDE, false},
      {C::kRtmp, 0x20, true},        {C::kRtmp, 0x01, true},        {C::kRtmp, 0x1E, false},
      {C::kDhav, 0x20, true},        {C::kDhav, 0x1000, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IDMXBaesDemux::FlagsRefused(c.cls, c.flags), c.refused) << c.flags;
}

struct Relay {
  std::vector<uint32_t> codes;
};
void OnRelay(DemuxErrorMsg* m, void* u, ErrorDetail*) { static_cast<Relay*>(u)->codes.push_back(m->nCode); }

TEST(IdmxBase, ErrorRelayLatchAndLevel) {
  // The demuxer is used directly, without a handle. The low error goes first on purpose: if it set
  // the latch although it was filtered out, the high one would be held back too and the list would
  // stay empty.
  IDMXPSDemux d;
  Relay r;
  d.SetMessageCallBack(OnRelay, &r);
  d.SetMinimumLevel(2);
  ErrorDetail low = {0x800E0003, "src", 1, "fn", 0, 1};
  ErrorDetail high = {0x800E0005, "src", 2, "fn", 0, 2};
  IDMXPSDemux::ErrorCbf(&low, &d);  // below the minimum: not forwarded, latch stays clear
  IDMXPSDemux::ErrorCbf(&high, &d);
  IDMXPSDemux::ErrorCbf(&high, &d);  // the latch holds the second one back
  EXPECT_EQ(r.codes, std::vector<uint32_t>{0x800E0005});
  IdmxFramePosition pos;
  // The position can be asked for before any input; only a null target is an error.
  EXPECT_EQ(d.GetFramePosition(&pos), 0u);
  EXPECT_EQ(d.GetFramePosition(nullptr), 0x80000001u);
}

}  // namespace
