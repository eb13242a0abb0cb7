// Stream mode of the MP4 reader: the file's bytes arrive in pieces from its
// start. The moov box is found and buffered; a moov whose tables list
// samples is then followed through the mdat data in file-offset order
// (a sample-table stream), one without samples announces fragments, whose
// media are collected into the fragment area and handed out from there.
#include <cstdlib>
#include <cstring>

#include "iso_context.h"

namespace iso {

namespace {

constexpr uint32_t T(const char* s) { return IsoTag(s[0], s[1], s[2], s[3]); }

struct Call {
  IsoDemuxProcessPara* p;
  uint32_t remain;  // bytes at the end of the input to present again
};

uint32_t Avail(const Context* c) { return c->in_len - c->in_pos; }

void Consume(Context* c, uint32_t n, bool count) {
  c->in_pos += n;
  c->file_pos += n;
  if (count) c->stream_pos += n;
}

// Takes up to `want` bytes of the input: copied to dst, or passed over when
// dst is null. Answers the bytes taken.
uint32_t Take(Context* c, uint64_t want, uint8_t* dst, bool count) {
  const uint32_t n = static_cast<uint32_t>(want < Avail(c) ? want : Avail(c));
  if (dst != nullptr) std::memcpy(dst, c->in + c->in_pos, n);
  Consume(c, n, count);
  return n;
}

// Finds a box of `type` at or behind the read position. Found: the read
// position is the box start and *size its 32-bit size. Not found: all but
// the last 7 bytes are passed (a header split between two calls is found in
// the next) and the result is 2.
uint32_t SearchBox(Context* c, Call* k, uint32_t type, bool count, uint64_t* size) {
  const uint32_t avail = Avail(c);
  if (avail < 8) {
    k->remain = avail;
    return ISO_NEED_MORE;
  }
  const uint8_t pat[4] = {uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type)};
  const uint8_t* base = c->in + c->in_pos;
  const void* hit = memmem(base + 4, avail - 4, pat, 4);
  if (hit != nullptr) {
    Consume(c, static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - 4 - base), count);
    *size = Be32(c->in + c->in_pos);
    return ISO_OK;
  }
  Consume(c, avail - 7, count);
  k->remain = 7;
  return ISO_NEED_MORE;
}

// SearchBox for a box of at least `min` bytes: a smaller size means the type
// was met in other bytes, and the search goes on behind it.
uint32_t SearchRealBox(Context* c, Call* k, uint32_t type, bool count, uint64_t min, uint64_t* size) {
  for (;;) {
    const uint32_t r = SearchBox(c, k, type, count, size);
    if (r != ISO_OK || *size >= min) return r;
    Consume(c, 1, count);
  }
}

// Finds the next mdat box with its whole header held: *size its 32-bit size
// (1: a 64-bit size follows), *header the header's length.
uint32_t FindMdatHeader(Context* c, Call* k, uint64_t* size, uint32_t* header) {
  const uint32_t r = SearchBox(c, k, T("mdat"), true, size);
  if (r != ISO_OK) return r;
  *header = *size == 1 ? 16 : 8;
  if (Avail(c) < *header) {
    k->remain = Avail(c);
    return ISO_NEED_MORE;
  }
  return ISO_OK;
}

// Copies as much of the box being copied as the input holds into the moov
// buffer; 2 until it is whole.
uint32_t CopyBox(Context* c, Call* k, bool count) {
  c->copied += Take(c, c->box_size - c->copied, c->moov_buf + c->copied, count);
  if (c->copied < c->box_size) {
    k->remain = 0;
    return ISO_NEED_MORE;
  }
  return ISO_OK;
}

