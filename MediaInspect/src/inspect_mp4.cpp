// MP4 probe. The buffer road searches the bytes of a movie box that lies
// whole in the buffer; the file road walks the box tree through the file
// functions, reading only box headers and the few fields it reports.
#include <string.h>

#include "inspect_probes.h"
#include "inspect_util.h"
#include "veltrane.h"

namespace {

using vt::inspect::Be16At;
using vt::inspect::Be32At;
using vt::inspect::Be64At;
using vt::inspect::Find;
using vt::inspect::U8At;

// The first character goes into the highest byte, so the result equals a box type read as a
// big-endian number.
constexpr uint32_t Tag(const char (&t)[5]) {
  return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
         uint8_t(t[3]);
}

struct EntryRow {
  uint32_t type;
  uint16_t codec;
  bool video;
};

const EntryRow kEntries[] = {
    {Tag("avc1"), VIDEO_H264, true},  {Tag("mp4v"), VIDEO_MPEG4, true}, {Tag("jpeg"), VIDEO_MJPEG, true},
    {Tag("hvc1"), VIDEO_H265, true},  {Tag("hev1"), VIDEO_H265, true}, {Tag("samr"), AUDIO_AMR, false},
    {Tag("mp4a"), AUDIO_AAC, false},  {Tag("alaw"), AUDIO_G711A, false}, {Tag("ulaw"), AUDIO_G711U, false},
};

// The result points into the static table and needs no release; null stands for a type the probe
// does not know.
const EntryRow* EntryOf(uint32_t type) {
  for (const EntryRow& r : kEntries)
    if (r.type == type) return &r;
  return nullptr;
}

// Whole milliseconds of a duration in a time scale; 0 without a scale.
uint32_t Milliseconds(float seconds) {
  // The seconds arrive as a float and are widened before scaling. A duration of 900000 at 90000
  // units per second is 10 seconds and gives 10000.
  const double ms = double(seconds) * 1000.0;
  return ms >= 4294967295.0 ? 0xFFFFFFFFu : ms > 0 ? uint32_t(ms) : 0;
}

float Seconds(uint64_t duration, uint32_t timescale) {
  return timescale == 0 ? 0.0f : float(duration) / float(timescale);
}

// Codec of a sample entry into the summary and the first record of its kind.
const EntryRow* MapEntry(uint32_t type, InspectSummary* s, InspectMediaInfo* info) {
  // An unknown type leaves the summary and the records as they were; callers must handle the null
  // result.
  const EntryRow* e = EntryOf(type);
  if (e == nullptr) return nullptr;
  if (e->video) {
    s->wVideoCodec = e->codec;
    info->stVideo[0].dwCodec = e->codec;
  } else {
    s->wAudioCodec = e->codec;
    info->stAudio[0].wCodec = e->codec;
    if (e->codec == AUDIO_AMR) {
      s->byChannels = 1;
      s->byBitsPerSample = 16;
      s->dwSampleRate = 8000;
    }
  }
  return e;
}

void MarkMovie(InspectMediaInfo* info) {
  info->wSystemFormat = INSPECT_SYSTEM_MPEG4;
  info->dwProgramCount = 0;
  info->dwOrigin = 0;
  info->byReserved = 0;
}

// ---- file road ----

using BoxFile = vt::inspect::FileFields;

struct Box {
  uint64_t start;  // relative to the walk's start
  uint64_t size;   // whole box; 0 means it runs to the end of the file
  uint32_t type;
  uint32_t header;  // 8, or 16 with a 64-bit size
};

// Header of the box at pos; a size field 1 is followed by the 64-bit size.
bool ReadBox(BoxFile& f, uint64_t pos, Box* b) {
  uint32_t size32;
  // The order matters, since each read goes on where the one before it stopped.
  if (!f.Seek(pos) || !f.U32(&size32) || !f.U32(&b->type)) return false;
  b->start = pos;
  b->header = 8;
  b->size = size32;
  if (size32 == 1) {
    if (!f.U64(&b->size)) return false;
    b->header = 16;
  }
  return true;
}

// The fragmented mark is only collected during the walk; WalkMoov applies it at the end, because
// "mvex" may come before or after the tracks.
struct MoovState {
  InspectSummary* s;
  InspectMediaInfo* info;
  bool fragmented;
};

constexpr uint32_t kWalkFail = kInspectFileError;

uint32_t ReadSampleDescription(BoxFile& f, const Box& box, MoovState& st) {
  // 24 bytes are the box header, version and flags, the entry count, and the size and type of the
  // first entry.
  if (box.size < 24) return kWalkFail;
  uint32_t count, entry_size, type;
  if (!f.Seek(box.start + box.header + 4) || !f.U32(&count)) return kWalkFail;
  // Only a single entry is accepted. The result ends the whole walk, and inspect_mp4_file turns it
  // into a file error.
  if (count != 1) return kInspectUnsupported;
  if (!f.U32(&entry_size) || !f.U32(&type)) return kWalkFail;
  InspectMediaInfo* info = st.info;
  const EntryRow* e = MapEntry(type, st.s, info);
  MarkMovie(info);
  // This points just behind the size and type of the entry. The picture size is 24 bytes further
  // on, the channel count 16.
  const uint64_t body = box.start + box.header + 16;
  if (e != nullptr && e->video) {
    uint16_t w, h;
    if (!f.Seek(body + 24) || !f.U16(&w) || !f.U16(&h)) return kWalkFail;
    info->stVideo[0].dwWidth = w;
    info->stVideo[0].dwHeight = h;
    info->dwVideoCount = 1;
    // Setting the count to 0 lets ReadSampleSizes store the count of this track, so "stsd" has to
    // come before "stsz".
    info->stVideo[0].dwFrameCount = 0;
  } else if (e != nullptr) {
    uint16_t channels, bits, rate;
    uint8_t skip[4];
    // The rate is a 16.16 fixed-point number; the U16 read takes its whole part and the fraction
    // is left unread.
    if (!f.Seek(body + 16) || !f.U16(&channels) || !f.U16(&bits) || !f.Read(skip, 4) || !f.U16(&rate))
      return kWalkFail;
    st.s->byChannels = uint8_t(channels);
    st.s->byBitsPerSample = uint8_t(bits);
    st.s->dwSampleRate = rate;
    InspectAudioRecord& a = info->stAudio[0];
    // The codec passed in was stored in this record by MapEntry above.
    vt::inspect::SetAudio(&a, a.wCodec, uint8_t(channels), uint8_t(bits), rate, 0);
    st.s->dwBitRate = 0;
    info->dwAudioCount = 1;
  }
  return kInspectOk;
}

uint32_t ReadMediaHeader(BoxFile& f, const Box& box, MoovState& st) {
  uint8_t version;
  if (!f.Seek(box.start + box.header) || !f.Read(&version, 1)) return kWalkFail;
  uint32_t timescale;
  uint64_t duration;
  if (version == 1) {
    // All 64 bits of a version-1 duration.
    if (!f.Seek(box.start + box.header + 4 + 16) || !f.U32(&timescale) || !f.U64(&duration)) return kWalkFail;
  } else {
    uint32_t d32;
    if (!f.Seek(box.start + box.header + 4 + 8) || !f.U32(&timescale) || !f.U32(&d32)) return kWalkFail;
    duration = d32;
  }
  const uint32_t ms = Milliseconds(Seconds(duration, timescale));
  // The kind of the track is not known yet, so the duration goes to both records unless their kind
  // was already counted. With video first, both get the video duration, then the audio track
  // replaces only its own. WalkMoov clears the record of a kind that never turns up.
  if (st.info->dwVideoCount == 0) st.info->stVideo[0].dwDuration = ms;
  if (st.info->dwAudioCount == 0) st.info->stAudio[0].dwDuration = ms;
  return kInspectOk;
}

uint32_t ReadSampleSizes(BoxFile& f, const Box& box, MoovState& st) {
  uint32_t count;
  // The count lies behind version and flags and the common sample size, four bytes each.
  if (!f.Seek(box.start + box.header + 8) || !f.U32(&count)) return kWalkFail;
  // An audio track after the video finds a nonzero count and leaves it alone; one before the video
  // is ignored because no video is counted yet.
  if (st.info->dwVideoCount != 0 && st.info->stVideo[0].dwFrameCount == 0) st.info->stVideo[0].dwFrameCount = count;
  return kInspectOk;
}

// Names the parent box whose children are being walked. Each level enters at most one kind of
// child, so the recursion is never more than five deep.
enum Level { kMoov, kTrak, kMdia, kMinf, kStbl };

// Children of a box, each read as size and type; the ones that matter at
// this level are entered or read, every other one is stepped over.
uint32_t WalkChildren(BoxFile& f, const Box& parent, Level level, MoovState& st) {
  // The parent's size is trusted to be checked already: by inspect_mp4_file for "moov", by the
  // loop below for deeper boxes.
  const uint64_t end = parent.start + parent.size;
  uint64_t pos = parent.start + parent.header;
  // Eight bytes or fewer at the end of a parent are not read as a box.
  while (pos + 8 < end) {
    Box b;
    if (!ReadBox(f, pos, &b)) return kWalkFail;
    // A size below the header, including 0, would keep pos from moving past the box; one beyond
    // the parent would read its neighbour's data.
    if (b.size < b.header || b.size > end - pos) return kWalkFail;
    uint32_t r = kInspectOk;
    switch (level) {
      case kMoov:
        if (b.type == Tag("trak")) r = WalkChildren(f, b, kTrak, st);
        else if (b.type == Tag("mvex")) st.fragmented = true;
        break;
      case kTrak:
        if (b.type == Tag("mdia")) r = WalkChildren(f, b, kMdia, st);
        break;
      case kMdia:
        if (b.type == Tag("mdhd")) r = ReadMediaHeader(f, b, st);
        else if (b.type == Tag("minf")) r = WalkChildren(f, b, kMinf, st);
        break;
      case kMinf:
        if (b.type == Tag("stbl")) r = WalkChildren(f, b, kStbl, st);
        break;
      case kStbl:
        if (b.type == Tag("stsd")) r = ReadSampleDescription(f, b, st);
        else if (b.type == Tag("stsz")) r = ReadSampleSizes(f, b, st);
        break;
    }
    // Any failure in a nested box ends the walk on every level above it.
    if (r != kInspectOk) return r;
    pos += b.size;
  }
  return kInspectOk;
}

uint32_t WalkMoov(BoxFile& f, const Box& moov, MoovState& st) {
  const uint32_t r = WalkChildren(f, moov, kMoov, st);
  if (r != kInspectOk) return r;
  InspectMediaInfo* info = st.info;
  InspectVideoRecord& v = info->stVideo[0];
  if (info->dwVideoCount != 0) {
    v.dwFrameRate = 0;
    // The last test needs at least one millisecond per frame, which limits the rate to 1000.
    if (v.dwFrameCount != 0 && v.dwDuration != 0 && v.dwDuration / v.dwFrameCount >= 1) {
      const float rate = float(v.dwFrameCount) * 1000.0f / float(v.dwDuration);
      // Rounds to the nearest whole rate: 300 frames in 10010 ms are about 29.97 and become 30.
      v.dwFrameRate = uint32_t(double(rate) + 0.5);
    }
  } else {
    // Without a video track these fields may still hold the duration of an audio track, put there
    // by ReadMediaHeader.
    v.dwDuration = 0;
    v.dwFrameCount = 0;
  }
  if (info->dwAudioCount == 0) memset(info->stAudio, 0, sizeof(info->stAudio));
  if (st.fragmented) {
    st.s->wSystemFormat = INSPECT_SYSTEM_MPEG4_FRAG;
    info->wSystemFormat = INSPECT_SYSTEM_MPEG4_FRAG;
  }
  return kInspectOk;
}

// Near the end of a large file: the first "mdat" or "moov" from `from` on
// whose box fits the file. The search runs across chunk borders; a hit whose
// size does not fit is payload, not a box.
bool JumpSearch(BoxFile& f, uint64_t from, uint64_t size, uint8_t* work, uint32_t work_size, uint64_t* hit) {
  // Size and type take eight bytes together. Keeping seven completes a pair cut anywhere, and
  // never repeats one already examined whole.
  constexpr uint32_t kKeep = 7;  // a size and a type cut by a chunk border
  if (work_size <= kKeep + 8) return false;
  uint64_t chunk_pos = from;  // file position of work[0]
  uint32_t held = 0;
  if (!f.Seek(from)) return false;
  for (;;) {
    const uint32_t got = ZV_ReadFile(f.file(), work_size - held, work + held);
    if (got == 0) return false;
    const uint32_t n = held + got;
    size_t at = 0;
    while (at + 8 <= n) {
      // The search starts four bytes after at, so that a hit always has its size field in front of
      // it within the buffer.
      const size_t a = Find(work, n, at + 4, n - 4, "mdat", 4);
      const size_t b = Find(work, n, at + 4, n - 4, "moov", 4);
      // Find returns n when there is no match, so the smaller value is the earlier hit, or n if
      // both are absent.
      const size_t i = a < b ? a : b;
      if (i >= n) break;
      const uint64_t start = chunk_pos + i - 4;
      uint64_t box = vt::LoadBE32(work + i - 4);
      bool known = true;
      if (box == 1) {
        if (i + 12 <= n) box = (uint64_t(vt::LoadBE32(work + i + 4)) << 32) | vt::LoadBE32(work + i + 8);
        else known = false;
      }
      if (known && box >= 8 && box <= size - start) {
        *hit = start;
        return true;
      }
      // The next round searches from i + 1, one byte behind the start of the rejected hit.
      at = i - 3;
    }
    if (n <= kKeep) return false;
    memmove(work, work + n - kKeep, kKeep);
    chunk_pos += n - kKeep;
    held = kKeep;
    // The next read lands behind the kept bytes. After a chunk of 4096, chunk_pos moves on by 4089
    // and the file position is chunk_pos + 7.
    if (!f.Seek(chunk_pos + held)) return false;
  }
}

}  // namespace

