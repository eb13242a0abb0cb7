/*
 * Splits input into RTP packets, matches each to a stream entry by payload type and SSRC, checks
 * its sequence number and passes the payload to the codec or private-unit handlers. The state
 * lives in one caller-supplied RtpDemuxContext, so a caller asks for the size, creates the
 * context, then calls process repeatedly. Parsing a packet first sets ctx->current, and the
 * extension, payload and output steps work on that entry. Finished units come back through
 * zav_rtp_output_packet, which fills the context's single record and gives it to the callback or
 * leaves it for the process call to return.
 */
#include "rtp_demux.h"

#include <string.h>

#include "mpeg2_descriptor.h"
#include "rtp_context.h"

using vt::LoadBE16;
using vt::LoadBE32;
using vt::LoadLE32;

// rtp_context.h declares this array extern; without that declaration a const at namespace scope
// would be local to this source.
const char kRtpSrcDemux[] = "demux/rtp_demux/src/rtp_demux.cpp";

namespace {

RtpDemuxContext* Ctx(void* handle) { return static_cast<RtpDemuxContext*>(handle); }

// Used for both the size query and creation, so the two agree on whether the JPEG buffer follows
// the context.
bool HasJpegStream(const RtpDemuxCreatePara* para) {
  for (uint32_t i = 0; i < para->stream_count; ++i)
    if (para->streams[i].codec_word == kRtpWordJpeg) return true;
  return false;
}

void Report(RtpDemuxContext* ctx, uint32_t code, uint32_t line, const char* function, uint8_t level) {
  ParserReport(&ctx->errors, code, kRtpSrcDemux, line, function, level);
}

bool OwnSource(const RtpDemuxContext* ctx) { return (ctx->program.flags & kMpeg2ProgramBasicRead) != 0; }

// Selects (or appends) the stream entry of a payload type and SSRC.
int32_t zav_rtp_search_es_index(uint32_t payload_type, uint32_t ssrc, RtpDemuxContext* ctx) {
  // For an own source, types 102 and 103 share the entries listed under 102.
  if (payload_type == 103 && OwnSource(ctx)) payload_type = 102;
  bool known = false;
  uint32_t word = 0;
  // Three outcomes for an entry of this type: its SSRC matches, it is unclaimed (SSRC 0) and this
  // source takes it, or another source owns it. In the last case the first such entry's codec word
  // is kept for a new entry.
  for (uint32_t i = 0; i < ctx->stream_count; ++i) {
    RtpStreamEntry* e = &ctx->streams[i];
    if (e->payload_type != payload_type) continue;
    if (e->ssrc == ssrc) {
      ctx->current = i;
      return 0;
    }
    if (e->ssrc == 0) {
      e->ssrc = ssrc;
      ctx->current = i;
      return 0;
    }
    if (!known) word = e->codec_word;
    known = true;
  }
  // A further source of a listed payload type gets its own entry, so its sequence numbers are not
  // compared with the first source's. A type that was never listed, or a full table, is an error.
  if (known && ctx->stream_count < kRtpMaxStreams) {
    RtpStreamEntry* e = &ctx->streams[ctx->stream_count];
    memset(e, 0, sizeof(*e));
    e->codec_word = word;
    e->payload_type = payload_type;
    e->ssrc = ssrc;
    ctx->current = ctx->stream_count++;
    return 0;
  }
  Report(ctx, kRtpErrStream, __LINE__, "zav_rtp_search_es_index", 2);
  return int32_t(kParserError2);
}

// The header extension at `b` (n bytes to the end of the packet): the bytes
// it occupies, or a negative code.
int32_t zav_rtp_parse_extension(const uint8_t* b, uint32_t n, uint32_t payload_type, RtpDemuxContext* ctx) {
  if (n < 4) {
    ctx->error_flags |= kRtpFlagMalformed;
    return int32_t(kParserError2);
  }
  RtpStreamEntry* e = &ctx->streams[ctx->current];
  uint32_t profile = LoadBE16(b);
  // The length field counts 32-bit words after the 4-byte header: a field of 3 gives 12 here and a
  // return value of 16.
  uint32_t length = uint32_t(LoadBE16(b + 2)) * 4;
  // While a long private unit is still incomplete, the header's own profile and length are not
  // used: the rest of the packet belongs to the unit, under the type remembered in the entry.
  if (ctx->private_expected != 0) {
    profile = e->private_type;
    length = n - 4;
  }
  // An extension running past the packet is refused, except for profile 9, which is cut to the
  // bytes present.
  if (length > n - 4) {
    if (profile != 9) {
      ctx->error_flags |= kRtpFlagPrivate;
      return int32_t(kParserError2);
    }
    length = n - 4;
  }
  const bool on_private = payload_type == kRtpPrivatePayloadType;
  if (profile == 0x1000 && (!on_private || (ctx->private_flags & kRtpPrivExtensionOnPrivate))) {
    if (n - 4 >= 3) {
      const uint8_t* el = b + 4;
      // The element is read as a private unit only if it starts with 0xFF and its stated length
      // reaches or passes the end of the packet. The check for 3 bytes above makes reading el[1]
      // possible.
      uint32_t el_end = 2 + uint32_t(el[1]);  // from the element's start
      if (el_end >= n - 4 && el[0] == 0xFF) {
        int32_t r = zav_rtp_parse_private_unit(el, n - 4, ctx);
        if (r < 0) return r;
      }
    }
  } else if (profile == 0x4000) {
    Mpeg2DescriptorTargets t = {};
    t.program = &ctx->program;
    t.rules = kMpeg2DescriptorsRtp;
    mpeg2_parse_descriptors(b + 4, length, &t);
  } else if (profile == 0xBEDE) {
    // RFC 8285 one-byte elements: nothing of ours.
  } else if (on_private) {
    // Here the unit starts at the extension header itself, so b and n are passed whole, unlike the
    // 0x1000 case, which skips 4 bytes.
    int32_t r = zav_rtp_parse_private_unit(b, n, ctx);
    if (r < 0) return r;
  }
  return int32_t(length + 4);
}

int32_t zav_rtp_parse_packet(const uint8_t* p, uint32_t length, RtpDemuxContext* ctx) {
  if (length < 12) return int32_t(kParserError1);
  if ((p[0] >> 6) != 2) {
    // Data starting with "IMVZ" is rejected too, but without raising the malformed flag.
    if (memcmp(p, "IMVZ", 4) != 0) ctx->error_flags |= kRtpFlagMalformed;
    return int32_t(kParserError2);
  }
  const uint32_t padding = (p[0] >> 5) & 1;
  const uint32_t extension = (p[0] >> 4) & 1;
  const uint32_t cc = p[0] & 15;
  const uint32_t marker = p[1] >> 7;
  const uint32_t payload_type = p[1] & 0x7F;
  const uint32_t sequence = LoadBE16(p + 2);
  const uint32_t timestamp = LoadBE32(p + 4);
  const uint32_t ssrc = LoadBE32(p + 8);
  // The output record points at ctx->mfi, so values from the previous packet must be cleared
  // before this one is read.
  memset(&ctx->mfi, 0, sizeof(ctx->mfi));
  ctx->program.encrypt_type = 0;
  // The CSRC list must fit before the padding count is compared with what
  // follows it.
  const uint32_t head = 12 + 4 * cc;
  if (length < head) {
    ctx->error_flags |= kRtpFlagMalformed;
    return int32_t(kParserError1);
  }
  if (padding) {
    // The last byte counts the padding, itself included. With a 12-byte head and a 20-byte packet,
    // 8 is the largest count accepted.
    uint32_t pad = p[length - 1];
    if (pad > length - head) {
      ctx->error_flags |= kRtpFlagMalformed;
      return int32_t(kParserError2);
    }
    if (pad >= 4) {
      // The 5-byte form behind "Z" is the system's own and always read, as
      // the MPEG-2 reader reads its own form; an own source's 4-byte form
      // only where its descriptor announces MFI.
      const bool five = pad >= 5 && p[length - 5] == 'Z';
      if (five || !OwnSource(ctx) || ctx->program.mfi_flag == 1 || ctx->program.mfi_flag == -1)
        mpeg2_read_mfi_bytes(p + length - (five ? 5 : 4), five ? 5 : 4, &ctx->mfi, &ctx->splice);
      // The top three bits must be 001 for the byte to carry private flags: 0x2C passes and gives
      // 3. Otherwise the earlier flags stay in force.
      uint8_t flags = p[length - 4];
      if ((flags >> 5) == 1) ctx->private_flags = (flags >> 2) & 3;
    }
    length -= pad;
  }
  // Must come before the extension is parsed, which reads ctx->current.
  int32_t r = zav_rtp_search_es_index(payload_type, ssrc, ctx);
  if (r < 0) return r;
  RtpStreamEntry* e = &ctx->streams[ctx->current];
  // Puts the marker in bit 2 and clears bits 1 and 0, which the output step reads as start and
  // end.
  e->packet_flags = marker * 4;
  e->last_timestamp = timestamp;
  ctx->record.payload_type = payload_type;
  ctx->record.sequence = sequence;
  uint32_t off = head;
  if (extension) {
    r = zav_rtp_parse_extension(p + off, length - off, payload_type, ctx);
    if (r < 0) return r;
    off += uint32_t(r);
  }
  if (off >= length) return 0;
  if (payload_type == kRtpPrivatePayloadType && (ctx->private_flags & kRtpPrivUnitsOn112))
    return zav_rtp_parse_private_unit(p + off, length - off, ctx);
  // A first-packet flag per entry: a real sequence number 0 after a packet
  // of the entry is compared like any other.
  uint32_t expected = (e->last_sequence + 1) & 0xFFFF;
  // A repeated packet is no gap: it is dropped.
  if (e->seen && sequence == e->last_sequence) return 0;
  if (!e->seen || sequence == expected) {
    ctx->loss = 0;
  } else {
    // A gap is reported but the payload is still parsed. A late packet counts as a gap as well:
    // after 13, packet 11 raises the flag and 12 is expected next.
    ctx->error_flags |= kRtpFlagGap;
    ctx->loss = 1;
    Report(ctx, kRtpErrSequence, __LINE__, "zav_rtp_parse_packet", 2);
  }
  e->seen = 1;
  e->last_sequence = sequence;
  return zav_rtp_parse_payload(p + off, length - off, ctx);
}

}  // namespace

