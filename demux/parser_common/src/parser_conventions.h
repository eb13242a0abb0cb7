// What every container parser (and the raw-data frame splitter) shares: the
// error record handed to the error callback, the once-per-call reporting
// latch, the result codes and the numbering of the detail codes. Parsers read
// their input through the bounded vt::ByteReader of bitstream/byte_io.h, or
// through plain pointer arithmetic checked against the end of the input.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "bitstream/byte_io.h"

extern "C" {

// The error record. The two texts are program constants; a receiver that
// wants to keep the numbers must copy them, the next report overwrites them.
typedef struct ErrorDetail {
  uint32_t code;         // a module detail code 0x80MMxxxx
  const char* source;    // source file in which the error was found
  uint32_t line;         // line of the report in that file
  const char* function;  // name of the reporting function
  uint32_t reported;     // once-only latch: 1 after a report
  uint8_t level;         // 1, 2 or 3; the larger, the more severe
} ErrorDetail;

typedef void (*ErrorDetailCallBack)(ErrorDetail* detail, void* user);

}  // extern "C"

// Result values shared by several parsers (each parser's operations say which
// they answer). Internal step results use the same values.
enum ParserErrorCode : uint32_t {
  kParserOk = 0,
  kParserError0 = 0x80000000u,
  kParserError1 = 0x80000001u,
  kParserError2 = 0x80000002u,
  kParserError3 = 0x80000003u,
  kParserError4 = 0x80000004u,
};

// Module numbers MM of the detail codes 0x80MMxxxx.
enum ModuleNumber : uint8_t {
  kModuleMpeg2 = 0x0E,
  kModuleRtp = 0x11,
  kModuleIso = 0x12,
  kModuleAsf = 0x13,
  kModuleAvi = 0x14,
  kModuleFlv = 0x15,
  kModuleRtmp = 0x16,
  kModuleRtpJt = 0x17,
  kModuleDhav = 0x18,
  kModuleZav = 0x19,
  kModuleRawData = 0x20,
  kModuleDemuxManager = 0x21,
};

// The detail code of error `number` of module `module`.
constexpr uint32_t ModuleErrorCode(uint8_t module, uint16_t number) {
  return 0x80000000u | (uint32_t(module) << 16) | number;
}
constexpr uint8_t ModuleOfErrorCode(uint32_t code) { return uint8_t(code >> 16); }

struct ParserModule {
  uint8_t number;
  const char* name;
  const char* sources;  // source files whose reports carry this module's codes
};
// All modules, ending with an entry of number 0.
extern const ParserModule kParserModules[];
// The entry of a module number, or null.
const ParserModule* FindParserModule(uint8_t number);

// The error record of one parser context with its callback.
struct ParserErrorSink {
  ErrorDetail detail;
  ErrorDetailCallBack callback;
  void* user;
};

// Stores the callback; a null one is refused (false) and the earlier stays.
bool ParserSetErrorCallBack(ParserErrorSink* sink, ErrorDetailCallBack callback, void* user);

// Opens the latch: called at the start of every process call.
inline void ParserBeginCall(ParserErrorSink* sink) { sink->detail.reported = 0; }

// Reports an error unless one was already reported since the latch opened or
// no callback is set. Never changes what the caller does next.
void ParserReport(ParserErrorSink* sink, uint32_t code, const char* source, uint32_t line,
                  const char* function, uint8_t level);
