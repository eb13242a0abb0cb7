/*
 * Wraps private payloads into units of head, payload and padding, and splits long units into
 * pieces behind 4-byte heads. A PrivateUnitRule row picks head form, sub-type, padding, cutting
 * and limits, so the code needs no branch per container. PrivateUnitWriter::Write reserves the
 * buffer, has WritePrivateHead fill the front, adds payload and padding, then spreads the tail to
 * fit further heads.
 */
#include "mux_private_unit.h"

#include <cstring>

#include "bitstream/byte_io.h"
#include "mux_helpers.h"

namespace vt::imux {

namespace {

constexpr uint32_t kPosTextType = 7;

const uint32_t kShortPS[] = {8, 13, 21, 0x101};
const uint32_t kShortOther[] = {8, 13, 0x101};

// Encrypted frames and types other than POS text keep the caller's sub-type. For plain POS text,
// 0x1234 becomes 0x1230 under the PS row and 0 under the TS row.
uint32_t SubType(const PrivateUnitRule& rule, const MuxFramePara* p) {
  uint32_t sub = p->wPrivateSubType;
  if (p->dwPrivateType != kPosTextType || p->dwEncryptType != 0) return sub;
  switch (rule.pos_sub_type) {
    case PosSubType::kLowNibbleCleared: return sub & ~0xFu;
    case PosSubType::kZero: return 0;
    case PosSubType::kFrame: return sub;
  }
  return sub;
}

uint32_t PadLen(const PrivateUnitRule& rule, uint32_t len) {
  return (rule.pad && (len & 3)) ? 4 - (len & 3) : 0;
}

}  // namespace

// The count beside each table is typed by hand and must follow the array's length, or
// PrivateHeadLen misses types or reads past the end.
const PrivateUnitRule kPrivateRulePS = {kShortPS, 4, PosSubType::kLowNibbleCleared, true, true,
                                        kPrivatePayloadMax, true};
const PrivateUnitRule kPrivateRuleTS = {kShortOther, 3, PosSubType::kZero, false, true,
                                        kPrivatePayloadMax, true};
const PrivateUnitRule kPrivateRuleMP4 = {kShortOther, 3, PosSubType::kZero, true, true,
                                         kPrivatePayloadMax, true};
const PrivateUnitRule kPrivateRuleAVI = {kShortOther, 3, PosSubType::kZero, true, true,
                                         kPrivatePayloadMax, true};
const PrivateUnitRule kPrivateRuleFLV = {nullptr, 0, PosSubType::kFrame, false, false,
                                         IMUX_MAX_INPUT_LEN, false};

uint32_t PrivateHeadLen(const PrivateUnitRule& rule, uint32_t dwPrivateType) {
  for (uint32_t i = 0; i < rule.short_count; ++i) {
    if (rule.short_types[i] == dwPrivateType) return kPrivateShortHeadLen;
  }
  return kPrivateHeadLen;
}

uint32_t WritePrivateHead(const PrivateUnitRule& rule, const MuxFramePara* p, uint32_t len,
                          uint8_t* head) {
  if (p == nullptr || head == nullptr) return IMUX_E_PARA;
  const uint32_t type = p->dwPrivateType;
  // 64-bit arithmetic keeps a length near the 32-bit limit from wrapping to a small count. 0xFFFF
  // words are 0x3FFFC bytes, exactly kPrivatePieceMax.
  uint64_t words = (uint64_t(len) + 3) / 4 + imux_private_head_words(type);
  if (words > 0xFFFF) {
    // Only a writer that cuts may go beyond what the length field holds; the
    // first piece then carries the largest length.
    if (!rule.cut) return IMUX_E_PARA;
    words = 0xFFFF;
  }
  vt::ByteWriter w(head, PrivateHeadLen(rule, type));
  w.be16(static_cast<uint16_t>(type));
  w.be16(static_cast<uint16_t>(words));
  if (w.room() == 0) return IMUX_OK;
  w.be16(static_cast<uint16_t>(SubType(rule, p)));
  w.u8(0x80);
  w.be16(0);
  w.u8(0xFF);
  w.be16(0);
  return IMUX_OK;
}

PrivateUnitWriter::~PrivateUnitWriter() { imux_mem_free(buf_); }

uint32_t PrivateUnitWriter::Reserve(uint32_t need) {
  if (need <= cap_) return IMUX_OK;
  // Allocates before freeing, so a failure leaves the old buffer and cap_ valid. Old bytes are not
  // copied, so this must run before the new unit is written.
  uint8_t* p = static_cast<uint8_t*>(imux_mem_alloc(16, need));
  if (p == nullptr) return IMUX_E_MEMORY;
  imux_mem_free(buf_);
  buf_ = p;
  cap_ = need;
  return IMUX_OK;
}

uint32_t PrivateUnitWriter::Write(const MuxFramePara* p, const uint8_t* payload, uint32_t len) {
  size_ = 0;
  if (p == nullptr || payload == nullptr || len > rule_.payload_max) return IMUX_E_PARA;
  if (len == 0 && rule_.refuse_empty) return IMUX_E_PARA;
  const uint32_t head = PrivateHeadLen(rule_, p->dwPrivateType);
  const uint32_t pad = PadLen(rule_, len);
  const uint64_t whole = uint64_t(head) + len + pad;
  // Pieces beyond the first: each takes up to 0x3FFFC bytes behind a 4-byte head.
  const uint64_t first = kPrivateShortHeadLen + kPrivatePieceMax;
  uint64_t extra = 0;
  // Rounds up to whole pieces. A type 8 payload of 0x40000 bytes under the PS row gives whole
  // 0x40004 against first 0x40000, so extra is 1 and out_len 0x40008.
  if (rule_.cut && whole > first) extra = (whole - first + kPrivatePieceMax - 1) / kPrivatePieceMax;
  const uint64_t out_len = whole + extra * kPrivateShortHeadLen;
  uint64_t need = out_len > uint64_t(len) + 32 ? out_len : uint64_t(len) + 32;
  if (need > 0xFFFFFFFFu) return IMUX_E_PARA;
  uint32_t ret = Reserve(static_cast<uint32_t>(need));
  if (ret != IMUX_OK) return ret;

  ret = WritePrivateHead(rule_, p, len, buf_);
  if (ret != IMUX_OK) return ret;
  std::memcpy(buf_ + head, payload, len);
  if (pad) {
    std::memset(buf_ + head + len, 0xFF, pad);
    // The last padding byte holds the padding length: 5 payload bytes are followed by FF FF 03.
    buf_[head + len + pad - 1] = static_cast<uint8_t>(pad);
  }

  // Insert the heads of the further pieces, moving the tail pieces from the
  // last one backwards so each byte moves once.
  for (uint64_t i = extra; i > 0; --i) {
    const uint64_t src = kPrivateShortHeadLen + i * kPrivatePieceMax;  // in the unpieced unit
    const uint64_t piece = (whole - src) < kPrivatePieceMax ? whole - src : kPrivatePieceMax;
    const uint64_t dst = src + i * kPrivateShortHeadLen;
    // Piece i shifts by 4 * i bytes, so old and new places can overlap. In the 0x40000-byte case,
    // the 4 bytes at 0x40000 go to 0x40004 and a head with word count 1 takes their place.
    std::memmove(buf_ + dst, buf_ + src, piece);
    uint8_t* h = buf_ + dst - kPrivateShortHeadLen;
    vt::StoreBE16(h, static_cast<uint16_t>(p->dwPrivateType));
    vt::StoreBE16(h + 2, static_cast<uint16_t>((piece + 3) / 4));
  }
  size_ = static_cast<uint32_t>(out_len);
  return IMUX_OK;
}

}  // namespace vt::imux
