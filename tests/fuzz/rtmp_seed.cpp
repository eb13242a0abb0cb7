// Writes the tags of an FLV file as an RTMP chunk stream (chunk size 128,
// the smallest header forms), for the seeds of the RTMP targets.
// Usage: fuzz_rtmp_seed FILE.flv > OUT
#include <cstdio>

#include "files.h"
#include "flv_rtmp.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  bool ok = false;
  const vt::test::Bytes flv = vt::test::ReadFileBytes(argv[1], &ok);
  std::vector<vt::test::FlvTag> tags;
  if (!ok) return 1;
  vt::test::WalkFlvTags(flv, true, &tags);  // the whole tags before a damaged end
  const vt::test::Bytes chunks = vt::test::ChunkRtmp(vt::test::TagsToRtmpMessages(tags), vt::test::ChunkPlan{});
  return chunks.empty() || std::fwrite(chunks.data(), 1, chunks.size(), stdout) == chunks.size() ? 0 : 1;
}