bool RtpIsVideoWord(uint32_t w) {
  return w == kRtpWordH264 || w == kRtpWordH265 || w == kRtpWordSvac || w == kRtpWordJpeg || w == kRtpWordMp2v ||
         w == kRtpWordMp4v;
}

// The private stream's word is in neither this list nor the video one.
bool RtpIsAudioWord(uint32_t w) {
  return w == kRtpWordMpa || w == kRtpWordG722 || w == kRtpWordG723 || w == kRtpWordG726 || w == kRtpWordG729 ||
         w == kRtpWordPcma || w == kRtpWordPcmu || w == kRtpWordRpcm || w == kRtpWordOpus || w == kRtpWordAac ||
         w == kRtpWordAacRaw;
}

int32_t zav_rtp_output_packet(const uint8_t* unit, uint32_t length, RtpDemuxContext* ctx) {
  RtpStreamEntry* e = &ctx->streams[ctx->current];
  RtpPacketRecord* rec = &ctx->record;
  // These three fields are set before a unit is handed out, so they are saved across the memset
  // that clears the rest.
  uint32_t frame_field = rec->frame_field;
  uint32_t payload_type = rec->payload_type;
  uint32_t sequence = rec->sequence;
  memset(rec, 0, sizeof(*rec));
  rec->frame_field = frame_field;
  rec->payload_type = payload_type;
  rec->sequence = sequence;
  rec->payload = unit;
  rec->payload_length = length;
  rec->kind = e->packet_kind;
  rec->codec_word = e->codec_word;
  rec->timestamp = e->last_timestamp;
  rec->start = (e->packet_flags >> 1) & 1;
  rec->end = e->packet_flags & 1;
  rec->marker = (e->packet_flags >> 2) & 1;
  rec->encrypt_type = ctx->program.encrypt_type;
  rec->ssrc = e->ssrc;
  rec->loss = ctx->loss;
  // The record refers to context storage that later packets overwrite; a receiver must copy what
  // it wants to keep.
  rec->program = &ctx->program;
  rec->detail = &e->detail;
  rec->mfi = &ctx->mfi;
  rec->nal_header = ctx->nal_header;
  rec->nal_header_length = ctx->nal_header_length;
  rec->splice = &ctx->splice;
  // Descriptors read ahead of a video unit of unknown type mark it as a key frame. The hint is
  // stored in the entry, not just in the record.
  if (ctx->descriptors_read && e->hint == kRtpHintUnknown &&
      (e->codec_word == kRtpWordH264 || e->codec_word == kRtpWordH265 || e->codec_word == kRtpWordSvac))
    e->hint = kRtpHintKey;
  rec->hint = e->hint;
  rec->descriptors = ctx->descriptors_read;
  // Reset here so that only the first unit after the descriptors carries the mark.
  ctx->descriptors_read = 0;
  if (ctx->output_callback != nullptr) {
    ctx->output_callback(rec, ctx->user);
  } else {
    ctx->output = rec;
  }
  return int32_t(length);
}

