// The context of the MP4 reader and the routines its sources share. The
// context is the fixed part at the start of the caller's block; behind it
// lie the moov buffer and, in stream mode, the sample buffer.
#pragma once
#include <cstdint>

#include "iso_demux.h"

namespace iso {

constexpr uint32_t kMaxTracks = 4;
constexpr uint32_t kBlockSize = 1024;        // parameter-set block of a track
constexpr uint32_t kEntryCopySize = 4096;    // copy of the first sample entry
constexpr uint32_t kPathSize = 4096;
constexpr uint32_t kSampleBufferSize = 0x200000;
// Room in front of the stream-mode sample, so that a block put in front of
// it needs no move of the sample.
constexpr uint32_t kSampleHeadRoom = kBlockSize + 64;
constexpr uint64_t kFrameCap = 64ull << 20;    // largest sample (or joined samples) in file mode
constexpr uint64_t kMoovCap = 256ull << 20;    // largest moov box loaded in file mode
constexpr uint32_t kFragAreaFirst = 0x400000;  // first allocated fragment area
constexpr uint32_t kFragAreaCap = 0x2000000;   // largest fragment area
constexpr uint32_t kMaxRuns = 256;             // track runs of one fragment handed out
constexpr uint32_t kNone = 0xFFFFFFFFu;

enum Role : uint32_t { kRoleVideo = 0, kRoleAudio = 1, kRoleText = 2, kRoleHint = 3, kRoleCount = 4 };

constexpr uint32_t kHandlerVideo = IsoTag('v', 'i', 'd', 'e');
constexpr uint32_t kHandlerAudio = IsoTag('s', 'o', 'u', 'n');
constexpr uint32_t kHandlerText = IsoTag('t', 'e', 'x', 't');
constexpr uint32_t kHandlerHint = IsoTag('h', 'i', 'n', 't');

inline uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// A table of fixed-size entries inside the moov buffer. The box reader has
// checked that all `count` entries lie inside their box.
struct Table {
  const uint8_t* p;
  uint32_t count;
};

struct TimeCache {
  uint32_t valid;
  uint32_t entry;           // stts entry index
  uint64_t samples_before;  // samples before that entry
  uint64_t time_before;     // time-scale units before that entry
};

struct Track {
  uint32_t handler;  // 0: none, or dropped
  uint32_t time_scale;
  uint64_t duration;  // time-scale units
  uint32_t track_id;  // from tkhd
  uint32_t const_size;
  uint32_t desc_count;
  const uint8_t* desc;  // first sample entry inside the moov buffer
  uint32_t desc_len;    // bytes from there to the end of stsd
  Table stts, ctts, stss, stsc, stco;
  uint32_t co64;
  uint32_t sample_count;  // from stsz
  const uint8_t* sizes;   // stsz table, or null with a constant size
  uint8_t block[kBlockSize];
  uint32_t block_len;
  uint8_t entry[kEntryCopySize];
  uint32_t entry_len;
  uint32_t audio_codec;  // AAC or MP3, decided by the first esds read
  // The AAC description once an esds was read: sampling index, channels.
  uint32_t asc_read;
  uint32_t asc_index;
  uint32_t asc_channels;
  // trex defaults (fragments).
  uint32_t trex_duration;
  uint32_t trex_size;
  // Lookup caches.
  TimeCache time;
  uint32_t ctts_entry;  // ctts entry holding ctts_before + 1 ..
  uint64_t ctts_before;
  uint32_t stss_cursor;  // first stss entry not below the last sample tested
  uint32_t chunk_valid;
  uint32_t chunk_entry;
  uint64_t chunk_samples_before;
  uint64_t chunk_real_before;  // byte-sized audio: stored samples before that entry
  uint32_t pos_valid;
  uint32_t pos_index;
  uint32_t pos_chunk;
  uint64_t pos_offset;
  uint32_t pos_first;
  uint32_t pos_spc;
  uint32_t pos_desc;
  // After a failed lookup: the first sample the failure leaves readable (the
  // track's end when no later sample can be placed).
  uint32_t resume;
  float rotation;
  // Fragments: the track's clock in time-scale units, its run cursor.
  uint64_t clock;
  uint32_t run_cursor;
  uint32_t ended;
};

// One track run of the fragment being handed out.
struct Run {
  uint32_t track;       // record index, kNone for a track ID the moov does not list
  const uint8_t* next;  // next entry, inside the moof copy
  uint32_t left;        // samples left
  uint32_t stride;
  uint32_t flags;       // trun flags
  uint32_t version;
  uint32_t def_duration;
  uint32_t def_size;
  uint64_t data_offset;  // of the next sample in the fragment area
  uint64_t file_start;   // file offset of the run's first sample, by its data offset
};

// The source file of file mode, read through a few windows of its bytes
// (tracks lie interleaved in chunks, each read on in a window of its own):
// reads inside a window cost no call, larger reads go to the caller's memory.
constexpr uint32_t kWindows = 4;
constexpr uint32_t kWindowSize = 256u * 1024u;
constexpr uint32_t kReadWindow = kWindows * kWindowSize;
struct FileWindow {
  uint8_t* buf;
  uint64_t off;  // file offset of buf[0]
  uint32_t len;
  uint32_t used;  // stamp of the last use
};
struct FileState {
  int fd;  // -1 when closed
  FileWindow win[kWindows];
  uint32_t cap;  // bytes of each window; 0 without windows
  uint32_t clock;
  uint64_t size;
  uint64_t pos;
  uint32_t eof;  // the end of the file was met
};

struct Context {
  uint64_t reserved1, reserved2;
  uint32_t mode;
  uint32_t track_count;
  uint32_t role[kRoleCount];  // track index per role, kNone without
  uint32_t composition;
  // File mode.
  uint64_t moov_offset;
  uint64_t moov_size;
  FileState fs;
  char path[kPathSize];
  uint64_t progress_offset;  // last video sample looked up
  IsoFrameInfo frame;
  uint32_t out_capacity;  // file mode: capacity of the caller's sample buffer
  uint32_t next_index[kRoleCount];
  uint32_t next_time[kRoleCount];
  uint32_t zero_delta;
  uint32_t video_started;  // file mode: a video sample was handed out
  Track track[kMaxTracks];
  uint32_t matrix[9];
  ParserErrorSink err;
  uint8_t* moov_buf;
  uint64_t moov_buf_size;
  uint8_t* sample_buf;  // stream mode: kSampleHeadRoom + kSampleBufferSize bytes

