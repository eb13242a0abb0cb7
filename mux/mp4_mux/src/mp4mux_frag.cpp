// MP4 writer, fragmented modes: samples collect in the open fragment; a cut
// closes it into an index piece (styp and sidx when asked for, moof, mdat
// header) handed to the caller through the segment-index record. Data
// offsets count from the first byte of the moof, and the samples are
// described in the order their bytes left the writer.
#include "mp4mux_frag.h"

namespace vt::mp4 {
namespace {

constexpr uint32_t kSync = 0x02000000;     // sample_depends_on 2: an I-frame
constexpr uint32_t kNonSync = 0x01010000;  // depends on others, not a sync sample

// Arrays keep their memory. frag_tfdt needs no reset, because FragEnterSample sets it again
// whenever frag_last is -1.
void ResetFragment(Context* c) {
  c->frag.clear();
  c->frag_last[0] = c->frag_last[1] = -1;
  c->frag_open = false;
  c->frag_key_start = false;
  c->byte_pos = 0;
}

// Builds the piece of the open fragment into c->piece.
uint32_t BuildPiece(Context* c, uint32_t* length) {
  // Room for the worst case, where each sample is a run of its own: 20 bytes of trun head plus a
  // 16-byte row is 36, under the 48 allowed. The fixed boxes need little more than 200 of the 512.
  const uint64_t bound = 512 + uint64_t(c->frag.n) * 48;
  c->piece.clear();
  if (!c->piece.reserve(bound)) return MP4MUX_E_MEMORY;
  ByteWriter w(c->piece.p, size_t(bound));

  // Last samples of the fragment get one frame, and the clocks move on.
  for (uint32_t r = 0; r < 2; ++r) {
    // No later sample has bounded these durations, so they are estimated. Moving dts_last to the
    // fragment's end makes the next fragment's decode time follow on without a gap; the next
    // measured duration absorbs the error.
    Track* t = TrackOf(c, r);
    if (!t || c->frag_last[r] < 0) continue;
    uint32_t d = LastSampleDuration(t);
    c->frag.p[c->frag_last[r]].duration = d;
    t->dts_last += d;
  }
  Track* video = TrackOf(c, ROLE_VIDEO);
  uint64_t vdur = 0;
  int64_t ept = -1;
  {
    // Finds the earliest presentation time, which need not be the first sample's, and the total
    // video duration. With decode times 1000, 1040, 1080 and offsets 40, 120, 0 the earliest is
    // 1040. Negative times count as 0.
    uint64_t dts = c->frag_tfdt[ROLE_VIDEO];
    for (uint32_t i = 0; i < c->frag.n; ++i) {
      const FragEntry& e = c->frag.p[i];
      if (e.role != ROLE_VIDEO) continue;
      int64_t pts = int64_t(dts) + e.cts;
      if (ept < 0 || pts < ept) ept = pts < 0 ? 0 : pts;
      dts += e.duration;
      vdur += e.duration;
    }
    if (ept < 0) ept = int64_t(video && video->samples ? video->dts_last : 0);
  }

  size_t sidx_ref = 0;
  if (c->seg_header) {
    TypeBox(w, Fourcc("styp"), Fourcc("msdh"), Fourcc("msix"));
    const bool v1 = uint64_t(ept) > 0xFFFFFFFFull;
    size_t b = BeginBox(w, Fourcc("sidx"));
    FullBoxHead(w, v1 ? 1 : 0, 0);
    w.be32(video ? video->id : 1);
    w.be32(video ? video->timescale : 1000);
    if (v1) {
      w.be64(uint64_t(ept));
      w.be64(0);
    } else {
      w.be32(uint32_t(ept));
      w.be32(0);
    }
    w.be16(0);
    w.be16(1);
    // Zero later means that no sidx was written; a real position cannot be zero because styp comes
    // first.
    sidx_ref = w.pos();
    w.be32(0);  // reference type 0 and the referenced size, below
    if (vdur > 0xFFFFFFFFull) return MP4MUX_E_DATA;
    w.be32(uint32_t(vdur));
    // The top bit says that the segment starts with a stream access point.
    w.be32(c->frag_key_start ? 0x80000000u : 0);
    EndBox(w, b);
  }

  const size_t moof = BeginBox(w, Fourcc("moof"));
  size_t b = BeginBox(w, Fourcc("mfhd"));
  FullBoxHead(w, 0, 0);
  w.be32(c->frag_seq);
  EndBox(w, b);

  // Data offset fields to patch, with the byte offset of their run in the mdat payload.
  struct Patch {
    size_t at;
    uint64_t run_offset;
  };
  // GrowArray has no destructor, so each way out from here on must release it.
  GrowArray<Patch> patches{};
  for (uint32_t r = 0; r < 2; ++r) {
    Track* t = TrackOf(c, r);
    if (!t) continue;
    size_t traf = BeginBox(w, Fourcc("traf"));
    size_t h = BeginBox(w, Fourcc("tfhd"));
    FullBoxHead(w, 0, 0x020000);  // default-base-is-moof
    w.be32(t->id);
    EndBox(w, h);
    h = BeginBox(w, Fourcc("tfdt"));
    FullBoxHead(w, 1, 0);
    // A track without samples in this fragment still gets a traf, with its clock as it stands.
    w.be64(c->frag_last[r] >= 0 ? c->frag_tfdt[r] : (t->samples ? t->dts_last : 0));
    EndBox(w, h);
    // Looked up over the whole fragment, so that all runs of a track share the same layout.
    // Negative offsets need trun version 1, where they are signed.
    bool any_cts = false, negative = false;
    for (uint32_t i = 0; i < c->frag.n; ++i) {
      if (c->frag.p[i].role != r) continue;
      any_cts |= c->frag.p[i].cts != 0;
      negative |= c->frag.p[i].cts < 0;
    }
    // Data offset, then duration, size and flags per sample, plus the composition offset when one
    // is nonzero.
    const uint32_t flags = 0x000001 | 0x000100 | 0x000200 | 0x000400 | (any_cts ? 0x000800 : 0);
    uint64_t offset = 0;
    // Each unbroken stretch of one track's samples becomes a trun, while the other track's sizes
    // only move the offset. For video 100, audio 20, video 50 the video runs start at 0 and 120
    // and the audio run at 100.
    for (uint32_t i = 0; i < c->frag.n;) {
      if (c->frag.p[i].role != r) {
        offset += c->frag.p[i].size;
        ++i;
        continue;
      }
      uint32_t j = i;
      while (j < c->frag.n && c->frag.p[j].role == r) ++j;
      size_t trun = BeginBox(w, Fourcc("trun"));
      FullBoxHead(w, negative ? 1 : 0, flags);
      w.be32(j - i);
      if (!patches.reserve(1)) {
        patches.release();
        return MP4MUX_E_MEMORY;
      }
      patches.push(Patch{w.pos(), offset});
      w.be32(0);
      for (uint32_t k = i; k < j; ++k) {
        const FragEntry& e = c->frag.p[k];
        w.be32(e.duration);
        w.be32(e.size);
        w.be32(e.flags);
        if (any_cts) w.be32(uint32_t(e.cts));
        offset += e.size;
      }
      EndBox(w, trun);
      i = j;
    }
    EndBox(w, traf);
  }
  EndBox(w, moof);
  const uint64_t moof_size = w.pos() - moof;
  // The header size has to be settled before the data offsets, which count it.
  const uint32_t hdr = c->byte_pos + 8 > 0xFFFFFFFFull ? 16 : 8;
  WriteSampleMdatHeader(c, hdr, w);
  uint32_t rc = MP4MUX_OK;
  // Tested before patching, so that no patch position is used after a failed write.
  if (w.error()) rc = MP4MUX_E_MEMORY;
  for (uint32_t i = 0; i < patches.n && rc == MP4MUX_OK; ++i) {
    // Offsets can be filled in only now that the moof size is known: a moof of 200, a header of 8
    // and a run at 120 give 328. The field is signed, hence the 31-bit limit.
    uint64_t v = moof_size + hdr + patches.p[i].run_offset;
    if (v > 0x7FFFFFFF) rc = MP4MUX_E_DATA;
    else StoreBE32(w.data() + patches.p[i].at, uint32_t(v));
  }
  patches.release();
  if (rc != MP4MUX_OK) return rc;
  if (sidx_ref) {
    // Covers moof, mdat header and samples, but not styp or sidx. The field has 31 bits; the top
    // one is the reference type.
    uint64_t referenced = moof_size + hdr + c->byte_pos;
    if (referenced > 0x7FFFFFFF) return MP4MUX_E_DATA;
    StoreBE32(w.data() + sidx_ref, uint32_t(referenced));
  }
  *length = uint32_t(w.pos());
  return MP4MUX_OK;
}

}  // namespace

uint32_t CloseFragment(Context* c, Mp4MuxSegIndexPara* seg) {
  if (!TrackOf(c, ROLE_VIDEO)) return MP4MUX_E_MISSING;
  // Built on copies of the clocks: a piece that is not taken changes nothing.
  uint64_t saved[2] = {};
  for (uint32_t r = 0; r < 2; ++r)
    if (Track* t = TrackOf(c, r)) saved[r] = t->dts_last;
  auto restore = [&] {
    for (uint32_t r = 0; r < 2; ++r)
      if (Track* t = TrackOf(c, r)) t->dts_last = saved[r];
  };
  uint32_t len = 0;
  uint32_t rc = BuildPiece(c, &len);
  // The length is known only after building, so the buffer is checked here. Without a record or
  // buffer the call fails the same way.
  if (rc == MP4MUX_OK && (!seg || !seg->pBuf || seg->dwCapacity < len)) {
    if (seg) seg->dwUsed = len;  // what the buffer must hold
    rc = MP4MUX_E_MEMORY;
  }
  if (rc == MP4MUX_OK) {
    std::memcpy(seg->pBuf, c->piece.p, len);
    seg->dwUsed = len;
    // A nonzero return from the callback counts as not delivered and undoes the cut.
    if (seg->pfnCallback) rc = seg->pfnCallback(seg, seg->pUser);
  }
  if (rc != MP4MUX_OK) {
    // Restoring the clocks is enough: the estimated durations are computed again at the next try,
    // and the sequence number has not moved yet.
    restore();
    return rc;
  }
  seg->dwUsed = 0;
  c->frag_seq++;
  ResetFragment(c);
  return MP4MUX_OK;
}

// Rule 1 cuts before each video frame, rule 0 before each key frame, and rule 2 leaves cutting to
// FragBuildSegmentIndex. A failed cut returns before frag_count moves, so the same frame can be
// given again.
uint32_t FragCutCheck(Context* c, const Mp4MuxFramePara* f) {
  if (c->cut_rule == 1 || (c->cut_rule == 0 && f->dwKey)) {
    // Samples that arrived without any video since the last cut are kept and go out with the next
    // piece.
    if (c->frag_count > 0 && c->frag_open) {
      uint32_t rc = CloseFragment(c, f->pstSegIndex);
      if (rc != MP4MUX_OK) return rc;
    }
    c->frag_count++;
  } else if (c->cut_rule == 2) {
    if (c->frag_count == 0) c->frag_count = 1;
    else if (c->frag_requested) c->frag_requested = false;
  }
  return MP4MUX_OK;
}

// The role indexes two-element arrays, so only video and audio may come here. A sample's duration
// is filled in when its successor arrives, or by BuildPiece for the last one.
void FragEnterSample(Context* c, Track* t, const Mp4MuxFramePara* f, uint32_t size, uint32_t g711_samples) {
  const uint32_t r = t->role;
  const bool has_prev = c->frag_last[r] >= 0;
  uint32_t d = AdvanceClock(t, f->dwTimeStamp, f->dwFrameInterval, has_prev);
  if (g711_samples) t->last_g711 = g711_samples;
  if (has_prev) {
    c->frag.p[c->frag_last[r]].duration = d;
  } else {
    // With no previous sample in the fragment, AdvanceClock leaves the clock at the end of the
    // previous fragment, or at 0 for the track's first sample.
    c->frag_tfdt[r] = t->dts_last;
  }
  FragEntry e{};
  e.role = r;
  e.size = size;
  if (r == ROLE_VIDEO) {
    e.flags = f->dwKey ? kSync : kNonSync;
    // Used without conversion, since the video timescale is 1000 and the offset is in ms.
    e.cts = f->dwOffsetValid ? int32_t(f->dwCompOffset) : 0;
    if (!c->frag_open) {
      c->frag_open = true;
      c->frag_key_start = f->dwKey != 0;
    }
  } else {
    e.flags = kSync;
  }
  c->frag.push(e);
  c->frag_last[r] = int32_t(c->frag.n - 1);
  c->byte_pos += size;
}

uint32_t FragBuildSegmentIndex(Context* c, Mp4MuxSegIndexPara* seg) {
  if (!TrackOf(c, ROLE_VIDEO)) return MP4MUX_E_MISSING;
  // Unlike FragCutCheck, this also closes a fragment that holds audio alone. An empty one yields
  // no piece but is still counted.
  if (c->frag.n) {
    uint32_t rc = CloseFragment(c, seg);
    if (rc != MP4MUX_OK) return rc;
  }
  c->frag_count++;
  c->frag_requested = true;
  return MP4MUX_OK;
}

}  // namespace vt::mp4
