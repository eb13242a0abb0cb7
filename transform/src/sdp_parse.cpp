/*
 * Turns session description text into the track entries of SdpSessionInfo, one line at a time.
 * Media lines append entries, and attribute lines then fill entries that already exist, most of
 * them chosen by payload type, so a media line has to come before the rtpmap and fmtp lines that
 * describe it. The helpers walk NUL-terminated copies through a Cursor, and unrecognised input is
 * passed over without an error. The entry point owns two heap buffers, one for the current line
 * and one lent down to the fmtp reader for values.
 */
#include "sdp_parse.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kLineCap = 16384;
constexpr uint32_t kMaxExtra = 1024;

// A cursor over one NUL-terminated line copy.
struct Cursor {
  const char* p;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void sdp_skip_space(Cursor* c) {
  while (IsSpace(*c->p)) ++c->p;
}

// Copies at most size - 1 characters up to one of `delims` (or the end) into
// `buf`, always terminated; the cursor stops at the delimiter.
void sdp_get_token(char* buf, uint32_t size, const char* delims, Cursor* c) {
  // Characters beyond the buffer are dropped but still stepped over, so an overlong field cannot
  // spill its tail into the next one. The size must be at least 1, as the terminator is always
  // written.
  uint32_t n = 0;
  while (*c->p != '\0' && std::strchr(delims, *c->p) == nullptr) {
    if (n + 1 < size) buf[n++] = *c->p;
    ++c->p;
  }
  buf[n] = '\0';
}

bool sdp_match_prefix(const char* s, const char* prefix, const char** rest) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(s, prefix, n) != 0) return false;
  *rest = s + n;
  return true;
}

uint32_t Decimal(const char* s) {
  // The sum is 64 bits wide and the loop stops once it passes 32 bits, so large numbers saturate
  // at 0xFFFFFFFF instead of wrapping. Text without a leading digit gives 0, which callers cannot
  // tell from a real 0.
  uint64_t v = 0;
  while (*s >= '0' && *s <= '9' && v <= 0xFFFFFFFFull) v = v * 10 + uint32_t(*s++ - '0');
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs of hexadecimal digits (blanks skipped) up to the first other
// character; at most `cap` bytes are written, the count of all pairs is
// answered so that the caller can tell an overflow.
uint32_t sdp_hex_decode(const char* s, uint8_t* out, uint32_t cap) {
  uint32_t n = 0;
  for (;;) {
    while (*s == ' ' || *s == '\t') ++s;
    const int hi = HexDigit(s[0]);
    if (hi < 0) break;
    // The second digit is read only after the first proved valid, so the terminator is not passed.
    // An unpaired last digit is dropped: "01B" yields the single byte 0x01.
    const int lo = HexDigit(s[1]);
    if (lo < 0) break;
    if (n < cap) out[n] = uint8_t(hi << 4 | lo);
    ++n;
    s += 2;
  }
  return n;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes Base64 up to "=" or any character outside the alphabet; at most
// `cap` bytes.
uint32_t sdp_base64_decode(const char* s, uint8_t* out, uint32_t cap) {
  uint32_t n = 0, acc = 0, bits = 0;
  for (; *s != '\0'; ++s) {
    const int v = Base64Value(*s);
    if (v < 0) break;
    // Older bits may fall off the top of acc, because only the lowest `bits` bits are still
    // pending. For "Z0I=" the values 25, 52 and 8 give 0x67 after the second character and 0x42
    // after the third; the two bits left over are discarded at "=".
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n == cap) break;
      out[n++] = uint8_t(acc >> bits);
    }
  }
  return n;
}