extern "C" {

uint32_t RTPDemux_GetMemSize(RtpDemuxCreatePara* para) {
  if (para == nullptr || para->stream_count > kRtpMaxStreams) return kParserError1;
  // Rounded up to a multiple of 8, for example 1001 to 1008; creation repeats this sum to find
  // where the JPEG buffer starts.
  uint32_t size = uint32_t((sizeof(RtpDemuxContext) + 7) & ~size_t(7));
  if (HasJpegStream(para)) size += kRtpJpegBufferSize;
  para->memory_size = size;
  return kParserOk;
}

uint32_t RTPDemux_Create(RtpDemuxCreatePara* para, void** handle) {
  if (para == nullptr || handle == nullptr || para->memory == nullptr || para->stream_count > kRtpMaxStreams)
    return kParserError1;
  uint32_t need = uint32_t((sizeof(RtpDemuxContext) + 7) & ~size_t(7));
  const bool jpeg = HasJpegStream(para);
  if (para->memory_size < need + (jpeg ? kRtpJpegBufferSize : 0)) return kParserError1;
  // Zero is a meaningful start value: SSRC 0 marks an entry as unclaimed, and seen 0 exempts its
  // first packet from the sequence check.
  memset(para->memory, 0, para->memory_size);
  RtpDemuxContext* ctx = Ctx(para->memory);
  ctx->output_callback = para->output_callback;
  ctx->user = para->user;
  ctx->single_packet = para->single_packet;
  for (uint32_t i = 0; i < para->stream_count; ++i) {
    ctx->streams[i].codec_word = para->streams[i].codec_word;
    ctx->streams[i].payload_type = para->streams[i].payload_type;
  }
  ctx->stream_count = para->stream_count;
  // The private stream is appended unless the list ends with it or is full.
  if ((ctx->stream_count == 0 || ctx->streams[ctx->stream_count - 1].codec_word != kRtpWordPrivate) &&
      ctx->stream_count < kRtpMaxStreams) {
    ctx->streams[ctx->stream_count].codec_word = kRtpWordPrivate;
    ctx->streams[ctx->stream_count].payload_type = kRtpPrivatePayloadType;
    // The caller's list is extended too, so its stream count can be one higher after the call.
    para->streams[ctx->stream_count] = {kRtpWordPrivate, kRtpPrivatePayloadType};
    para->stream_count = ++ctx->stream_count;
  }
  if (jpeg) ctx->jpeg = static_cast<uint8_t*>(para->memory) + need;
  *handle = ctx;
  return kParserOk;
}

uint32_t RTPDemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user) {
  if (handle == nullptr || callback == nullptr) return kParserError0;
  ParserSetErrorCallBack(&Ctx(handle)->errors, callback, user);
  return kParserOk;
}

