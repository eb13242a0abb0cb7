// The AVI file reader over a memory file. Input: the seek count byte (its
// low two bits), the file, then three bytes per seek at the end (the chunk
// count after which it is asked, the mode: 1 to a video frame, 2 to a time,
// other values an unknown mode, and the frame or the time in tenths of a
// second). Read with the frame buffer at the size the reader asks for and,
// again, from a buffer of one byte grown (to its exact new size) each time
// the reader asks for more room, the file must give the same chunks.
#include <cstring>
#include <memory>

#include "avi_demux.h"
#include "harness.h"

namespace {

using vt::fuzz::Finding;

using Seek = vt::fuzz::FileSeek;

// Returns false when the file was refused.
bool Read(const std::string& path, bool smallest, const std::vector<Seek>& seeks, size_t file_size,
          vt::fuzz::FrameRecorder* out) {
  auto para = vt::fuzz::Record<AviDemuxPara>();
  para->pszPath = path.c_str();
  uint32_t r;
  {
    const vt::fuzz::CallGuard guard("AVIDemux_GetMemSize");
    r = AVIDemux_GetMemSize(para.get());
  }
  if (r != AVIDEMUX_OK) return false;
  std::unique_ptr<uint64_t[]> context(new uint64_t[(para->nContextSize + 7) / 8]);
  para->pContext = context.get();
  uint32_t capacity = smallest ? 1 : para->nFrameLength;
  std::unique_ptr<uint8_t[]> frame(new uint8_t[capacity]);
  para->pFrame = frame.get();
  para->nFrameCapacity = capacity;
  void* h = nullptr;
  vt::fuzz::ReportCheck reports;
  {
    const vt::fuzz::CallGuard guard("AVIDemux_Create");
    r = AVIDemux_Create(para.get(), &h);
    if (r == AVIDEMUX_OK) AVIDemux_SetErrorCallBack(h, &vt::fuzz::ReportCheck::Callback, &reports);
  }
  if (r != AVIDEMUX_OK || h == nullptr) {
    if (h != nullptr) Finding("creation answered %#x but gave a context", r);
    return false;
  }
  // Each chunk takes at least its 8-byte head in the file, or an index
  // entry of 16 bytes; seeks may read up to the whole file again.
  const size_t bound = (seeks.size() + 1) * (file_size / 8 + 16) + 64;
  size_t chunks = 0, next_seek = 0, calls = 0;
  for (;;) {
    if (++calls > bound) {
      Finding("no end after %zu calls over a file of %zu bytes", calls, file_size);
      break;
    }
    para->nSeekMode = 0;
    if (next_seek < seeks.size() && seeks[next_seek].after <= chunks) {
      const Seek& s = seeks[next_seek++];
      para->nSeekMode = s.mode;
      para->nSeekFrame = s.value;
      para->nSeekTime = s.value * 100;
    }
    reports.BeginCall();
    {
      const vt::fuzz::CallGuard guard("AVIDemux_Process");
      r = AVIDemux_Process(para.get(), h);
    }
    if (r == AVIDEMUX_E_SPACE) {
      // The chunk stays; a larger buffer of its exact size takes it.
      if (capacity >= (1u << 30)) {
        Finding("asked for more room than %u bytes", capacity);
        break;
      }
      capacity *= 2;
      frame.reset(new uint8_t[capacity]);
      para->pFrame = frame.get();
      para->nFrameCapacity = capacity;
      continue;
    }
    if (r == AVIDEMUX_E_SEEK || (r == AVIDEMUX_E_ARG && para->nSeekMode > 2)) continue;  // the seek is refused
    if (r != AVIDEMUX_OK) break;
    uint32_t progress;
    {
      const vt::fuzz::CallGuard guard("AVIDemux_GetProgress");
      progress = AVIDemux_GetProgress(h);
    }
    if (progress > 100) Finding("progress %u", progress);
    if (para->nEnd) break;
    if (para->nFrameLength == 0) continue;  // a call that read nothing but a seek or an empty chunk
    if (para->nFrameLength > capacity) Finding("a chunk of %u bytes in a buffer of %u", para->nFrameLength, capacity);
    ++chunks;
    vt::fuzz::Frame f;
    f.data = para->pFrame;
    f.length = para->nFrameLength;
    f.kind = para->nVideoNumber ^ (para->nAudioNumber << 12) ^ (para->nPrivateNumber << 24);
    f.codec = para->nCodec;
    f.time = para->nTimeStamp;
    f.time2 = int64_t(para->nFilePosition);
    f.extra = para->nPrivateType;
    out->Add(f);
  }
  {
    const vt::fuzz::CallGuard guard("AVIDemux_Destroy");
    AVIDemux_Destroy(h);
  }
  return true;
}

void Drive(const uint8_t* data, size_t size) {
  vt::fuzz::DriveFile(data, size, Read, "the default and the smallest frame buffer");
}

}  // namespace

// The reader allocates nothing: its context, index copy and frame buffer
// are the harness's (the frame buffer it asks for is 2 or 4 MiB).
VT_FUZZ_TARGET(Drive, 5u << 20);
