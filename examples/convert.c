/* Converts a PS or TS file into another container through the public
 * interface: fed in 64 KiB pieces as a stream would arrive, or with -f handed
 * to the library, which reads it on a worker of its own. Run with --help for
 * the options and the names of formats and codecs.
 *
 * The library writes the target file itself for every target but fragmented
 * MP4 (12), which it hands out through the callbacks only; for that target
 * this program assembles the file from the pieces (write_fmp4_piece). */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "veltrane.h"

/* One row ties a word of the command line to its number and its help text. Every table of this
   type ends with a row whose name is NULL: print_names and parse_name take no count and stop only
   there, so a table without that row would be read past its end. */
typedef struct Name {
  const char* name;
  uint32_t value;
  const char* meaning;
} Name;

static const Name kSources[] = {
    {"ps", SYSTEM_PS, "MPEG-2 program stream"},
    {"ts", SYSTEM_TS, "MPEG-2 transport stream"},
    {NULL, 0, NULL},
};

/* The chosen value goes unchanged into info.enTgtType. main compares that value, not the word,
   with SYSTEM_MPEG4_FRAG, so the number typed in place of "fmp4" leads to the same assembly of the
   file from the callbacks. */
static const Name kTargets[] = {
    {"raw", SYSTEM_RAW, "the frames behind the media header"},
    {"ps", SYSTEM_PS, "MPEG-2 program stream"},
    {"ts", SYSTEM_TS, "MPEG-2 transport stream"},
    {"mp4", SYSTEM_MPEG4, "MP4, index at the end"},
    {"mp4-front", SYSTEM_MPEG4_FRONT_INDEX, "MP4, index in front"},
    {"fmp4", SYSTEM_MPEG4_FRAG, "fragmented MP4 (written from the callbacks)"},
    {"mp4-reserved", SYSTEM_MPEG4_RESERVED_INDEX, "MP4, index in a reserved area in front"},
    {"wav", SYSTEM_WAV, "WAV (audio only: PCM, G.711)"},
    {NULL, 0, NULL},
};

/* "none" is not the same as leaving the argument out: without a fifth argument main keeps
   VIDEO_H264. */
static const Name kVideoCodecs[] = {
    {"none", CODEC_NONE, "no video"},
    {"mpeg2", VIDEO_MPEG2, "MPEG-2 video"},
    {"mpeg4", VIDEO_MPEG4, "MPEG-4 Part 2"},
    {"mjpeg", VIDEO_MJPEG, "Motion JPEG"},
    {"h265", VIDEO_H265, "H.265 / HEVC"},
    {"h264", VIDEO_H264, "H.264 / AVC"},
    {NULL, 0, NULL},
};

/* The audio codec is the sixth positional argument and can only follow a video codec. A source
   with audio alone therefore names both, for example "none pcm". */
static const Name kAudioCodecs[] = {
    {"none", CODEC_NONE, "no audio"},
    {"mp2", AUDIO_MPEG, "MPEG audio"},
    {"aac", AUDIO_AAC, "AAC (ADTS)"},
    {"pcm", AUDIO_PCM, "PCM"},
    {"ulaw", AUDIO_G711U, "G.711 u-law"},
    {"alaw", AUDIO_G711A, "G.711 A-law"},
    {NULL, 0, NULL},
};

/* Holds the fallback for an empty or absent argv[0]; otherwise main points it into argv[0], behind
   the last slash. Either way the text is not owned here and must not be freed. */
static const char* g_program = "veltrane_convert";

/* The name column of 13 leaves room for the longest word, "mp4-reserved" with 12 characters; a
   longer one would push its row out of line. */
static void print_names(FILE* out, const char* title, const Name* names) {
  fprintf(out, "%s:\n", title);
  for (; names->name != NULL; ++names)
    fprintf(out, "  %-13s 0x%-6X %s\n", names->name, (unsigned)names->value, names->meaning);
}

/* The caller picks the stream: --help prints to stdout and exits with 0, while too few arguments
   print the same text to stderr and exit with 2. */
