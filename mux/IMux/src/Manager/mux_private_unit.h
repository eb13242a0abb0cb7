// Private-data units as the muxers put them into their output: a 12-byte
// head (or its first four bytes, the short form), the payload, and padding
// to whole 32-bit words; long units are cut into pieces. The writers differ
// only in a row of rules; each muxer picks its row.
#pragma once
#include <cstdint>

#include "imux.h"

namespace vt::imux {

constexpr uint32_t kPrivateHeadLen = 12;
constexpr uint32_t kPrivateShortHeadLen = 4;
constexpr uint32_t kPrivatePieceMax = 0x3FFFC;    // bytes after a piece's first four
constexpr uint32_t kPrivatePayloadMax = 0x200000; // PS, TS, MP4

enum class PosSubType : uint8_t {
  kLowNibbleCleared,  // the frame's sub-type with its low four bits cleared
  kZero,
  kFrame,             // the frame's sub-type
};

struct PrivateUnitRule {
  const uint32_t* short_types;  // types that get the 4-byte head
  uint32_t short_count;
  PosSubType pos_sub_type;      // sub-type of an unencrypted POS text (type 7)
  bool cut;                     // cut into pieces of at most 0x3FFFC bytes
  bool pad;                     // pad the payload to whole words
  uint32_t payload_max;         // larger payloads are refused
  bool refuse_empty;            // an empty payload is refused
};

// Rows of the writers.
extern const PrivateUnitRule kPrivateRulePS;
extern const PrivateUnitRule kPrivateRuleTS;
extern const PrivateUnitRule kPrivateRuleMP4;
extern const PrivateUnitRule kPrivateRuleFLV;
extern const PrivateUnitRule kPrivateRuleAVI;

// Bytes of the unit's head for a type under a rule (4 or 12).
uint32_t PrivateHeadLen(const PrivateUnitRule& rule, uint32_t dwPrivateType);

// Writes the head of a unit for dwPayloadLen bytes (before any cutting) into
// pHead, which holds PrivateHeadLen bytes. IMUX_E_PARA when the length field
// cannot hold the unit and the rule does not cut.
uint32_t WritePrivateHead(const PrivateUnitRule& rule, const MuxFramePara* pstPara,
                          uint32_t dwPayloadLen, uint8_t* pHead);

// Builds whole units in a buffer of its own, which grows to the payload
// length plus 32 (and the piece heads) and keeps nothing between units.
class PrivateUnitWriter {
 public:
  explicit PrivateUnitWriter(const PrivateUnitRule& rule) : rule_(rule) {}
  ~PrivateUnitWriter();
  PrivateUnitWriter(const PrivateUnitWriter&) = delete;
  PrivateUnitWriter& operator=(const PrivateUnitWriter&) = delete;

  // Wraps the payload: 0, IMUX_E_PARA (empty, too large, null) or
  // IMUX_E_MEMORY. On failure the previous unit is gone (size 0).
  uint32_t Write(const MuxFramePara* pstPara, const uint8_t* pPayload, uint32_t dwPayloadLen);

  uint8_t* data() const { return buf_; }
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return cap_; }

 private:
  uint32_t Reserve(uint32_t need);

  const PrivateUnitRule& rule_;
  uint8_t* buf_ = nullptr;
  uint32_t cap_ = 0;
  uint32_t size_ = 0;
};

}  // namespace vt::imux