uint32_t ReadMoov(Context* c, Call* k) {
  if (!c->moov_found) {
    const uint32_t r = SearchRealBox(c, k, T("moov"), true, 8, &c->box_size);
    if (r != ISO_OK) return r;
    c->moov_found = 1;
    c->copied = 0;
    if (c->box_size > c->moov_buf_size) {
      // The index does not fit the stream buffer: nothing can be read.
      c->fatal = ISO_E_BUFFER;
      Consume(c, Avail(c), true);
      k->remain = 0;
      return ISO_E_BUFFER;
    }
  }
  uint32_t r = CopyBox(c, k, true);
  if (r != ISO_OK) return r;
  r = parse_moov_box(c, c->moov_buf + 8, c->box_size - 8);
  if (r == ISO_OK) r = calc_track_durations(c);
  c->copied = 0;
  if (r != ISO_OK) {
    c->fatal = r;
    k->remain = Avail(c);
    return r;
  }
  c->moov_read = 1;
  if (!c->holds_samples) {
    // The moov buffer takes each moof from now on: its tables are gone.
    for (Track& t : c->track) {
      t.stts = t.ctts = t.stss = t.stsc = t.stco = Table{nullptr, 0};
      t.sizes = nullptr;
      t.desc = nullptr;
      t.desc_len = 0;
    }
    c->frag_area = c->sample_buf + kSampleHeadRoom;
    c->frag_capacity = kSampleBufferSize;
  }
  return ISO_OK;
}

void FinishFrame(Context* c) {
  IsoFrameInfo& f = c->frame;
  f.reserved0 = f.reserved1 = 0xFFFFFFFFu;
  f.reserved2[0] = f.reserved2[1] = f.reserved2[2] = 1;
  f.reserved3 = 0;
  f.rotation = c->track[c->role[kRoleVideo]].rotation;
  f.composition = c->composition;
}

// ---- sample-table stream ----

// The role whose next sample has the smallest file offset; kNone when
// every role is used up.
uint32_t ChooseByOffset(Context* c, uint32_t* result, uint64_t* offset, uint32_t* size) {
  uint32_t best = kNone;
  for (uint32_t ti = 0; ti < kMaxTracks; ++ti) {
    const uint32_t h = c->track[ti].handler;
    if (h == 0) continue;
    const uint32_t role = role_of_handler(h);
    if (role == kNone) {
      *result = ISO_E_SUPPORT;
      return kNone;
    }
    if (c->role[role] != ti) continue;
    uint64_t off = 0;
    uint32_t sz = 0;
    if (get_sample_info(c, c->next_index[role], ti, &off, &sz) != ISO_OK) continue;
    if (best == kNone || off < *offset) {
      best = role;
      *offset = off;
      *size = sz;
    }
  }
  *result = best == kNone ? ISO_E_END : ISO_OK;
  return best;
}

// Step 4: the chosen sample becomes the one being gathered.
uint32_t SelectSample(Context* c, uint32_t role, uint64_t offset, uint32_t size, bool after_seek) {
  const uint32_t track = c->role[role];
  const uint32_t index = c->next_index[role];
  uint32_t time = 0, zero = 0;
  uint32_t r = get_sample_time(c, index, track, &time, &zero);
  if (r == ISO_OK) r = get_sample_entry_info(c, c->role_desc[role], track, size);
  uint64_t skip = 0;
  if (!after_seek) {
    if (c->have_prev) {
      const uint64_t prev_end = c->prev_offset + c->prev_size;
      if (offset > c->prev_offset && prev_end < offset) skip = offset - prev_end;
    } else if (offset > c->mdat_start + c->mdat_header) {
      skip = offset - c->mdat_start - c->mdat_header;
    }
  }
  c->selected = 1;
  c->sel_role = role;
  c->sel_index = index;
  c->sel_offset = offset;
  c->sel_size = size;
  c->sel_time = time;
  c->sel_skip = skip;
  c->sel_gathered = 0;
  c->next_index[role] = index + 1;
  c->next_time[role] = time;
  c->frame.offset = offset;
  c->frame.time_stamp = time;
  // A sample that cannot be described or held is passed over.
  c->sel_discard = (r != ISO_OK || size > kSampleBufferSize) ? 1 : 0;
  if (r == ISO_OK && size > kSampleBufferSize) r = ISO_E_DATA;
  return r;
}