static void usage(FILE* out) {
  fprintf(out,
          "usage: %s [options] <source> <target> <source-format> <target-format> [video-codec [audio-codec]]\n"
          "\n"
          "Converts <source> into <target> without decoding. Formats and codecs are the names\n"
          "below or the numbers of the public header (decimal or 0x-hex); the codecs default\n"
          "to h264 and aac.\n"
          "\n"
          "options:\n"
          "  -f, --file         hand the source path to the library (file mode); without it\n"
          "                     the source is fed in 64 KiB pieces (stream mode)\n"
          "  --rate HZ          audio sample rate of the media header (G.711, PCM)\n"
          "  --channels N       audio channels of the media header (G.711, PCM)\n"
          "  --bits N           audio bits per sample of the media header (G.711, PCM)\n"
          "  --resplit          re-split program-stream packets that do not follow frame\n"
          "                     boundaries into frames (capacity code 6)\n"
          "  --packet-size N    size parameter of the target (PS and TS piece size, reserved\n"
          "                     index size of mp4-reserved)\n"
          "  -h, --help         print this text\n"
          "\n"
          "Exit status: 0 done, 1 a call failed or nothing was written, 2 usage error.\n\n",
          g_program);
  print_names(out, "source formats", kSources);
  print_names(out, "target formats", kTargets);
  print_names(out, "video codecs", kVideoCodecs);
  print_names(out, "audio codecs", kAudioCodecs);
}

/* Returns the exit status so that main can report and leave in one statement. main uses it only
   before VELTRA_Create, when there is no handle or file to give back. */
static int usage_error(const char* what, const char* arg) {
  fprintf(stderr, "%s: %s '%s' (see %s --help)\n", g_program, what, arg, g_program);
  return 2;
}

/* A whole decimal or 0x-hex number that fits 32 bits. */
static int parse_number(const char* text, uint32_t* value) {
  char* end = NULL;
  unsigned long long v;
  /* An empty text would pass the checks below, because strtoull reads nothing and leaves end at
     the terminator. A minus sign is accepted by strtoull and negates in unsigned arithmetic:
     "-18446744073709551615" would come out as 1. */
  if (text[0] == '\0' || text[0] == '-' || text[0] == '+') return 0;
  /* strtoull sets errno on overflow but does not clear it on success, so a value left by an
     earlier call would refuse a good number. */
  errno = 0;
  /* Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, and a leading zero means
     octal, so "010" gives 8. */
  v = strtoull(text, &end, 0);
  /* Refuses a value beyond 64 bits (errno), trailing characters as in "12k", and a value that fits
     64 bits but not 32, such as 4294967296. *value is untouched on refusal. */
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return 0;
  *value = (uint32_t)v;
  return 1;
}

/* A name of the table or a number. */
static int parse_name(const Name* names, const char* text, uint32_t* value) {
  for (; names->name != NULL; ++names) {
    if (strcmp(names->name, text) == 0) {
      *value = names->value;
      return 1;
    }
  }
  /* Reached when no row matches exactly, upper and lower case included. No name in the tables
     starts with a digit, so a name cannot hide a number. */
  return parse_number(text, value);
}

/* Returns string literals, so the result is never NULL and needs no freeing. It serves both the
   status of a call and the code of an error report. */
static const char* code_meaning(uint32_t code) {
  switch (code) {
    case VELTRA_OK: return "VELTRA_OK";
    case VELTRA_E_HANDLE: return "VELTRA_E_HANDLE: invalid or empty handle";
    case VELTRA_E_SUPPORT: return "VELTRA_E_SUPPORT: not supported in this setting";
    case VELTRA_E_RESOURCE: return "VELTRA_E_RESOURCE: allocation, handle table or thread failed";
    case VELTRA_E_PARA: return "VELTRA_E_PARA: bad argument";
    case VELTRA_E_PRECONDITION: return "VELTRA_E_PRECONDITION: wrong state or order";
    case VELTRA_E_OVERFLOW: return "VELTRA_E_OVERFLOW: a buffer or size limit would be exceeded";
    case VELTRA_E_STOP: return "VELTRA_E_STOP: the handle is stopped";
    case VELTRA_E_FILE: return "VELTRA_E_FILE: file error, or no usable media header found";
    case VELTRA_E_MODULE: return "VELTRA_E_MODULE: a library below failed";
    case VELTRA_E_INSPECT: return "VELTRA_E_INSPECT: inspection found no usable format";
    case VELTRA_E_MEDIAINFO: return "VELTRA_E_MEDIAINFO: inspection result gives no media header";
    case VELTRA_E_DECRYPT: return "VELTRA_E_DECRYPT: encrypted data without a usable key";
    case VELTRA_E_NEED_MORE_DATA: return "VELTRA_E_NEED_MORE_DATA: more data needed";
    case VELTRA_E_INDEX_POSITION: return "VELTRA_E_INDEX_POSITION: the MP4 index position was found";
    case VELTRA_E_ENCRYPT: return "VELTRA_E_ENCRYPT: encryption not possible as requested";
    default: return "unknown code";
  }
}

