// MP4 writer: creation, frame intake and index placement.
#include <new>

#include "bitstream/start_code.h"
#include "mp4mux_frag.h"

namespace vt::mp4 {
namespace {

// A handle counts only while its context carries the magic word. MP4MUX_Detroy clears that word,
// so a destroyed handle yields null here as long as its memory is still readable.
Context* Ctx(Mp4MuxHandle h) {
  auto* c = static_cast<Context*>(h);
  return (c && c->magic == kContextMagic) ? c : nullptr;
}

void ReleaseTrack(Track* t) {
  t->stts.release();
  t->sizes.release();
  t->chunks.release();
  t->stsc.release();
  t->stss.release();
  t->ctts.release();
}

void ReleaseAll(Context* c) {
  for (uint32_t i = 0; i < c->track_count; ++i) ReleaseTrack(&c->tracks[i]);
  c->frag.release();
  c->piece.release();
}

// Tracks are packed in role order without gaps, while ids start at 1. With video and text only,
// video gets index 0 and id 1, text index 1 and id 2, and by_role becomes {0, -1, -1, 1}.
uint32_t BuildTracks(Context* c) {
  const Mp4MuxConfig& cfg = c->cfg;
  if (cfg.dwTrackFlags == 0) return MP4MUX_E_PARA;
  if (c->mode > MP4MUX_MODE_DASH) return MP4MUX_E_SUPPORT;
  if (c->mode >= MP4MUX_MODE_FRAGMENTED) {
    // Fragments are cut at video frames: a fragmented file needs its video
    // track, and carries neither hint nor text track.
    if (!(cfg.dwTrackFlags & TRACK_VIDEO) || (cfg.dwTrackFlags & (TRACK_HINT | TRACK_TEXT))) return MP4MUX_E_SUPPORT;
    // Defaults of the two fragment settings per mode; MP4MUX_SetFMP4Para may replace them later.
    c->seg_header = c->mode == MP4MUX_MODE_DASH ? 1 : 0;
    c->cut_rule = c->mode == MP4MUX_MODE_DASH ? 0 : 1;
    c->frag_last[0] = c->frag_last[1] = -1;
  }
  static const uint32_t kFlag[4] = {TRACK_VIDEO, TRACK_AUDIO, TRACK_HINT, TRACK_TEXT};
  const uint32_t kWord[4] = {cfg.dwVideoType, cfg.dwAudioType, cfg.dwHintCodec, cfg.dwTextCodec};
  for (int r = 0; r < 4; ++r) c->by_role[r] = -1;
  for (uint32_t r = 0; r < 4; ++r) {
    if (!(cfg.dwTrackFlags & kFlag[r])) continue;
    if (kWord[r] == 0) return MP4MUX_E_PARA;
    Track* t = &c->tracks[c->track_count];
    t->role = r;
    t->id = c->track_count + 1;
    t->stream_type = kWord[r];
    c->by_role[r] = int32_t(c->track_count);
    // Counted before InitSampleEntry runs, so that on its failure ReleaseAll also reaches the
    // track that was just begun.
    c->track_count++;
    uint32_t rc = InitSampleEntry(c, t);
    if (rc != MP4MUX_OK) return rc;
  }
  return MP4MUX_OK;
}

// Parameter sets or MPEG-4 headers seen in the current frame; stored only
// when the whole frame has been taken.
struct Captures {
  // These point into the caller's frame data and hold only during the call. Null means the frame
  // did not carry that set, and the stored one stays. If a frame carries two of one kind, the
  // later one wins.
  const uint8_t* sps = nullptr;
  const uint8_t* pps = nullptr;
  const uint8_t* vps = nullptr;
  const uint8_t* dsi = nullptr;
  uint32_t sps_len = 0, pps_len = 0, vps_len = 0, dsi_len = 0;
};

// Where the sample's bytes go: copied into the output, or, with the caller's
// insert list, referenced where they lie. Positions count both.
class SampleSink {
 public:
  SampleSink(ByteWriter& w, Mp4MuxFramePara* f) : w_(w), f_(f) {}
  ByteWriter& out() { return w_; }
  // Position as if inserted bytes had been copied. With an 8-byte box header and a 4-byte length
  // written, a referenced 500-byte unit is listed at output position 12; the writer stays at 12
  // and pos() returns 512. Sample sizes and file offsets must come from here, output lengths from
  // the writer.
  size_t pos() const { return w_.pos() + inserted_; }
  // Counts the output buffer alone. Callers ask for room for the payload even if it may be
  // referenced, because bytes() falls back to copying once the insert list is full.
  size_t room() const { return w_.room(); }
  bool be32(uint32_t v) { return w_.be32(v); }
  bool be16(uint16_t v) { return w_.be16(v); }
  bool bytes(const uint8_t* p, uint32_t n) {
    if (n != 0 && f_->pstInserts != nullptr && f_->dwInsertCount < f_->dwInsertCap) {
      f_->pstInserts[f_->dwInsertCount++] = Mp4MuxInsert{uint32_t(w_.pos()), n, p};
      inserted_ += n;
      return true;
    }
    return w_.bytes(p, n);
  }
  uint32_t inserted() const { return uint32_t(inserted_); }

