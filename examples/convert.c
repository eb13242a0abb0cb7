/* Converts a PS or TS file into another container through the public
 * interface, feeding it in 64 KiB pieces as a stream would arrive, or with -f
 * handing the file to the library, which reads it on a worker of its own
 * (progress bar on stderr).
 *
 *   convert [-f] <source> <target> <source-format> <target-format> [video-codec [audio-codec]]
 *
 * Formats and codecs are the numbers of the public header, decimal or 0x-hex
 * (2 PS, 3 TS, 5 MP4; 0x100 H.264, 5 H.265, 0x2001 AAC). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "veltrane.h"

static int fail(const char* what, uint32_t status) {
  fprintf(stderr, "%s failed: 0x%08X\n", what, (unsigned)status);
  return 1;
}

/* Reports of the worker: their code, and whether any came. */
static void on_error(ErrDetailInfo* info, void* user) {
  fprintf(stderr, "\nerror 0x%08X at %u%%\n", (unsigned)info->nErrCode, (unsigned)info->dwPercent);
  *(int*)user = 1;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* File mode: the library reads the source; Stop once all of it is read. */
static int convert_file(void* handle, const char* src, const char* dst) {
  int failed = 0;
  VELTRA_RegisterErrDetailCallBack(handle, on_error, &failed);
  uint32_t status = VELTRA_Start(handle, src, dst);
  if (status != VELTRA_OK) {
    VELTRA_Stop(handle);
    VELTRA_Release(handle);
    return fail("VELTRA_Start", status);
  }
  uint32_t percent = 0;
  int bar = -1;
  while (percent < 100) {
    status = VELTRA_GetTransPercent(handle, &percent);
    if (status != VELTRA_OK) break;
    if ((int)percent != bar) {
      bar = (int)percent;
      fprintf(stderr, "\r[%-50.*s] %3u%%", bar / 2, "##################################################",
              (unsigned)percent);
    }
    if (percent < 100) sleep_ms(20);
  }
  fprintf(stderr, "\n");
  uint32_t stopped = VELTRA_Stop(handle);
  uint32_t released = VELTRA_Release(handle);
  if (status != VELTRA_OK) return fail("VELTRA_GetTransPercent", status);
  if (stopped != VELTRA_OK) return fail("VELTRA_Stop", stopped);
  if (released != VELTRA_OK) return fail("VELTRA_Release", released);
  if (failed) return 1;
  printf("%s -> %s\n", src, dst);
  return 0;
}

int main(int argc, char** argv) {
  int file_mode = argc > 1 && strcmp(argv[1], "-f") == 0;
  if (file_mode) {
    --argc;
    ++argv;
  }
  if (argc < 5) {
    fprintf(stderr, "usage: convert [-f] <source> <target> <source-format> <target-format> [video-codec [audio-codec]]\n");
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

  if (file_mode) {
    void* handle = NULL;
    uint32_t status = VELTRA_Create(&handle, &info);
    if (status != VELTRA_OK) return fail("VELTRA_Create", status);
    return convert_file(handle, src, dst);
  }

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
