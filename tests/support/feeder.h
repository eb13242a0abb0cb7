// The stream feeder of the tests and the fuzz targets. It drives a stream
// reader the way the demux manager does: new data is appended behind the
// bytes the reader left, every call sees all the bytes held, the bytes a call
// consumes are dropped, and once the input is all in, end signals follow
// until the reader has nothing left.
//
// Each call sees the held bytes at the end of an exact-size heap block, so a
// read one byte past them is caught under the sanitizers. The feeder also watches the
// calls: each one must consume a byte, hand out a frame or ask for more, and
// their number stays under a bound linear in the input size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vt::test {

// What one call of a stream reader did.
enum class StepKind {
  kFrame,  // handed out a frame
  kMore,   // asks for more input: the feeder appends the next piece
  kNone,   // consumed bytes (or not) and handed out nothing
  kError,  // failed; as kNone, counted apart
  kEnd,    // end signals only: nothing is left
};

struct Step {
  size_t consumed = 0;
  StepKind kind = StepKind::kMore;
};

struct FeedLimits {
  size_t calls_per_byte = 64;  // input calls at most per byte fed, plus one
  size_t end_calls = 256;      // end signals at most
  int idle = 3;                // calls in a row that take nothing, hand out nothing and do not ask for more
};

struct FeedStats {
  size_t calls = 0;
  size_t frames = 0;
  size_t errors = 0;
  std::string fault;  // empty unless the reader stalled, looped or overran the bytes it was given
  bool ok() const { return fault.empty(); }
};

class StreamFeeder {
 public:
  explicit StreamFeeder(FeedLimits limits = {}) : limits_(limits) {}

  // Appends the bytes, then calls input(data, size) over the held bytes until
  // it asks for more, stalls or has taken them all. False once a fault is seen.
  template <class Input>
  bool Push(const uint8_t* p, size_t n, Input&& input) {
    Hold(p, n);
    int idle = 0;
    while (ok() && held_size() != 0) {
      if (stats_.calls >= limits_.calls_per_byte * (pushed_ + 1))
        return Fail("more than " + std::to_string(limits_.calls_per_byte) + " calls per byte");
      Present();
      ++stats_.calls;
      const Step s = input(data(), size());
      if (!Take(s) || !ok()) return false;  // the reader's own check may have failed the feed
      if (s.kind == StepKind::kMore) break;
      if (s.consumed == 0 && (s.kind == StepKind::kNone || s.kind == StepKind::kError)) {
        if (++idle > limits_.idle) return Fail("calls that neither consume, hand out nor ask for more");
      } else {
        idle = 0;
      }
    }
    return ok();
  }

  // Appends the bytes without offering them to the reader.
  void Hold(const uint8_t* p, size_t n) {
    if (n != 0) pending_.insert(pending_.end(), p, p + n);
    pushed_ += n;
  }

  // Each frame handed out needs an end signal of its own, so the bound on
  // them is the one guard here.
  template <class End>
  bool Finish(End&& end) {
    for (size_t i = 0; ok(); ++i) {
      if (i >= limits_.end_calls) return Fail("more than " + std::to_string(limits_.end_calls) + " end signals");
      Present();
      const Step s = end(data(), size());
      if (!Take(s) || !ok()) return false;
      if (s.kind == StepKind::kEnd) return true;
    }
    return false;
  }

  // Makes what the next call sees: the held bytes. After new bytes came in
  // they are copied into a fresh block of their exact size; until then each
  // call sees what is left of that block, which still ends where the data
  // ends.
  void Present() {
    if (pending_.empty() && copy_ != nullptr) return;
    const size_t kept = copy_size_ - offset_;
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[kept + pending_.size()]);
    if (kept != 0) std::memcpy(fresh.get(), copy_.get() + offset_, kept);
    if (!pending_.empty()) std::memcpy(fresh.get() + kept, pending_.data(), pending_.size());
    copy_size_ = kept + pending_.size();
    copy_ = std::move(fresh);
    offset_ = 0;
    pending_.clear();
  }
  // Drops bytes a caller took outside Push and Finish (after Present).
  bool Drop(size_t n) { return Take(Step{n, StepKind::kNone}); }

  // What the last call saw, less what it consumed (valid until new bytes are presented).
  const uint8_t* data() const { return copy_.get() + offset_; }
  size_t size() const { return copy_size_ - offset_; }
  size_t held_size() const { return size() + pending_.size(); }
  uint64_t consumed() const { return consumed_; }
  const FeedStats& stats() const { return stats_; }
  bool ok() const { return stats_.ok(); }
  bool Fail(const std::string& why) {
    if (stats_.fault.empty()) stats_.fault = why;
    return false;
  }

 private:
  bool Take(const Step& s) {
    if (s.consumed > size())
      return Fail("consumed " + std::to_string(s.consumed) + " of " + std::to_string(size()) + " bytes");
    offset_ += s.consumed;
    consumed_ += s.consumed;
    if (s.kind == StepKind::kFrame) ++stats_.frames;
    if (s.kind == StepKind::kError) ++stats_.errors;
    return true;
  }

  FeedLimits limits_;
  FeedStats stats_;
  std::vector<uint8_t> pending_;  // bytes not presented yet
  std::unique_ptr<uint8_t[]> copy_;
  size_t copy_size_ = 0;
  size_t offset_ = 0;  // bytes of the copy consumed
  uint64_t consumed_ = 0;
  size_t pushed_ = 0;
};

// Feeds `data` in the pieces that end at `cuts` (ascending offsets; the end
// of the data closes the last piece), then finishes with `end`.
template <class Input, class End>
FeedStats FeedStream(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, Input&& input, End&& end,
                     FeedLimits limits = {}) {
  StreamFeeder f(limits);
  size_t prev = 0;
  bool going = true;
  for (size_t i = 0; going && i <= cuts.size(); ++i) {
    const size_t at = i < cuts.size() ? cuts[i] : size;
    if (at <= prev || at > size) continue;
    going = f.Push(data + prev, at - prev, input);
    prev = at;
  }
  if (going) f.Finish(end);
  return f.stats();
}

}  // namespace vt::test