 private:
  ByteWriter& w_;
  Mp4MuxFramePara* f_;
  uint64_t inserted_ = 0;
};

// Writes one unit without its start code behind a 4-byte length, and remembers parameter sets on
// the way; they stay in the sample as well. An empty unit is an error for H.265 (0x24) and is
// skipped otherwise.
uint32_t TakeUnit(uint32_t codec, const uint8_t* u, uint32_t len, SampleSink& w, Captures* cap) {
  if (len == 0) return codec == 0x24 ? MP4MUX_E_DATA : MP4MUX_OK;
  if (codec == 0x1B) {
    // The H.264 type is the low five bits: 0x67 gives 7, a sequence parameter set.
    uint32_t type = u[0] & 0x1F;
    if (type == 7) {
      if (len > kSpsMax264) return MP4MUX_E_MISSING;
      cap->sps = u, cap->sps_len = len;
    } else if (type == 8) {
      if (len > kPpsMax) return MP4MUX_E_MISSING;
      cap->pps = u, cap->pps_len = len;
    }
  } else {
    // The H.265 type sits above the lowest bit of the first byte: 0x40 gives 32 (VPS), 0x42 gives
    // 33 (SPS), 0x44 gives 34 (PPS).
    uint32_t type = (u[0] >> 1) & 0x3F;
    if (type == 32) {
      if (len > kVpsMax) return MP4MUX_E_MISSING;
      cap->vps = u, cap->vps_len = len;
    } else if (type == 33) {
      if (len > kSpsMax265) return MP4MUX_E_MISSING;
      cap->sps = u, cap->sps_len = len;
    } else if (type == 34) {
      if (len > kPpsMax) return MP4MUX_E_MISSING;
      cap->pps = u, cap->pps_len = len;
    }
  }
  // Checked before the first write, so the results of the two writes below need no test.
  if (w.room() < size_t(len) + 4) return MP4MUX_E_OUTPUT;
  w.be32(len);
  w.bytes(u, len);
  return MP4MUX_OK;
}

// Annex-B units become 4-byte big-endian lengths. Units listed in the table
// are taken by length; whatever follows the listed ones is split by search.
uint32_t IntakeNal(uint32_t codec, const uint8_t* d, uint32_t len, const NalSizeTable* nal,
                   SampleSink& w, Captures* cap) {
  size_t pos = 0;
  if (nal && nal->nCount != 0) {
    if (nal->nCount > VT_NAL_SIZE_MAX) return MP4MUX_E_DATA;
    for (uint32_t i = 0; i < nal->nCount && pos < len; ++i) {
      // A table size includes the start code: 104 with a 4-byte start code gives a 100-byte unit.
      // Entries left over once the data is used up are ignored, but one reaching past the end
      // fails the frame.
      uint32_t n = nal->anSize[i];
      if (n > len - pos) return MP4MUX_E_DATA;
      unsigned sc = vt::StartCodeLengthAt(d + pos, n, 0);
      if (sc == 0) return MP4MUX_E_DATA;
      uint32_t rc = TakeUnit(codec, d + pos + sc, n - sc, w, cap);
      if (rc != MP4MUX_OK) return rc;
      pos += n;
    }
  }
  while (pos < len) {
    size_t left = len - pos;
    // Each round must stand on a start code; other bytes, or a rest shorter than four, fail the
    // frame.
    unsigned sc = left >= 4 ? vt::StartCodeLengthAt(d + pos, left, 0) : 0;
    if (sc == 0) return MP4MUX_E_DATA;
    unsigned next_len = 0;
    size_t next = FindStartCode(d, len, pos + sc, &next_len);
    uint32_t rc = TakeUnit(codec, d + pos + sc, uint32_t(next - pos - sc), w, cap);
    if (rc != MP4MUX_OK) return rc;
    pos = next;
  }
  return MP4MUX_OK;
}

// Only key frames are searched for leading headers. If 30 bytes precede the first GOV or VOP start
// code, those 30 are captured and the sample begins at byte 30. If none is found, or it stands at
// 0, the whole frame is the sample and the stored headers stay.
uint32_t IntakeMpeg4(const Mp4MuxFramePara* f, SampleSink& w, Captures* cap) {
  const uint8_t* d = f->pData;
  uint32_t len = f->dwDataLen;
  uint32_t start = 0;
  if (f->dwKey) {
    if (len < 4) return MP4MUX_E_DATA;
    for (uint32_t i = 0; i + 4 <= len; ++i) {
      i = uint32_t(FindStartCode3(d, len, i));
      if (i + 4 > len) break;
      if (d[i + 3] == 0xB3 || d[i + 3] == 0xB6) {
        start = i;
        break;
      }
    }
    // Headers in front of the first GOV/VOP describe the stream and leave the sample.
    if (start > 0) {
      if (start > kDsiMax) return MP4MUX_E_MEMORY;
      cap->dsi = d, cap->dsi_len = start;
    }
  }
  if (w.room() < len - start) return MP4MUX_E_OUTPUT;
  w.bytes(d + start, len - start);
  return MP4MUX_OK;
}

// The 28-byte file type box.
void WriteFtyp(ByteWriter& w) { TypeBox(w, Fourcc("ftyp"), Fourcc("mp42"), Fourcc("isom")); }

// Copies without checking lengths: the limits applied in TakeUnit and IntakeMpeg4 must hold before
// this runs.
void StoreCaptures(Track* t, const Captures& cap) {
  if (cap.sps) std::memcpy(t->sps, cap.sps, t->sps_len = cap.sps_len);
  if (cap.pps) std::memcpy(t->pps, cap.pps, t->pps_len = cap.pps_len);
  if (cap.vps) std::memcpy(t->vps, cap.vps, t->vps_len = cap.vps_len);
  if (cap.dsi) std::memcpy(t->dsi, cap.dsi, t->dsi_len = cap.dsi_len);
}

// The audio words of a frame, merged into the configuration as they would be taken.
bool MergedAudio(const Context* c, const Mp4MuxFramePara* f, Mp4MuxConfig* out) {
  // Returns true only if the merged result differs from the current configuration; callers may
  // read the output only then. Zero keeps the rate, bit depth and flag, but in the first word 0 is
  // a real value, one channel, and only values above 1 are ignored.
  const uint32_t* a = f->adwAudioPara;
  const Mp4MuxConfig& cfg = c->cfg;
  if (a[0] == cfg.dwChannelsMinus1 && a[1] == cfg.dwSampleRate && a[2] == cfg.dwBitsPerSample &&
      a[3] == cfg.dwAudioFlag)
    return false;
  *out = cfg;
  if (a[0] < 2) out->dwChannelsMinus1 = a[0];
  if (a[1]) out->dwSampleRate = a[1];
  if (a[2]) out->dwBitsPerSample = a[2];
  if (a[3]) out->dwAudioFlag = a[3];
  return std::memcmp(out, &cfg, sizeof cfg) != 0;
}

}  // namespace

// The size includes the header itself: 1000 sample bytes give 1008 in the short form. The 16-byte
// form stores 1 as its size and puts the real one in the 64-bit field.
void WriteSampleMdatHeader(const Context* c, uint32_t hdr, ByteWriter& w) {
  if (hdr == 16) {
    w.be32(1);
    w.be32(Fourcc("mdat"));
    w.be64(c->byte_pos + 16);
  } else {
    w.be32(uint32_t(c->byte_pos + 8));
    w.be32(Fourcc("mdat"));
  }
}

}  // namespace vt::mp4

