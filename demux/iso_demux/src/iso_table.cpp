// Sample table lookups of the MP4 reader: where a sample lies, how large it
// is, when it is presented, whether it is a sync sample; and the seeks that
// move the roles to a new position. Per-track caches let a lookup for the
// next sample start where the previous one stopped.
#include <algorithm>
#include <cstring>

#include "iso_context.h"

namespace iso {

namespace {

struct ChunkLoc {
  uint32_t chunk;       // 1-based
  uint64_t first;       // first output sample of the chunk
  uint32_t spc;         // samples per chunk of the chunk's own entry
  uint32_t desc;        // sample description index
  uint64_t first_real;  // byte-sized audio: first stored sample of the chunk
};

uint32_t ClampMs(double ms) {
  if (!(ms > 0.0)) return 0;
  if (ms >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(ms);
}

// The chunk of an output sample. Byte-sized audio counts chunks as samples.
uint32_t LocateChunk(Context* c, uint32_t track, uint32_t index, ChunkLoc* out) {
  Track* t = &c->track[track];
  const Table& s = t->stsc;
  if (s.p == nullptr || s.count == 0) return ISO_E_DATA;
  const bool byte = is_byte_audio(c, track);
  uint32_t e = 0;
  uint64_t before = 0, real_before = 0;
  if (t->chunk_valid && t->chunk_entry < s.count && uint64_t(index) + 1 > t->chunk_samples_before) {
    e = t->chunk_entry;
    before = t->chunk_samples_before;
    real_before = t->chunk_real_before;
  }
  for (; e < s.count; ++e) {
    const uint8_t* p = s.p + uint64_t(e) * 12;
    const uint32_t first = Be32(p);
    const uint32_t spc_real = Be32(p + 4);
    const uint32_t spc = byte ? 1 : spc_real;
    const bool last = e + 1 == s.count;
    if (last) {
      if (spc == 0 || index < before) return ISO_E_DATA;
    } else {
      const uint32_t next_first = Be32(p + 12);
      if (next_first < first) return ISO_E_DATA;
      const uint64_t chunks = next_first - first;
      if (before + chunks * spc < uint64_t(index) + 1) {
        before += chunks * spc;
        real_before += chunks * spc_real;
        continue;
      }
    }
    const uint64_t k = (index - before) / spc;
    const uint64_t chunk = uint64_t(first) + k;
    out->chunk = static_cast<uint32_t>(chunk < 1 ? 1 : (chunk > 0xFFFFFFFFull ? 0xFFFFFFFFull : chunk));
    out->first = before + k * spc;
    out->spc = spc_real;
    out->desc = Be32(p + 8);
    out->first_real = real_before + k * spc_real;
    t->chunk_valid = 1;
    t->chunk_entry = e;
    t->chunk_samples_before = before;
    t->chunk_real_before = real_before;
    return ISO_OK;
  }
  return ISO_E_DATA;
}

uint32_t GetChunkOffset(const Track* t, uint32_t chunk_index, uint64_t* offset) {
  if (t->stco.p == nullptr || t->stco.count == 0) return ISO_E_DATA;
  if (chunk_index >= t->stco.count) return ISO_E_END;
  *offset = t->co64 ? Be64(t->stco.p + uint64_t(chunk_index) * 8) : Be32(t->stco.p + uint64_t(chunk_index) * 4);
  return ISO_OK;
}

uint32_t StoredSize(const Track* t, uint32_t index) {
  return t->sizes != nullptr ? Be32(t->sizes + uint64_t(index) * 4) : t->const_size;
}

// Bytes of the stored samples [from, to).
uint64_t SizesBetween(const Track* t, uint32_t from, uint32_t to) {
  if (to <= from) return 0;
  if (t->sizes == nullptr) return uint64_t(to - from) * t->const_size;
  uint64_t sum = 0;
  for (uint32_t i = from; i < to; ++i) sum += Be32(t->sizes + uint64_t(i) * 4);
  return sum;
}

// Decode time (time-scale units, at the end of the sample) and delta of a
// stored sample, through the track's time cache.
uint32_t DecodeEnd(Track* t, uint64_t index, uint64_t* end, uint32_t* delta) {
  const Table& s = t->stts;
  uint32_t e = 0;
  uint64_t samples = 0, time = 0;
  if (t->time.valid && t->time.entry < s.count && index >= t->time.samples_before) {
    e = t->time.entry;
    samples = t->time.samples_before;
    time = t->time.time_before;
  }
  for (; e < s.count; ++e) {
    const uint32_t count = Be32(s.p + uint64_t(e) * 8);
    const uint32_t d = Be32(s.p + uint64_t(e) * 8 + 4);
    if (samples + count >= index + 1) {
      t->time.valid = e != 0;
      t->time.entry = e;
      t->time.samples_before = samples;
      t->time.time_before = time;
      samples += count;
      time += uint64_t(count) * d;
      *end = time - uint64_t(d) * (samples - index - 1);
      *delta = d;
      return ISO_OK;
    }
    samples += count;
    time += uint64_t(count) * d;
  }
  return ISO_E_PARA;
}

// Signed composition offset of a video sample, through the ctts cache.
int64_t CompositionOffset(Track* t, uint32_t index) {
  const Table& s = t->ctts;
  uint32_t e = 0;
  uint64_t before = 0;
  if (t->ctts_entry < s.count && index >= t->ctts_before) {
    e = t->ctts_entry;
    before = t->ctts_before;
  }
  for (; e < s.count; ++e) {
    const uint32_t count = Be32(s.p + uint64_t(e) * 8);
    if (before + count >= uint64_t(index) + 1) {
      t->ctts_entry = e;
      t->ctts_before = before;
      return int32_t(Be32(s.p + uint64_t(e) * 8 + 4));
    }
    before += count;
  }
  return 0;
}

uint32_t ToMs(int64_t units, uint32_t time_scale) { return ClampMs(double(units) * 1000.0 / double(time_scale)); }

}  // namespace

bool is_byte_audio(const Context* c, uint32_t track) {
  return track < kMaxTracks && c->track[track].const_size == 1 && c->track[track].sizes == nullptr &&
         c->role[kRoleAudio] == track;
}

uint32_t output_sample_count(const Context* c, uint32_t track) {
  if (track >= kMaxTracks) return 0;
  return is_byte_audio(c, track) ? c->track[track].stco.count : c->track[track].sample_count;
}

uint32_t get_sample_time(Context* c, uint32_t index, uint32_t track, uint32_t* time_ms, uint32_t* zero_delta) {
  if (track >= kMaxTracks) return ISO_E_PARA;
  Track* t = &c->track[track];
  if (index >= output_sample_count(c, track)) return ISO_E_PARA;
  if (t->stts.p == nullptr || t->stts.count == 0) {
    t->time.valid = 0;
    return ISO_E_DATA;
  }
  if (t->time_scale == 0) {
    t->time.valid = 0;
    return ISO_E_PARA;
  }
  // Without composition offsets a sample is timed at its end (the demux
  // class stamps each frame with the time of the one before). With them the
  // times are presentation times, counted from the sample's start.
  const bool presentation = c->composition != 0;
  uint64_t stored = index;
  if (is_byte_audio(c, track)) {
    // Each chunk is one sample of its own bytes.
    ChunkLoc loc;
    const uint32_t r = LocateChunk(c, track, index, &loc);
    if (r != ISO_OK) return r;
    if (loc.spc == 0) return ISO_E_DATA;
    stored = presentation ? loc.first_real : loc.first_real + loc.spc - 1;
  }
  int64_t offset = 0;
  if (presentation && track == c->role[kRoleVideo] && t->ctts.count > 0) offset = CompositionOffset(t, index);
  uint64_t end = 0;
  uint32_t delta = 0;
  const uint32_t r = DecodeEnd(t, stored, &end, &delta);
  if (r != ISO_OK) return r;
  const int64_t units = presentation ? int64_t(end - delta) + offset : int64_t(end);
  *time_ms = ToMs(units, t->time_scale);
  if (zero_delta != nullptr && track == c->role[kRoleVideo]) *zero_delta = delta == 0 ? 1 : 0;
  return ISO_OK;
}

uint32_t get_sample_info(Context* c, uint32_t index, uint32_t track, uint64_t* offset, uint32_t* size) {
  if (track >= kMaxTracks || role_of_track(c, track) == kNone) return ISO_E_SUPPORT;
  Track* t = &c->track[track];
  // A failure of the chunk tables or of the sample count holds for every
  // later sample too: the lookup ends the track. Without this a
  // constant-size table with a huge count costs one call per sample.
  const uint32_t end = output_sample_count(c, track);
  t->resume = end;
  ChunkLoc loc;
  uint32_t r = LocateChunk(c, track, index, &loc);
  if (r != ISO_OK) return r;
  const bool byte = is_byte_audio(c, track);
  uint32_t sz;
  if (byte) {
    sz = loc.spc;
  } else {
    if (t->sizes != nullptr && t->sample_count == 0) return ISO_E_DATA;
    if (index >= t->sample_count) return ISO_E_PARA;
    sz = StoredSize(t, index);
  }
  uint64_t chunk_offset = 0;
  r = GetChunkOffset(t, loc.chunk - 1, &chunk_offset);
  if (r != ISO_OK) return r;
  t->resume = index + 1;
  uint64_t off;
  if (byte) {
    off = chunk_offset;
  } else if (t->pos_valid && loc.chunk == t->pos_chunk && index >= t->pos_index) {
    off = t->pos_offset + SizesBetween(t, t->pos_index, index);
  } else {
    const uint64_t first = loc.first > index ? index : loc.first;
    off = chunk_offset + SizesBetween(t, static_cast<uint32_t>(first), index);
  }
  t->pos_valid = 1;
  t->pos_index = index;
  t->pos_chunk = loc.chunk;
  t->pos_offset = off;
  t->pos_first = static_cast<uint32_t>(loc.first);
  t->pos_spc = loc.spc;
  t->pos_desc = loc.desc;
  if (c->mode == ISO_MODE_STREAM) c->role_desc[role_of_track(c, track)] = loc.desc;
  if (track == c->role[kRoleVideo]) c->progress_offset = off;
  *offset = off;
  *size = sz;
  if (c->mode == ISO_MODE_FILE) {
    // A sample past the end of the file, or above the frame cap, cannot be
    // read: it is skipped. The samples behind one past the end in its chunk
    // lie further on, past the end as well: the next chunk is the next to try.
    if (off > c->fs.size || sz > c->fs.size - off) {
      const uint64_t next_chunk = loc.first + loc.spc;
      if (!byte && next_chunk > index + 1) t->resume = next_chunk > end ? end : static_cast<uint32_t>(next_chunk);
      return ISO_E_DATA;
    }
    if (sz > kFrameCap) return ISO_E_DATA;
    return get_sample_entry_info(c, loc.desc, track, sz);
  }
  return ISO_OK;
}

uint32_t is_sync_sample(Context* c, uint32_t index, uint32_t track) {
  if (track >= kMaxTracks) return 0;
  Track* t = &c->track[track];
  const Table& s = t->stss;
  if (s.p == nullptr || s.count == 0) return 0;
  const uint64_t number = uint64_t(index) + 1;
  uint32_t k = t->stss_cursor < s.count ? t->stss_cursor : 0;
  if (k > 0 && Be32(s.p + uint64_t(k - 1) * 4) >= number) k = 0;
  while (k < s.count && Be32(s.p + uint64_t(k) * 4) < number) ++k;
  t->stss_cursor = k;
  return k < s.count && Be32(s.p + uint64_t(k) * 4) == number ? 1 : 0;
}

void clear_caches(Context* c) {
  for (Track& t : c->track) {
    std::memset(&t.time, 0, sizeof(t.time));
    t.ctts_entry = 0;
    t.ctts_before = 0;
    t.stss_cursor = 0;
    t.chunk_valid = 0;
    t.pos_valid = 0;
  }
}

namespace {

// File mode: the role's next sample is the first whose time passes the
// video time.
uint32_t AlignByTime(Context* c, uint32_t role, uint32_t time_ms) {
  const uint32_t ti = c->role[role];
  Track* t = &c->track[ti];
  if (is_byte_audio(c, ti)) {
    const uint64_t C = t->stco.count;
    const uint64_t D = t->stts.count > 0 ? uint64_t(Be32(t->stts.p)) * Be32(t->stts.p + 4) : 0;
    if (D == 0 || C == 0 || t->time_scale == 0) return ISO_E_PARA;
    const uint64_t target = static_cast<uint64_t>(double(t->time_scale) * time_ms / 1000.0);
    uint64_t index = C * target / D;
    if (index > C) index = C;
    c->next_index[role] = static_cast<uint32_t>(index);
    c->next_time[role] = ClampMs(double(index * D / C) / t->time_scale * 1000.0);
    return ISO_OK;
  }
  const Table& s = t->stts;
  if (s.p == nullptr || s.count == 0) return ISO_E_DATA;
  if (t->time_scale == 0) return ISO_E_PARA;
  const uint64_t target = static_cast<uint64_t>(double(t->time_scale) * time_ms / 1000.0);
  uint64_t samples = 0, time = 0;
  for (uint32_t e = 0; e < s.count; ++e) {
    const uint32_t count = Be32(s.p + uint64_t(e) * 8);
    const uint32_t delta = Be32(s.p + uint64_t(e) * 8 + 4);
    const uint64_t entry_start = samples;
    samples += count;
    time += uint64_t(count) * delta;
    if (time <= target) continue;
    // The entry's last sample that starts at or before the target (but not
    // its first), found in one step: an entry may count billions of samples.
    const uint64_t start = time - uint64_t(count) * delta;
    uint64_t m = 1;
    if (delta != 0 && target >= start && (target - start) / delta >= 1)
      m = std::min<uint64_t>(count, (target - start) / delta + 1);
    samples = entry_start + m;
    time = m >= 2 ? start + (m - 1) * delta : start + delta;
    c->next_index[role] = samples > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(samples);
    c->next_time[role] = ClampMs(double(time + delta) / t->time_scale * 1000.0);
    return ISO_OK;
  }
  c->next_index[role] = t->sample_count;
  return ISO_E_PARA;
}

// Stream mode: the role's next sample is the first of its first chunk that
// lies behind the video sample.
uint32_t AlignByOffset(Context* c, uint32_t role) {
  const uint32_t ti = c->role[role];
  Track* t = &c->track[ti];
  uint64_t video_offset = 0;
  uint32_t size = 0;
  const uint32_t r = get_sample_info(c, c->next_index[kRoleVideo], c->role[kRoleVideo], &video_offset, &size);
  if (r != ISO_OK) return r;
  if (t->stsc.p == nullptr) return ISO_E_NO_STSC;
  if (t->stsc.count == 0 || t->stco.p == nullptr || t->stco.count == 0) return ISO_E_DATA;
  for (uint32_t k = 0; k < t->stco.count; ++k) {
    uint64_t off = 0;
    GetChunkOffset(t, k, &off);
    if (off <= video_offset) continue;
    if (is_byte_audio(c, ti)) {
      c->next_index[role] = k;
      return ISO_OK;
    }
    // The first sample of chunk k + 1, from the stsc entry covering it.
    const uint64_t chunk = uint64_t(k) + 1;
    uint64_t before = 0;
    for (uint32_t e = 0; e < t->stsc.count; ++e) {
      const uint8_t* p = t->stsc.p + uint64_t(e) * 12;
      const uint32_t first = Be32(p);
      const uint32_t spc = Be32(p + 4);
      const bool last = e + 1 == t->stsc.count;
      const uint32_t next_first = last ? 0 : Be32(p + 12);
      if (last || chunk < next_first) {
        if (chunk < first) return ISO_E_DATA;
        const uint64_t index = before + (chunk - first) * spc;
        c->next_index[role] = index > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(index);
        return ISO_OK;
      }
      if (next_first < first) return ISO_E_DATA;
      before += uint64_t(next_first - first) * spc;
    }
    return ISO_E_DATA;
  }
  return ISO_E_NO_MATCH;
}

void AlignOthers(Context* c) {
  for (uint32_t role = kRoleAudio; role < kRoleCount; ++role) {
    if (c->role[role] == kNone) continue;
    // A failing alignment does not stop the seek.
    if (c->mode == ISO_MODE_FILE) AlignByTime(c, role, c->next_time[kRoleVideo]);
    else AlignByOffset(c, role);
  }
}

}  // namespace

uint32_t seek_by_index(Context* c, uint32_t index) {
  const uint32_t v = c->role[kRoleVideo];
  if (v == kNone) return ISO_E_PARA;
  const uint32_t count = output_sample_count(c, v);
  if (index != 0 && index >= count) index = count == 0 ? 0 : count - 1;
  c->next_index[kRoleVideo] = index;
  if (index == 0) reread_audio_entry(c);
  uint32_t time = 0, zero = 0;
  const uint32_t r = get_sample_time(c, index, v, &time, &zero);
  if (r != ISO_OK) return r;
  c->next_time[kRoleVideo] = time;
  AlignOthers(c);
  return ISO_OK;
}

uint32_t seek_by_time(Context* c, uint32_t time_ms) {
  const uint32_t v = c->role[kRoleVideo];
  if (v == kNone) return ISO_E_PARA;
  Track* t = &c->track[v];
  const Table& s = t->stss;
  if (s.p == nullptr || s.count == 0) return ISO_E_DATA;
  uint32_t prev_number = 1, prev_time = 0;
  uint32_t chosen_number = 0, chosen_time = 0;
  bool found = false;
  for (uint32_t k = 0; k < s.count; ++k) {
    const uint32_t number = Be32(s.p + uint64_t(k) * 4);
    if (number == 0) continue;
    uint32_t time = 0, zero = 0;
    if (get_sample_time(c, number - 1, v, &time, &zero) != ISO_OK) break;
    if (time >= time_ms) {
      const uint32_t after = time - time_ms;
      const uint32_t before = time_ms - prev_time;
      const bool later = after < before;
      chosen_number = later ? number : prev_number;
      chosen_time = (later || k == 0) ? time : prev_time;
      found = true;
      break;
    }
    prev_number = number;
    prev_time = time;
  }
  if (!found) {
    chosen_number = prev_number;
    chosen_time = prev_time;
  }
  c->next_index[kRoleVideo] = chosen_number - 1;
  c->next_time[kRoleVideo] = chosen_time;
  AlignOthers(c);
  return ISO_OK;
}

}  // namespace iso