extern "C" {

uint32_t inspect_mp4_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info) {
  if (data == nullptr || length < 8 || s == nullptr || info == nullptr) return kInspectMiss;
  const size_t n = length;
  if (Find(data, n, 0, n, "ftyp", 4) == n) return kInspectMiss;
  const size_t m = Find(data, n, 0, n, "moov", 4);
  if (m == n) return kInspectMiss;
  // The size field is the four bytes before the type, so the hit must have room for it in front.
  if (m <= 4) return kInspectFileError;
  // Sizes in 64 bits: a huge size never wraps into "complete".
  if (uint64_t(m - 4) + Be32At(data, n, m - 4) > n) return kInspectNeedMore;

  size_t c = 0;
  float seconds = 0.0f;
  // One pass handles one "stsd". The 20 bytes cover its type, version and flags, entry count,
  // entry size and the entry type read at st + 16.
  while (n - c >= 20) {
    const size_t st = Find(data, n, c, n - 20, "stsd", 4);
    if (st == n) break;
    const EntryRow* e = MapEntry(Be32At(data, n, st + 16), s, info);
    MarkMovie(info);
    if (e != nullptr && e->video) {
      // Both searches begin behind the previous "stsd", so the "mdhd" found first is the one of
      // this track. When neither exists both are n and the comparison is false.
      const size_t mvex = Find(data, n, c, n, "mvex", 4);
      const size_t d = Find(data, n, c, n, "mdhd", 4);
      if (mvex < d) {
        s->wSystemFormat = INSPECT_SYSTEM_MPEG4_FRAG;
        info->wSystemFormat = INSPECT_SYSTEM_MPEG4_FRAG;
      }
      if (d != n) {
        const uint8_t version = U8At(data, n, d + 4);
        // Counted from the type at d, the time scale is at 16 in version 0 and at 24 in version 1,
        // with the duration right behind it.
        const uint32_t timescale = Be32At(data, n, version == 1 ? d + 24 : d + 16);
        const uint64_t duration = version == 1 ? Be64At(data, n, d + 28) : Be32At(data, n, d + 20);
        seconds = Seconds(duration, timescale);
        const double whole = double(seconds);
        s->wVideoValue = whole >= 65535.0 ? 0xFFFF : uint16_t(whole);
      }
      InspectVideoRecord& v = info->stVideo[0];
      info->dwVideoCount = 1;
      v.dwDuration = Milliseconds(seconds);
      v.dwFrameCount = 0;
      // The same fields as on the file road: the entry body starts at st + 20, and 24 bytes on is
      // the width.
      v.dwWidth = Be16At(data, n, st + 44);
      v.dwHeight = Be16At(data, n, st + 46);
      v.dwReserved = 0;
    } else if (e != nullptr) {
      s->byChannels = uint8_t(Be16At(data, n, st + 36));
      s->byBitsPerSample = uint8_t(Be16At(data, n, st + 38));
      s->dwSampleRate = Be16At(data, n, st + 44);
      s->dwBitRate = 0;
      // Takes its values from the summary, so the three fields above must be set first.
      vt::inspect::SetAudioFromSummary(&info->stAudio[0], *s);
      info->dwAudioCount = 1;
    }
    c = st + 4;
  }
  if (s->wSystemFormat != INSPECT_SYSTEM_MPEG4_FRAG) s->wSystemFormat = INSPECT_SYSTEM_MPEG4;
  return kInspectOk;
}