uint32_t TableStream(Context* c, Call* k) {
  IsoDemuxProcessPara* p = k->p;
  IsoFrameInfo& f = c->frame;
  if (p->seek_mode != ISO_SEEK_NONE) {
    if (p->seek_mode != ISO_SEEK_INDEX && p->seek_mode != ISO_SEEK_TIME) return ISO_E_PARA;
    clear_caches(c);
    uint32_t r = p->seek_mode == ISO_SEEK_INDEX ? seek_by_index(c, p->seek_index) : seek_by_time(c, p->seek_time);
    clear_caches(c);
    if (r != ISO_OK) return r;
    const uint32_t video = c->role[kRoleVideo];
    uint64_t offset = 0;
    uint32_t size = 0;
    if ((r = get_sample_info(c, c->next_index[kRoleVideo], video, &offset, &size)) != ISO_OK) return r;
    const uint32_t index = c->next_index[kRoleVideo];
    // The sample begins at the first byte the caller feeds from here.
    r = SelectSample(c, kRoleVideo, offset, size, true);
    c->mdat_found = 1;
    c->have_prev = 0;
    c->mdat_start = offset;
    c->mdat_header = 0;
    if (r != ISO_OK && !c->sel_discard) return r;
    p->seek_index = index;
    p->seek_time = c->sel_time;
    f.data = c->sample_buf + kSampleHeadRoom;
    f.length = 0;
    FinishFrame(c);
    p->frame = &f;
    k->remain = 0;
    return ISO_OK;
  }
  if (!c->mdat_found) {
    uint64_t size = 0;
    uint32_t header = 0;
    const uint32_t r = FindMdatHeader(c, k, &size, &header);
    if (r != ISO_OK) return r;
    c->mdat_start = c->stream_pos;
    c->mdat_header = header;
    Consume(c, header, false);
    c->mdat_found = 1;
  }
  for (;;) {
    if (!c->selected) {
      uint32_t r = ISO_OK;
      uint64_t offset = 0;
      uint32_t size = 0;
      const uint32_t role = ChooseByOffset(c, &r, &offset, &size);
      if (role == kNone) {
        // Every sample is out: what follows is taken and passed over.
        if (r == ISO_E_END) Consume(c, Avail(c), false);
        k->remain = Avail(c);
        return r;
      }
      r = SelectSample(c, role, offset, size, false);
      if (r != ISO_OK) {
        k->remain = Avail(c);
        return r;
      }
    }
    // Bytes between the previous sample and this one.
    if (c->sel_skip != 0) {
      c->sel_skip -= Take(c, c->sel_skip, nullptr, false);
      if (c->sel_skip != 0) {
        k->remain = 0;
        return ISO_NEED_MORE;
      }
    }
    c->sel_gathered += Take(c, c->sel_size - c->sel_gathered,
                            c->sel_discard ? nullptr : c->sample_buf + kSampleHeadRoom + c->sel_gathered, false);
    if (c->sel_gathered < c->sel_size) {
      k->remain = 0;
      return ISO_NEED_MORE;
    }
    c->selected = 0;
    c->have_prev = 1;
    c->prev_offset = c->sel_offset;
    c->prev_size = c->sel_size;
    if (c->sel_discard || c->sel_size == 0) continue;
    f.data = c->sample_buf + kSampleHeadRoom;
    f.length = c->sel_size;
    f.offset = c->sel_offset;
    f.time_stamp = c->sel_time;
    const uint32_t r = restore_sample_data(c, c->sel_index, c->role[c->sel_role], false);
    k->remain = Avail(c);
    if (r != ISO_OK) return r;
    if (c->role[kRoleVideo] == kNone) return ISO_E_PARA;
    FinishFrame(c);
    p->frame = &f;
    return ISO_OK;
  }
}

// ---- fragments ----

bool TrackHasSamples(const Context* c, uint32_t track) {
  for (uint32_t i = c->track[track].run_cursor; i < c->run_count; ++i)
    if (c->runs[i].track == track && c->runs[i].left != 0) return true;
  return false;
}

Run* CurrentRun(Context* c, uint32_t track) {
  Track& t = c->track[track];
  while (t.run_cursor < c->run_count) {
    Run& r = c->runs[t.run_cursor];
    if (r.track == track && r.left != 0) return &r;
    ++t.run_cursor;
  }
  return nullptr;
}

