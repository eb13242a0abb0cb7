// Samples as elementary frames: H.264 and H.265 in start-code form with the
// track's parameter sets before key pictures, MPEG-4 Part 2 behind its
// decoder configuration, AAC behind an ADTS header, text without its length
// field. File mode converts while the sample is read into the caller's
// buffer; stream mode converts the gathered sample in place.
#include <cstdlib>
#include <cstring>

#include "iso_context.h"

namespace iso {

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// ---- file mode ----

// Appends bytes to the frame's data; the caller has checked the room.
uint32_t Put(Context* c, const void* p, uint32_t n) {
  if (n > c->out_capacity - c->frame.length) return ISO_E_BUFFER;
  std::memcpy(c->frame.data + c->frame.length, p, n);
  c->frame.length += n;
  return ISO_OK;
}

uint32_t ReadInto(Context* c, uint64_t n) {
  if (n > c->out_capacity - c->frame.length) return ISO_E_BUFFER;
  const uint32_t r = file_read(&c->fs, c->frame.data + c->frame.length, n);
  if (r != ISO_OK) return r;
  c->frame.length += static_cast<uint32_t>(n);
  return ISO_OK;
}

uint32_t AppendParamBlock(Context* c, uint32_t track, uint32_t size) {
  Track* t = &c->track[track];
  if (track == c->role[kRoleVideo]) return Put(c, t->block, t->block_len);
  if (track == c->role[kRoleAudio] && c->frame.codec == ISO_CODEC_AAC) {
    uint8_t h[7];
    make_adts_header(t, c->frame.channels, size, h);
    return Put(c, h, 7);
  }
  return ISO_OK;
}

bool IsIrap(uint32_t type) { return type >= 16 && type <= 21; }

// H.264 (h265 false) or H.265 sample read NAL by NAL from the file.
uint32_t ReadNalSample(Context* c, uint32_t index, uint32_t track, uint32_t size, bool h265) {
  Track* t = &c->track[track];
  const bool no_stss = t->stss.count == 0;
  bool key = is_sync_sample(c, index, track) != 0;
  bool aud_written = false, picture_seen = false, ps_seen = false, block_done = false;
  uint32_t left = size;
  bool first = true;
  for (;;) {
    if (left < 5) return first ? ISO_E_DATA : ISO_OK;
    uint8_t head[5];
    uint32_t r = file_read(&c->fs, head, 5);
    if (r != ISO_OK) return r;
    const uint32_t L = Be32(head);
    if (L == 0 || L > size || uint64_t(L) + 4 > left) return ISO_E_DATA;
    if (L == 1) {
      // Already in start-code form: the rest of the sample as it is.
      if ((r = Put(c, kStartCode, 4)) != ISO_OK || (r = Put(c, head + 4, 1)) != ISO_OK) return r;
      return ReadInto(c, left - 5);
    }
    const uint32_t type = h265 ? (head[4] >> 1) & 0x3F : head[4] & 0x1F;
    const bool last_nal = left - (L + 4) < 5;
    bool write = true;
    if (!h265) {
      if (type == 1 || type == 7 || type == 8) {
        picture_seen = true;
      } else if (type == 6) {
        if (first && last_nal && key && !block_done) {
          if ((r = AppendParamBlock(c, track, size)) != ISO_OK) return r;
          block_done = true;
        }
      } else if (type == 9) {
        write = !aud_written;
      } else if (!picture_seen && !block_done && ((no_stss && type == 5) || key)) {
        if ((r = AppendParamBlock(c, track, size)) != ISO_OK) return r;
        block_done = true;
        key = false;
      }
    } else {
      if (type == 35) {
        write = !aud_written;
      } else if (type >= 32 && type <= 34) {
        ps_seen = true;
        if (first && last_nal && key && !block_done) {
          if ((r = AppendParamBlock(c, track, size)) != ISO_OK) return r;
          block_done = true;
        }
      } else if (!block_done && !aud_written && !ps_seen) {
        if ((no_stss && IsIrap(type)) || key) {
          if ((r = AppendParamBlock(c, track, size)) != ISO_OK) return r;
        }
        block_done = true;
      }
    }
    if (write) {
      if ((r = Put(c, kStartCode, 4)) != ISO_OK || (r = Put(c, head + 4, 1)) != ISO_OK) return r;
      if ((r = ReadInto(c, L - 1)) != ISO_OK) return r;
      // H.265: the block goes right behind the first delimiter of a key sample.
      if (h265 && type == 35) {
        if (key && !block_done && (r = AppendParamBlock(c, track, size)) != ISO_OK) return r;
        block_done = true;
      }
    } else if ((r = file_seek(&c->fs, c->fs.pos + L - 1)) != ISO_OK) {
      return r;
    }
    if (type == (h265 ? 35u : 9u)) aud_written = true;
    left -= L + 4;
    first = false;
    if (left < 5) return ISO_OK;
  }
}

// ---- stream mode: edits of the gathered sample in place ----

// The sample-table sample lies in the sample buffer behind its head room, so
// bytes go in front of it without moving it; a fragment sample lies in the
// fragment area, where everything collected behind it moves.

uint32_t InsertAt(Context* c, bool fragment, uint32_t at, const uint8_t* bytes, uint32_t n) {
  IsoFrameInfo& f = c->frame;
  if (!fragment) {
    if (n > uint32_t(f.data - c->sample_buf) || uint64_t(f.length) + n > kSampleBufferSize) return ISO_E_PARA;
    std::memmove(f.data - n, f.data, at);
    f.data -= n;
    std::memcpy(f.data + at, bytes, n);
    f.length += n;
    return ISO_OK;
  }
  if (uint64_t(c->frag_collected) + n > c->frag_capacity) {
    const uint32_t r = grow_frag_area(c, uint64_t(c->frag_collected) + n);
    if (r != ISO_OK) return ISO_E_DATA;
  }
  const uint64_t pos = c->cur_offset + at;
  std::memmove(c->frag_area + pos + n, c->frag_area + pos, c->frag_collected - pos);
  std::memcpy(c->frag_area + pos, bytes, n);
  c->frag_collected += n;
  c->cur_size += n;
  for (uint32_t i = 0; i < c->run_count; ++i)
    if (c->runs[i].data_offset > pos) c->runs[i].data_offset += n;
  f.data = c->frag_area + c->cur_offset;
  f.length += n;
  return ISO_OK;
}

// Removes n bytes at `at` by moving the bytes in front of them forward: the
// bytes behind stay, and a position behind `at` keeps its offset.
void RemoveAt(Context* c, bool fragment, uint32_t at, uint32_t n) {
  IsoFrameInfo& f = c->frame;
  std::memmove(f.data + n, f.data, at);
  f.data += n;
  f.length -= n;
  if (fragment) {
    c->cur_offset += n;
    c->cur_size -= n;
  }
}

// True when the length-prefixed sample holds a NAL unit the test accepts.
template <typename Test>
bool Holds(const uint8_t* d, uint32_t len, bool h265, Test test) {
  uint32_t pos = 0;
  while (len - pos >= 5) {
    const uint32_t L = Be32(d + pos);
    if (L == 1 || L == 0 || uint64_t(L) + 4 > len - pos) return false;
    if (test(h265 ? (d[pos + 4] >> 1) & 0x3F : d[pos + 4] & 0x1F)) return true;
    pos += L + 4;
  }
  return false;
}

bool HoldsKeyPicture(const uint8_t* d, uint32_t len, bool h265) {
  return Holds(d, len, h265, [h265](uint32_t t) { return h265 ? IsIrap(t) : t == 5; });
}

uint32_t RestoreNal(Context* c, uint32_t index, uint32_t track, bool fragment, bool h265) {
  IsoFrameInfo& f = c->frame;
  if (c->role[kRoleVideo] == kNone) return ISO_E_SUPPORT;
  if (f.data == nullptr) return ISO_E_DATA;
  Track* v = &c->track[c->role[kRoleVideo]];
  Track* t = &c->track[track];
  // Key: the sample itself in the sync table; without one (fragments), a
  // sample holding a key picture.
  const bool key = (!fragment && t->stss.count > 0) ? is_sync_sample(c, index, track) != 0
                                                    : HoldsKeyPicture(f.data, f.length, h265);
  // An H.264 sample with its own sequence parameter set gets no block,
  // wherever in the sample the set lies.
  bool pending = h265 || !Holds(f.data, f.length, false, [](uint32_t t) { return t == 7; });
  uint32_t pos = 0;
  while (pos < f.length) {
    const uint32_t left = f.length - pos;
    if (left < 4) return ISO_E_DATA;
    const uint32_t L = Be32(f.data + pos);
    if (uint64_t(L) + 4 > left) {
      if (!h265) report(c, ISO_ERR_NAL_LENGTH, kSourceBox, __LINE__, "restore_h264_data", 2);
      return ISO_E_DATA;
    }
    if (!h265 && L == 1) break;  // the rest is in start-code form already
    if (L == 0) return ISO_E_DATA;
    const uint8_t hb = f.data[pos + 4];
    const uint32_t type = h265 ? (hb >> 1) & 0x3F : hb & 0x1F;
    if (!h265 && type == 9 && key) {
      const bool block_has_aud = v->block_len > 4 && (v->block[4] & 0x1F) == 9;
      if (!block_has_aud) {
        if (v->block_len + L >= kBlockSize - 3) return ISO_E_BUFFER;
        std::memmove(v->block + 4 + L, v->block, v->block_len);
        std::memcpy(v->block, kStartCode, 4);
        std::memcpy(v->block + 4, f.data + pos + 4, L);
        v->block_len += 4 + L;
      }
      RemoveAt(c, fragment, pos, L + 4);
      continue;
    }
    if (h265 && type >= 32 && type <= 34 && v->block_len > 0) {
      RemoveAt(c, fragment, pos, L + 4);
      continue;
    }
    std::memcpy(f.data + pos, kStartCode, 4);
    uint32_t next = pos + 4 + L;
    if (!h265 && (type == 7 || type == 8)) {
      pending = false;
    } else if (pending) {
      if (key) {
        // H.265 keeps a leading delimiter first, as file mode does.
        const uint32_t at = (h265 && type == 35) ? next : 0;
        const uint32_t r = InsertAt(c, fragment, at, v->block, v->block_len);
        if (r != ISO_OK) return r;
        next += v->block_len;
      }
      pending = false;
    }
    pos = next;
  }
  return ISO_OK;
}

}  // namespace