// Expects the text behind the payload type, as in "PCMA/8000/2": codec 0x7111, clock 8000, 2
// channels. An unknown name leaves nCodec as it was, so a codec set from a static payload type
// survives.
void sdp_parse_rtpmap(const char* value, SdpTrackInfo* e) {
  Cursor c{value};
  while (*c.p == '/' || *c.p == ' ' || *c.p == '\t') ++c.p;
  char name[256];
  sdp_get_token(name, sizeof(name), "/ \t", &c);
  static const struct {
    const char* name;
    uint32_t codec;
  } kNames[] = {{"H264", 0x100}, {"h264", 0x100}, {"MP4V-ES", 3}, {"H265", 5}, {"h265", 5}, {"SVAC", 6},
                {"JPEG", 4}, {"G726-16", 0x7262}, {"mpeg4-generic", 0x2001}, {"MPEG4-GENERIC", 0x2001},
                {"PCMA", 0x7111}, {"PCMU", 0x7110}, {"G7221", 0x7221}, {"PCM", 0x7001}};
  for (const auto& k : kNames)
    if (std::strcmp(name, k.name) == 0) e->nCodec = k.codec;
  while (*c.p == '/' || *c.p == ' ' || *c.p == '\t') ++c.p;
  char token[64];
  sdp_get_token(token, sizeof(token), "/", &c);
  e->nClockRate = Decimal(token);
  // Only audio entries (kind 2) carry a channel count here; a missing one means mono.
  if (e->nKind != 2) return;
  while (*c.p == '/' || *c.p == ' ' || *c.p == '\t') ++c.p;
  sdp_get_token(token, sizeof(token), "/", &c);
  e->nChannels = token[0] == '\0' ? 1 : Decimal(token);
}

// Reads the key=value pairs; an overflow of extra stops the whole list.
void sdp_parse_fmtp(const char* value, SdpTrackInfo* e, char* vbuf) {
  Cursor c{value};
  while (*c.p != '\0') {
    while (*c.p == ' ' || *c.p == '\t' || *c.p == '/') ++c.p;
    if (*c.p == '\0') break;
    char key[256];
    // The key ends at "=" or ";" but the value only at ";", so the "=" padding of Base64 stays
    // inside the value. A key without "=" simply gets an empty value.
    sdp_get_token(key, sizeof(key), "=;", &c);
    if (*c.p == '=') ++c.p;
    while (*c.p == ' ' || *c.p == '\t' || *c.p == '/') ++c.p;
    sdp_get_token(vbuf, kLineCap, ";", &c);
    if (*c.p == ';') ++c.p;
    if (std::strcmp(key, "config") == 0) {
      // The configuration is taken only once the codec is known to be 3, so the rtpmap line has to
      // precede this fmtp line.
      if (e->nCodec != 3) continue;
      uint8_t tmp[kMaxExtra];
      const uint32_t n = sdp_hex_decode(vbuf, tmp, kMaxExtra);
      // The decoder counts every pair but stores only kMaxExtra bytes, so a larger count means tmp
      // is incomplete and must not be copied.
      if (n > kMaxExtra) return;
      // Replaces whatever extra held, whereas the parameter sets below are appended.
      std::memcpy(e->extra, tmp, n);
      e->extra_len = n;
    } else if (std::strcmp(key, "sprop-parameter-sets") == 0 || std::strcmp(key, "sprop-vps") == 0 ||
               std::strcmp(key, "sprop-sps") == 0 || std::strcmp(key, "sprop-pps") == 0) {
      Cursor items{vbuf};
      while (*items.p != '\0') {
        char item[1024];
        sdp_get_token(item, sizeof(item), ",", &items);
        if (*items.p == ',') ++items.p;
        uint8_t tmp[kMaxExtra];
        const uint32_t n = sdp_base64_decode(item, tmp, kMaxExtra);
        if (n == 0) continue;
        // Checked before either copy, so extra keeps the complete sets gathered so far when the
        // next one does not fit. A 20-byte set takes 24 bytes, start code included.
        if (e->extra_len + 4 + n > kMaxExtra) return;
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        std::memcpy(e->extra + e->extra_len, kStart, 4);
        std::memcpy(e->extra + e->extra_len + 4, tmp, n);
        e->extra_len += 4 + n;
      }
    }
  }
}