/* What one conversion has handed out, and whether anything went wrong. The
 * callbacks run on the thread that converts (the caller's in stream mode, the
 * handle's worker in file mode); the main thread reads it after VELTRA_Stop,
 * which has joined the worker. */
typedef struct Run {
  /* Set on any failure and not cleared again, so a later call that succeeds cannot turn the exit
     status back to 0. */
  int failed;
  /* 1 while a progress bar stands on the current line of stderr without a newline. fail_call,
     on_error and main end that line before they print, or the message would run on behind the bar. */
  int progress_shown;
  unsigned long long frames[3]; /* video, audio, private */
  unsigned long long bytes[4];  /* video, audio, private, headers and indexes */
  unsigned long long pieces_other;
  /* Fragmented MP4 assembled here: the media bytes since the last segment
   * index piece wait until the next one has been written. */
  FILE* fmp4;
  /* Owned by the run: grown by write_fmp4_piece, emptied by setting pending_len to 0 so that the
     capacity is reused, and freed at the end of main. */
  uint8_t* pending;
  size_t pending_len;
  size_t pending_cap;
} Run;

/* Records the failure but does not leave the program, so the caller can still close its input and
   main still gets to VELTRA_Stop and VELTRA_Release. */
static void fail_call(Run* run, const char* what, uint32_t status) {
  if (run->progress_shown) fputc('\n', stderr);
  run->progress_shown = 0;
  fprintf(stderr, "%s: %s failed: 0x%08X (%s)\n", g_program, what, (unsigned)status, code_meaning(status));
  run->failed = 1;
}

/* A report alone makes the run fail, even if every library call returns VELTRA_OK. */
static void on_error(ErrDetailInfo* info, void* user) {
  Run* run = (Run*)user;
  if (run->progress_shown) fputc('\n', stderr);
  run->progress_shown = 0;
  fprintf(stderr, "%s: report 0x%08X (%s), %u bytes concerned, at %u%%\n", g_program, (unsigned)info->nErrCode,
          code_meaning(info->nErrCode), (unsigned)info->dwDataLen, (unsigned)info->dwPercent);
  run->failed = 1;
}

static int write_all(FILE* out, const uint8_t* data, size_t len) {
  /* Zero bytes count as written without a call of fwrite, since the pending buffer is still NULL
     when no media bytes have arrived. */
  return len == 0 || fwrite(data, 1, len, out) == len;
}

/* Target 12: the init segment (data type 12) comes once, after the first key
 * frame's bytes; every segment index piece (13) describes the media bytes
 * handed out since the previous piece and stands in front of them. */
static void write_fmp4_piece(Run* run, uint32_t type, const uint8_t* data, size_t len) {
  int ok = 1;
  if (type == OUTPUT_DATA_INDEX) {
    /* Written at once, past the pending bytes. If 1000 media bytes are waiting when the init
       segment comes, it lands in the file first, and those 1000 bytes follow behind the next
       segment index piece. */
    ok = write_all(run->fmp4, data, len);
  } else if (type == OUTPUT_DATA_FMP4_SIDX) {
    ok = write_all(run->fmp4, data, len) && write_all(run->fmp4, run->pending, run->pending_len);
    /* Emptied even if a write failed: the failure is recorded below, and keeping the bytes would
       put them behind the wrong index piece. */
    run->pending_len = 0;
  } else {
    if (run->pending_len + len > run->pending_cap) {
      /* Starts at 1 MiB and doubles until the piece fits: 900000 bytes waiting plus 200000 new
         ones exceed 1048576, so the buffer grows to 2 MiB. */
      size_t cap = run->pending_cap != 0 ? run->pending_cap : 1u << 20;
      uint8_t* grown;
      while (cap < run->pending_len + len) cap *= 2;
      /* The result goes into a variable of its own because realloc leaves the old block allocated
         when it fails; assigning NULL to pending would lose that block before main can free it. */
      grown = (uint8_t*)realloc(run->pending, cap);
      if (grown == NULL) {
        fprintf(stderr, "%s: out of memory\n", g_program);
        run->failed = 1;
        return;
      }
      run->pending = grown;
      run->pending_cap = cap;
    }
    memcpy(run->pending + run->pending_len, data, len);
    run->pending_len += len;
  }
  if (!ok) {
    fprintf(stderr, "%s: writing the target failed: %s\n", g_program, strerror(errno));
    run->failed = 1;
  }
}