uint32_t grow_frag_area(Context* c, uint64_t need) {
  uint64_t size = c->frag_alloc_size != 0 ? c->frag_alloc_size : 0;
  if (need <= c->frag_capacity) return ISO_OK;
  do {
    size = size == 0 ? kFragAreaFirst : size * 2;
  } while (size < need && size <= kFragAreaCap);
  if (size > kFragAreaCap) return ISO_E_BUFFER;
  uint8_t* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (p == nullptr) return ISO_E_BUFFER;
  if (c->frag_collected != 0) std::memcpy(p, c->frag_area, c->frag_collected);
  std::free(c->frag_alloc);
  c->frag_alloc = p;
  c->frag_alloc_size = static_cast<uint32_t>(size);
  c->frag_area = p;
  c->frag_capacity = static_cast<uint32_t>(size);
  return ISO_OK;
}

uint64_t sample_output_bound(const Context* c, uint32_t role, uint32_t track, uint32_t size) {
  if (role == kRoleVideo) return uint64_t(size) + c->track[track].block_len;
  if (role == kRoleAudio && c->frame.codec == ISO_CODEC_AAC) return uint64_t(size) + 7;
  return size;
}

uint32_t read_sample_data(Context* c, uint32_t role, uint32_t index, uint32_t track, uint32_t size,
                          uint64_t offset) {
  uint32_t r = file_seek(&c->fs, offset);
  if (r != ISO_OK) return r;
  IsoFrameInfo& f = c->frame;
  switch (role) {
    case kRoleVideo:
      if (f.codec == ISO_CODEC_H264) return ReadNalSample(c, index, track, size, false);
      if (f.codec == ISO_CODEC_H265) return ReadNalSample(c, index, track, size, true);
      if (is_sync_sample(c, index, track) && (r = AppendParamBlock(c, track, size)) != ISO_OK) return r;
      return ReadInto(c, size);
    case kRoleAudio:
      if (f.codec == ISO_CODEC_AAC) {
        if ((r = AppendParamBlock(c, track, size)) != ISO_OK) return r;
        return ReadInto(c, size);
      }
      if (f.sample_rate == 0) reread_audio_entry(c);
      f.audio_codec = f.codec;
      return ReadInto(c, size);
    case kRoleText:
      if (f.codec == ISO_CODEC_TEXT) {
        if (size < 2) return ISO_E_DATA;
        if ((r = file_seek(&c->fs, offset + 2)) != ISO_OK) return r;
        return ReadInto(c, size - 2);
      }
      return ReadInto(c, size);
    case kRoleHint:
      if (f.codec == ISO_CODEC_PRIVATE) {
        const uint32_t start = f.length;
        if ((r = ReadInto(c, size)) != ISO_OK) return r;
        if (size >= 2) f.private_type = Be16(f.data + start);
        return ISO_OK;
      }
      return ReadInto(c, size);
    default:
      return ReadInto(c, size);
  }
}

