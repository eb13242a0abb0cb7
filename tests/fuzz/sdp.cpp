// The SDP reader over a text without a terminator, in one piece: two parses
// of the same bytes fill equal records, and every count and length in them
// stays inside its field.
#include <cstring>
#include <memory>

#include "harness.h"
#include "sdp_parse.h"

namespace {

using vt::fuzz::Finding;

std::unique_ptr<SdpSessionInfo> Parse(const uint8_t* data, size_t size) {
  // The text alone in a block of its exact size: a read past it is caught.
  vt::fuzz::ExactCopy text(data, size);
  auto info = vt::fuzz::Record<SdpSessionInfo>();
  std::memset(info.get(), 0, sizeof *info);
  {
    const vt::fuzz::CallGuard guard("sdp_parse");
    sdp_parse(reinterpret_cast<const char*>(text.data()), int32_t(text.size()), info.get());
  }
  if (info->nTrackCount > 3) Finding("%u tracks in a record of 3", info->nTrackCount);
  for (const SdpTrackInfo& t : info->track_info)
    if (t.extra_len > sizeof t.extra) Finding("%u extra bytes in a field of %zu", t.extra_len, sizeof t.extra);
  if (info->pSdpText != nullptr) Finding("the reader set the text record");
  return info;
}

void Drive(const uint8_t* data, size_t size) {
  const auto first = Parse(data, size);
  const auto second = Parse(data, size);
  if (std::memcmp(first.get(), second.get(), sizeof *first) != 0) Finding("two parses of the same text differ");
}

}  // namespace

// The record is the harness's; the reader takes its line and value buffers
// (16 KiB each) for the length of a parse.
VT_FUZZ_TARGET(Drive, 32u << 10);
