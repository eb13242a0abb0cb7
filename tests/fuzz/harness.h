// The fuzz harness: what every target shares. A target is a plain
// drive(data, size) function registered with VT_FUZZ_TARGET; the libFuzzer
// entry point (fuzz_main.cpp) and the regression test (regression_test.cpp)
// both run it through RunTarget, which also counts the heap the reader takes.
//
// A broken property is a finding: Finding() prints it and aborts, so that
// libFuzzer keeps the input; the regression test turns it into a failure.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "feeder.h"
#include "parser_conventions.h"

namespace vt::fuzz {

using DriveFn = void (*)(const uint8_t* data, size_t size);

struct Target {
  const char* name;
  DriveFn drive;
  // Heap bytes the reader may hold at once beside four times the input
  // size: its fixed buffers.
  size_t allowance;
};

int Register(const Target& target);
const std::vector<Target>& Targets();
const Target* FindTarget(const std::string& name);

// Runs one input: heap counting, the drive, the heap checks.
void RunTarget(const Target& target, const uint8_t* data, size_t size);

// The heap that threads other than the harness's take is counted too: for
// targets whose library starts threads of its own.
void CountLibraryThreads();

// Reports a broken property of the running target.
void Finding(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Where findings go: by default to standard error, then abort().
using FindingSink = void (*)(const std::string& message);
void SetFindingSink(FindingSink sink);

// Takes the choice bytes a target reads in front of its data; an empty
// input answers 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  // Takes up to n bytes.
  std::vector<uint8_t> take(size_t n) {
    n = n < n_ ? n : n_;
    std::vector<uint8_t> v(p_, p_ + n);
    p_ += n;
    n_ -= n;
    return v;
  }
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
};

// An exact-size heap copy: a read one byte past it is caught.
class ExactCopy {
 public:
  ExactCopy(const uint8_t* data, size_t size) : size_(size), p_(new uint8_t[size]) {
    for (size_t i = 0; i < size; ++i) p_[i] = data[i];
  }
  uint8_t* data() { return p_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> p_;
};

// A record an entry point fills, alone in a block of its exact size.
template <class T>
std::unique_ptr<T> Record() {
  return std::unique_ptr<T>(new T());
}

// The cutting of an input into pieces, drawn from a seed: cuts anywhere,
// on packet boundaries and runs of single bytes. Returns the offsets where
// pieces end (the end of the data closes the last one).
std::vector<size_t> Cutting(uint32_t seed, size_t size);

// One frame as a reader handed it out.
struct Frame {
  const uint8_t* data = nullptr;
  size_t length = 0;
  uint32_t kind = 0;   // frame or record kind
  uint32_t codec = 0;  // codec, stream type or stream id
  int64_t time = 0;
  int64_t time2 = 0;   // a second time (DTS, ms stamp)
  uint32_t width = 0, height = 0;
  float rate = 0;
  uint32_t abs_time[7] = {0, 0, 0, 0, 0, 0, 0};
  uint32_t extra = 0;  // any further word the reader's record names
};

// Keeps a digest of each frame; two recorders compare frame by frame.
class FrameRecorder {
 public:
  void Add(const Frame& f);
  size_t size() const { return digests_.size(); }
  // Empty when both hold the same frames; else what differs first.
  std::string Compare(const FrameRecorder& other) const;
  // A finding "<runs> differ: ..." unless both hold the same frames.
  void ExpectSame(const FrameRecorder& other, const char* runs) const;