uint32_t inspect_mp4_file(ZV_FILE_HANDLE file, InspectSummary* s, uint8_t* work, uint32_t work_size,
                          InspectMediaInfo* info) {
  if (s == nullptr) return kInspectBadArgument;
  InspectMediaInfo local;
  if (info == nullptr) info = &local;
  memset(info, 0, sizeof(*info));
  if (file == nullptr) return kInspectFileError;
  int64_t file_size = ZV_GetFileSize(file);
  // When the file reports no size, the caller can pass one in the work buffer: "IIII", then the
  // low and the high half in little-endian order. This must be read before JumpSearch overwrites
  // the buffer.
  if (file_size == 0 && work != nullptr && work_size >= 12 && memcmp(work, "IIII", 4) == 0)
    file_size = int64_t((uint64_t(vt::LoadLE32(work + 8)) << 32) | vt::LoadLE32(work + 4));
  if (file_size < 8) return kInspectFileError;
  uint64_t size = uint64_t(file_size);
  uint64_t jump = 0;
  // Only files over 512 MiB get a jump. It is a tenth of the size but at least 256 MiB: 1 GiB
  // gives 256 MiB, 10 GiB gives 1 GiB.
  if (size > 0x20000000u) jump = size / 10 > 0x10000000u ? size / 10 : 0x10000000u;

  uint64_t base = 0;
  uint8_t head[40];
  if (ZV_SeekFile(file, 0, ZV_SEEK_BEGIN) != 0) return kInspectFileError;
  if (ZV_ReadFile(file, sizeof(head), head) == sizeof(head) && memcmp(head, "IMVZ", 4) == 0) {
    // The box tree starts behind this 40-byte head. BoxFile gets the base, so positions and sizes
    // below are all relative to it.
    base = 40;
    size -= 40;
  }
  if (size <= 8) return kInspectFileError;
  BoxFile f(file, base, false);

  bool mdat_first = false;
  uint64_t walked = 0;
  Box moov{};
  for (;;) {
    // The jump waits until at least that many bytes were walked and is dropped past the middle of
    // the file. Clearing jump below makes it a single attempt.
    if (jump != 0 && jump <= walked && walked <= size / 2) {
      // A movie box behind a large media box is looked for near the end; a
      // jump that finds no box goes back and the walk goes on box by box.
      // A movie box found there lies behind the media data it jumped over.
      uint64_t hit = 0;
      if (work != nullptr && JumpSearch(f, size - jump, size, work, work_size, &hit)) {
        if (hit > walked) mdat_first = true;
        walked = hit;
      }
      jump = 0;
    }
    Box b;
    if (!ReadBox(f, walked, &b)) return kInspectFileError;
    if (b.size == 0) return kInspectFileError;
    memset(info, 0, sizeof(*info));
    if (b.type == Tag("moov")) {
      moov = b;
      break;
    }
    if (b.type == Tag("mdat")) mdat_first = true;
    // This check keeps the walk moving forward by at least one box header each round.
    if (b.size < b.header) return kInspectFileError;
    walked += b.size;
    if (walked + 8 >= size) return kInspectFileError;
  }
  // WalkChildren takes the size of its parent as given, so the movie box has to be checked against
  // the file here.
  if (moov.size < moov.header || moov.size > size - moov.start) return kInspectFileError;
  MoovState st{s, info, false};
  if (WalkMoov(f, moov, st) != kInspectOk) return kInspectFileError;
  // Fragmented wins over the order of the boxes; otherwise it matters whether media data was met
  // before the movie box.
  const uint16_t system = st.fragmented ? INSPECT_SYSTEM_MPEG4_FRAG
                          : mdat_first  ? INSPECT_SYSTEM_MPEG4
                                        : INSPECT_SYSTEM_MPEG4_FRONT;
  s->wSystemFormat = system;
  info->wSystemFormat = system;
  // The summary is filled from the records after the walk, when WalkMoov has already cleared the
  // audio record of a file without audio.
  s->wVideoCodec = uint16_t(info->stVideo[0].dwCodec);
  const InspectAudioRecord& a = info->stAudio[0];
  s->wAudioCodec = a.wCodec;
  s->dwSampleRate = a.dwSampleRate;
  s->byChannels = a.byChannels;
  s->byBitsPerSample = a.byBitsPerSample;
  s->dwBitRate = a.dwBitRate;
  return kInspectOk;
}

}  // extern "C"