using namespace vt;
using namespace vt::mp4;

uint32_t MP4MUX_GetMemSize(Mp4MuxCreatePara* p) {
  if (!p) return MP4MUX_E_PARA;
  p->dwMemSize = uint32_t(sizeof(Context));
  return MP4MUX_OK;
}

// The context lives in the caller's memory, which must stay in place until the handle is
// destroyed. Zeroing it first is what makes the track count and write flags start at zero.
uint32_t MP4MUX_Create_Ex(Mp4MuxCreatePara* p, const uint8_t* option, Mp4MuxHandle* handle) {
  if (!p || !handle || !p->pMem) return MP4MUX_E_PARA;
  if (p->dwMemSize < sizeof(Context)) return MP4MUX_E_PARA;
  std::memset(p->pMem, 0, sizeof(Context));
  auto* c = static_cast<Context*>(p->pMem);
  c->start_time = p->dwStartTime;
  c->mode = p->dwMode;
  c->cfg = p->stConfig;
  // These refusals come before the magic word is set, so the memory does not yet pass as a
  // context.
  if (p->dwReservedIndexSize != 0) {
    if (p->dwReservedIndexSize < 2048 || p->dwReservedIndexSize > 0x2000000) return MP4MUX_E_RESERVED_SIZE;
    if (c->mode != MP4MUX_MODE_FRONT_INDEX) return MP4MUX_E_SUPPORT;
    c->reserved_size = p->dwReservedIndexSize;
  }
  c->magic = kContextMagic;
  *handle = c;
  c->udta = option ? *option : 0;
  uint32_t rc = BuildTracks(c);
  // The handle is already stored at this point. With the track count at zero, later loops over the
  // tracks find nothing to release again.
  if (rc != MP4MUX_OK) {
    ReleaseAll(c);
    c->track_count = 0;
  }
  return rc;
}