/* Counts every piece; a frame counts once, at its last piece. */
static void on_piece(DetailFrameInfo* piece, void* user) {
  Run* run = (Run*)user;
  /* Stays -1 for headers and indexes, which have no frames and are counted together in the last
     slot of bytes. */
  int stream = -1;
  switch (piece->wDataType) {
    case OUTPUT_DATA_VIDEO: stream = 0; break;
    case OUTPUT_DATA_AUDIO: stream = 1; break;
    case OUTPUT_DATA_PRIVATE: stream = 2; break;
    default: break;
  }
  if (stream >= 0) {
    run->bytes[stream] += piece->raw_len;
    /* A frame handed out in three pieces adds its bytes three times but raises the frame count
       once. */
    if (piece->wLastPiece == 1) ++run->frames[stream];
  } else {
    run->bytes[3] += piece->raw_len;
    ++run->pieces_other;
  }
  /* fmp4 is opened before the conversion starts and stays NULL for other targets, where this
     callback only counts. */
  if (run->fmp4 != NULL) write_fmp4_piece(run, piece->wDataType, piece->pData, piece->raw_len);
}

static void show_progress(Run* run, unsigned percent) {
  static const char bar[] = "##################################################";
  /* With stderr sent to a file no bar is drawn, and progress_shown stays 0, so no stray newlines
     appear either. */
  if (!isatty(STDERR_FILENO)) return;
  /* The carriage return redraws the same line. The precision cuts the bar to half the percentage
     and the width pads it to 50, so 37% shows 18 marks and the closing bracket stays in place. */
  fprintf(stderr, "\r[%-50.*s] %3u%%", (int)(percent / 2), bar, percent);
  run->progress_shown = 1;
}

static void sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  /* nanosleep refuses a nanosecond part of a full second or more, hence the split: 1500 ms becomes
     1 s and 500000000 ns. */
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

/* File mode: the library reads the source; Stop once all of it is read. */
static void convert_file(Run* run, void* handle, const char* src, const char* dst) {
  uint32_t percent = 0;
  /* No percentage equals -1, so the first value is drawn even when it is 0. */
  int shown = -1;
  uint32_t status = VELTRA_Start(handle, src, dst);
  if (status != VELTRA_OK) {
    fail_call(run, "VELTRA_Start", status);
    return;
  }
  /* Polls the worker about every 20 ms; the loop ends at 100 or when the query itself fails. */
  while (percent < 100) {
    status = VELTRA_GetTransPercent(handle, &percent);
    if (status != VELTRA_OK) {
      fail_call(run, "VELTRA_GetTransPercent", status);
      break;
    }
    if ((int)percent != shown) {
      shown = (int)percent;
      show_progress(run, percent);
    }
    if (percent < 100) sleep_ms(20);
  }
}

/* Stream mode: the source in 64 KiB pieces, each read checked. */
static void convert_stream(Run* run, void* handle, const char* src, const char* dst) {
  /* Static to keep 64 KiB off the stack, which also means that two calls must not run at the same
     time. */
  static uint8_t piece[64 * 1024];
  long long total = -1, fed = 0;
  int shown = -1;
  uint32_t status;
  size_t got;
  FILE* in = fopen(src, "rb");
  if (in == NULL) {
    fprintf(stderr, "%s: cannot open %s: %s\n", g_program, src, strerror(errno));
    run->failed = 1;
    return;
  }
  /* The length is needed only for the percentage, but it makes a seekable source a requirement: a
     pipe fails here and ends as an error. */
  if (fseek(in, 0, SEEK_END) == 0) {
    total = ftell(in);
    if (fseek(in, 0, SEEK_SET) != 0) total = -1;
  }
  if (total < 0) {
    fprintf(stderr, "%s: cannot read %s: %s\n", g_program, src, strerror(errno));
    run->failed = 1;
    fclose(in);
    return;
  }
  /* The NULL source selects stream mode; the bytes then come through VELTRA_InputData. */
  status = VELTRA_Start(handle, NULL, dst);
  if (status != VELTRA_OK) {
    fail_call(run, "VELTRA_Start", status);
    fclose(in);
    return;
  }
  while ((got = fread(piece, 1, sizeof(piece), in)) > 0) {
    int percent;
    status = VELTRA_InputData(handle, STREAM_DATA, piece, (int32_t)got);
    if (status != VELTRA_OK) {
      fail_call(run, "VELTRA_InputData", status);
      break;
    }
    fed += (long long)got;
    /* The product is formed in long long, since it passes 32 bits already at about 43 MB. 65536 of
       200000 bytes give 32. A total of 0 would divide by zero and counts as 100. */
    percent = total > 0 ? (int)(fed * 100 / total) : 100;
    if (percent != shown) {
      shown = percent;
      show_progress(run, (unsigned)percent);
    }
  }
  /* fread returns 0 both at the end and on a read error; only ferror tells them apart. */
  if (ferror(in)) {
    fprintf(stderr, "%s: reading %s failed: %s\n", g_program, src, strerror(errno));
    run->failed = 1;
  }
  fclose(in);
}