// Every entry with the payload type named in front of `value`.
template <typename F>
void ForPayloadType(const char* value, SdpSessionInfo* info, F apply) {
  // The match runs over all entries, not just those of the latest media line, so both entries of
  // one video line receive the same attributes.
  Cursor c{value};
  char token[64];
  sdp_get_token(token, sizeof(token), " \t", &c);
  const uint32_t pt = Decimal(token);
  sdp_skip_space(&c);
  for (uint32_t i = 0; i < info->nTrackCount; ++i)
    if (info->track_info[i].nPayloadType == pt) apply(c.p, &info->track_info[i]);
}

// Reads exactly `digits` hexadecimal digits; false when they are not there.
bool HexValue(const char* s, uint32_t digits, uint32_t* out) {
  // The terminator is not a hexadecimal digit, so a short string fails before it is overrun. More
  // than 8 digits would push the first ones out of the result, and zero digits succeed with 0.
  uint32_t v = 0;
  for (uint32_t i = 0; i < digits; ++i) {
    const int d = HexDigit(s[i]);
    if (d < 0) return false;
    v = (v << 4) | uint32_t(d);
  }
  *out = v;
  return true;
}

void sdp_parse_line(char type, const char* value, SdpSessionInfo* info, char* vbuf) {
  if (type == 'm') {
    Cursor c{value};
    char media[64], token[64];
    sdp_get_token(media, sizeof(media), " \t\r\n", &c);
    // A video line takes two entries and an audio line one, so one of each fills the limit of
    // three. A line that would exceed it is ignored whole, as are other media types.
    uint32_t add = std::strcmp(media, "audio") == 0 ? 1 : std::strcmp(media, "video") == 0 ? 2 : 0;
    if (add == 0 || info->nTrackCount + add > 3) return;
    for (int i = 0; i < 2; ++i) {  // port and protocol
      sdp_skip_space(&c);
      sdp_get_token(token, sizeof(token), " \t\r\n", &c);
    }
    sdp_skip_space(&c);
    sdp_get_token(token, sizeof(token), " \t\r\n", &c);
    const uint32_t pt = Decimal(token);
    for (uint32_t i = 0; i < add; ++i) {
      SdpTrackInfo* e = &info->track_info[info->nTrackCount++];
      e->nKind = add == 1 ? 2 : 1;
      e->nPayloadType = pt;
      // Defaults for payload types usable without an rtpmap line; type 8, for example, gets 0x7111
      // at 8000. A later rtpmap line for the same type overrides them.
      const struct {
        uint32_t pt, codec, clock;
      } kStatic[] = {{0, 0x7110, 8000}, {8, 0x7111, 8000}, {14, 0x2000, 90000}, {26, 4, 90000}};
      for (const auto& s : kStatic) {
        if (s.pt != pt) continue;
        e->nCodec = s.codec;
        e->nClockRate = s.clock;
        e->nChannels = 1;
      }
    }
    return;
  }
  if (type != 'a') return;
  const char* rest;
  if (sdp_match_prefix(value, "rtpmap:", &rest)) {
    ForPayloadType(rest, info, [](const char* v, SdpTrackInfo* e) { sdp_parse_rtpmap(v, e); });
  } else if (sdp_match_prefix(value, "fmtp:", &rest)) {
    ForPayloadType(rest, info, [vbuf](const char* v, SdpTrackInfo* e) { sdp_parse_fmtp(v, e, vbuf); });
  } else if (sdp_match_prefix(value, "ssrc:", &rest)) {
    uint32_t v = 0;
    int n = 0;
    while (n < 8 && HexDigit(rest[n]) >= 0) v = (v << 4) | uint32_t(HexDigit(rest[n++]));
    if (n == 0) return;
    // Zero counts as "not set yet", so the first non-zero value stays and later ssrc lines do not
    // replace it.
    for (uint32_t i = 0; i < info->nTrackCount; ++i)
      if (info->track_info[i].nKind == 1 && info->track_info[i].nSsrc == 0) info->track_info[i].nSsrc = v;
  } else if (sdp_match_prefix(value, "v_ssrc:string", &rest)) {
    // Up to two items: entry number (hex, 1 or 2), three characters, eight
    // hexadecimal digits, one character. Every read stops at the line's end.
    Cursor c{rest};
    for (int item = 0; item < 2; ++item) {
      char token[4];
      sdp_get_token(token, sizeof(token), " \t", &c);
      uint32_t number = 0;
      // The blank ending the number is not consumed here; it is the first of the three characters
      // skipped below.
      if (!HexValue(token, uint32_t(std::strlen(token)), &number) || token[0] == '\0') break;
      if (number != 1 && number != 2) break;
      for (int i = 0; i < 3 && *c.p != '\0'; ++i) ++c.p;
      uint32_t ssrc = 0;
      if (!HexValue(c.p, 8, &ssrc)) break;
      c.p += 8;
      if (*c.p != '\0') ++c.p;
      SdpTrackInfo* e = &info->track_info[number - 1];
      e->nKind = 1;
      // Reverses the byte order: the digits "12345678" are stored as 0x78563412.
      e->nSsrc = ((ssrc & 0xFF) << 24) | ((ssrc & 0xFF00) << 8) | ((ssrc >> 8) & 0xFF00) | (ssrc >> 24);
    }
    info->nTrackCount = 2;
  } else if (sdp_match_prefix(value, "camera_mark:int", &rest)) {
    const uint32_t v = Decimal(rest);
    for (uint32_t i = 0; i < info->nTrackCount; ++i) info->track_info[i].nCameraMark = v;
  } else if (sdp_match_prefix(value, "Media_header:MEDIAINFO=", &rest)) {
    // The header needs all 80 digits; anything shorter leaves it absent.
    uint8_t h[40];
    // Decoded into a local array first, so text that breaks off midway leaves byMediaHeader
    // untouched.
    for (int i = 0; i < 40; ++i) {
      uint32_t v = 0;
      if (!HexValue(rest + 2 * i, 2, &v)) return;
      h[i] = uint8_t(v);
    }
    std::memcpy(info->byMediaHeader, h, sizeof(h));
  }
}

}  // namespace

