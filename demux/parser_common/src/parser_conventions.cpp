/*
 * Looks up container-parser modules by number and passes parser errors to a registered callback.
 * The lookup walks a static table, while the error functions work on a sink owned by the caller. A
 * report goes out only if a callback was stored first and the sink's latch is open.
 */
#include "parser_conventions.h"

const ParserModule kParserModules[] = {
    {kModuleMpeg2, "mpeg2_demux",
     "demux/mpeg2_demux/src/mpeg2_demux, program_stream, transport_stream, element_stream, "
     "mpeg2_descriptor"},
    {kModuleRtp, "rtp_demux", "demux/rtp_demux/src/rtp_demux, rtp_packet"},
    {kModuleIso, "iso_demux", "demux/iso_demux/src/iso_demux, iso_box"},
    {kModuleAsf, "ASFdemux", "demux/ASFdemux/src/Asf_demux"},
    {kModuleAvi, "avi_demux", "demux/avi_demux/src/avi_demux"},
    {kModuleFlv, "flv_demux", "demux/flv_demux/src/flv_target"},
    {kModuleRtmp, "rtmp_demux", "demux/rtmp_demux/src/rtmp_packet"},
    {kModuleRtpJt, "rtpjt_demux", "demux/rtpjt_demux/src/rtpjt_packet"},
    {kModuleDhav, "dhav_demux", "demux/dhav_demux/src/dhav_demux"},
    {kModuleZav, "zav_demux", "demux/zav_demux/src/zav_stream"},
    {kModuleRawData, "raw-data frame splitter", "demux/rawdata_demux/src/ParseManager"},
    {kModuleDemuxManager, "demux manager", ""},
    {0, nullptr, nullptr},
};

// Number 0 gives null, since the scan stops at the closing entry before comparing; new modules
// must therefore stand ahead of that entry.
const ParserModule* FindParserModule(uint8_t number) {
  for (const ParserModule* m = kParserModules; m->number != 0; ++m) {
    if (m->number == number) return m;
  }
  return nullptr;
}

bool ParserSetErrorCallBack(ParserErrorSink* sink, ErrorDetailCallBack callback, void* user) {
  if (sink == nullptr || callback == nullptr) return false;
  sink->callback = callback;
  sink->user = user;
  return true;
}

void ParserReport(ParserErrorSink* sink, uint32_t code, const char* source, uint32_t line,
                  const char* function, uint8_t level) {
  // Without a callback the latch stays open, so one registered later still receives the next
  // error.
  if (sink->detail.reported || sink->callback == nullptr) return;
  sink->detail.code = code;
  sink->detail.source = source;
  sink->detail.line = line;
  sink->detail.function = function;
  sink->detail.level = level;
  sink->callback(&sink->detail, sink->user);
  // Set only after the callback returns: the receiver sees 0 here, and reporting into the same
  // sink from inside it would call it again.
  sink->detail.reported = 1;
}