uint32_t MP4MUX_Create(Mp4MuxCreatePara* p, Mp4MuxHandle* handle) { return MP4MUX_Create_Ex(p, nullptr, handle); }

uint32_t MP4MUX_SetFMP4Para(Mp4MuxHandle h, uint32_t seg_header, uint32_t cut_rule) {
  Context* c = Ctx(h);
  if (!c) return MP4MUX_E_PARA;
  c->seg_header = seg_header;
  c->cut_rule = cut_rule;
  return MP4MUX_OK;
}

uint32_t MP4MUX_BuildSegmentIndex(Mp4MuxHandle h, Mp4MuxSegIndexPara* p) {
  Context* c = Ctx(h);
  if (!c || !p) return MP4MUX_E_PARA;
  p->dwUsed = 0;
  // The other modes have no segment index: success with dwUsed at 0.
  if (c->mode < MP4MUX_MODE_FRAGMENTED) return MP4MUX_OK;
  return FragBuildSegmentIndex(c, p);
}

// Frees the tables only; the context memory remains the caller's.
uint32_t MP4MUX_Detroy(Mp4MuxHandle h) {
  Context* c = Ctx(h);
  if (!c) return MP4MUX_E_PARA;
  ReleaseAll(c);
  c->magic = 0;
  return MP4MUX_OK;
}

