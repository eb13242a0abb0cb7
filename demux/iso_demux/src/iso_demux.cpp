// The MP4 reader's operations, its file layer and the file-mode sample loop.
#include "iso_demux.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "iso_context.h"

namespace iso {

const char kSourceDemux[] = "demux/iso_demux/src/iso_demux";

void report(Context* c, uint32_t code, const char* source, uint32_t line, const char* function, uint8_t level) {
  ParserReport(&c->err, code, source, line, function, level);
}

// ---- file layer: the UTF-8 path as it is, 64-bit positions, buffered reads ----

namespace {

uint32_t FileOpen(FileState* fs, const char* path, uint8_t* window, uint32_t window_size) {
  // The descriptor stays open when the checks below fail. Both callers therefore run FileClose
  // after a failed open as well.
  fs->fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fs->fd < 0) return ISO_E_FILE;
  struct stat st;
  if (fstat(fs->fd, &st) != 0 || !S_ISREG(st.st_mode)) return ISO_E_FILE;
  fs->size = static_cast<uint64_t>(st.st_size);
  // A null window gives a capacity of 0, so file_read sends every request straight to the file.
  // GetMemSize relies on this because it has no memory block yet.
  fs->cap = window != nullptr ? window_size / kWindows : 0;
  for (uint32_t i = 0; i < kWindows; ++i) fs->win[i] = FileWindow{window ? window + i * fs->cap : nullptr, 0, 0, 0};
  fs->clock = 0;
  fs->pos = 0;
  fs->eof = 0;
  return ISO_OK;
}

uint32_t FileClose(FileState* fs) {
  // A negative descriptor means nothing is open, so closing twice, or closing a stream-mode
  // context, succeeds without a system call.
  if (fs->fd < 0) return ISO_OK;
  const int r = close(fs->fd);
  fs->fd = -1;
  return r == 0 ? ISO_OK : ISO_E_FILE;
}

// Reads exactly n bytes at the offset; false on a short read.
bool ReadAt(FileState* fs, uint8_t* out, uint64_t n, uint64_t offset) {
  while (n > 0) {
    // Each request is capped at 1 GiB so its byte count fits ssize_t; the loop gathers larger
    // reads and partial results.
    const size_t chunk = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
    const ssize_t got = pread(fs->fd, out, chunk, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Only a zero result marks the end of the file. A read error leaves eof alone, since
      // GetProgress turns that flag into 100 percent.
      if (got == 0) fs->eof = 1;
      return false;
    }
    out += got;
    n -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool IsMoov(uint32_t type) { return type == IsoTag('m', 'o', 'o', 'v') || type == IsoTag('v', 'o', 'o', 'm'); }

// Finds the moov box: its offset (8 bytes past the start of a box with a
// 64-bit size) and size.
uint32_t FindMoovBox(FileState* fs, uint64_t* offset, uint64_t* size) {
  uint64_t pos = 0;
  for (;;) {
    uint8_t h[16];
    // pos never passes the file size, because the loop only advances past boxes that end before
    // it. The unsigned subtraction therefore cannot wrap.
    if (fs->size - pos < 8) return ISO_E_DATA;
    if (file_seek(fs, pos) != ISO_OK || file_read(fs, h, 8) != ISO_OK) return ISO_E_DATA;
    uint64_t box = Be32(h);
    uint64_t head = 8;
    if (box == 0 || box > fs->size) return ISO_E_DATA;
    if (box == 1) {
      if (file_read(fs, h + 8, 8) != ISO_OK) return ISO_E_DATA;
      box = Be64(h + 8);
      head = 16;
      if (box > fs->size) return ISO_E_DATA;
    }
    // A size smaller than its own header is rejected. Each step then advances at least 8 bytes, so
    // the scan ends even on damaged input.
    if (box < head) return ISO_E_DATA;
    if (IsMoov(Be32(h + 4))) {
      *offset = head == 16 ? pos + 8 : pos;
      *size = box;
      if (box < 8 || box > fs->size - pos) return ISO_E_DATA;
      return ISO_OK;
    }
    // A box that reaches or passes the end of the file leaves no room for a following moov box, so
    // the search fails here.
    if (box >= fs->size - pos) return ISO_E_DATA;
    pos += box;
  }
}

uint32_t LoadMoovBox(Context* c) {
  uint64_t offset = 0, size = 0;
  uint32_t r = FindMoovBox(&c->fs, &offset, &size);
  if (r != ISO_OK) return r;
  // The buffer size comes from the caller's record, filled by an earlier scan. The file is scanned
  // again here and may have changed, so the size is checked anew.
  if (size > c->moov_buf_size || size > kMoovCap) return ISO_E_DATA;
  uint8_t h[8];
  if (file_seek(&c->fs, offset) != ISO_OK || file_read(&c->fs, h, 8) != ISO_OK) return ISO_E_DATA;
  const uint64_t box = Be32(h);
  if (box < 8 || !IsMoov(Be32(h + 4)) || box > c->moov_buf_size) return ISO_E_DATA;
  // Only the payload is stored: a box of 1000 bytes puts 992 in the buffer, and the parser gets
  // that same length without the header.
  if ((r = file_read(&c->fs, c->moov_buf, box - 8)) != ISO_OK) return r;
  c->moov_offset = offset;
  c->moov_size = box;
  if ((r = parse_moov_box(c, c->moov_buf, box - 8)) != ISO_OK) return r;
  return calc_track_durations(c);
}

uint64_t StreamBufferSize(uint64_t wanted) {
  // Requests are clamped to between 4 MiB and 12 MiB: 1 MiB becomes 4 MiB, 5 MiB stays as it is,
  // and 20 MiB becomes 12 MiB.
  if (wanted <= 0x400000) return 0x400000;
  if (wanted >= 0xC00000) return 0xC00000;
  return wanted;
}

// Rounds the context size up to a multiple of 64, so 130 would become 192. The size query and
// creation both use it, which keeps their layouts equal.
uint64_t ContextPart() { return (sizeof(Context) + 63) & ~uint64_t(63); }
// The fixed part: the context, and in file mode the read window.
uint64_t FixedPart(uint32_t mode) { return ContextPart() + (mode == ISO_MODE_FILE ? kReadWindow : 0); }

// The strict comparison leaves room for the terminating zero, which the strcpy in ISODemux_Create
// depends on.
bool PathUsable(const char* path) { return path != nullptr && std::strlen(path) < kPathSize; }

// ---- file mode: one sample (or a run of zero-duration video samples) per call ----

uint32_t ReadNextSample(Context* c, IsoDemuxProcessPara* p) {
  IsoFrameInfo& f = c->frame;
  p->frame = nullptr;
  f.data = p->data;
  f.length = 0;
  c->out_capacity = p->length;
  // The positions of all roles are kept so that a call ending in a failed seek or a too small
  // buffer can be undone as a whole.
  uint32_t saved_index[kRoleCount], saved_time[kRoleCount];
  std::memcpy(saved_index, c->next_index, sizeof(saved_index));
  std::memcpy(saved_time, c->next_time, sizeof(saved_time));
  const bool seek = p->seek_mode == ISO_SEEK_INDEX || p->seek_mode == ISO_SEEK_TIME;
  const uint32_t video = c->role[kRoleVideo];
  bool read_any = false;
  c->zero_delta = 0;
  auto restore = [&]() {
    std::memcpy(c->next_index, saved_index, sizeof(saved_index));
    std::memcpy(c->next_time, saved_time, sizeof(saved_time));
  };
  for (;;) {
    uint32_t role = kRoleVideo, time = 0;
    if (seek && !read_any) {
      clear_caches(c);
      const uint32_t r = p->seek_mode == ISO_SEEK_INDEX ? seek_by_index(c, p->seek_index) : seek_by_time(c, p->seek_time);
      clear_caches(c);
      if (r != ISO_OK) {
        restore();
        return r;
      }
    }
    // After a seek, and while a run is being joined, only video is considered; the choice by time
    // among the roles is bypassed.
    if (read_any || seek) {
      if (video == kNone) return ISO_E_PARA;
      uint32_t zero = 0;
      if (get_sample_time(c, c->next_index[kRoleVideo], video, &time, &zero) != ISO_OK) {
        if (!read_any) return ISO_E_END;
        break;  // the run of joined samples ends with the track
      }
      c->zero_delta = zero;
    } else {
      bool found = false;
      uint32_t best = 0;
      for (uint32_t r = 0; r < kRoleCount; ++r) {
        const uint32_t ti = c->role[r];
        if (ti == kNone) continue;
        uint32_t t_ms = 0, zero = 0;
        if (get_sample_time(c, c->next_index[r], ti, &t_ms, r == kRoleVideo ? &zero : nullptr) != ISO_OK) continue;
        if (r == kRoleVideo) {
          c->zero_delta = zero;
          if (t_ms == 0xFFFFFFFFu) continue;
        }
        // Until the first video sample is out, video goes first: the frames
        // before the first key picture would be dropped downstream.
        const bool video_first = r != kRoleVideo && found && role == kRoleVideo && !c->video_started;
        // The earliest time wins, and on equal times the role met first keeps its place because
        // the comparison is strict.
        if (!found || (t_ms < best && !video_first)) {
          found = true;
          best = t_ms;
          role = r;
        }
      }
      if (!found) {
        c->fs.eof = 1;
        return ISO_E_END;
      }
      time = best;
    }
    const uint32_t track = c->role[role];
    const uint32_t index = c->next_index[role];
    uint64_t offset = 0;
    uint32_t size = 0;
    const uint32_t lookup = get_sample_info(c, index, track, &offset, &size);
    // The bound adds what conversion may put in front: an AAC sample of 300 bytes counts as 307
    // with its ADTS header, and a video sample counts with its whole parameter block.
    const uint64_t bound = lookup == ISO_OK ? sample_output_bound(c, role, track, size) : 0;
    if (read_any && (lookup != ISO_OK || size == 0 || uint64_t(f.length) + bound > kFrameCap)) {
      // A joined run ends before a sample it cannot take; that sample comes next.
      break;
    }
    // The position moves on before the sample is checked or read. After a data or read error the
    // next call continues behind the bad sample instead of meeting it again.
    c->next_index[role] = index + 1;
    c->next_time[role] = time;
    // A damaged entry, an empty sample or one above the frame cap is skipped,
    // with the samples the same failure makes unreadable.
    if (lookup != ISO_OK) {
      // The lookup may have left a resume index further ahead. With index 10 and resume 50, the
      // next call starts at 50; a resume of 11 or less changes nothing.
      const uint32_t resume = c->track[track].resume;
      if (resume > index + 1) c->next_index[role] = resume;
      return ISO_E_DATA;
    }
    if (size == 0 || bound > kFrameCap) return ISO_E_DATA;
    if (uint64_t(f.length) + bound > c->out_capacity) {
      // Unlike damaged data, a small buffer loses nothing: samples already joined in this call and
      // a seek made by it are undone too. The caller repeats the same request, seek included, with
      // a larger buffer.
      restore();
      return ISO_E_BUFFER;
    }
    // In a joined run the offset is that of the first sample, while the time stamp on the next
    // line ends up as that of the last.
    if (!read_any) f.offset = offset;
    f.time_stamp = time;
    const uint32_t r = read_sample_data(c, role, index, track, size, offset);
    if (r != ISO_OK) return r;
    read_any = true;
    if (role == kRoleVideo) c->video_started = 1;
    // A video sample with zero_delta set is joined with the next one. If two samples in a row have
    // it set and the third does not, all three leave in one frame and the third ends the run.
    if (!(role == kRoleVideo && c->zero_delta)) break;
  }
  // A sample can convert to nothing: a text sample of 2 bytes holds only its length field. It is
  // reported as a data error, and its position has already been passed.
  if (f.length == 0 && !seek) return ISO_E_DATA;
  if (video == kNone) return ISO_E_PARA;
  f.reserved0 = f.reserved1 = 0xFFFFFFFFu;
  f.reserved2[0] = f.reserved2[1] = f.reserved2[2] = 1;
  f.reserved3 = 0;
  f.rotation = c->track[video].rotation;
  f.composition = c->composition;
  // The record lies in the context and the next call overwrites it, so the caller must use or copy
  // it before then.
  p->frame = &f;
  return ISO_OK;
}

}  // namespace

// Only the logical position changes, with no range check; a position past the end fails in the
// next file_read.
uint32_t file_seek(FileState* fs, uint64_t offset) {
  if (fs->fd < 0) return ISO_E_FILE;
  fs->pos = offset;
  return ISO_OK;
}

uint32_t file_read(FileState* fs, void* out, uint64_t n) {
  if (fs->fd < 0) return ISO_E_FILE;
  uint8_t* dst = static_cast<uint8_t*>(out);
  while (n > 0) {
    FileWindow* hit = nullptr;
    for (FileWindow& w : fs->win) {
      if (w.len != 0 && fs->pos >= w.off && fs->pos < w.off + w.len) hit = &w;
    }
    if (hit != nullptr) {
      hit->used = ++fs->clock;
      const uint64_t at = fs->pos - hit->off;
      // Copies what the window holds and loops for the rest. With a window at 1000 of length 500,
      // position 1400 and n of 300, 100 bytes are copied and 200 remain.
      const uint64_t k = n < hit->len - at ? n : hit->len - at;
      std::memcpy(dst, hit->buf + at, static_cast<size_t>(k));
      dst += k;
      n -= k;
      fs->pos += k;
      continue;
    }
    // What remains is at least a window long, so it goes directly to the caller's buffer and the
    // windows keep their contents.
    if (n >= fs->cap) {
      if (!ReadAt(fs, dst, n, fs->pos)) return ISO_E_FILE;
      fs->pos += n;
      return ISO_OK;
    }
    // The least recently used window is read again from the position.
    FileWindow* w = &fs->win[0];
    for (FileWindow& x : fs->win)
      if (x.used < w->used) w = &x;
    uint64_t left = fs->pos < fs->size ? fs->size - fs->pos : 0;
    // The request fails before the file is read, but bytes copied from a window earlier in the
    // loop stay in the output and have moved the position.
    if (left < n) {
      fs->eof = 1;
      return ISO_E_FILE;
    }
    // Bytes another window holds already are not read twice: the refill
    // stops where the nearest window ahead begins.
    for (const FileWindow& x : fs->win)
      if (&x != w && x.len != 0 && x.off > fs->pos && x.off - fs->pos < left) left = x.off - fs->pos;
    // With position 1000, capacity 500 and another window starting at 1200, only 200 bytes are
    // read; the loop then continues in that other window.
    const uint32_t want = static_cast<uint32_t>(left < fs->cap ? left : fs->cap);
    // The window is emptied first, so a failed read cannot leave overwritten bytes marked as
    // valid.
    w->len = 0;
    if (!ReadAt(fs, w->buf, want, fs->pos)) return ISO_E_FILE;
    w->off = fs->pos;
    w->len = want;
  }
  return ISO_OK;
}

}  // namespace iso

using iso::Context;

extern "C" {

uint32_t ISODemux_GetMemSize(IsoDemuxCreatePara* para) {
  if (para == nullptr) return ISO_E_PARA;
  if (para->mode == ISO_MODE_FILE) {
    if (!iso::PathUsable(para->path)) return ISO_E_PARA;
    iso::FileState fs = {};
    fs.fd = -1;
    uint64_t offset = 0, size = 0;
    uint32_t r = iso::FileOpen(&fs, para->path, nullptr, 0);
    if (r == ISO_OK) r = iso::FindMoovBox(&fs, &offset, &size);
    iso::FileClose(&fs);
    if (r != ISO_OK) return r;
    if (size > iso::kMoovCap) return ISO_E_DATA;
    // ISODemux_Create takes the moov buffer size from this field, so the same record must be
    // passed on to it.
    para->buffer_size = size;
    para->memory_size = static_cast<uint32_t>(iso::FixedPart(ISO_MODE_FILE) + size);
    return ISO_OK;
  }
  if (para->mode == ISO_MODE_STREAM) {
    // The clamped size is written back, so the later check in ISODemux_Create adds up the same
    // parts as this query.
    para->buffer_size = iso::StreamBufferSize(para->buffer_size);
    para->memory_size =
        static_cast<uint32_t>(iso::FixedPart(ISO_MODE_STREAM) + para->buffer_size + iso::kSampleHeadRoom +
                              iso::kSampleBufferSize);
    return ISO_OK;
  }
  return ISO_E_SUPPORT;
}

uint32_t ISODemux_Create(IsoDemuxCreatePara* para, void** handle) {
  if (para == nullptr || handle == nullptr || para->memory == nullptr) return ISO_E_PARA;
  if (para->mode != ISO_MODE_FILE && para->mode != ISO_MODE_STREAM) {
    // No callback can be set before creation: the report reaches nobody.
    return ISO_E_SUPPORT;
  }
  uint64_t need = iso::FixedPart(para->mode) + para->buffer_size;
  if (para->mode == ISO_MODE_STREAM) need += iso::kSampleHeadRoom + iso::kSampleBufferSize;
  if (para->memory_size < need) return ISO_E_PARA;
  // Everything not set below starts at zero, including the window states and the fragment
  // allocation pointer.
  std::memset(para->memory, 0, para->memory_size);
  Context* c = static_cast<Context*>(para->memory);
  c->reserved1 = para->reserved1;
  c->reserved2 = para->reserved2;
  c->mode = para->mode;
  for (uint32_t& r : c->role) r = iso::kNone;
  // Zero is a valid descriptor, so without this ISODemux_Destroy would close descriptor 0 in
  // stream mode.
  c->fs.fd = -1;
  c->moov_buf = static_cast<uint8_t*>(para->memory) + iso::FixedPart(c->mode);
  c->moov_buf_size = para->buffer_size;
  if (c->mode == ISO_MODE_FILE) {
    if (!iso::PathUsable(para->path)) return ISO_E_PARA;
    std::strcpy(c->path, para->path);
    uint8_t* window = static_cast<uint8_t*>(para->memory) + iso::ContextPart();
    uint32_t r = iso::FileOpen(&c->fs, c->path, window, iso::kReadWindow);
    if (r == ISO_OK) r = iso::LoadMoovBox(c);
    // On failure the file is closed and the handle is left unwritten; the memory block stays with
    // the caller.
    if (r != ISO_OK) {
      iso::FileClose(&c->fs);
      return r;
    }
    *handle = c;
    return ISO_OK;
  }
  // The stream block holds the context, the moov buffer, the head room and then the sample data.
  // The head room lets a 7-byte ADTS header go in front of a sample without moving its payload.
  c->sample_buf = c->moov_buf + c->moov_buf_size;
  c->frag_area = c->sample_buf + iso::kSampleHeadRoom;
  c->frag_capacity = iso::kSampleBufferSize;
  *handle = c;
  return ISO_OK;
}

uint32_t ISODemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user) {
  if (handle == nullptr || callback == nullptr) return ISO_E_PARA;
  ParserSetErrorCallBack(&static_cast<Context*>(handle)->err, callback, user);
  return ISO_OK;
}

uint32_t ISODemux_Process(IsoDemuxProcessPara* para, void* handle) {
  if (para == nullptr || handle == nullptr) return ISO_E_PARA;
  Context* c = static_cast<Context*>(handle);
  ParserBeginCall(&c->err);
  // Data may be missing only for a seek in stream mode. File mode needs the buffer even when
  // seeking, because the same call also delivers the sample.
  if (para->data == nullptr && !(c->mode == ISO_MODE_STREAM && para->seek_mode != ISO_SEEK_NONE)) return ISO_E_PARA;
  if (c->mode == ISO_MODE_FILE) return iso::ReadNextSample(c, para);
  return iso::stream_process(c, para);
}

uint32_t ISODemux_GetProgress(void* handle) {
  if (handle == nullptr) return ISO_E_PARA;
  Context* c = static_cast<Context*>(handle);
  if (c->mode != ISO_MODE_FILE) return ISO_E_SUPPORT;
  // This is tested before the video role, so a file without video also reports 100 once its end
  // was met.
  if (c->fs.eof) return 100;
  if (c->role[iso::kRoleVideo] == iso::kNone || c->fs.size == 0) return 0;
  // The division rounds down: offset 999 in a file of 2000 bytes gives 49. Offsets at or past the
  // end are held at 100.
  const uint64_t pct = c->progress_offset >= c->fs.size ? 100 : c->progress_offset * 100 / c->fs.size;
  return static_cast<uint32_t>(pct);
}

uint32_t ISODemux_Destroy(void* handle) {
  if (handle == nullptr) return ISO_E_PARA;
  Context* c = static_cast<Context*>(handle);
  // The context block itself is not freed. The caller releases it, and only after this call, since
  // the context inside is still read here.
  iso::free_fragment_area(c);
  return iso::FileClose(&c->fs);
}

}  // extern "C"