 private:
  struct Digest {
    uint32_t crc, length, kind, codec;
    int64_t time, time2;
    uint32_t width, height, rate_bits, extra;
    uint32_t abs_time[7];
    bool operator==(const Digest& o) const;
  };
  static std::string Describe(const Digest& d);
  std::vector<Digest> digests_;
};

// Traps any single call that runs over its limit: 1 s of its thread's
// processor time (or 30 s blocked); a watchdog thread aborts the process,
// naming the call.
class CallGuard {
 public:
  explicit CallGuard(const char* what);
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
};

// While it lives, the heap the calling thread takes is not counted: the
// harness's own work inside a reader's callback.
class HarnessScope {
 public:
  HarnessScope();
  ~HarnessScope();
};

// The error callback of a parser: every report carries its texts, and the
// parser reports at most one error per call, or with once_in_life at most one
// in the life of its context. Register Callback with the check as user value.
struct ReportCheck {
  bool once_in_life = false;
  int count = 0;
  void BeginCall() {
    if (!once_in_life) count = 0;
  }
  static void Callback(ErrorDetail* detail, void* user);
};

// A memory file with a path that opens it: /proc/self/fd/N.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The seeks a file-reader target asks for: the count in the low two bits of
// the first byte, three bytes each at the end of the input (the frame count
// after which it is asked, the mode in two bits, the value). Takes the
// count byte from `in`; returns the size of the file between.
struct FileSeek {
  uint32_t after, mode, value;
};
inline size_t TakeSeeks(Input* in, std::vector<FileSeek>* seeks) {
  size_t count = in->u8() & 3;
  if (in->size() < 3 * count) count = 0;
  const size_t file_size = in->size() - 3 * count;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* s = in->data() + file_size + 3 * i;
    seeks->push_back({s[0], uint32_t(s[1] % 4), s[2]});
  }
  return file_size;
}

// The file property of a file-reader target: the input's file (its seeks
// taken off the end) read with the reader's default buffer and with the
// smallest it accepts gives the same frames. `read`(path, smallest, seeks,
// file size, recorder) answers false when the reader refused the file.
template <typename Read>
void DriveFile(const uint8_t* data, size_t size, Read read, const char* buffers) {
  Input in(data, size);
  std::vector<FileSeek> seeks;
  const size_t file_size = TakeSeeks(&in, &seeks);
  MemoryFile file(in.data(), file_size);
  if (!file.ok()) return Finding("no memory file");
  FrameRecorder normal, smallest;
  if (!read(file.path(), false, seeks, file_size, &normal)) return;
  read(file.path(), true, seeks, file_size, &smallest);
  normal.ExpectSame(smallest, buffers);
}

// The checks of one call of a stream parser that reports the bytes it did not
// consume: the bytes it consumed (a remaining count past the input is a
// finding), the step when it handed out nothing (none consumed: it asks for
// more), and a payload handed out, which must lie inside the call's bytes.
size_t Consumed(const char* what, size_t given, uint32_t remaining);
inline vt::test::Step NoFrame(size_t consumed) {
  return vt::test::Step{consumed, consumed == 0 ? vt::test::StepKind::kMore : vt::test::StepKind::kNone};
}
void CheckInside(const char* what, const uint8_t* data, size_t size, const uint8_t* payload, size_t length);

// Feeds a stream reader with the shared feeder and reports a fault of the
// feed as a finding.
template <class Input, class End>
vt::test::FeedStats FeedChecked(const char* what, const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
                                Input&& input, End&& end, vt::test::FeedLimits limits = {}) {
  vt::test::FeedStats st = vt::test::FeedStream(data, size, cuts, input, end, limits);
  if (!st.ok()) Finding("%s: %s (after %zu calls)", what, st.fault.c_str(), st.calls);
  return st;
}

}  // namespace vt::fuzz

#define VT_FUZZ_CAT2(a, b) a##b
#define VT_FUZZ_CAT(a, b) VT_FUZZ_CAT2(a, b)
// Registers `drive` under the name the build gives the target (VT_FUZZ_NAME).
#define VT_FUZZ_TARGET(drive, allowance) \
  static const int VT_FUZZ_CAT(vt_fuzz_registered_, __LINE__) = \
      ::vt::fuzz::Register(::vt::fuzz::Target{VT_FUZZ_NAME, (drive), (allowance)})