// One frame. Nothing of the writer changes unless the whole frame is taken.
uint32_t process(Mp4MuxHandle h, Mp4MuxFramePara* f, const NalSizeTable* nal) {
  Context* c = Ctx(h);
  if (!c || !f) return MP4MUX_E_PARA;
  // Cleared up front, so that a refusal by the checks below leaves dwOutLen at 0 even if bytes
  // were already put into pOut.
  f->dwOutLen = 0;
  f->dwInsertCount = 0;
  f->dwInsertLen = 0;
  if ((!f->pData && f->dwDataLen) || (!f->pOut && f->dwOutCap)) return MP4MUX_E_PARA;

  uint32_t role;
  switch (f->dwFrameType) {
    case 0: case 1: case 2: case 3: role = ROLE_VIDEO; break;
    case 4: role = ROLE_AUDIO; break;
    case 5: role = ROLE_HINT; break;
    case 6: role = ROLE_TEXT; break;
    default: return MP4MUX_E_SUPPORT;
  }
  Track* t = TrackOf(c, role);
  // A frame for a track the file does not have is dropped with success and no output.
  if (!t) return MP4MUX_OK;

  const bool frag = c->mode >= MP4MUX_MODE_FRAGMENTED;
  // The flush word works only under cut rule 0; under other rules the frame is taken as usual. The
  // frame type must still name an existing track, since that is tested first.
  if (frag && f->pstSegIndex && f->pstSegIndex->dwFlush && c->cut_rule == 0) {
    // Flush: the open fragment is closed and delivered; the frame is not taken.
    return c->frag.n ? CloseFragment(c, f->pstSegIndex) : MP4MUX_OK;
  }

  Mp4MuxConfig new_cfg;
  // The change waits in new_cfg until the frame can no longer fail.
  bool audio_change = role == ROLE_AUDIO && MergedAudio(c, f, &new_cfg);

  ByteWriter w(f->pOut, f->dwOutCap);
  const bool first = c->mode == MP4MUX_MODE_END_INDEX ? !c->ftyp_written
                                                       : (c->reserved_size && !c->area_written);
  uint32_t area = 0;
  if (first) {
    uint64_t head = c->mode == MP4MUX_MODE_END_INDEX ? 28 : c->reserved_size;
    // An early test only: 1000 bytes in a first frame with trailing index need 28 + 1000 + 8 =
    // 1036. Units with 3-byte start codes grow by one byte each, so the intake checks the room
    // again.
    if (uint64_t(f->dwOutCap) < head + f->dwDataLen + 8) return MP4MUX_E_OUTPUT;
    if (c->mode == MP4MUX_MODE_END_INDEX) {
      WriteFtyp(w);
    } else {
      // Placeholder for the index. Its length is kept in area and taken out of the offsets and
      // byte_pos below, so these count sample bytes only.
      w.fill(0, c->reserved_size);
      area = c->reserved_size;
    }
  }
  const uint32_t short_code = role == ROLE_VIDEO ? MP4MUX_E_OUTPUT : MP4MUX_E_MEMORY;
  size_t mdat_at = 0;
  if (c->mode == MP4MUX_MODE_END_INDEX) {
    if (w.room() < 8) return short_code;
    // With the index at the end, each frame gets its own mdat box, whose size is filled in at the
    // commit.
    mdat_at = BeginBox(w, Fourcc("mdat"));
  }
  const size_t data_at = w.pos();

  Captures cap;
  SampleSink sink(w, f);
  uint32_t rc = MP4MUX_OK;
  uint32_t g711_samples = 0;
  if (role == ROLE_VIDEO) {
    if (t->stream_type == 0x10)
      rc = IntakeMpeg4(f, sink, &cap);
    else
      rc = IntakeNal(t->stream_type, f->pData, f->dwDataLen, nal, sink, &cap);
  } else if (role == ROLE_TEXT) {
    if (f->dwDataLen > 0xFFFF) return MP4MUX_E_DATA;
    if (w.room() < size_t(f->dwDataLen) + 2) return MP4MUX_E_MEMORY;
    sink.be16(uint16_t(f->dwDataLen));
    sink.bytes(f->pData, f->dwDataLen);
  } else {
    if (w.room() < f->dwDataLen) return short_code;
    sink.bytes(f->pData, f->dwDataLen);
    if (role == ROLE_AUDIO && IsG711(t->stream_type)) {
      // The new channel count must be used already, though the configuration is not yet updated.
      // A-law and mu-law take one byte per channel: 320 stereo bytes are 160 samples. Less than
      // one full sample is refused.
      uint32_t ch = (audio_change ? new_cfg.dwChannelsMinus1 : c->cfg.dwChannelsMinus1) + 1;
      g711_samples = f->dwDataLen / ch;
      if (g711_samples == 0) return MP4MUX_E_DATA;
    }
  }
  if (rc != MP4MUX_OK) return rc;

  if (frag) {
    const uint32_t size = uint32_t(sink.pos() - data_at);
    if (size == 0) return MP4MUX_E_DATA;
    // FragEnterSample reports no failure, so the space for the entry is secured while the frame
    // can still be refused.
    if (!c->frag.reserve(1)) return MP4MUX_E_MEMORY;
    if (role == ROLE_VIDEO) {
      rc = FragCutCheck(c, f);
      if (rc != MP4MUX_OK) return rc;
    }
    if (audio_change) {
      c->cfg = new_cfg;
      RebuildAudioEntry(c, t);
    }
    StoreCaptures(t, cap);
    FragEnterSample(c, t, f, size, g711_samples);
    f->dwOutLen = uint32_t(w.pos());
    f->dwInsertLen = sink.inserted();
    return MP4MUX_OK;
  }

  SamplePlan s{};
  s.role = role;
  s.size = uint32_t(sink.pos() - data_at);
  s.stamp = f->dwTimeStamp;
  s.interval = f->dwFrameInterval;
  s.comp_offset = f->dwOffsetValid ? int32_t(f->dwCompOffset) : 0;
  s.key = f->dwKey != 0;
  s.g711_samples = g711_samples;
  // With trailing index the first sample lies behind ftyp and the mdat header: 0 + 36 - 0 = 36, a
  // true file position. With a 2048-byte reserved area it is 0 + 2048 - 2048 = 0, and
  // MP4MUX_BuildIndex adds the area later.
  s.offset = c->byte_pos + data_at - area;

  // A reserved area that the index outgrows takes no frame less: the index
  // then follows the samples (MP4MUX_BuildIndex).
  rc = PrepareSample(t, s);
  if (rc != MP4MUX_OK) return rc;

  // Commit.
  if (audio_change) {
    c->cfg = new_cfg;
    RebuildAudioEntry(c, t);
  }
  StoreCaptures(t, cap);
  CommitSample(c, t, s);
  if (c->mode == MP4MUX_MODE_END_INDEX) {
    // Taken from the sink, since referenced bytes belong to the box although they are not in the
    // output buffer.
    if (!w.error()) StoreBE32(w.data() + mdat_at, uint32_t(sink.pos() - mdat_at));
    if (!c->mdat_start_set) {
      c->mdat_start_set = true;
      c->mdat_start = uint32_t(mdat_at);
    }
    c->ftyp_written = true;
  }
  if (area) c->area_written = true;
  // Advances by referenced bytes too. After a 1000-byte sample in the first frame with trailing
  // index it is 1036, so the next sample starts at 1044.
  c->byte_pos += sink.pos() - area;
  f->dwOutLen = uint32_t(w.pos());
  f->dwInsertLen = sink.inserted();
  f->dwMdatStart = c->mdat_start;
  f->dwMdatBytes = uint32_t(c->byte_pos - c->mdat_start);
  return MP4MUX_OK;
}

