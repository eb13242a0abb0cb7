/* Converts a PS or TS file into another container through the public
 * interface, feeding it in 64 KiB pieces as a stream would arrive.
 *
 *   convert <source> <target> <source-format> <target-format> [video-codec [audio-codec]]
 *
 * Formats and codecs are the numbers of the public header, decimal or 0x-hex
 * (2 PS, 3 TS, 5 MP4; 0x100 H.264, 5 H.265, 0x2001 AAC). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "veltrane.h"

static int fail(const char* what, uint32_t status) {
  fprintf(stderr, "%s failed: 0x%08X\n", what, (unsigned)status);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s <source> <target> <source-format> <target-format> [video-codec [audio-codec]]\n",
            argv[0]);
    return 2;
  }
  const char* src = argv[1];
  const char* dst = argv[2];
  MediaInfoHeader header;
  memset(&header, 0, sizeof(header));
  memcpy(header.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  header.wVersion = 0x0102;
  header.wSystemFormat = (uint16_t)strtoul(argv[3], NULL, 0);
  header.wVideoCodec = (uint16_t)(argc > 5 ? strtoul(argv[5], NULL, 0) : VIDEO_H264);
  header.wAudioCodec = (uint16_t)(argc > 6 ? strtoul(argv[6], NULL, 0) : AUDIO_AAC);

  TransInfo info;
  memset(&info, 0, sizeof(info));
  info.pMediaHeader = (uint8_t*)&header;
  info.dwHeaderLen = sizeof(header);
  info.enTgtType = (uint32_t)strtoul(argv[4], NULL, 0);

  FILE* in = fopen(src, "rb");
  if (in == NULL) {
    perror(src);
    return 1;
  }
  fseek(in, 0, SEEK_END);
  long total = ftell(in);
  fseek(in, 0, SEEK_SET);

  void* handle = NULL;
  uint32_t status = VELTRA_Create(&handle, &info);
  if (status != VELTRA_OK) {
    fclose(in);
    return fail("VELTRA_Create", status);
  }
  status = VELTRA_Start(handle, NULL, dst);
  if (status != VELTRA_OK) {
    VELTRA_Release(handle);
    fclose(in);
    return fail("VELTRA_Start", status);
  }

  static uint8_t piece[64 * 1024];
  long fed = 0;
  int last_percent = -1;
  size_t got;
  while ((got = fread(piece, 1, sizeof(piece), in)) > 0) {
    status = VELTRA_InputData(handle, STREAM_DATA, piece, (int32_t)got);
    if (status != VELTRA_OK) break;
    fed += (long)got;
    int percent = total > 0 ? (int)(fed * 100 / total) : 100;
    if (percent != last_percent) {
      printf("\r%3d%%", percent);
      fflush(stdout);
      last_percent = percent;
    }
  }
  printf("\n");
  fclose(in);
  if (status != VELTRA_OK) {
    VELTRA_Stop(handle);
    VELTRA_Release(handle);
    return fail("VELTRA_InputData", status);
  }
  status = VELTRA_Stop(handle);
  uint32_t released = VELTRA_Release(handle);
  if (status != VELTRA_OK) return fail("VELTRA_Stop", status);
  if (released != VELTRA_OK) return fail("VELTRA_Release", released);
  printf("%s -> %s\n", src, dst);
  return 0;
}
