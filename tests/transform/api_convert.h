// Converts a source through the public interface as an application does
// (stream pieces, or a source file handed to the library) and reads the
// result back with ffprobe and ffmpeg.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "veltrane.h"

namespace vt::test {

using Bytes = std::vector<uint8_t>;

// What the callbacks heard.
struct Heard {
  std::vector<uint32_t> internal;       // internal-error codes
  std::vector<uint32_t> details;        // error-detail codes
  std::vector<DetailFrameInfo> pieces;  // detail records, when asked for
  std::vector<uint32_t> answers;        // of VELTRA_InputData, when every piece goes in
};

struct Conversion {
  Bytes header;                    // the media header of the TransInfo
  uint32_t target = 0;
  std::string dst;                 // the target file
  std::string file;                // file mode: the source given to VELTRA_Start
  std::vector<Bytes> pieces;       // stream mode: one VELTRA_InputData each
  std::vector<uint32_t> capacity;  // VELTRA_EnableCapacity codes, given before VELTRA_Start
  bool detail = false;             // register the detail callback
  bool session = false;            // created by VELTRA_CreateEx from a SessionInfo with the header
  uint32_t config_flags = 0;       // VELTRA_Config with these flags before VELTRA_Start, when not 0
  int inspect_mode = -1;           // and with an InspectConfig of this InspectMode, when not -1
  bool every_piece = false;        // every piece goes in, whatever the one before answered
};

// The status of the first call that failed, else VELTRA_OK; with
// every_piece, VELTRA_InputData's answers are kept and not counted.
uint32_t Convert(const Conversion& c, Heard* heard);

// The input cut into pieces of `size` bytes.
std::vector<Bytes> Pieces(const Bytes& in, size_t size);

struct StreamEntry {
  std::string type, codec, tag, id;
  int packets = 0;
};
std::vector<StreamEntry> Streams(const std::string& file);
// Packets of the first stream.
int PacketCount(const std::string& file);

// Every decoded picture of the first video stream, whatever its time stamp.
std::vector<std::string> PictureMd5(const std::string& file);

// What a converted file must hold.
struct Expected {
  std::string video_codec;            // ffprobe's name of the video
  int video_packets = 100;
  std::string audio_codec;            // ffprobe's name of the audio; empty: none
  int audio_packets = 0;
  Bytes alaw;                         // an A-law source: PS and TS carry it byte for byte
  std::vector<std::string> pictures;  // PictureMd5 of the source
  bool b_frames = false;
};

// Checks the file with ffprobe and ffmpeg: the streams and their packets,
// no decode error, every picture. ffmpeg 5.1 does not name G.711 in a
// program or transport stream: there its stream's payload is compared.
void CheckConverted(const std::string& file, uint32_t target, const Expected& want);

// ffmpeg's decode errors. A stream with B-frames may also draw the null
// muxer's notice of time stamps that go back (b_frames); G.711 in a program
// stream is taken for MPEG audio by ffmpeg 5.1, whose probing complains of it
// even when only the video is decoded (g711_in_mpeg2).
std::string DecodeErrors(const std::string& file, bool g711_in_mpeg2, bool b_frames);

}  // namespace vt::test