  // Stream mode.
  const uint8_t* in;
  uint32_t in_len;
  uint32_t in_pos;
  uint64_t stream_pos;  // bytes passed while searching and copying boxes
  uint64_t file_pos;    // file offset of in[in_pos]: every byte taken
  uint32_t fatal;       // a code every later call answers
  uint32_t moov_found, moov_read;
  uint64_t box_size;    // moov or moof being copied
  uint64_t copied;      // bytes of it copied
  uint32_t holds_samples;
  uint32_t mdat_found;
  uint32_t mdat_header;  // 8 or 16
  uint64_t mdat_start;   // stream position of the mdat box
  // Sample-table stream: the sample being gathered, and the one before it.
  uint32_t selected;
  uint32_t sel_role;
  uint32_t sel_discard;  // its bytes are passed over, nothing handed out
  uint64_t sel_offset;
  uint32_t sel_size;
  uint32_t sel_gathered;
  uint64_t sel_skip;  // bytes to pass before it
  uint32_t sel_time;
  uint32_t sel_index;
  uint32_t have_prev;
  uint64_t prev_offset;
  uint32_t prev_size;
  uint32_t role_desc[kRoleCount];
  // Fragments.
  uint32_t moof_found, moof_read, frag_header_done, media_collected;
  uint32_t moof_skip;     // bytes of an oversized moof still to pass
  uint8_t* frag_area;     // sample_buf + head room, or frag_alloc
  uint32_t frag_collected;
  uint32_t frag_capacity;
  uint8_t* frag_alloc;
  uint32_t frag_alloc_size;
  uint64_t frag_total;     // bytes of all runs of the fragment
  uint64_t moof_start;     // file offset of the moof box
  uint64_t runs_lo, runs_hi;  // file range of all runs by their data offsets
  uint32_t frag_media_end; // input position where the media ended
  uint32_t frag_count;
  Run runs[kMaxRuns];
  uint32_t run_count;
  uint32_t cur_track;
  uint32_t cur_run;
  uint64_t cur_offset;  // of the sample handed out, in the fragment area
  uint32_t cur_size;
  uint32_t last_time;
};

// ---- box tree and track description (iso_box) ----
uint32_t parse_moov_box(Context* c, const uint8_t* payload, uint64_t len);
uint32_t calc_track_durations(Context* c);
// Reads the description of the sample entry `desc_index` (1-based) of a
// track and sets the frame's codec.
uint32_t get_sample_entry_info(Context* c, uint32_t desc_index, uint32_t track, uint32_t sample_size);
// Codec of a fragment sample from the track's copy of its first entry.
uint32_t get_fragment_entry_info(Context* c, uint32_t track, uint32_t sample_size);
// Channels and rate from the audio track's mp4a entry (seek to index 0).
uint32_t reread_audio_entry(Context* c);
// Reads a moof payload into the fragment's runs.
uint32_t parse_moof_box(Context* c, const uint8_t* payload, uint64_t len);
uint32_t track_of_role(const Context* c, uint32_t role);
// The role of a handler type, kNone for another type.
uint32_t role_of_handler(uint32_t handler);
uint32_t role_of_track(const Context* c, uint32_t track);
// Writes the 7-byte ADTS header of a sample of `sample_size` bytes.
void make_adts_header(const Track* t, uint32_t channels, uint32_t sample_size, uint8_t out[7]);

// ---- sample table lookups and seeking ----
bool is_byte_audio(const Context* c, uint32_t track);
uint32_t get_sample_time(Context* c, uint32_t index, uint32_t track, uint32_t* time_ms, uint32_t* zero_delta);
// On failure the track's `resume` names the next sample worth a lookup.
uint32_t get_sample_info(Context* c, uint32_t index, uint32_t track, uint64_t* offset, uint32_t* size);
uint32_t is_sync_sample(Context* c, uint32_t index, uint32_t track);
void clear_caches(Context* c);
uint32_t seek_by_index(Context* c, uint32_t index);
uint32_t seek_by_time(Context* c, uint32_t time_ms);
// Count of output samples of a track (chunks for byte-sized audio).
uint32_t output_sample_count(const Context* c, uint32_t track);

// ---- sample output formats ----
// File mode: reads the sample at the file offset and appends it to the
// frame's data, restored; *written grows by the bytes written.
uint32_t read_sample_data(Context* c, uint32_t role, uint32_t index, uint32_t track, uint32_t size,
                          uint64_t offset);
// Upper bound of the bytes read_sample_data writes for a sample.
uint64_t sample_output_bound(const Context* c, uint32_t role, uint32_t track, uint32_t size);
// Stream mode: restores the gathered sample in place.
uint32_t restore_sample_data(Context* c, uint32_t index, uint32_t track, bool fragment);
// Enlarges the fragment area to hold `need` bytes, keeping what it holds:
// 4 MiB first, then twice the size allocated before, up to 32 MiB.
uint32_t grow_frag_area(Context* c, uint64_t need);

// ---- file layer (iso_demux) ----
uint32_t file_seek(FileState* fs, uint64_t offset);
uint32_t file_read(FileState* fs, void* out, uint64_t n);

// ---- stream mode (iso_stream) ----
uint32_t stream_process(Context* c, IsoDemuxProcessPara* p);
void fragment_reset(Context* c);
void free_fragment_area(Context* c);

void report(Context* c, uint32_t code, const char* source, uint32_t line, const char* function, uint8_t level);

extern const char kSourceDemux[];
extern const char kSourceBox[];

}  // namespace iso