uint32_t restore_sample_data(Context* c, uint32_t index, uint32_t track, bool fragment) {
  IsoFrameInfo& f = c->frame;
  switch (f.codec) {
    case ISO_CODEC_H264:
      return RestoreNal(c, index, track, fragment, false);
    case ISO_CODEC_H265:
      return RestoreNal(c, index, track, fragment, true);
    case ISO_CODEC_AAC: {
      const uint32_t a = c->role[kRoleAudio];
      if (f.data == nullptr || a == kNone || !c->track[a].asc_read) return ISO_E_PARA;
      if (uint64_t(f.length) + 7 > kSampleBufferSize) return ISO_E_DATA;
      uint8_t h[7];
      make_adts_header(&c->track[a], c->track[a].asc_channels, f.length, h);
      return InsertAt(c, fragment, 0, h, 7);
    }
    case ISO_CODEC_MP4V: {
      if (f.length > kSampleBufferSize) return ISO_E_DATA;
      const uint32_t v = c->role[kRoleVideo];
      const bool key = fragment ? false : is_sync_sample(c, index, track) != 0;
      if (key && v != kNone) return InsertAt(c, fragment, 0, c->track[v].block, c->track[v].block_len);
      return ISO_OK;
    }
    case ISO_CODEC_MP3:
    case ISO_CODEC_G711A:
    case ISO_CODEC_G711U:
      return f.length > kSampleBufferSize ? ISO_E_DATA : ISO_OK;
    case ISO_CODEC_PRIVATE:
      if (f.length > kSampleBufferSize) return ISO_E_DATA;
      if (f.length >= 2) f.private_type = Be16(f.data);
      return ISO_OK;
    case ISO_CODEC_TEXT:
      if (f.length > kSampleBufferSize || f.length < 2) return ISO_E_DATA;
      f.data += 2;
      f.length -= 2;
      return ISO_OK;
    default:
      return ISO_E_SUPPORT;
  }
}

}  // namespace iso