// The caller's zeroing matters: nTrackCount and extra_len are continued from their current values,
// and a zero nSsrc marks a free slot. If either buffer cannot be allocated, info is left
// unchanged.
void sdp_parse(const char* text, int32_t length, SdpSessionInfo* info) {
  if (text == nullptr || info == nullptr || length <= 0) return;
  char* line = static_cast<char*>(std::malloc(kLineCap));
  // Has to be kLineCap bytes, because the fmtp reader passes that size when it copies a value into
  // it.
  char* vbuf = static_cast<char*>(std::malloc(kLineCap));
  if (line == nullptr || vbuf == nullptr) {
    std::free(line);
    std::free(vbuf);
    return;
  }
  const char* p = text;
  const char* end = text + length;
  for (;;) {
    while (p < end && IsSpace(*p)) ++p;
    if (p == end || *p == '\0') break;
    const char type = *p++;
    if (p < end && *p == '=') ++p;
    uint32_t n = 0;
    while (p < end && *p != '\r' && *p != '\n' && *p != '\0') {
      // Keeps the first 16383 characters of a line; the rest is consumed so that parsing resumes
      // at the next line.
      if (n + 1 < kLineCap) line[n++] = *p;
      ++p;
    }
    line[n] = '\0';
    sdp_parse_line(type, line, info, vbuf);
    while (p < end && *p != '\n' && *p != '\0') ++p;
    if (p < end && *p == '\n') ++p;
  }
  std::free(line);
  std::free(vbuf);
}
