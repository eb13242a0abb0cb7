/*
 * Packs video frames and audio chunks into ASF data packets of one fixed size and passes the
 * header and each closed packet to a callback. ASFMUX_CheckPara sets the defaults and the buffer
 * sizes, the caller supplies the buffers, ASFMUX_Create clears the state, then frames go through
 * ASFMUX_Process and ASFMUX_Flush ends the stream. The first accepted frame builds and sends the
 * header, and WriteObject spreads each media object over payloads. The context holds the one
 * packet being filled; a full packet leaves only when the next payload opens a new one or at the
 * flush.
 */
#include "asfmux.h"

#include <cstring>

#include "bitstream/asf_guids.h"
#include "bitstream/byte_io.h"

namespace {

// These sizes are written ahead of the object bodies, so they must match what BuildHeader writes.
// A stream object has 78 common bytes: video adds 51 for 129, audio adds 18 and 8 for 104.
constexpr uint32_t kHeaderObjectLen = 30;
constexpr uint32_t kFilePropertiesLen = 104;
constexpr uint32_t kHeaderExtensionLen = 46;
constexpr uint32_t kVideoStreamLen = 129;
constexpr uint32_t kAudioStreamLen = 104;
constexpr uint32_t kDataHeadLen = 50;

// The first character lands in the lowest byte, so le32 writes the letters in reading order:
// "H264" becomes 0x34363248.
uint32_t Fourcc(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

uint32_t VideoCompression(uint32_t codec) {
  switch (codec) {
    case 0x100: case 0x110: case 1: return Fourcc("H264");
    case 3: return Fourcc("MP4V");
    case 4: return Fourcc("MJPG");
    default: return 0;
  }
}

uint16_t WaveTag(uint32_t codec) {
  switch (codec) {
    case 0x7110: return 7;
    case 0x7111: return 6;
    case 0x7221: return 101;
    case 0x7260: return 100;
    default: return 0;
  }
}

void ObjectHead(vt::ByteWriter& w, const uint8_t (&guid)[16], uint64_t size) {
  w.bytes(guid, 16);
  w.le64(size);
}

// Writes the 78 bytes both stream kinds share. The caller must follow with exactly `specific` and
// then `ec_len` bytes, or the next object is not where `size` says.
void StreamPropertiesHead(vt::ByteWriter& w, uint32_t size, const uint8_t (&type)[16],
                          const uint8_t (&ec)[16], uint32_t specific, uint32_t ec_len, uint32_t stream) {
  ObjectHead(w, vt::asf::kStreamPropertiesObject, size);
  w.bytes(type, 16);
  w.bytes(ec, 16);
  w.le64(0);  // time offset
  w.le32(specific);
  w.le32(ec_len);
  w.le16(uint16_t(stream));
  w.le32(0);
}

uint32_t BuildHeader(AsfPackContext* c) {
  const bool audio = c->dwAudioStream != 0;
  const uint32_t total = kHeaderObjectLen + kFilePropertiesLen + kHeaderExtensionLen + kVideoStreamLen +
                         (audio ? kAudioStreamLen : 0);
  // Without audio this asks for 309 + 50 = 359 bytes, with audio for 413 + 50 = 463.
  if (total + kDataHeadLen > c->dwHeaderCap) return ASFMUX_E_NULL;
  vt::ByteWriter w(c->pbyHeader, c->dwHeaderCap);
  ObjectHead(w, vt::asf::kHeaderObject, total);
  w.le32(2 + 1 + (audio ? 1 : 0));
  w.u8(1);
  w.u8(2);

  ObjectHead(w, vt::asf::kFilePropertiesObject, kFilePropertiesLen);
  w.fill(0, 16);                       // file id
  w.le64(uint64_t(total) + kDataHeadLen);  // offset of the first packet
  w.le64(c->qwCreationDate);
  w.le64(c->dwPacketCount);
  w.le64(0);  // play duration
  w.le64(0);  // send duration
  w.le64(0);  // preroll
  w.le32(1);  // broadcast
  w.le32(c->dwPacketSize);
  w.le32(c->dwPacketSize);
  w.le32(c->dwMaxBitRate);

  ObjectHead(w, vt::asf::kHeaderExtensionObject, kHeaderExtensionLen);
  w.bytes(vt::asf::kReserved1, 16);
  w.le16(6);
  w.le32(0);

  StreamPropertiesHead(w, kVideoStreamLen, vt::asf::kVideoMedia, vt::asf::kNoErrorCorrection, 51, 0,
                       c->dwVideoStream);
  w.le32(c->dwWidth);
  w.le32(c->dwHeight);
  w.u8(2);
  w.le16(40);
  w.le32(40);
  w.le32(c->dwWidth);
  w.le32(c->dwHeight);
  w.le16(1);
  w.le16(24);
  w.le32(VideoCompression(c->dwVideoCodec));
  w.fill(0, 20);

  if (audio) {
    StreamPropertiesHead(w, kAudioStreamLen, vt::asf::kAudioMedia, vt::asf::kAudioSpread, 18, 8,
                         c->dwAudioStream);
    w.le16(WaveTag(c->dwAudioCodec));
    w.le16(uint16_t(c->dwChannels));
    w.le32(c->dwSampleRate);
    w.le32(c->dwBitRate / 8);
    w.le16(uint16_t(c->dwLargestAudioChunk));
    w.le16(uint16_t(c->dwBitsPerSample));
    w.le16(0);
    w.u8(1);  // span
    w.le16(uint16_t(c->dwLargestAudioChunk));
    w.le16(uint16_t(c->dwLargestAudioChunk));
    w.le16(1);
    w.u8(0);
  }

  ObjectHead(w, vt::asf::kDataObject, kDataHeadLen);
  w.fill(0, 16);
  w.le64(c->dwPacketCount);
  w.le16(0x0101);
  if (w.error()) return ASFMUX_E_NULL;
  c->dwHeaderLen = uint32_t(w.pos());
  c->dwHeaderBuilt = 1;
  return ASFMUX_OK;
}

// The record lives on the stack and pData points into a context buffer that later packets
// overwrite, so the callback must use or copy the bytes before it returns. Without a callback the
// piece counts as delivered.
uint32_t Emit(AsfPackContext* c, const uint8_t* data, uint32_t len, uint32_t key) {
  AsfOutputRecord r{data, len, 1, key, c->dwPacketCount};
  if (c->pfnOutput == nullptr) return ASFMUX_OK;
  return c->pfnOutput(&r, c->pUser) == 0 ? ASFMUX_OK : ASFMUX_E_OUTPUT;
}

uint32_t SendHeader(AsfPackContext* c) {
  if (c->dwHeaderSent) return ASFMUX_OK;
  c->dwHeaderSent = 1;
  return Emit(c, c->pbyHeader, c->dwHeaderLen, 0);
}

// Writes the packet's head, fills what is left with padding and hands it out.
uint32_t ClosePacket(AsfPackContext* c, uint32_t send_time, uint32_t duration) {
  if (!c->dwInHand) return ASFMUX_OK;
  uint8_t* p = c->pbyPacket;
  // Everything behind the last payload is padding.
  c->dwPadding = c->dwPacketSize - c->dwFill;
  std::memset(p + c->dwFill, 0, c->dwPadding);
  p[0] = 0x82;
  p[1] = 0;
  p[2] = 0;
  // These flag bytes announce the field widths: the 16-bit padding length below and the payload
  // fields in WriteObject. A width changed in either place needs a change here.
  p[3] = 0x91;
  p[4] = 0x5D;
  vt::StoreLE16(p + 5, uint16_t(c->dwPadding));
  vt::StoreLE32(p + 7, send_time);
  vt::StoreLE16(p + 11, uint16_t(duration > 0xFFFF ? 0xFFFF : duration));
  p[13] = uint8_t(0x80 | c->dwPayloadCount);
  ++c->dwPacketCount;
  uint32_t r = SendHeader(c);
  const uint32_t key = c->dwKey;
  // Cleared before the output, so a refused packet is not offered again by a later call.
  c->dwInHand = 0;
  c->dwRemaining = 0;
  if (r == ASFMUX_OK) r = Emit(c, p, c->dwPacketSize, key);
  return r;
}

// The rest of the packet becomes padding when it closes.
void MarkFull(AsfPackContext* c) { c->dwRemaining = 0; }

void OpenPacket(AsfPackContext* c) {
  // Only 13 of the 14 head bytes come off here; WriteObject takes off the payload-flags byte with
  // the first payload. From then on dwFill and dwRemaining add up to the packet size until
  // MarkFull zeroes dwRemaining.
  c->dwRemaining = c->dwPacketSize - 13;
  c->dwPayloadCount = 0;
  c->dwPadding = 0;
  c->dwFill = ASFMUX_PACKET_HEAD;
  c->dwInHand = 1;
  c->dwKey = 0;
}

// Writes one media object over as many packets as it needs. Audio chunks go
// whole into one packet (granularity = their length).
uint32_t WriteObject(AsfPackContext* c, uint32_t stream, uint8_t object, const uint8_t* data, uint32_t len,
                     uint32_t granularity, uint32_t time, uint32_t duration, bool key) {
  uint32_t done = 0;
  // An empty 4096-byte packet holds 4096 - 14 - 17 = 4065 bytes of one object. Starting there, a
  // 10000-byte video frame splits into 4065, 4065 and 1870 bytes at offsets 0, 4065 and 8130.
  while (done < len) {
    if (c->dwRemaining == 0) {
      // The closing packet takes the times stored when it was opened, so the new ones are set only
      // afterwards.
      uint32_t r = ClosePacket(c, c->dwSendTime, c->dwDuration);
      if (r != ASFMUX_OK) return r;
      OpenPacket(c);
      c->dwSendTime = time;
      c->dwDuration = duration;
    }
    if (c->dwPayloadCount == 0) c->dwRemaining -= 1;  // the payload-flags byte
    const uint32_t left = len - done;
    uint32_t n = c->dwRemaining > ASFMUX_PAYLOAD_HEAD ? c->dwRemaining - ASFMUX_PAYLOAD_HEAD : 0;
    if (n > left) n = left;
    // Video has granularity 1 and fills what is left. For audio it is the chunk length, so n ends
    // as the whole chunk or 0, and 0 moves the chunk to the next packet.
    n -= n % granularity;
    if (n == 0) {
      // Even an empty packet cannot take it: the chunk is too large.
      if (c->dwPayloadCount == 0) return ASFMUX_E_KIND;
      MarkFull(c);
      continue;
    }
    uint8_t* p = c->pbyPacket + c->dwFill;
    p[0] = uint8_t(stream | (key ? 0x80 : 0));
    p[1] = object;
    vt::StoreLE32(p + 2, done);
    // Eight bytes follow, repeated in each fragment: the size of the whole object and its
    // presentation time.
    p[6] = 8;
    vt::StoreLE32(p + 7, len);
    vt::StoreLE32(p + 11, time);
    vt::StoreLE16(p + 15, uint16_t(n));
    std::memcpy(p + ASFMUX_PAYLOAD_HEAD, data + done, n);
    c->dwFill += ASFMUX_PAYLOAD_HEAD + n;
    c->dwRemaining -= ASFMUX_PAYLOAD_HEAD + n;
    ++c->dwPayloadCount;
    if (key) c->dwKey = 1;
    done += n;
    // With 17 bytes or fewer left, a payload head and one data byte no longer fit.
    if (c->dwRemaining <= ASFMUX_PAYLOAD_HEAD || c->dwPayloadCount >= ASFMUX_MAX_PAYLOADS) MarkFull(c);
  }
  return ASFMUX_OK;
}

}  // namespace

extern "C" {

uint32_t ASFMUX_CheckPara(AsfPackContext* c) {
  if (c == nullptr) return ASFMUX_E_NULL;
  if (c->dwMode > 1) return ASFMUX_E_MODE;
  if (c->dwPacketSize == 0) c->dwPacketSize = ASFMUX_DEFAULT_PACKET;
  c->dwHeaderCap = ASFMUX_HEADER_CAP;
  c->dwPacketCap = c->dwPacketSize;
  return ASFMUX_OK;
}

// Expects the sizes from ASFMUX_CheckPara and both buffers in place. The 128-byte minimum keeps
// the later "packet size - 31" from wrapping.
uint32_t ASFMUX_Create(AsfPackContext* c) {
  if (c == nullptr || c->pbyHeader == nullptr || c->pbyPacket == nullptr || c->dwPacketCap < c->dwPacketSize ||
      c->dwPacketSize < 128)
    return ASFMUX_E_NULL;
  c->dwHeaderBuilt = 0;
  c->dwHeaderLen = 0;
  c->byVideoObject = c->byAudioObject = 0;
  c->dwRemaining = c->dwPayloadCount = c->dwPadding = c->dwFill = c->dwInHand = 0;
  c->dwSendTime = c->dwDuration = c->dwKey = 0;
  c->dwAudioTime = c->dwVideoTime = 0;
  c->dwLargestAudioChunk = 0;
  c->dwPacketCount = 0;
  c->dwHeaderSent = 0;
  return ASFMUX_OK;
}

uint32_t ASFMUX_Process(AsfPackContext* c, const AsfPackFrame* f) {
  if (c == nullptr || f == nullptr || f->pData == nullptr || f->dwLength == 0) return ASFMUX_E_NULL;
  const bool audio = f->dwKind == ASFMUX_KIND_AUDIO;
  if (!audio && (f->dwKind < ASFMUX_KIND_I || f->dwKind > ASFMUX_KIND_B)) return ASFMUX_E_KIND;
  if (audio && c->dwAudioStream == 0) return ASFMUX_OK;  // no such stream: dropped
  if (f->dwKind == ASFMUX_KIND_I) {
    if (f->dwWidth) c->dwWidth = f->dwWidth;
    if (f->dwHeight) c->dwHeight = f->dwHeight;
  }
  if (!c->dwHeaderBuilt) {
    if (audio) {
      const uint32_t chunk = f->dwLength < c->dwPacketSize - 31 ? f->dwLength : c->dwPacketSize - 31;
      if (chunk > c->dwLargestAudioChunk) c->dwLargestAudioChunk = chunk;
    }
    uint32_t r = BuildHeader(c);
    if (r != ASFMUX_OK) return r;
    r = SendHeader(c);
    if (r != ASFMUX_OK) return r;
  }
  if (!audio) {
    // The object number is one byte in the payload and wraps from 255 to 0; all fragments of an
    // object share it.
    ++c->byVideoObject;
    c->dwVideoTime = f->dwTimeStamp;
    return WriteObject(c, c->dwVideoStream, c->byVideoObject, f->pData, f->dwLength, 1, f->dwTimeStamp,
                       f->dwDuration, f->dwKind == ASFMUX_KIND_I);
  }
  // 31 is packet head plus payload head, so the longest chunk exactly fills an empty packet. With
  // 4096-byte packets, 8130 bytes lasting 200 ms become two objects of 4065 bytes, stamped t and t
  // + 100.
  const uint32_t chunk = f->dwLength < c->dwPacketSize - 31 ? f->dwLength : c->dwPacketSize - 31;
  if (chunk > c->dwLargestAudioChunk) c->dwLargestAudioChunk = chunk;
  const uint32_t full = f->dwLength / chunk;
  const uint32_t step = full ? f->dwDuration / full : 0;
  uint32_t time = f->dwTimeStamp;
  for (uint32_t at = 0; at < f->dwLength; at += chunk) {
    const uint32_t n = f->dwLength - at < chunk ? f->dwLength - at : chunk;
    ++c->byAudioObject;
    const uint32_t r = WriteObject(c, c->dwAudioStream, c->byAudioObject, f->pData + at, n, n, time,
                                   f->dwDuration, false);
    if (r != ASFMUX_OK) return r;
    if (n == chunk) time += step;
  }
  c->dwAudioTime = f->dwTimeStamp + f->dwDuration;
  return ASFMUX_OK;
}

uint32_t ASFMUX_Flush(AsfPackContext* c) {
  if (c == nullptr) return ASFMUX_E_NULL;
  // The last packet is stamped with the later of the last video stamp and the end of the last
  // audio frame, not with dwSendTime.
  const uint32_t end = c->dwVideoTime > c->dwAudioTime ? c->dwVideoTime : c->dwAudioTime;
  if (!c->dwInHand) return SendHeader(c);
  return ClosePacket(c, end, 1);
}

// The buffers belong to the caller, so nothing is released; a packet still in hand is not written.
uint32_t ASFMUX_Destroy(AsfPackContext* c) { return c == nullptr ? ASFMUX_E_NULL : ASFMUX_OK; }

}  // extern "C"
