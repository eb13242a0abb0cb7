// Test-side readers and writers of FLV and RTMP that share no code with the
// library: a tag walker, an Annex-B rebuild from video tags (for peers that
// cannot read HEVC in FLV), an RTMP dechunker and an RTMP chunker that
// writes chunk streams in every form a reader must take.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vt::test {

using Bytes = std::vector<uint8_t>;

struct FlvTag {
  uint32_t back = 0;  // previous tag size in front of the tag
  uint8_t type = 0;
  uint32_t time = 0;
  uint32_t stream_id = 0;
  Bytes data;
};

// One tag behind its previous tag size (back).
Bytes FlvTagBytes(uint8_t type, uint32_t time, const Bytes& data, uint32_t back = 0);
// The FLV file header (audio and video flags) and its first back pointer.
Bytes FlvFileHeader();
// Body of a legacy video tag with a frame: the tag byte (frame type and
// codec), packet type 1, the composition time and the length-prefixed units.
Bytes FlvVideoBody(uint8_t tag, std::initializer_list<Bytes> units, uint32_t cts = 0);

// Walks a run of tags, each behind its previous tag size. With a file, the
// 9-byte header is stepped over first. *rest gets the bytes after the last
// whole tag. False when a tag runs past the end.
bool WalkFlvTags(const Bytes& in, bool file, std::vector<FlvTag>* tags, size_t* rest = nullptr);

// One video frame of an FLV stream: decode time, composition time, key
// flag, and its units as Annex B (parameter sets of sequence headers come
// in front of the next frame).
struct FlvVideoFrame {
  uint32_t dts = 0;
  int32_t cts = 0;
  bool key = false;
  Bytes annexb;
};
// Video frames of the tags, legacy and enhanced ("hvc1") forms.
std::vector<FlvVideoFrame> FlvVideoFrames(const std::vector<FlvTag>& tags);
Bytes JoinAnnexB(const std::vector<FlvVideoFrame>& frames);

struct RtmpMessage {
  uint32_t csid = 0;
  uint8_t type = 0;
  uint32_t time = 0;
  uint32_t stream_id = 0;
  Bytes data;
};

// Reads chunks (fmt 0 to 3, extended stamps repeated on fmt 3) with a fixed
// chunk size and Set Chunk Size messages honoured. False at a malformed
// chunk; messages read so far stay.
bool DechunkRtmp(const Bytes& in, uint32_t chunk_size, std::vector<RtmpMessage>* out);

// The tags of audio, video and aggregate messages as FLV tags (sub-messages
// of aggregates one by one, times as they carry them).
std::vector<FlvTag> RtmpMessagesToTags(const std::vector<RtmpMessage>& messages);

// Writes messages as chunks. Per message: the chunk stream, the header form
// (0 to 3: the smallest form the stream's state allows up to that), and the
// chunk size in force. Set Chunk Size messages are written where asked.
struct ChunkPlan {
  uint32_t chunk_size = 128;
  bool smallest_header = true;  // fmt 1 to 3 where the stream state allows
  bool interleave_audio = false;  // audio messages are cut into the chunks of the video message before them
  uint32_t csid_video = 6, csid_audio = 4;
  uint32_t change_chunk_every = 0;  // every N messages a Set Chunk Size alternates two sizes
  bool repeat_extended = true;  // fmt-3 continuations repeat an extended time stamp
};
Bytes ChunkRtmp(const std::vector<RtmpMessage>& messages, const ChunkPlan& plan);

// Tags of an FLV file as RTMP messages (audio 8, video 9, private 0xBD).
std::vector<RtmpMessage> TagsToRtmpMessages(const std::vector<FlvTag>& tags);

}  // namespace vt::test
