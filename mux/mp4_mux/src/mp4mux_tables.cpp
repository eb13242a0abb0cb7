// MP4 writer: sample tables and the movie box.
//
// Durations are differences of the running conversion of the millisecond
// stamps into the track's timescale, so rounding never accumulates. A stamp
// that stalls or steps back gets the reference duration, and later samples
// absorb the difference. AAC frames keep their exact length while the stamps
// agree with it to a millisecond. A jump of more than a second back, or one too large
// for a table entry, starts the conversion afresh.
#include <initializer_list>

#include "mp4mux_internal.h"

namespace vt::mp4 {
namespace {

// Rounds to the nearest unit, halves away from zero, alike on both sides: 23 ms at 44100 is 1014
// and -23 ms is -1014.
int64_t ToUnits(int64_t ms, uint32_t timescale) {
  int64_t v = ms * int64_t(timescale);
  return v >= 0 ? (v + 500) / 1000 : -((-v + 500) / 1000);
}

uint32_t Rounded(uint32_t ms, uint32_t timescale) {
  return uint32_t((uint64_t(ms) * timescale + 500) / 1000);
}

bool IsAac(const Track* t) { return t->role == ROLE_AUDIO && t->stream_type == 0x0F; }

// Duration given to a sample whose successor's stamp does not advance.
uint32_t ReferenceDuration(const Track* t, uint32_t interval) {
  // The order matters: AAC's fixed frame length, then the last duration in the table, then the
  // frame interval (at least 1), then a fixed fallback.
  if (IsAac(t)) return 1024;
  if (t->stts.n) return t->stts.p[t->stts.n - 1].delta;
  if (interval) return Rounded(interval, t->timescale) ? Rounded(interval, t->timescale) : 1;
  return t->role == ROLE_AUDIO ? 1152 : Rounded(40, t->timescale);
}

// Duration of the last sample, which no successor bounds.
uint32_t LastDuration(const Track* t) {
  // Here the frame interval ranks above the last table entry, unlike in ReferenceDuration. An
  // interval that is 0 or rounds to 0 falls through to the later choices.
  if (t->role == ROLE_AUDIO && IsG711(t->stream_type)) return t->last_g711;
  if (IsAac(t)) return 1024;
  if (t->last_interval && Rounded(t->last_interval, t->timescale)) return Rounded(t->last_interval, t->timescale);
  if (t->stts.n) return t->stts.p[t->stts.n - 1].delta;
  return t->role == ROLE_AUDIO ? 1152 : Rounded(40, t->timescale);
}

// The outcome of placing one sample: the previous sample's duration, and the clock fields to store
// if the sample is accepted.
struct Step {
  uint32_t d;
  int64_t ext_ms;
  int64_t base;
};

// Changes nothing in the track, so PrepareSample and CommitSample get the same answer for the same
// sample and the reservation fits.
Step NextStep(const Track* t, const SamplePlan& s) {
  Step st;
  // The signed 32-bit difference carries the clock over a wrap of the stamp: from 0xFFFFFFF0 to
  // 0x10 is +32 ms.
  st.ext_ms = t->ext_ms + int32_t(s.stamp - t->last_stamp);
  st.base = t->base_units;
  const int64_t x = ToUnits(st.ext_ms, t->timescale) + st.base;
  // Measured against the sum of durations already given, not the previous stamp. MPEG audio at
  // 44100 Hz with stamps 0, 26, 52 gives durations 1147 and 1146, which add up to 2293, the
  // conversion of 52 ms.
  const int64_t gap = x - int64_t(t->dts_last);
  if (gap > 0 && gap <= 0x7FFFFFFF) {
    st.d = uint32_t(gap);
    // Stamps in whole ms cannot say 1024 samples exactly: a gap within one ms
    // of a whole AAC frame is one, and the track stays within a ms of the stamps.
    if (IsAac(t)) {
      // At 48000 Hz the tolerance is 49, so a gap of 21 ms, 1008 units, is taken as 1024.
      const int64_t tol = t->timescale / 1000 + 1;
      if (gap >= 1024 - tol && gap <= 1024 + tol) st.d = 1024;
    }
    return st;
  }
  // A small step back leaves the base alone, so the track catches up: video stamps 0, 40, 40, 100
  // give durations 40, 40, 20.
  st.d = ReferenceDuration(t, t->last_interval);
  // Rebases so that this stamp converts to the decode time just assigned. If the track stands at
  // 5000 and the stamp falls back to the start with a duration of 40, the base becomes 5040, and a
  // stamp 40 ms later lands on 5080.
  if (gap > 0x7FFFFFFF || gap < -int64_t(t->timescale))
    st.base = int64_t(t->dts_last) + st.d - ToUnits(st.ext_ms, t->timescale);
  return st;
}

// In units of the track's timescale. G.711 counts one unit per sample of a channel; other tracks
// add an estimate for the last sample, whose end is not known.
uint64_t TrackDuration(const Track* t) {
  if (t->samples == 0) return 0;
  if (t->role == ROLE_AUDIO && IsG711(t->stream_type)) return t->g711_total;
  return t->dts_last + LastDuration(t);
}

}  // namespace

uint32_t AdvanceClock(Track* t, uint32_t stamp, uint32_t interval, bool has_prev) {
  uint32_t d = 0;
  // The first stamp becomes time zero, whatever its value.
  if (t->samples == 0) {
    t->ext_ms = 0;
    t->base_units = 0;
    t->dts_last = 0;
  } else {
    SamplePlan s{};
    s.stamp = stamp;
    Step st = NextStep(t, s);
    t->ext_ms = st.ext_ms;
    t->base_units = st.base;
    // For the first sample of a fragment the duration is dropped, because BuildPiece has already
    // moved the clock past the previous sample.
    if (has_prev) {
      d = st.d;
      t->dts_last += d;
    }
  }
  t->last_stamp = stamp;
  t->last_interval = interval;
  t->samples++;
  return d;
}

uint32_t LastSampleDuration(const Track* t) { return LastDuration(t); }

// Counts the entries the sample will add to each table and makes room for them, so that
// CommitSample cannot fail halfway. Its conditions must stay in step with the ones there. On
// failure the entries are untouched; only capacity may have grown.
uint32_t PrepareSample(Track* t, const SamplePlan& s) {
  // A size of 0 is refused because const_size 0 means that the sizes are listed one by one.
  if (s.size == 0) return MP4MUX_E_DATA;
  uint64_t stsz = 0, stts = 0, stss = 0, ctts = 0, stsc = 0;
  if (t->role == ROLE_AUDIO && IsG711(t->stream_type)) {
    if (t->stsc.n == 0 || t->stsc.back().samples != s.g711_samples) stsc = 1;
  } else {
    if (t->samples > 0 && (t->const_size == 0 || t->const_size != s.size)) {
      // The first differing size turns the constant into a list: after three samples of 100, one
      // of 120 needs four entries.
      stsz = t->const_size ? uint64_t(t->samples) + 1 : 1;
    }
    if (t->samples > 0) {
      Step st = NextStep(t, s);
      if (t->stts.n == 0 || t->stts.back().delta != st.d) stts = 1;
    }
    if (t->role == ROLE_VIDEO) {
      if (s.key) stss = 1;
      if (t->ctts.n == 0) {
        // The first nonzero offset also needs an entry for the earlier samples, if there are any.
        if (s.comp_offset != 0) ctts = t->samples ? 2 : 1;
      } else if (t->ctts.back().offset != s.comp_offset) {
        ctts = 1;
      }
    }
  }
  if (!t->chunks.reserve(1) || !t->sizes.reserve(stsz) || !t->stts.reserve(stts) || !t->stss.reserve(stss) ||
      !t->ctts.reserve(ctts) || !t->stsc.reserve(stsc))
    return MP4MUX_E_MEMORY;
  return MP4MUX_OK;
}

// Must follow a successful PrepareSample with the same plan, since the pushes do not check for
// room.
void CommitSample(Context*, Track* t, const SamplePlan& s) {
  // Each frame is a chunk of its own. It is pushed first so that chunks.n is this chunk's number,
  // counted from 1, for the stsc entry below.
  t->chunks.push(s.offset);
  if (t->role == ROLE_AUDIO && IsG711(t->stream_type)) {
    if (t->stsc.n == 0 || t->stsc.back().samples != s.g711_samples)
      t->stsc.push(StscEntry{t->chunks.n, s.g711_samples});
    // G.711 needs no duration or size lists: WriteStbl derives both from this total.
    t->g711_total += s.g711_samples;
    t->last_g711 = s.g711_samples;
    t->samples++;
    return;
  }
  // The first sample adds no stts entry, as its duration is known only when the next one comes.
  // The table therefore covers one sample fewer than the track holds until WriteStbl adds the
  // last.
  if (t->samples == 0) {
    t->const_size = s.size;
    t->ext_ms = 0;
    t->base_units = 0;
    t->dts_last = 0;
  } else {
    if (t->const_size && t->const_size != s.size) {
      // Writes out the constant for the samples so far, before the size that broke it.
      for (uint32_t i = 0; i < t->samples; ++i) t->sizes.push(t->const_size);
      t->const_size = 0;
    }
    if (t->const_size == 0) t->sizes.push(s.size);
    // Has to run before last_stamp and dts_last are updated, as it measures from the previous
    // sample.
    Step st = NextStep(t, s);
    if (t->stts.n && t->stts.back().delta == st.d)
      t->stts.back().count++;
    else
      t->stts.push(SttsEntry{1, st.d});
    t->dts_last += st.d;
    t->ext_ms = st.ext_ms;
    t->base_units = st.base;
  }
  t->last_stamp = s.stamp;
  t->last_interval = s.interval;
  if (t->role == ROLE_VIDEO) {
    // Sample numbers count from 1 and samples is raised only at the end, hence the + 1.
    if (s.key) t->stss.push(t->samples + 1);
    if (t->ctts.n == 0) {
      if (s.comp_offset != 0) {
        // Covers the earlier samples with offset 0: three of them followed by an offset of 80 give
        // {3, 0} and {1, 80}.
        if (t->samples) t->ctts.push(CttsEntry{t->samples, 0});
        t->ctts.push(CttsEntry{1, s.comp_offset});
      }
    } else if (t->ctts.back().offset == s.comp_offset) {
      t->ctts.back().count++;
    } else {
      t->ctts.push(CttsEntry{1, s.comp_offset});
    }
    if (s.comp_offset < 0) t->ctts_negative = true;
  }
  t->samples++;
}

void ChangeTimescale(Track* t, uint32_t timescale) {
  // Picks the base so that the last stamp still converts to dts_last. At 48000 units and 1000 ms,
  // a change to 44100 gives base 3900; a stamp 20 ms later becomes 48882, a duration of 882.
  if (t->samples) t->base_units = int64_t(t->dts_last) - ToUnits(t->ext_ms, timescale);
  t->timescale = timescale;
}

// Empties the tables but keeps their memory, the timescales and the sample descriptions. With
// samples at 0 the next sample starts the clock afresh.
void ResetTables(Context* c) {
  c->byte_pos = 0;
  c->ftyp_written = false;
  c->area_written = false;
  c->mdat_start_set = false;
  c->mdat_start = 0;
  for (uint32_t i = 0; i < c->track_count; ++i) {
    Track* t = &c->tracks[i];
    t->samples = 0;
    t->stts.clear();
    t->sizes.clear();
    t->chunks.clear();
    t->stsc.clear();
    t->stss.clear();
    t->ctts.clear();
    t->ctts_negative = false;
    t->const_size = 0;
    t->g711_total = 0;
    t->dts_last = 0;
    t->co64_written = false;
  }
}

namespace {

// The identity transform: 16.16 fixed point, except for the last column, which is 2.30.
void Matrix(ByteWriter& w) {
  static const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.be32(v);
}

// The movie timescale is 1000, so this yields whole milliseconds, rounded down.
uint64_t ToMovie(uint64_t units, uint32_t timescale) {
  return timescale ? units * 1000 / timescale : 0;
}

// In fragmented modes the samples are described in the moofs, so the tables hold no entries; the
// sample description is still needed here.
void WriteEmptyStbl(const Context* c, Track* t, ByteWriter& w) {
  size_t stbl = BeginBox(w, Fourcc("stbl"));
  for (uint32_t type : {Fourcc("stts"), Fourcc("stsc")}) {
    size_t b = BeginBox(w, type);
    FullBoxHead(w, 0, 0);
    w.be32(0);
    EndBox(w, b);
  }
  WriteStsd(c, t, w);
  size_t b = BeginBox(w, Fourcc("stsz"));
  FullBoxHead(w, 0, 0);
  w.be32(0);
  w.be32(0);
  EndBox(w, b);
  b = BeginBox(w, Fourcc("co64"));
  FullBoxHead(w, 0, 0);
  w.be32(0);
  EndBox(w, b);
  EndBox(w, stbl);
}

void WriteStbl(const Context* c, Track* t, ByteWriter& w) {
  if (c->mode >= MP4MUX_MODE_FRAGMENTED) return WriteEmptyStbl(c, t, w);
  size_t stbl = BeginBox(w, Fourcc("stbl"));
  const bool g711 = t->role == ROLE_AUDIO && IsG711(t->stream_type);
  const uint32_t ch = t->channels ? t->channels : 1;

  size_t b = BeginBox(w, Fourcc("stts"));
  FullBoxHead(w, 0, 0);
  if (g711) {
    // The G.711 timescale is the sample rate, so a single run of duration 1 covers the whole
    // track.
    w.be32(t->samples ? 1 : 0);
    if (t->samples) {
      w.be32(uint32_t(t->g711_total));
      w.be32(1);
    }
  } else if (t->samples == 0) {
    w.be32(0);
  } else {
    // Adds the last sample while writing and leaves the table alone, so the index can be built
    // again as samples arrive. Three frames stored as {2, 40} become {3, 40} when the last lasts
    // 40, or {2, 40} and {1, 33} when it lasts 33.
    const uint32_t last = LastDuration(t);
    const bool merge = t->stts.n && t->stts.back().delta == last;
    w.be32(t->stts.n + (merge ? 0 : 1));
    for (uint32_t i = 0; i < t->stts.n; ++i) {
      bool tail = merge && i + 1 == t->stts.n;
      w.be32(t->stts.p[i].count + (tail ? 1 : 0));
      w.be32(t->stts.p[i].delta);
    }
    if (!merge) {
      w.be32(1);
      w.be32(last);
    }
  }
  EndBox(w, b);

  b = BeginBox(w, Fourcc("stsc"));
  FullBoxHead(w, 0, 0);
  if (g711) {
    // Frames of 160, 160 and 320 samples give two entries, chunk 1 with 160 and chunk 3 with 320.
    w.be32(t->stsc.n);
    for (uint32_t i = 0; i < t->stsc.n; ++i) {
      w.be32(t->stsc.p[i].first_chunk);
      w.be32(t->stsc.p[i].samples);
      w.be32(1);
    }
  } else {
    // A single entry: from chunk 1 on, one sample per chunk with description 1.
    w.be32(1);
    w.be32(1);
    w.be32(1);
    w.be32(1);
  }
  EndBox(w, b);

  WriteStsd(c, t, w);

  b = BeginBox(w, Fourcc("stsz"));
  FullBoxHead(w, 0, 0);
  if (g711) {
    // G.711 takes one byte per channel, so a sample across all channels is as many bytes as there
    // are channels.
    w.be32(ch);
    w.be32(uint32_t(t->g711_total));
  } else {
    // A nonzero constant stands for all samples and no list follows.
    w.be32(t->const_size);
    w.be32(t->samples);
    if (t->const_size == 0)
      for (uint32_t i = 0; i < t->sizes.n; ++i) w.be32(t->sizes.p[i]);
  }
  EndBox(w, b);

  b = BeginBox(w, Fourcc("co64"));
  FullBoxHead(w, 0, 0);
  w.be32(t->chunks.n);
  // Remembered because the offsets are written as committed, before any index shift.
  t->co64_pos = uint32_t(w.pos());
  t->co64_written = !w.error();
  for (uint32_t i = 0; i < t->chunks.n; ++i) w.be64(t->chunks.p[i]);
  EndBox(w, b);

  if (t->role == ROLE_VIDEO) {
    // Written even when empty: without this box a reader takes every sample as a sync sample.
    b = BeginBox(w, Fourcc("stss"));
    FullBoxHead(w, 0, 0);
    w.be32(t->stss.n);
    for (uint32_t i = 0; i < t->stss.n; ++i) w.be32(t->stss.p[i]);
    EndBox(w, b);
    // Left out while all offsets are zero. Version 1 makes the offsets signed.
    if (t->ctts.n) {
      b = BeginBox(w, Fourcc("ctts"));
      FullBoxHead(w, t->ctts_negative ? 1 : 0, 0);
      w.be32(t->ctts.n);
      for (uint32_t i = 0; i < t->ctts.n; ++i) {
        w.be32(t->ctts.p[i].count);
        w.be32(uint32_t(t->ctts.p[i].offset));
      }
      EndBox(w, b);
    }
  }
  EndBox(w, stbl);
}

void WriteTrak(const Context* c, Track* t, ByteWriter& w) {
  static const uint32_t kHandler[4] = {Fourcc("vide"), Fourcc("soun"), Fourcc("hint"), Fourcc("text")};
  // Durations are 0 in fragmented modes, where the fragments carry them.
  const uint64_t units = c->mode >= MP4MUX_MODE_FRAGMENTED ? 0 : TrackDuration(t);
  const uint64_t movie = ToMovie(units, t->timescale);
  size_t trak = BeginBox(w, Fourcc("trak"));

  size_t b = BeginBox(w, Fourcc("tkhd"));
  // tkhd counts in ms and mdhd in track units, so each picks its version by itself. At 48000 Hz
  // the media duration passes 32 bits after about 24.9 hours, long before the ms value does.
  const bool tk_v1 = movie > 0xFFFFFFFFull;
  FullBoxHead(w, tk_v1 ? 1 : 0, 7);
  if (tk_v1) {
    w.be64(0), w.be64(0), w.be32(t->id), w.be32(0), w.be64(movie);
  } else {
    w.be32(0), w.be32(0), w.be32(t->id), w.be32(0), w.be32(uint32_t(movie));
  }
  w.fill(0, 8);
  w.be16(0), w.be16(0);  // layer, alternate group
  w.be16(t->role == ROLE_AUDIO ? 0x0100 : 0);
  w.be16(0);
  Matrix(w);
  if (t->role == ROLE_VIDEO) {
    // Width and height are 16.16 fixed point.
    w.be32(c->cfg.dwWidth << 16);
    w.be32(c->cfg.dwHeight << 16);
  } else {
    w.be32(0), w.be32(0);
  }
  EndBox(w, b);

  size_t mdia = BeginBox(w, Fourcc("mdia"));
  b = BeginBox(w, Fourcc("mdhd"));
  const bool md_v1 = units > 0xFFFFFFFFull;
  FullBoxHead(w, md_v1 ? 1 : 0, 0);
  if (md_v1) {
    w.be64(0), w.be64(0), w.be32(t->timescale), w.be64(units);
  } else {
    w.be32(0), w.be32(0), w.be32(t->timescale), w.be32(uint32_t(units));
  }
  w.be32(0);
  EndBox(w, b);

  b = BeginBox(w, Fourcc("hdlr"));
  FullBoxHead(w, 0, 0);
  w.be32(0);
  // The handler table is indexed by role and must keep the order of TrackRole.
  w.be32(kHandler[t->role]);
  w.fill(0, 24);
  EndBox(w, b);

  size_t minf = BeginBox(w, Fourcc("minf"));
  if (t->role == ROLE_VIDEO) {
    b = BeginBox(w, Fourcc("vmhd"));
    FullBoxHead(w, 0, 1);
    w.fill(0, 8);
    EndBox(w, b);
  } else if (t->role == ROLE_AUDIO) {
    b = BeginBox(w, Fourcc("smhd"));
    FullBoxHead(w, 0, 0);
    w.be32(0);
    EndBox(w, b);
  }
  size_t dinf = BeginBox(w, Fourcc("dinf"));
  b = BeginBox(w, Fourcc("dref"));
  FullBoxHead(w, 0, 0);
  w.be32(1);
  size_t e = BeginBox(w, t->role <= ROLE_AUDIO ? Fourcc("url ") : Fourcc("alis"));
  // Flag 1 says that the media data is in the same file, so no location follows.
  FullBoxHead(w, 0, 1);
  EndBox(w, e);
  EndBox(w, b);
  EndBox(w, dinf);
  WriteStbl(c, t, w);
  EndBox(w, minf);
  EndBox(w, mdia);
  EndBox(w, trak);
}

}  // namespace

uint32_t WriteMoov(Context* c, ByteWriter& w) {
  size_t moov = BeginBox(w, Fourcc("moov"));
  uint64_t movie = 0;
  const bool frag = c->mode >= MP4MUX_MODE_FRAGMENTED;
  // The movie lasts as long as the longer of video and audio; hint and text tracks do not count.
  for (uint32_t role : {uint32_t(ROLE_VIDEO), uint32_t(ROLE_AUDIO)}) {
    const Track* t = TrackOf(c, role);
    if (t && !frag) {
      uint64_t d = ToMovie(TrackDuration(t), t->timescale);
      if (d > movie) movie = d;
    }
  }
  size_t b = BeginBox(w, Fourcc("mvhd"));
  const bool v1 = movie > 0xFFFFFFFFull;
  FullBoxHead(w, v1 ? 1 : 0, 0);
  if (v1) {
    w.be64(0), w.be64(0), w.be32(1000), w.be64(movie);
  } else {
    w.be32(0), w.be32(0), w.be32(1000), w.be32(uint32_t(movie));
  }
  w.be32(0x00010000);
  w.be16(0x0100);
  w.fill(0, 10);
  Matrix(w);
  w.fill(0, 24);
  w.be32(c->track_count + 1);  // above every track ID in use
  EndBox(w, b);

  if (c->udta) {
    b = BeginBox(w, Fourcc("udta"));
    for (int i = 0; i < 3; ++i) w.be32(c->start_time);
    EndBox(w, b);
  }
  for (uint32_t i = 0; i < c->track_count; ++i) {
    Track* t = &c->tracks[i];
    // Cleared ahead of the skip, so that a track left out keeps no position from an earlier index.
    t->co64_written = false;
    // The video track is always listed; the others once they hold a sample.
    if (!frag && t->role != ROLE_VIDEO && t->samples == 0) continue;
    WriteTrak(c, t, w);
  }
  if (frag) {
    // Movie extends: defaults per track (trex), then the track extension properties (trep).
    size_t mvex = BeginBox(w, Fourcc("mvex"));
    // Fallback values only: the runs that BuildPiece writes give duration, size and flags for each
    // sample.
    for (uint32_t i = 0; i < c->track_count; ++i) {
      const Track* t = &c->tracks[i];
      size_t e = BeginBox(w, Fourcc("trex"));
      FullBoxHead(w, 0, 0);
      w.be32(t->id);
      w.be32(1);
      w.be32(t->role == ROLE_VIDEO ? 40 : 1024);
      w.be32(0);
      w.be32(0);
      EndBox(w, e);
    }
    for (uint32_t i = 0; i < c->track_count; ++i) {
      size_t e = BeginBox(w, Fourcc("trep"));
      FullBoxHead(w, 0, 0);
      w.be32(c->tracks[i].id);
      EndBox(w, e);
    }
    EndBox(w, mvex);
  }
  EndBox(w, moov);
  // A writer that ran into an error is reported as lack of room, whichever box it happened in.
  return w.error() ? MP4MUX_E_MEMORY : MP4MUX_OK;
}

}  // namespace vt::mp4
