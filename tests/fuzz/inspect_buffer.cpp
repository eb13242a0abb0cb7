// The probes of the buffer road of the media inspection over one piece of
// first data. Input: a probe byte (a row of kProbes), then the data. The data
// must be unchanged after the probe, and a second run must fill the same
// records.
#include <cstring>
#include <memory>

#include "harness.h"
#include "inspect_records.h"
#include "inspect_zav.h"

namespace {

using vt::fuzz::Finding;

using Probe = uint32_t (*)(const uint8_t* data, uint32_t length, InspectSummary* summary, InspectMediaInfo* info);

// One row per probe of the buffer road.
struct ProbeRow {
  const char* name;
  Probe probe;
};
const ProbeRow kProbes[] = {
    {"inspect_zav_stream", &inspect_zav_stream},
};
constexpr size_t kProbeCount = sizeof kProbes / sizeof kProbes[0];

struct Result {
  uint32_t code = 0;
  std::unique_ptr<InspectSummary> summary = vt::fuzz::Record<InspectSummary>();
  std::unique_ptr<InspectMediaInfo> info = vt::fuzz::Record<InspectMediaInfo>();
};

void Run(const ProbeRow& row, const uint8_t* data, size_t size, Result* r) {
  vt::fuzz::ExactCopy copy(data, size);
  {
    const vt::fuzz::CallGuard guard(row.name);
    r->code = row.probe(copy.data(), uint32_t(size), r->summary.get(), r->info.get());
  }
  if (size != 0 && std::memcmp(copy.data(), data, size) != 0) Finding("%s changed its input", row.name);
}

void Drive(const uint8_t* data, size_t size) {
  vt::fuzz::Input in(data, size);
  const ProbeRow& row = kProbes[in.u8() % kProbeCount];
  Result first, second;
  Run(row, in.data(), in.size(), &first);
  Run(row, in.data(), in.size(), &second);
  if (first.code != second.code || std::memcmp(first.summary.get(), second.summary.get(), sizeof(InspectSummary)) ||
      std::memcmp(first.info.get(), second.info.get(), sizeof(InspectMediaInfo)))
    Finding("two runs of %s over the same data fill different records", row.name);
}

}  // namespace

// The probes allocate nothing.
VT_FUZZ_TARGET(Drive, 0);