uint32_t ClockMs(const Track& t) {
  if (t.time_scale == 0) return 0;
  const double ms = double(t.clock) * 1000.0 / t.time_scale;
  return ms >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

uint32_t FragmentRemain(const Context* c) { return c->frag_media_end <= c->in_len ? c->in_len - c->frag_media_end : 0; }

// The next sample of the fragment's runs; 3 when no track has one left.
uint32_t NextFragmentSample(Context* c, Call* k) {
  IsoFrameInfo& f = c->frame;
  for (;;) {
    uint32_t tries = 0;
    while (tries < kMaxTracks && (c->cur_track >= c->track_count || !TrackHasSamples(c, c->cur_track))) {
      if (c->cur_track < kMaxTracks) c->track[c->cur_track].ended = 1;
      c->cur_track = (c->cur_track + 1) % kMaxTracks;
      ++tries;
    }
    if (tries == kMaxTracks) {
      k->remain = FragmentRemain(c);
      fragment_reset(c);
      return ISO_EMPTY_FRAGMENT;
    }
    const uint32_t ti = c->cur_track;
    Track& t = c->track[ti];
    Run* run = CurrentRun(c, ti);
    uint32_t duration = run->def_duration, size = run->def_size;
    int64_t cto = 0;
    const uint8_t* e = run->next;
    uint32_t at = 0;
    if (run->flags & 0x100) duration = Be32(e + (at += 4) - 4);
    if (run->flags & 0x200) size = Be32(e + (at += 4) - 4);
    if (run->flags & 0x400) at += 4;
    if (run->flags & 0x800) cto = int32_t(Be32(e + at));
    const uint64_t offset = run->data_offset;
    run->next += run->stride;
    run->data_offset += size;
    --run->left;
    const uint64_t start = t.clock;
    t.clock += duration;
    bool more = false;
    for (uint32_t i = 0; i < c->track_count; ++i) {
      if (TrackHasSamples(c, i)) more = true;
      else c->track[i].ended = 1;
    }
    k->remain = more ? c->in_len : FragmentRemain(c);
    if (t.time_scale == 0) {
      if (!more) fragment_reset(c);
      return ISO_E_DATA;
    }
    if (size == 0 || offset + size > c->frag_collected) {
      if (!more) fragment_reset(c);
      if (size == 0) {
        if (!more) return ISO_EMPTY_FRAGMENT;
        continue;
      }
      return ISO_E_DATA;
    }
    // Times as in the tables: the end of the sample, or with composition
    // offsets its presentation time.
    int64_t units = int64_t(start + duration);
    if (c->composition) units = int64_t(start) + (ti == c->role[kRoleVideo] ? cto : 0);
    const double ms = double(units) * 1000.0 / t.time_scale;
    c->last_time = ms <= 0.0 ? 0 : ms >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
    c->cur_offset = offset;
    c->cur_size = size;
    f.data = c->frag_area + offset;
    f.length = size;
    f.offset = 0;
    f.time_stamp = c->last_time;
    uint32_t r = get_fragment_entry_info(c, ti, size);
    if (r == ISO_OK) r = restore_sample_data(c, 0, ti, true);
    const uint32_t codec = f.codec;
    if (codec == ISO_CODEC_H264 || codec == ISO_CODEC_H265 || codec == ISO_CODEC_AAC || codec == ISO_CODEC_MP3 ||
        codec == ISO_CODEC_G711A || codec == ISO_CODEC_G711U) {
      const uint32_t v = c->role[kRoleVideo], a = c->role[kRoleAudio];
      if (v == kNone) {
        if (a != kNone) c->cur_track = a;  // without video the audio track stays current
      } else if (a != kNone && ClockMs(c->track[v]) > ClockMs(c->track[a])) {
        c->cur_track = a;
      } else {
        c->cur_track = v;
      }
    }
    if (!more) fragment_reset(c);
    if (r != ISO_OK) return r;
    if (c->role[kRoleVideo] == kNone) return ISO_E_PARA;
    FinishFrame(c);
    k->p->frame = &f;
    return ISO_OK;
  }
}

uint32_t FragmentPath(Context* c, Call* k) {
  // Fragments are not sought in: a seek request changes nothing.
  if (k->p->seek_mode != ISO_SEEK_NONE) {
    k->remain = 0;
    return ISO_NEED_MORE;
  }
  if (!c->frag_header_done) {
    if (c->moof_skip != 0) {
      c->moof_skip -= Take(c, c->moof_skip, nullptr, false);
      if (c->moof_skip != 0) {
        k->remain = 0;
        return ISO_NEED_MORE;
      }
    }
    if (!c->moof_read) {
      if (!c->moof_found) {
        const uint32_t r = SearchRealBox(c, k, T("moof"), false, 16, &c->box_size);
        if (r != ISO_OK) return r;
        c->moof_start = c->file_pos;
        c->copied = 0;
        if (c->box_size > c->moov_buf_size) {
          // Larger than the buffer: the fragment is passed over.
          c->moof_skip = c->box_size - Take(c, c->box_size, nullptr, false);
          k->remain = Avail(c);
          return ISO_E_BUFFER;
        }
        c->moof_found = 1;
      }
      uint32_t r = CopyBox(c, k, false);
      if (r != ISO_OK) return r;
      r = parse_moof_box(c, c->moov_buf + 8, c->box_size - 8);
      if (r != ISO_OK) {
        fragment_reset(c);
        k->remain = Avail(c);
        return r;
      }
      c->moof_read = 1;
    }
    uint64_t size = 0;
    uint32_t header = 0;
    const uint32_t r = FindMdatHeader(c, k, &size, &header);
    if (r != ISO_OK) return r;
    if (size == 1) size = Be64(c->in + c->in_pos + 8);
    Consume(c, header, true);
    c->frag_header_done = 1;
    c->cur_track = 0;
    c->frag_collected = 0;
    // Runs lie where their data offsets put them when all of them fall in
    // this mdat; otherwise they follow each other from its first byte.
    const uint64_t media_start = c->file_pos;
    const uint64_t media_end = size >= header ? c->file_pos - header + size : UINT64_MAX;
    if (c->runs_lo >= media_start && c->runs_hi <= media_end && c->runs_hi >= c->runs_lo) {
      for (uint32_t i = 0; i < c->run_count; ++i) c->runs[i].data_offset = c->runs[i].file_start - media_start;
      c->frag_total = c->runs_hi - media_start;
    }
    if (c->frag_total > kFragAreaCap) {
      // More media than the largest area: the fragment is dropped and its
      // mdat passed over.
      fragment_reset(c);
      c->moof_skip = size > header ? size - header : 0;
      c->moof_skip -= Take(c, c->moof_skip, nullptr, false);
      k->remain = Avail(c);
      return ISO_E_BUFFER;
    }
  }
  if (!c->media_collected) {
    // The area grows with the bytes that arrive, never to the size the runs
    // only claim. An area that cannot be had drops the fragment; the search
    // for the next moof passes over the rest of its media.
    const uint64_t want = c->frag_total - c->frag_collected;
    const uint64_t now = want < Avail(c) ? want : Avail(c);
    if (c->frag_collected + now > c->frag_capacity && grow_frag_area(c, c->frag_collected + now) != ISO_OK) {
      fragment_reset(c);
      k->remain = Avail(c);
      return ISO_E_BUFFER;
    }
    c->frag_collected += Take(c, want, c->frag_area + c->frag_collected, false);
    if (c->frag_collected < c->frag_total) {
      k->remain = 0;
      return ISO_NEED_MORE;
    }
    c->frag_media_end = c->in_pos;
    c->media_collected = 1;
  }
  return NextFragmentSample(c, k);
}

}  // namespace

