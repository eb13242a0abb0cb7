/*
 * Tests the process runner and its text helpers against real programs: ffprobe on two fixtures,
 * then sleep and echo, all of which must be on the search path.
 */
#include <gtest/gtest.h>

#include "files.h"
#include "peer.h"

namespace {

using vt::test::Ffprobe;
using vt::test::FixturePath;
using vt::test::KeyValues;
using vt::test::RunPeer;
using vt::test::ValuesOf;

TEST(Peer, ProbesTheCommittedFixtures) {
  KeyValues kv;
  auto r = Ffprobe({"-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames"},
                   FixturePath("video/h264_slices4_aud.h264"), &kv);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(ValuesOf(kv, "codec_name"), std::vector<std::string>{"h264"});
  EXPECT_EQ(ValuesOf(kv, "width"), std::vector<std::string>{"320"});
  EXPECT_EQ(ValuesOf(kv, "nb_read_frames"), std::vector<std::string>{"50"});

  r = Ffprobe({"-show_entries", "format=format_name,nb_streams"}, FixturePath("ts/tiny.ts"), &kv);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(ValuesOf(kv, "format_name"), std::vector<std::string>{"mpegts"});
  EXPECT_EQ(ValuesOf(kv, "nb_streams"), std::vector<std::string>{"1"});
}

TEST(Peer, MissingToolIsNotRun) {
  auto r = RunPeer({"vt-no-such-tool-xyz", "-h"});
  // The start itself fails, so no exit status exists and ok() is false through ran.
  EXPECT_FALSE(r.ran);
  EXPECT_FALSE(r.ok());
}

TEST(Peer, TimeLimitKills) {
  // The limit of 1 s runs out long before the 30 s sleep.
  auto r = RunPeer({"sleep", "30"}, 1);
  EXPECT_TRUE(r.ran);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
}

TEST(Peer, ArgumentsAreNotShellWords) {
  auto r = RunPeer({"echo", "a;b", "$(x)"});
  ASSERT_TRUE(r.ok());
  // A shell would end the command at the semicolon and run $(x); here both arrive as plain text.
  EXPECT_EQ(r.out, "a;b $(x)\n");
}

TEST(Peer, ParsesKeyValues) {
  auto kv = vt::test::ParseKeyValues("a=1\nb=x=y\r\nnoeq\nc=\n");
  // Of four lines, noeq has no equals sign and drops out, while c stays with an empty value.
  ASSERT_EQ(kv.size(), 3u);
  EXPECT_EQ(kv[1].second, "x=y");
  EXPECT_EQ(kv[2].first, "c");
}

}  // namespace
