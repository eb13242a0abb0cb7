// Streams made by our own PS and TS packers, with the maker's descriptors and
// PES private data, read back: payloads, time stamps and what the
// descriptors and private data carry.
#include <gtest/gtest.h>

#include "mpeg2_test_util.h"
#include "ps_mux.h"
#include "ts_mux.h"

namespace {

using namespace mpeg2test;

// `size` counts the whole unit, start code and type byte included: Nal(0x41, 700) holds 695 filler
// bytes. The filler repeats 1 to 251 and never contains a zero, so no second start code can arise
// inside the unit.
Bytes Nal(uint8_t type, size_t size) {
  Bytes b = {0, 0, 0, 1, type};
  for (size_t i = 0; b.size() < size; ++i) b.push_back(uint8_t(1 + i % 251));
  return b;
}

// CheckCommon expects these values back: 1280 by 720, and an interval of 3600 ticks of the 90 kHz
// clock, which reads as 90000 / 3600 = 25 frames per second.
PsMuxTrackPara Track() {
  PsMuxTrackPara t{};
  t.dwEncVersion = 19800;
  t.dwWidth = 1280;
  t.dwHeight = 720;
  t.dwFrameInterval = 3600;
  t.dwLowBit = 1;
  t.dwE = 2;
  return t;
}

struct Piece {
  // Passed to the packers unchanged as dwKind; JoinedVideo relies on the video kinds being 3 or
  // less.
  uint32_t kind;  // 3 I, 1 P, 4 audio, 5 private
  uint32_t pts;
  Bytes data;
};

// Each frame in both tests carries this time. CheckCommon spells out the same seven numbers, so
// the two must change together.
const MuxAbsTime kTime = {2026, 7, 15, 13, 45, 30, 250};

// The order is part of the contract: CheckCommon looks for audio at index 2, and the private piece
// is addressed as index 3. The frames of 20000 and 9000 bytes exceed the packet size of 8192 set
// in both tests, so neither fits into one packet.
std::vector<Piece> Pieces() {
  return {{3, 90000, Nal(0x65, 20000)},
          {1, 93600, Nal(0x41, 700)},
          {4, 90000, Bytes(300, 0x5C)},
          {5, 90000, Bytes(40, 0x33)},
          {1, 97200, Nal(0x41, 9000)}};
}

// Joining the frames makes the comparison independent of how many records each frame was split
// into.
Bytes JoinedVideo(const std::vector<Piece>& pieces) {
  Bytes v;
  for (const Piece& p : pieces) {
    if (p.kind <= 3) v.insert(v.end(), p.data.begin(), p.data.end());
  }
  return v;
}

// Records with their extended information (copied while valid).
struct Out {
  Record rec;
  // Stays false when the record came without extended information; `ext` is then all zeros and
  // says nothing about the stream.
  bool extended = false;
  Mpeg2ExtendedInfo ext{};
  Mpeg2ProgramSummary summary{};
};

// Each call gets everything not yet consumed. A record is copied before the next call because
// Process then replaces the heap copy of the input that the payload points into.
std::vector<Out> ReadAll(uint32_t system, const Bytes& stream) {
  Reader r(system);
  std::vector<Out> out;
  Bytes pending = stream;
  while (!pending.empty()) {
    Mpeg2DemuxProcessPara p;
    Mpeg2ProcessExOutput ex{};
    uint32_t res = r.Process(pending, &p, &ex);
    EXPECT_EQ(p.flags, 0u);
    if (p.output != nullptr) {
      Out o;
      o.rec.stream_type = p.output->stream_type;
      o.rec.pts = p.output->pts;
      o.rec.payload.assign(p.output->payload, p.output->payload + p.output->payload_length);
      // Byte 0 is the length of the data behind it: 2, 0xAA, 0xBB is stored as the two bytes 0xAA,
      // 0xBB.
      if (res == 0) o.rec.private_data.assign(ex.private_data + 1, ex.private_data + 1 + ex.private_data[0]);
      if (p.output->extended) {
        o.extended = true;
        o.ext = *p.output->extended;
      }
      o.summary = *p.output->summary;
      out.push_back(o);
    }
    size_t used = pending.size() - p.remaining;
    // Without progress the next call would see the same bytes again, and the loop would not end.
    if (used == 0) break;
    pending.erase(pending.begin(), pending.begin() + long(used));
  }
  EXPECT_TRUE(r.reports.codes.empty());
  return out;
}

// Shared by both tests. A failed ASSERT in here leaves only this function; the calling test
// carries on after it.
void CheckCommon(const std::vector<Out>& got, const std::vector<Piece>& pieces) {
  Bytes video;
  std::vector<uint32_t> video_pts;
  for (const Out& o : got) {
    if (o.rec.stream_type != 0x1B) continue;
    video.insert(video.end(), o.rec.payload.begin(), o.rec.payload.end());
    // A frame split over several records repeats its PTS, so a value is noted only when it
    // changes; three video frames must leave three values.
    if (video_pts.empty() || video_pts.back() != o.rec.pts) video_pts.push_back(o.rec.pts);
    ASSERT_TRUE(o.extended);
    const Mpeg2ProgramInfo& pi = o.ext.program;
    EXPECT_EQ(std::vector<uint32_t>({pi.year, pi.month, pi.day, pi.hour, pi.minute, pi.second, pi.millisecond}),
              std::vector<uint32_t>({2026, 7, 15, 13, 45, 30, 250}));
    EXPECT_EQ(o.ext.detail.video.width, 1280u);
    EXPECT_EQ(o.ext.detail.video.height, 720u);
    EXPECT_FLOAT_EQ(o.ext.detail.video.frame_rate, 25.0f);
  }
  EXPECT_EQ(video, JoinedVideo(pieces));
  EXPECT_EQ(video_pts, std::vector<uint32_t>({90000, 93600, 97200}));
  Bytes audio;
  for (const Out& o : got) {
    if (o.rec.stream_type != 0x0F) continue;
    audio.insert(audio.end(), o.rec.payload.begin(), o.rec.payload.end());
    EXPECT_EQ(o.rec.pts, 90000u);
    EXPECT_EQ(o.summary.audio_sample_rate, 48000u);
    EXPECT_EQ(o.summary.audio_channels, 2u);
  }
  // Missing audio fails here as well: `audio` would be empty against the 300 bytes of the piece.
  EXPECT_EQ(audio, pieces[2].data);
}

TEST(Mpeg2RoundTrip, ProgramStreamFromOurPacker) {
  PsMuxPara para{};
  para.dwStreamFlags = PSMUX_STREAM_VIDEO | PSMUX_STREAM_AUDIO | PSMUX_STREAM_PRIVATE;
  para.dwPacketSize = 8192;
  para.dwVideoStreamType = 0x1B;
  para.dwAudioStreamType = 0x0F;
  para.dwPrivateStreamType = 0xBD;
  para.dwDescMask = PSMUX_DESC_BASIC | PSMUX_DESC_VIDEO | PSMUX_DESC_AUDIO;
  para.dwFrameNumFlag = 1;
  para.dwVideoTrackCount = 1;
  para.dwAudioTrackCount = 1;
  para.dwAudioChannelsMinus1 = 1;
  para.dwAudioSampleRate = 48000;
  para.dwAudioBitRate = 64000;
  para.stFirstTrack = Track();
  para.stTrack[0].stBody = para.stFirstTrack;
  para.stTrack[0].dwStreamType = 0x1B;
  uint32_t size = 0;
  ASSERT_EQ(PSMux_GetMemSize(&size), PSMUX_OK);
  // Words of 64 bits keep the block aligned for the packer, and the extra one makes up for the
  // division rounding down: 100 bytes would need 13 words, not 12.
  std::vector<uint64_t> mem(size / 8 + 1);
  PsMuxCreate cr{};
  cr.dwSize = size;
  cr.pMem = mem.data();
  cr.stPara = para;
  void* h = nullptr;
  ASSERT_EQ(PSMux_Create(&cr, &h), PSMUX_OK);

  std::vector<Piece> pieces = Pieces();
  Bytes stream;
  const uint8_t vz[] = {2, 0xAA, 0xBB};
  for (Piece& p : pieces) {
    Bytes out(65536);
    PsMuxFrame f{};
    f.dwKind = p.kind;
    // Each frame is handed over whole, so one call is at once the first and last piece, and the
    // start and end of a piece.
    f.bFirstPiece = f.bLastPiece = f.bPieceStart = f.bPieceEnd = 1;
    f.bKey = p.kind == 3;
    f.dwScr = f.dwPts = p.pts;
    f.dwFrameNum = 1;
    f.pData = p.data.data();
    f.dwDataLen = uint32_t(p.data.size());
    f.pOut = out.data();
    f.dwOutCap = uint32_t(out.size());
    f.dwCompanyMark = MUX_COMPANY_MARK;
    f.dwStreamKind = 130;
    f.stTime = kTime;
    ASSERT_EQ(PSMux_Process(h, &f, p.kind == 5 ? vz : nullptr), PSMUX_OK) << p.kind;
    stream.insert(stream.end(), out.begin(), out.begin() + f.dwOutFill);
  }
  std::vector<Out> got = ReadAll(kMpeg2SystemPs, stream);
  CheckCommon(got, pieces);
  // The flag byte: the I frame's first PES starts its piece, its last ends
  // the piece and the frame.
  std::vector<const Out*> i_frame;
  for (const Out& o : got) {
    if (o.rec.stream_type == 0x1B && o.rec.pts == 90000) i_frame.push_back(&o);
  }
  // At 8192 bytes per packet, 20000 bytes need at least three, which gives a first, a middle and a
  // last record to tell apart.
  ASSERT_GE(i_frame.size(), 3u);
  EXPECT_EQ(i_frame.front()->ext.frame_start, 1u);
  EXPECT_EQ(i_frame.front()->ext.piece_end, 0u);
  EXPECT_EQ(i_frame[1]->ext.frame_start, 0u);
  EXPECT_EQ(i_frame.back()->ext.piece_end, 1u);
  EXPECT_EQ(i_frame.back()->ext.frame_end, 1u);
  // The private piece carries its VZ unit.
  bool priv = false;
  for (const Out& o : got) {
    if (o.rec.stream_type != 0xBD) continue;
    priv = true;
    EXPECT_EQ(o.rec.private_data, Bytes({0xAA, 0xBB}));
    EXPECT_EQ(o.rec.payload, pieces[3].data);
  }
  EXPECT_TRUE(priv);
}

TEST(Mpeg2RoundTrip, TransportStreamFromOurPacker) {
  TsMuxCreate cr{};
  // A reference, not a copy: the settings must be in `cr` before TSMux_GetMemSize gets it, since
  // the size is read back from the same struct.
  TsMuxPara& para = cr.stPara;
  para.dwStreamFlags = TSMUX_STREAM_VIDEO | TSMUX_STREAM_AUDIO;
  para.dwPacketSize = 8192;
  para.dwVideoStreamType = 0x1B;
  para.dwAudioStreamType = 0x0F;
  para.dwPrivateStreamType = 0xBD;
  para.dwDescMask = TSMUX_DESC_BASIC | TSMUX_DESC_VIDEO | TSMUX_DESC_AUDIO;
  para.stVideo = Track();
  para.dwAudioChannelsMinus1 = 1;
  para.dwAudioSampleRate = 48000;
  para.dwAudioBitRate = 64000;
  ASSERT_EQ(TSMux_GetMemSize(&cr), TSMUX_OK);
  std::vector<uint64_t> mem(cr.dwSize / 8 + 1);
  cr.pMem = mem.data();
  void* h = nullptr;
  ASSERT_EQ(TSMux_Create(&cr, &h), TSMUX_OK);

  std::vector<Piece> pieces = Pieces();
  // Only an entry behind the audio goes, so CheckCommon still finds the audio at index 2.
  pieces.erase(pieces.begin() + 3);  // no private stream here
  Bytes stream;
  for (Piece& p : pieces) {
    Bytes out(65536);
    TsMuxFrame f{};
    f.dwKind = p.kind;
    f.dwFrameNum = 1;
    f.bKey = p.kind == 3;
    f.dwPcr = f.dwPts = p.pts;
    f.dwCompanyMark = MUX_COMPANY_MARK;
    f.dwStreamKind = 130;
    f.stTime = kTime;
    f.pData = p.data.data();
    f.dwDataLen = uint32_t(p.data.size());
    f.pOut = out.data();
    f.dwOutCap = uint32_t(out.size());
    f.bFirstPiece = 1;
    ASSERT_EQ(TSMux_Process(h, &f), TSMUX_OK) << p.kind;
    stream.insert(stream.end(), out.begin(), out.begin() + f.dwOutFill);
  }
  std::vector<Out> got = ReadAll(kMpeg2SystemTs, stream);
  CheckCommon(got, pieces);
}

}  // namespace
