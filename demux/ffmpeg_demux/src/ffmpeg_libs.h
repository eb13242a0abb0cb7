// Run-time loading of the FFmpeg libraries. Nothing in the library links
// FFmpeg: each user loads libavformat, libavcodec and libavutil by file name,
// from a configured directory or through the system's search, checks their
// major versions against the headers it was built with, and resolves the
// functions it needs by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt::ff {

enum Lib : uint32_t { kAvformat = 0, kAvcodec = 1, kAvutil = 2, kLibCount = 3 };

// File name of a library ("libavformat.so.59", ...), from the headers' majors.
const char* LibFileName(Lib lib);
// The major version the headers declare for a library.
uint32_t LibHeaderMajor(Lib lib);

struct LibSet {
  void* h[kLibCount] = {nullptr, nullptr, nullptr};
};

// A function to resolve: its name, the library it lives in, where it goes.
struct Symbol {
  const char* name;
  Lib lib;
  void** slot;
};

// What a loader prints and answers. All texts go to standard output.
struct LoaderStyle {
  const char* attempt;  // after a failed load, with the loader's reason; null: none
  const char* fail;     // "<fail>: %s load error!" with the path or the function
  const char* ok;       // "<ok>: %s load OK, version: ..."; null: no version lines
  bool with_codec;      // libavcodec is loaded too
  uint32_t too_long;    // directory length + 32 above 512
  uint32_t lib_missing; // a library does not load or has another major version
  uint32_t fn_missing;  // a function is missing
};

// Longest directory: its length plus 32 must fit the 512-byte path buffer.
constexpr size_t kMaxDirLen = 480;

// Loads the libraries (avutil, avcodec, avformat, each by its full path when
// a directory is named, else by its bare name through the system's search),
// checks each major version, resolves the symbols in order and, with an ok
// text, prints the version lines. On any failure everything loaded is freed
// and the style's code is answered; 0 on success. A null or empty directory
// names none. The directory is used only as a directory: it is never split,
// printed as a format or handed to a shell.
uint32_t LoadLibs(const LoaderStyle& style, const char* dir, size_t dir_len, LibSet* set, const Symbol* syms,
                  size_t sym_count);
// Frees every handle that is set and clears it.
void FreeLibs(LibSet* set);

// The caller's bytes a custom FFmpeg input reads from.
struct ReadWindow {
  const uint8_t* pos = nullptr;
  uint32_t left = 0;
};
// Read callback of a custom input over a ReadWindow (the opaque value):
// copies what is left, up to size; AVERROR_EOF once nothing is left,
// AVERROR_INVALIDDATA without a window or buffer.
int ReadFromWindow(void* opaque, uint8_t* buf, int size);

}  // namespace vt::ff