uint32_t RTPDemux_Process(RtpDemuxProcessPara* para, void* handle) {
  if (handle == nullptr) return kParserError0;
  RtpDemuxContext* ctx = Ctx(handle);
  ParserBeginCall(&ctx->errors);
  if (para == nullptr) {
    ParserReport(&ctx->errors, kRtpErrNullRecord, kRtpSrcDemux, __LINE__, "RTPDemux_Process", 3);
    return kParserError0;
  }
  para->output = nullptr;
  para->error_flags = 0;
  if (para->data == nullptr) {
    ParserReport(&ctx->errors, kRtpErrNullData, kRtpSrcDemux, __LINE__, "RTPDemux_Process", 2);
    return kParserError1;
  }
  ctx->output = nullptr;
  ctx->error_flags = 0;
  // The frame field survives from unit to unit and is cleared here once the last record carried a
  // marker.
  if (ctx->record.marker) memset(&ctx->record, 0, sizeof(ctx->record));
  bool failed = false;
  const uint8_t* p = para->data;
  uint32_t left = para->length;
  // With a callback the whole input is worked through. Without one a single packet is read per
  // call, and the caller continues from the bytes reported as remaining.
  while (left >= 4) {
    int32_t r;
    if (ctx->single_packet) {
      r = zav_rtp_parse_packet(p, left, ctx);
      p += left;
      left = 0;
    } else {
      // Outside single-packet mode each packet follows a 4-byte little-endian length.
      uint32_t n = LoadLE32(p);
      // Comparing with left - 4 avoids the overflow that n + 4 could have. With 100 bytes left, a
      // length of 97 stops the loop and all 100 stay in remaining.
      if (n > left - 4) {
        failed = true;
        break;
      }
      r = zav_rtp_parse_packet(p + 4, n, ctx);
      p += 4 + n;
      left -= 4 + n;
    }
    // A bad packet does not end the loop; with a callback the following ones are still read.
    if (r < 0) failed = true;
    if (ctx->output_callback == nullptr) break;
  }
  para->remaining = left;
  para->error_flags = ctx->error_flags;
  if (ctx->output_callback == nullptr) para->output = ctx->output;
  // A result of 1 does not rule out output: a packet after a gap is still parsed and can deliver a
  // unit.
  return (ctx->loss != 0 || failed) ? 1u : 0u;
}

}  // extern "C"