void fragment_reset(Context* c) {
  ++c->frag_count;
  c->copied = 0;
  c->moof_found = c->moof_read = c->frag_header_done = c->media_collected = 0;
  c->frag_total = 0;
  c->cur_track = 0;
  c->cur_size = 0;
  c->frag_collected = 0;
  c->run_count = 0;
  for (Track& t : c->track) {
    t.run_cursor = 0;
    t.ended = 0;
  }
}

void free_fragment_area(Context* c) {
  std::free(c->frag_alloc);
  c->frag_alloc = nullptr;
  c->frag_alloc_size = 0;
}

uint32_t stream_process(Context* c, IsoDemuxProcessPara* p) {
  p->frame = nullptr;
  c->in = p->data;
  c->in_len = p->data != nullptr ? p->length : 0;
  c->in_pos = 0;
  Call k = {p, 0};
  uint32_t r;
  if (c->fatal != 0) {
    // The stream cannot be read: its bytes are taken and refused.
    Consume(c, Avail(c), true);
    r = c->fatal;
  } else if (!c->moov_read) {
    r = ReadMoov(c, &k);
    if (r == ISO_OK) r = c->holds_samples ? TableStream(c, &k) : FragmentPath(c, &k);
  } else {
    r = c->holds_samples ? TableStream(c, &k) : FragmentPath(c, &k);
  }
  p->header_flag = c->moov_read;
  p->remain = k.remain <= c->in_len ? k.remain : c->in_len;
  return r;
}

}  // namespace iso