namespace {

// Chunk offsets count sample bytes only: moves those written into the index
// buffer behind what stands in front of the samples.
uint32_t RaiseChunkOffsets(Context* c, uint8_t* buf, uint64_t used, uint64_t shift) {
  // Edits only the big-endian 64-bit entries in the buffer, found through the position noted for
  // each track. The tables keep their unshifted offsets, so an index built from them again starts
  // from the right values.
  for (uint32_t i = 0; i < c->track_count; ++i) {
    Track* t = &c->tracks[i];
    if (!t->co64_written) continue;
    uint64_t end = uint64_t(t->co64_pos) + uint64_t(t->chunks.n) * 8;
    // An entry table reaching past the written bytes is refused before that track's entries are
    // touched.
    if (end > used) return MP4MUX_E_MISSING;
    uint8_t* e = buf + t->co64_pos;
    for (uint32_t k = 0; k < t->chunks.n; ++k, e += 8) {
      uint64_t v = (uint64_t(LoadBE32(e)) << 32) | LoadBE32(e + 4);
      v += shift;
      StoreBE32(e, uint32_t(v >> 32));
      StoreBE32(e + 4, uint32_t(v));
    }
  }
  return MP4MUX_OK;
}

// The final index of a file whose reserved area turned out too small: the
// area becomes ftyp, a free box and the mdat header (dwUsed, R bytes), and
// the moov goes after the samples (dwTailLen bytes behind those R).
uint32_t BuildTailIndex(Context* c, Mp4MuxIndexBuf* ib, uint32_t hdr) {
  // Starts over at the beginning of the buffer, replacing what MP4MUX_BuildIndex wrote there. The
  // buffer must hold the whole area plus the moov.
  const uint64_t R = c->reserved_size;
  ByteWriter w(ib->pBuf, ib->dwCapacity);
  if (w.room() < R) return MP4MUX_E_MEMORY;
  WriteFtyp(w);
  // The free box takes what ftyp and the mdat header leave: for R = 2048 and an 8-byte header,
  // 2048 - 28 - 8 = 2012, header included. The samples thus still begin exactly at R.
  const uint32_t free_len = uint32_t(R - w.pos() - hdr);
  w.be32(free_len);
  w.be32(Fourcc("free"));
  w.fill(0, free_len - 8);
  WriteSampleMdatHeader(c, hdr, w);
  uint32_t rc = WriteMoov(c, w);
  if (rc != MP4MUX_OK) return rc;
  if (w.error()) return MP4MUX_E_MEMORY;
  // The samples stay behind the area and the moov follows them, so R is the whole shift.
  rc = RaiseChunkOffsets(c, ib->pBuf, w.pos(), R);
  if (rc != MP4MUX_OK) return rc;
  ib->dwUsed = uint32_t(R);
  ib->dwTailLen = uint32_t(w.pos() - R);
  return MP4MUX_OK;
}

}  // namespace

