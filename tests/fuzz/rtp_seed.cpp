// Writes what this library's RTP target makes of a TS file as packets, each
// behind a 2-byte big-endian length, for the seeds of the RTP targets: the
// packets of its own writer (MFI bytes, private flags, private units), and
// with "encrypt" those of an encrypted source as its key decrypts them.
// Usage: rtp_seed FILE.ts [encrypt] > OUT
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "veltrane.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kLimit = 60000;  // within the targets' input length

void Collect(OutputDataInfo* info, void* user) {
  auto* out = static_cast<Bytes*>(user);
  // The media header and the parameter-set record are no packets.
  if (info->DataType == OUTPUT_DATA_HEADER || info->DataType == OUTPUT_DATA_RTP_PARAM) return;
  if (info->DataLen == 0 || info->DataLen > 0xFFFF || out->size() + 2 + info->DataLen > kLimit) return;
  out->push_back(uint8_t(info->DataLen >> 8));
  out->push_back(uint8_t(info->DataLen));
  out->insert(out->end(), info->pData, info->pData + info->DataLen);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool ok = false;
  Bytes src = vt::test::ReadFileBytes(argv[1], &ok);
  if (!ok) return 1;
  const bool encrypt = argc > 2 && std::strcmp(argv[2], "encrypt") == 0;
  MediaInfoHeader h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  h.wVersion = 0x0102;
  h.wSystemFormat = SYSTEM_TS;
  h.wVideoCodec = VIDEO_H264;
  h.wAudioCodec = AUDIO_AAC;
  h.byAudioChannels = 2;
  h.byAudioBitsPerSample = 16;
  h.dwAudioSampleRate = 44100;
  TransInfo info;
  std::memset(&info, 0, sizeof info);
  info.pMediaHeader = reinterpret_cast<uint8_t*>(&h);
  info.dwHeaderLen = sizeof h;
  info.enTgtType = SYSTEM_RTP;
  info.dwTgtPacketSize = 1400;
  void* handle = nullptr;
  if (VELTRA_Create(&handle, &info) != VELTRA_OK) return 1;
  Bytes out;
  VELTRA_RegisterOutputDataCallBack(handle, &Collect, &out);
  if (encrypt) {
    // The key the api_ targets set.
    static const uint8_t key[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                    0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
    VELTRA_SetEncryptKey(handle, ENCRYPT_AES128, key, 128);
  }
  uint32_t r = VELTRA_Start(handle, nullptr, nullptr);
  for (size_t at = 0; r == VELTRA_OK && at < src.size() && out.size() < kLimit; at += 4096) {
    const size_t n = src.size() - at < 4096 ? src.size() - at : 4096;
    r = VELTRA_InputData(handle, STREAM_DATA, src.data() + at, int32_t(n));
  }
  VELTRA_Stop(handle);
  VELTRA_Release(handle);
  if (out.empty()) return 1;
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
