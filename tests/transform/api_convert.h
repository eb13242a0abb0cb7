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
};

// The status of the first call that failed, else VELTRA_OK.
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

// ffmpeg's decode errors. A stream with B-frames may also draw the null
// muxer's notice of time stamps that go back (b_frames); G.711 in a program
// stream is taken for MPEG audio by ffmpeg 5.1, whose probing complains of it
// even when only the video is decoded (g711_in_mpeg2).
std::string DecodeErrors(const std::string& file, bool g711_in_mpeg2, bool b_frames);

}  // namespace vt::test