int main(int argc, char** argv) {
  const char* positional[6];
  int npositional = 0, file_mode = 0, resplit = 0, i;
  /* These tell an option that was given from one left out: "--rate 0" is refused below, while no
     --rate at all leaves 0 in the media header. */
  int have_rate = 0, have_channels = 0, have_bits = 0;
  uint32_t rate = 0, channels = 0, bits = 0, packet_size = 0;
  uint32_t source_format, target_format, video = VIDEO_H264, audio = AUDIO_AAC, status;
  MediaInfoHeader header;
  TransInfo info;
  Run run;
  void* handle = NULL;

  if (argc > 0 && argv[0] != NULL && argv[0][0] != '\0') {
    const char* slash = strrchr(argv[0], '/');
    g_program = slash != NULL ? slash + 1 : argv[0];
  }
  for (i = 1; i < argc; ++i) {
    const char* a = argv[i];
    /* An option with a value only sets these pointers; the shared code at the end of the loop body
       then reads and stores the number. */
    uint32_t* number = NULL;
    int* seen = NULL;
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(a, "-f") == 0 || strcmp(a, "--file") == 0) {
      file_mode = 1;
    } else if (strcmp(a, "--resplit") == 0) {
      resplit = 1;
    } else if (strcmp(a, "--rate") == 0) {
      number = &rate, seen = &have_rate;
    } else if (strcmp(a, "--channels") == 0) {
      number = &channels, seen = &have_channels;
    } else if (strcmp(a, "--bits") == 0) {
      number = &bits, seen = &have_bits;
    } else if (strcmp(a, "--packet-size") == 0) {
      /* Has no seen flag and no range check: 0 is accepted and equals leaving the option out. */
      number = &packet_size;
    } else if (a[0] == '-' && a[1] != '\0') {
      return usage_error("unknown option", a);
    } else if (npositional < 6) {
      positional[npositional++] = a;
    } else {
      return usage_error("extra argument", a);
    }
    if (number != NULL) {
      if (i + 1 >= argc) return usage_error("missing value after", a);
      /* Stepping i on consumes the value, so in "--rate -5" the "-5" is refused as a number and
         not looked up as an option. */
      if (!parse_number(argv[++i], number)) return usage_error("not a number", argv[i]);
      if (seen != NULL) *seen = 1;
    }
  }
  if (npositional < 4) {
    usage(stderr);
    return 2;
  }
  if (!parse_name(kSources, positional[2], &source_format)) return usage_error("unknown source format", positional[2]);
  if (!parse_name(kTargets, positional[3], &target_format)) return usage_error("unknown target format", positional[3]);
  if (npositional > 4 && !parse_name(kVideoCodecs, positional[4], &video))
    return usage_error("unknown video codec", positional[4]);
  if (npositional > 5 && !parse_name(kAudioCodecs, positional[5], &audio))
    return usage_error("unknown audio codec", positional[5]);
  if (have_rate && rate == 0) return usage_error("value out of range for", "--rate");
  /* The header field is one byte wide: 256 would be cut to 0. The same holds for the bits per
     sample. */
  if (have_channels && (channels == 0 || channels > 255)) return usage_error("value out of range for", "--channels");
  if (have_bits && (bits == 0 || bits > 255)) return usage_error("value out of range for", "--bits");

  memset(&header, 0, sizeof(header));
  memcpy(header.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  header.wVersion = 0x0102;
  header.wSystemFormat = (uint16_t)source_format;
  header.wVideoCodec = (uint16_t)video;
  header.wAudioCodec = (uint16_t)audio;
  header.byAudioChannels = (uint8_t)channels;
  header.byAudioBitsPerSample = (uint8_t)bits;
  header.dwAudioSampleRate = rate;

  memset(&info, 0, sizeof(info));
  /* info points to header, and both live in main until after VELTRA_Release. */
  info.pMediaHeader = (uint8_t*)&header;
  info.dwHeaderLen = sizeof(header);
  info.enTgtType = target_format;
  info.dwTgtPacketSize = packet_size;

  memset(&run, 0, sizeof(run));
  status = VELTRA_Create(&handle, &info);
  if (status != VELTRA_OK) {
    fail_call(&run, "VELTRA_Create", status);
    /* Without a handle there is nothing to stop or release. From here on failures only mark the
       run, so that the end of main still cleans up. */
    return 1;
  }
  /* One output method per handle: the detail callback counts every piece
   * (and, for target 12, writes it); the library still writes the target
   * file that VELTRA_Start names. */
  status = VELTRA_RegisterDetailDataCallBack(handle, on_piece, &run);
  if (status != VELTRA_OK) fail_call(&run, "VELTRA_RegisterDetailDataCallBack", status);
  status = VELTRA_RegisterErrDetailCallBack(handle, on_error, &run);
  if (status != VELTRA_OK) fail_call(&run, "VELTRA_RegisterErrDetailCallBack", status);
  if (resplit) {
    const uint32_t code = CAPACITY_DEMUX_6;
    status = VELTRA_EnableCapacity(handle, &code);
    if (status != VELTRA_OK) fail_call(&run, "VELTRA_EnableCapacity", status);
  }

  if (!run.failed) {
    const char* dst = positional[1];
    if (target_format == SYSTEM_MPEG4_FRAG) {
      run.fmp4 = fopen(positional[1], "wb");
      if (run.fmp4 == NULL) {
        fprintf(stderr, "%s: cannot create %s: %s\n", g_program, positional[1], strerror(errno));
        run.failed = 1;
      }
      dst = NULL; /* the library takes no target file for fragmented MP4 */
    }
    if (!run.failed) {
      if (file_mode) convert_file(&run, handle, positional[0], dst);
      else convert_stream(&run, handle, positional[0], dst);
    }
  }
  /* Stop flushes the last frames and writes the end of the target (its
   * index, the last fragment); Release frees the handle. */
  status = VELTRA_Stop(handle);
  if (run.progress_shown) fputc('\n', stderr);
  run.progress_shown = 0;
  if (status != VELTRA_OK) fail_call(&run, "VELTRA_Stop", status);
  status = VELTRA_Release(handle);
  if (status != VELTRA_OK) fail_call(&run, "VELTRA_Release", status);
  /* Closed only after VELTRA_Stop, because the last fragment arrives through on_piece during that
     call. */
  if (run.fmp4 != NULL) {
    /* Media bytes without a segment index piece in front are not playable. */
    if (run.pending_len != 0) {
      fprintf(stderr, "%s: %lu bytes of the last fragment came without their index\n", g_program,
              (unsigned long)run.pending_len);
      run.failed = 1;
    }
    /* Buffered bytes may reach the disk only in fclose, so a full disk can show up here for the
       first time. */
    if (fclose(run.fmp4) != 0) {
      fprintf(stderr, "%s: writing %s failed: %s\n", g_program, positional[1], strerror(errno));
      run.failed = 1;
    }
  }
  free(run.pending);

  printf("%s: video %llu frames (%llu bytes), audio %llu frames (%llu bytes), private %llu frames (%llu bytes), "
         "headers and indexes %llu pieces (%llu bytes)\n",
         positional[1], run.frames[0], run.bytes[0], run.frames[1], run.bytes[1], run.frames[2], run.bytes[2],
         run.pieces_other, run.bytes[3]);
  /* Headers and indexes do not count: a target that holds only those is still a failed run. */
  if (run.frames[0] + run.frames[1] + run.frames[2] == 0) {
    fprintf(stderr, "%s: nothing was written\n", g_program);
    run.failed = 1;
  }
  return run.failed ? 1 : 0;
}