uint32_t MP4MUX_BuildIndex(Mp4MuxHandle h, Mp4MuxIndexBuf* ib) {
  Context* c = Ctx(h);
  if (!c || !ib || (!ib->pBuf && ib->dwCapacity)) return MP4MUX_E_PARA;
  ib->dwUsed = 0;
  ib->dwPadLen = 0;
  ib->dwMdatHdrLen = 0;
  ib->dwTailLen = 0;
  ByteWriter w(ib->pBuf, ib->dwCapacity);
  if (c->mode >= MP4MUX_MODE_FRAGMENTED) {
    // The init segment; frames go on afterwards.
    WriteFtyp(w);
    uint32_t rc = WriteMoov(c, w);
    if (rc != MP4MUX_OK) return rc;
    ib->dwUsed = uint32_t(w.pos());
    return MP4MUX_OK;
  }
  const bool front = c->mode == MP4MUX_MODE_FRONT_INDEX;
  if (front) WriteFtyp(w);
  uint32_t rc = WriteMoov(c, w);
  if (rc != MP4MUX_OK) return rc;
  if (w.error()) return MP4MUX_E_MEMORY;
  // The long header is needed once the size with an 8-byte header exceeds 32 bits: 0xFFFFFFF7
  // sample bytes still fit, one more does not.
  const uint32_t hdr = c->byte_pos + 8 > 0xFFFFFFFFull ? 16 : 8;
  uint64_t shift = 0;
  if (front && c->reserved_size) {
    const uint64_t before = w.pos();
    const uint64_t R = c->reserved_size;
    // A skip box holding the udta box fills the area up to the mdat header.
    // An index the area cannot hold waits for the end of the stream, and
    // then follows the samples.
    if (before + 28 + hdr > R) return ib->dwFinal ? BuildTailIndex(c, ib, hdr) : MP4MUX_E_RESERVED_SIZE;
    // With R = 2048, 1500 bytes of ftyp and moov and an 8-byte header, pad is 540: 28 bytes of
    // boxes and 512 zeros. The mdat header then ends exactly at 2048.
    const uint32_t pad = uint32_t(R - before - hdr);
    if (w.room() < uint64_t(pad) + hdr) return MP4MUX_E_MEMORY;
    w.be32(pad);
    w.be32(Fourcc("skip"));
    w.be32(20);
    w.be32(Fourcc("udta"));
    for (int i = 0; i < 3; ++i) w.be32(c->start_time);
    w.fill(0, pad - 28);
    ib->dwPadLen = pad;
    ib->dwMdatHdrLen = hdr;
    shift = R;
  } else if (front) {
    if (w.room() < hdr) return MP4MUX_E_MEMORY;
    // Without a reserved area the samples follow this output directly. Offsets are eight bytes
    // wide whatever their value, so raising them cannot change the length they are raised by.
    shift = w.pos() + hdr;
  }
  if (front) {
    WriteSampleMdatHeader(c, hdr, w);
    rc = RaiseChunkOffsets(c, ib->pBuf, w.pos(), shift);
    if (rc != MP4MUX_OK) return rc;
  }
  if (front && c->reserved_size) {
    // Counts ftyp and moov only; the filler and mdat header behind them are reported in their own
    // fields. The tables are kept, so the index can be built again as the file grows.
    ib->dwUsed = uint32_t(c->reserved_size - ib->dwPadLen - ib->dwMdatHdrLen);
  } else {
    ib->dwUsed = uint32_t(w.pos());
    // The index is final here: the tables are emptied once it has been written.
    ResetTables(c);
  }
  return MP4MUX_OK;
}
