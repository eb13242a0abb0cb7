/* One table over the public header: every exported function once with a
 * valid call in a state that takes it, then with a NULL, a foreign and a
 * released handle, and with the invalid arguments and states it refuses.
 * Plain C, as an application would call the library. */
#include <stdio.h>
#include <string.h>

#include "veltrane.h"

#include "export_table.h"

/* Runs a fixed list of library calls and compares each returned code with the expected one,
   writing mismatches as text into the caller's buffer. The runner first fills the shared records
   and the folder name, then walks the rows: for a case that needs a handle it makes a fresh one in
   the wanted state, passes it to a small adapter function, checks the code and releases the
   handle. Rows that take a handle then get three more probes with bad handles. The adapters read
   file-level buffers that the runner sets up, so they must not run before it, and two runs must
   not overlap. */
enum {
  READY = 0,     /* created, not started */
  RUNNING = 1,   /* started in stream mode, no target file */
  RECORDING = 2, /* started in stream mode with a target file */
  NONE = 3       /* the call takes no handle */
};

/* The one signature that lets a table hold calls with different parameters: each adapter supplies
   its own arguments and takes only the handle from outside. The result is the library's code,
   except that GetVersion and Percent return 1u when a value they check is wrong. */
typedef uint32_t (*CallFn)(void* h);

/* One call and its expected code. The runner makes a handle in the given state before it calls fn;
   a NULL fn marks the end of a row's cases. */
typedef struct Case {
  const char* what;
  uint32_t state;
  CallFn fn;
  uint32_t expect;
} Case;

/* A row leaves its unused cases out, and C fills them with zeros, so their fn is NULL and the
   runner stops there. Only the NULL-handle answer varies by row, for example E_P for VELTRA_Config
   and E_H for VELTRA_Start; foreign and released handles must give E_H in every row that has a
   handle_only. */
typedef struct ExportRow {
  const char* name;
  uint32_t target;      /* of the handle the cases run on */
  CallFn handle_only;   /* valid arguments; only the handle varies (NULL: takes none) */
  uint32_t null_code;   /* the answer to a NULL handle */
  /* The runner's loop has the same 6 as its limit, so change both together. A row that used all
     six would have no NULL entry to stop at. */
  Case cases[6];
} ExportRow;

/* Borrowed from the caller of vt_run_export_table, not copied, so that string must outlive the
   run. */
static const char* g_dir = ".";
static char g_path[1024];
/* Input bytes for the data calls, zeroed by the runner. A length passed with this buffer must stay
   within 2048 unless the call is expected to refuse it. */
static uint8_t g_ps[2048];

/* Returns the shared g_path, so the result holds only until the next call. A path longer than 1023
   characters is cut off by snprintf. */
static const char* Path(const char* name) {
  snprintf(g_path, sizeof(g_path), "%s/%s", g_dir, name);
  return g_path;
}

/* The callbacks do nothing because the table checks only what registering them returns, not
   whether they are called. */
static void OutCb(OutputDataInfo* p, void* u) { (void)p; (void)u; }
static void DetailCb(DetailFrameInfo* p, void* u) { (void)p; (void)u; }
static void ErrCb(ErrDetailInfo* p, void* u) { (void)p; (void)u; }
static void InfoCb(StreamInforData* p, void* u) { (void)p; (void)u; }
static void InternalCb(InternalErrInfo* p, void* u) { (void)p; (void)u; }
static void LogCb(int32_t l, const char* f, va_list* a, void* u) { (void)l; (void)f; (void)a; (void)u; }
static void TimeCb(GlobalTime* p, void* u) { (void)p; (void)u; }
static void PackCb(PackInfo* p, void* u) { (void)p; (void)u; }

/* Static because Trans and Session return records that point at it; a local header would be gone
   by the time the library reads it. The runner fills it in before the first handle is made. */
static MediaInfoHeader g_header;
/* Zeroes the record first, so the fields not set here are 0 rather than stack contents. The copy
   returned still points at g_header. */
static TransInfo Trans(uint32_t target) {
  TransInfo t;
  memset(&t, 0, sizeof(t));
  t.pMediaHeader = (uint8_t*)&g_header;
  t.dwHeaderLen = sizeof(g_header);
  t.enTgtType = target;
  return t;
}

/* Receives the handle from the create calls that are under test themselves, as opposed to handles
   that come from Make. */
static void* g_made;
/* Frees the handle a create call has just made and passes its code on unchanged. The create call
   is this function's argument, so it has finished and g_made is set before the body runs. On a
   failure code g_made is left alone, as it may still hold a handle released earlier. */
static uint32_t Release(uint32_t r) {
  if (r == VELTRA_OK) VELTRA_Release(g_made);
  return r;
}

/* ---- calls ---- */
static uint32_t GetVersion(void* h) { (void)h; return VELTRA_GetVersion() == 0x73673453u ? VELTRA_OK : 1u; }
static uint32_t Create(void* h) { TransInfo t = Trans(SYSTEM_PS); (void)h; return Release(VELTRA_Create(&g_made, &t)); }
static uint32_t CreateNoOut(void* h) { TransInfo t = Trans(SYSTEM_PS); (void)h; return VELTRA_Create(NULL, &t); }
static uint32_t CreateBadTarget(void* h) { TransInfo t = Trans(0x30); (void)h; return VELTRA_Create(&g_made, &t); }
/* Describes the same header as Trans, but in the record that VELTRA_CreateEx and
   VELTRA_OpenStreamAdvanced take. */
static SessionInfo Session(void) {
  SessionInfo s;
  memset(&s, 0, sizeof(s));
  s.dwSessionType = SESSION_MEDIA_HEADER;
  s.pData = (uint8_t*)&g_header;
  s.dwDataLen = sizeof(g_header);
  s.enTgtType = SYSTEM_PS;
  return s;
}
static uint32_t CreateEx(void* h) { SessionInfo s = Session(); (void)h; return Release(VELTRA_CreateEx(&g_made, 2, &s)); }
static uint32_t CreateExNull(void* h) { (void)h; return VELTRA_CreateEx(&g_made, 2, NULL); }
static uint32_t CreateExType(void* h) { SessionInfo s = Session(); (void)h; return VELTRA_CreateEx(&g_made, 9, &s); }
static uint32_t OpenAdv(void* h) { SessionInfo s = Session(); (void)h; return Release(VELTRA_OpenStreamAdvanced(&g_made, 2, &s)); }
static uint32_t OpenAdvNull(void* h) { (void)h; return VELTRA_OpenStreamAdvanced(NULL, 2, NULL); }
/* Serves three purposes in its row: it succeeds on a ready handle, gives E_C on a running one, and
   is the probe for bad handles. */
static uint32_t Start(void* h) { return VELTRA_Start(h, NULL, NULL); }
/* The run folder must not contain no/such/folder, or the expected VELTRA_E_FILE would not come
   back. */
static uint32_t StartNoFolder(void* h) { return VELTRA_Start(h, NULL, Path("no/such/folder/x.ps")); }
static uint32_t Stop(void* h) { return VELTRA_Stop(h); }
/* The handle is gone after this call. The runner compares a case's fn with this function to know
   that it must not release the handle again. */
static uint32_t ReleaseCall(void* h) { return VELTRA_Release(h); }
static ConfigInfo g_config;
static uint32_t Config(void* h) { return VELTRA_Config(h, &g_config); }
static uint32_t ConfigNull(void* h) { return VELTRA_Config(h, NULL); }
/* Changes a copy, so that g_config stays zeroed for the other Config calls. */
static uint32_t ConfigRefused(void* h) { ConfigInfo c = g_config; c.dwFlags = 0x40; return VELTRA_Config(h, &c); }
static uint32_t Input(void* h) { return VELTRA_InputData(h, STREAM_DATA, g_ps, (int32_t)sizeof(g_ps)); }
static uint32_t InputNull(void* h) { return VELTRA_InputData(h, STREAM_DATA, NULL, 100); }
static uint32_t InputType(void* h) { return VELTRA_InputData(h, 8, g_ps, 100); }
static uint32_t Private(void* h) { return VELTRA_InputPrivateData(h, 7, 0xFFFFFFFFu, g_ps, 16); }
static uint32_t PrivateNull(void* h) { return VELTRA_InputPrivateData(h, 7, 0, NULL, 16); }
static uint32_t PrivateShort(void* h) { return VELTRA_InputPrivateData(h, 7, 0, g_ps, 7); }
/* The claimed length is far beyond g_ps, so the call has to be refused before the data is read. It
   also sits just under the 32-bit limit: 0xFFFFFFF0 + 16 wraps to 0, so a size sum kept in 32 bits
   would look small. */
static uint32_t PrivateHuge(void* h) { return VELTRA_InputPrivateData(h, 8, 0, g_ps, 0xFFFFFFF0u); }
static uint32_t InitCustom(void* h) { return VELTRA_InitCustomStream(h); }
static uint32_t StartCustom(void* h) { return VELTRA_StartCustomStream(h); }
/* Only the second start's code is returned. The handle is new for this case, so the first call is
   what puts it in the started state. */
static uint32_t StartCustomTwice(void* h) { VELTRA_StartCustomStream(h); return VELTRA_StartCustomStream(h); }
/* Builds a record over the first 64 bytes of g_ps; the callers differ only in the frame type. */
static CustomStreamData Custom(uint32_t type) {
  CustomStreamData c;
  memset(&c, 0, sizeof(c));
  c.pData = g_ps;
  c.dwDataLen = 64;
  c.dwFrameType = type;
  return c;
}
static uint32_t InputCustom(void* h) { CustomStreamData c = Custom(PACK_FRAME_I); return VELTRA_InputCustomStream(h, &c); }
static uint32_t InputCustomNull(void* h) { return VELTRA_InputCustomStream(h, NULL); }
/* Sends the same bytes as InputCustom. The handle is new, so this P-frame is the first frame it
   sees, which is why E_S is expected. */
static uint32_t InputCustomP(void* h) { CustomStreamData c = Custom(PACK_FRAME_P); return VELTRA_InputCustomStream(h, &c); }
/* Starts the custom stream itself, because Make has no state for a handle with one started. */
static uint32_t StopCustom(void* h) { VELTRA_StartCustomStream(h); return VELTRA_StopCustomStream(h); }
static uint32_t StopCustomUnstarted(void* h) { return VELTRA_StopCustomStream(h); }
static uint32_t FiniCustom(void* h) { return VELTRA_FiniCustomStream(h); }
static uint32_t StreamEnd(void* h) { return VELTRA_StreamEnd(h, 1); }
static uint32_t StreamEndFlag(void* h) { return VELTRA_StreamEnd(h, 5); }
static uint32_t ClearBuffer(void* h) { return VELTRA_ClearBuffer(h); }
static uint32_t SkipError(void* h) { return VELTRA_SkipErrorData(h, 1); }
static uint32_t RegOut(void* h) { return VELTRA_RegisterOutputDataCallBack(h, OutCb, NULL); }
/* Nothing here checks that the handle is running; the row pairs this call with RUNNING to get E_C. */
static uint32_t RegOutNullRunning(void* h) { return VELTRA_RegisterOutputDataCallBack(h, NULL, NULL); }
static uint32_t RegOutEx(void* h) { return VELTRA_RegisterOutputDataCallBackEx(h, OutCb, NULL); }
static uint32_t RegDetail(void* h) { return VELTRA_RegisterDetailDataCallBack(h, DetailCb, NULL); }
static uint32_t RegInfo(void* h) { return VELTRA_RegisterStreamInforCB(h, InfoCb, NULL); }
static uint32_t RegErr(void* h) { return VELTRA_RegisterErrDetailCallBack(h, ErrCb, NULL); }
/* Has no initialiser, so C sets all eight words to zero. */
static const uint32_t g_filter[8];
static uint32_t RegInternal(void* h) { return VELTRA_RegisterInternalErrInfoCB(h, InternalCb, g_filter, NULL); }
static uint32_t RegInternalNull(void* h) { return VELTRA_RegisterInternalErrInfoCB(h, InternalCb, NULL, NULL); }
/* The log callback is not tied to a handle, so it is cleared again at once and does not stay set
   for later cases. The returned code is that of the clearing call. */
static uint32_t RegLog(void* h) { (void)h; VELTRA_RegisterLogCallBack(LogCb, NULL); return VELTRA_RegisterLogCallBack(NULL, NULL); }
static uint32_t RegTime(void* h) { return VELTRA_RegisterModifyGlobalTimeCallBack(h, TimeCb, NULL); }
static uint32_t RegPack(void* h) { return VELTRA_RegisterPackInfoCallBack(h, PackCb, NULL); }
static PackInitInfo Pack(void) {
  PackInitInfo p;
  memset(&p, 0, sizeof(p));
  p.dwJumpTolerance = 1000;
  p.dwStartAtZero = 1;
  return p;
}
static uint32_t ResetPack(void* h) { PackInitInfo p = Pack(); return VELTRA_ResetPackInfo(h, &p); }
static uint32_t ResetPackNull(void* h) { return VELTRA_ResetPackInfo(h, NULL); }
/* Registers a pack-info callback first, since the refusal depends on that and not on the handle's
   state: the same ResetPackInfo call on a plain ready handle gives VELTRA_OK. */
static uint32_t ResetPackAfterCb(void* h) { PackInitInfo p = Pack(); RegPack(h); return VELTRA_ResetPackInfo(h, &p); }
/* Gives 07:00 on the chosen day of March 2024. Day 5 is a real date; day 32 exists in no month and
   must be refused. */
static GlobalTime Time(uint32_t day, uint32_t ms) {
  GlobalTime t;
  memset(&t, 0, sizeof(t));
  t.dwYear = 2024;
  t.dwMonth = 3;
  t.dwDay = day;
  t.dwHour = 7;
  t.dwMs = ms;
  return t;
}
static uint32_t SetTime(void* h) { GlobalTime t = Time(5, 0); return VELTRA_SetGlobalTime(h, &t); }
static uint32_t SetTimeNull(void* h) { return VELTRA_SetGlobalTime(h, NULL); }
static uint32_t SetTimeBadDay(void* h) { GlobalTime t = Time(32, 0); return VELTRA_SetGlobalTime(h, &t); }
/* Only the minutes vary: 1 is accepted and 0 must give E_P. The name needs four bytes in
   szMajorName, counting its terminator. */
static AutoSwitchPara Switch(uint32_t minutes) {
  AutoSwitchPara a;
  memset(&a, 0, sizeof(a));
  a.SwitchFlag = 2;
  a.SubNameFlag = 2;
  a.SwitchValue = minutes;
  strcpy(a.szMajorName, "cam");
  return a;
}
static uint32_t AutoSw(void* h) { AutoSwitchPara a = Switch(1); return VELTRA_AutoSwitch(h, &a); }
static uint32_t AutoSwNull(void* h) { return VELTRA_AutoSwitch(h, NULL); }
static uint32_t AutoSwZero(void* h) { AutoSwitchPara a = Switch(0); return VELTRA_AutoSwitch(h, &a); }
/* Path writes over g_path, so the buffer that Make passed to VELTRA_Start as rec.ps now reads
   next.ps. */
static uint32_t ManualSw(void* h) { return VELTRA_ManualSwitch(h, Path("next.ps")); }
static uint32_t ManualSwNull(void* h) { return VELTRA_ManualSwitch(h, NULL); }
static uint32_t Seek(void* h) { return VELTRA_Seek(h); }
/* 128 bits use 16 of these bytes. The buffer is longer so that KeyLength's 129 bits, which would
   take 17 bytes, still lie inside it and only the length itself is wrong. */
static const uint8_t g_key[32] = {1, 2, 3};
static uint32_t Key(void* h) { return VELTRA_SetEncryptKey(h, 3, g_key, 128); }
static uint32_t KeyNull(void* h) { return VELTRA_SetEncryptKey(h, 3, NULL, 128); }
static uint32_t KeyLength(void* h) { return VELTRA_SetEncryptKey(h, 3, g_key, 129); }
static uint32_t Capacity(void* h) { uint32_t c = 0; return VELTRA_EnableCapacity(h, &c); }
static uint32_t CapacityNull(void* h) { return VELTRA_EnableCapacity(h, NULL); }
static uint32_t CapacityBad(void* h) { uint32_t c = 9; return VELTRA_EnableCapacity(h, &c); }
static uint32_t Field(void* h) { return VELTRA_ModifyMediaField(h, MEDIA_FIELD_FRAME_NUM, 100.0f); }
static uint32_t FieldNegative(void* h) { return VELTRA_ModifyMediaField(h, MEDIA_FIELD_FRAME_NUM, -1.0f); }
static uint32_t FieldScale(void* h) { return VELTRA_ModifyMediaField(h, MEDIA_FIELD_TIME_SCALE, 16.01f); }
static uint32_t NoPack(void* h) { return VELTRA_NoPack(h, 1); }
/* Checks the out-value as well as the code: with E_SUPPORT the percentage must have been set to
   0xFFFFFFFF. It starts at 0, so a call that returns E_SUPPORT without writing it gives 1u and
   fails the case. Other codes pass through unchanged, which the bad-handle probes and the ready
   case need. */
static uint32_t Percent(void* h) { uint32_t p = 0; uint32_t r = VELTRA_GetTransPercent(h, &p); return r == VELTRA_E_SUPPORT && p != 0xFFFFFFFFu ? 1u : r; }
static uint32_t PercentNull(void* h) { return VELTRA_GetTransPercent(h, NULL); }
static FMP4PackPara g_fmp4;
static uint32_t Fmp4(void* h) { return VELTRA_FMP4PackType(h, &g_fmp4); }
static uint32_t Fmp4Null(void* h) { return VELTRA_FMP4PackType(h, NULL); }
static uint32_t Fmp4Index(void* h) { return VELTRA_GetFmp4Index(h); }

#define E_H VELTRA_E_HANDLE
#define E_P VELTRA_E_PARA
#define E_S VELTRA_E_SUPPORT
/* The answer to a call made in the wrong state, such as a second start or an input before the
   start. */
#define E_C VELTRA_E_PRECONDITION

/* Row order does not matter, as no case uses a handle from another. The names are compared with
   the library's real exports by the C++ test, so a new export needs a row here, and a row for a
   function that is not exported fails that test. */
static const ExportRow kRows[] = {
    {"VELTRA_GetVersion", SYSTEM_PS, NULL, 0, {{"constant", NONE, GetVersion, VELTRA_OK}}},
    {"VELTRA_Create", SYSTEM_PS, NULL, 0,
     {{"valid", NONE, Create, VELTRA_OK}, {"no out-pointer", NONE, CreateNoOut, E_P},
      {"target 0x30", NONE, CreateBadTarget, E_P}}},
    {"VELTRA_CreateEx", SYSTEM_PS, NULL, 0,
     {{"media header", NONE, CreateEx, VELTRA_OK}, {"no record", NONE, CreateExNull, E_P},
      {"type 9", NONE, CreateExType, E_S}}},
    {"VELTRA_OpenStreamAdvanced", SYSTEM_PS, NULL, 0,
     {{"media header", NONE, OpenAdv, VELTRA_OK}, {"no out-pointer", NONE, OpenAdvNull, E_P}}},
    {"VELTRA_Start", SYSTEM_PS, Start, E_H,
     {{"stream mode", READY, Start, VELTRA_OK}, {"twice", RUNNING, Start, E_C},
      {"target in a missing folder", READY, StartNoFolder, VELTRA_E_FILE}}},
    {"VELTRA_Stop", SYSTEM_PS, Stop, E_H, {{"running", RUNNING, Stop, VELTRA_OK}, {"ready", READY, Stop, E_C}}},
    {"VELTRA_Release", SYSTEM_PS, ReleaseCall, E_H, {{"running", RUNNING, ReleaseCall, VELTRA_OK}}},
    {"VELTRA_Config", SYSTEM_PS, Config, E_P,
     {{"flags 0", READY, Config, VELTRA_OK}, {"no record", READY, ConfigNull, E_P},
      {"0x40 alone", READY, ConfigRefused, E_S}}},
    {"VELTRA_InputData", SYSTEM_PS, Input, E_H,
     {{"stream data", RUNNING, Input, VELTRA_OK}, {"no data", RUNNING, InputNull, E_P},
      {"type 8", RUNNING, InputType, E_P}, {"not started", READY, Input, E_C}}},
    {"VELTRA_InputPrivateData", SYSTEM_PS, Private, E_H,
     {{"running", RUNNING, Private, VELTRA_OK}, {"no data", RUNNING, PrivateNull, E_P},
      {"shorter than its head", RUNNING, PrivateShort, E_P}, {"past 32 bits", RUNNING, PrivateHuge, E_P},
      {"not started", READY, Private, E_C}}},
    {"VELTRA_InitCustomStream", SYSTEM_PS, InitCustom, E_H, {{"ready", READY, InitCustom, VELTRA_OK}}},
    {"VELTRA_StartCustomStream", SYSTEM_PS, StartCustom, E_H,
     {{"initialised", READY, StartCustom, VELTRA_OK}, {"twice", READY, StartCustomTwice, E_C}}},
    {"VELTRA_InputCustomStream", SYSTEM_PS, InputCustom, E_H,
     {{"I-frame", READY, InputCustom, VELTRA_OK}, {"no record", READY, InputCustomNull, E_P},
      {"P before an I", READY, InputCustomP, E_S}}},
    {"VELTRA_StopCustomStream", SYSTEM_PS, StopCustom, E_H,
     {{"started", READY, StopCustom, VELTRA_OK}, {"not started", READY, StopCustomUnstarted, E_C}}},
    {"VELTRA_FiniCustomStream", SYSTEM_PS, FiniCustom, E_H, {{"ready", READY, FiniCustom, VELTRA_OK}}},
    {"VELTRA_StreamEnd", SYSTEM_PS, StreamEnd, E_H,
     {{"PS source, nothing held to flush", RUNNING, StreamEnd, VELTRA_E_MODULE},
      {"flag 5", RUNNING, StreamEndFlag, E_S}}},
    {"VELTRA_ClearBuffer", SYSTEM_PS, ClearBuffer, E_H,
     {{"running", RUNNING, ClearBuffer, VELTRA_OK}, {"ready", READY, ClearBuffer, E_C}}},
    {"VELTRA_SkipErrorData", SYSTEM_PS, SkipError, E_H,
     {{"ready", READY, SkipError, VELTRA_OK}, {"running", RUNNING, SkipError, E_C}}},
    {"VELTRA_RegisterOutputDataCallBack", SYSTEM_PS, RegOut, E_H,
     {{"ready", READY, RegOut, VELTRA_OK}, {"NULL while running", RUNNING, RegOutNullRunning, E_C}}},
    {"VELTRA_RegisterOutputDataCallBackEx", SYSTEM_PS, RegOutEx, E_H, {{"ready", READY, RegOutEx, VELTRA_OK}}},
    {"VELTRA_RegisterDetailDataCallBack", SYSTEM_PS, RegDetail, E_H, {{"ready", READY, RegDetail, VELTRA_OK}}},
    {"VELTRA_RegisterStreamInforCB", SYSTEM_PS, RegInfo, E_H,
     {{"PS source: only RTP sources collect", READY, RegInfo, E_S}, {"running", RUNNING, RegInfo, E_C}}},
    {"VELTRA_RegisterErrDetailCallBack", SYSTEM_PS, RegErr, E_H, {{"ready", READY, RegErr, VELTRA_OK}}},
    {"VELTRA_RegisterInternalErrInfoCB", SYSTEM_PS, RegInternal, E_H,
     {{"ready", READY, RegInternal, VELTRA_OK}, {"no filter", READY, RegInternalNull, E_P}}},
    {"VELTRA_RegisterLogCallBack", SYSTEM_PS, NULL, 0, {{"set and cleared", NONE, RegLog, VELTRA_OK}}},
    {"VELTRA_RegisterModifyGlobalTimeCallBack", SYSTEM_PS, RegTime, E_H,
     {{"PS target", READY, RegTime, VELTRA_OK}}},
    {"VELTRA_RegisterPackInfoCallBack", SYSTEM_PS, RegPack, E_H, {{"ready", READY, RegPack, VELTRA_OK}}},
    {"VELTRA_ResetPackInfo", SYSTEM_PS, ResetPack, E_H,
     {{"ready", READY, ResetPack, VELTRA_OK}, {"no record", READY, ResetPackNull, E_P},
      {"after a pack-info callback", READY, ResetPackAfterCb, E_C}, {"running", RUNNING, ResetPack, E_C}}},
    {"VELTRA_SetGlobalTime", SYSTEM_PS, SetTime, E_H,
     {{"ready", READY, SetTime, VELTRA_OK}, {"no record", READY, SetTimeNull, E_P},
      {"day 32", READY, SetTimeBadDay, E_P}, {"running", RUNNING, SetTime, E_C}}},
    {"VELTRA_AutoSwitch", SYSTEM_PS, AutoSw, E_H,
     {{"ready", READY, AutoSw, VELTRA_OK}, {"no record", READY, AutoSwNull, E_P},
      {"0 minutes", READY, AutoSwZero, E_P}, {"running", RUNNING, AutoSw, E_C}}},
    {"VELTRA_ManualSwitch", SYSTEM_PS, ManualSw, E_H,
     {{"recording", RECORDING, ManualSw, VELTRA_OK}, {"no path", RECORDING, ManualSwNull, E_P},
      {"no target file", RUNNING, ManualSw, E_S}, {"ready", READY, ManualSw, E_C}}},
    {"VELTRA_Seek", TRANS_SYSTEM_RTMP, Seek, E_H,
     {{"PS into RTMP", RUNNING, Seek, VELTRA_OK}}},
    {"VELTRA_SetEncryptKey", SYSTEM_PS, Key, E_H,
     {{"PS target", READY, Key, VELTRA_OK}, {"no key", READY, KeyNull, E_P},
      {"129 bits", READY, KeyLength, E_S}, {"running", RUNNING, Key, E_C}}},
    {"VELTRA_EnableCapacity", SYSTEM_PS, Capacity, E_P,
     {{"code 0", READY, Capacity, VELTRA_OK}, {"no code", READY, CapacityNull, E_P},
      {"code 9", READY, CapacityBad, E_S}}},
    {"VELTRA_ModifyMediaField", SYSTEM_PS, Field, E_H,
     {{"renumbering", READY, Field, VELTRA_OK}, {"-1", READY, FieldNegative, E_P},
      {"scale 16.01", READY, FieldScale, E_P}, {"running", RUNNING, Field, E_C}}},
    {"VELTRA_NoPack", SYSTEM_PS, NoPack, E_H, {{"ready", READY, NoPack, VELTRA_OK}, {"running", RUNNING, NoPack, E_C}}},
    {"VELTRA_GetTransPercent", SYSTEM_PS, Percent, E_H,
     {{"stream mode: none", RUNNING, Percent, E_S}, {"no out-pointer", RUNNING, PercentNull, E_P},
      {"ready", READY, Percent, E_C}}},
    {"VELTRA_FMP4PackType", SYSTEM_MPEG4_FRAG, Fmp4, E_P,
     {{"fragmented MP4", READY, Fmp4, VELTRA_OK}, {"no record", READY, Fmp4Null, E_P}}},
    {"VELTRA_GetFmp4Index", SYSTEM_MPEG4_FRAG, Fmp4Index, E_P,
     {{"no fragment yet", RUNNING, Fmp4Index, VELTRA_E_MODULE}}},
};

/* Needs g_header and, for RECORDING, g_dir to be set already. RUNNING and RECORDING start the new
   handle, the latter writing to rec.ps in the run folder; any other state returns it unstarted.
   NULL means that a create or start call failed, which the runner reports as a failure. */
static void* Make(uint32_t target, uint32_t state) {
  TransInfo t = Trans(target);
  void* h = NULL;
  if (VELTRA_Create(&h, &t) != VELTRA_OK) return NULL;
  if (state == RUNNING && VELTRA_Start(h, NULL, NULL) != VELTRA_OK) return NULL;
  if (state == RECORDING && VELTRA_Start(h, NULL, Path("rec.ps")) != VELTRA_OK) return NULL;
  return h;
}

/* The return value is the full row count even when cap is smaller, so a caller must compare the
   two before reading that many entries. The pointers refer to string literals and stay valid. */
size_t vt_export_table_names(const char** names, size_t cap) {
  size_t i, n = sizeof(kRows) / sizeof(kRows[0]);
  for (i = 0; i < n && i < cap; ++i) names[i] = kRows[i].name;
  return n;
}

/* Needs cap to be at least 1, because the report is set to an empty string before anything else.
   The returned count includes failures whose lines no longer fit in the report. */
int vt_run_export_table(const char* dir, char* report, size_t cap) {
  size_t i, used = 0;
  int failures = 0;
  /* Its address serves as the foreign handle: a valid, non-NULL pointer that the library never
     gave out. */
  int foreign = 0;
  report[0] = '\0';
  g_dir = dir;
  /* The records are static and keep their contents between runs, so they are cleared and filled
     again each time. */
  memset(&g_header, 0, sizeof(g_header));
  /* Copies the four characters without a terminator. */
  memcpy(g_header.byMagic, "IMVZ", 4);
  g_header.wVersion = 0x0102;
  g_header.wSystemFormat = SYSTEM_PS;
  g_header.wVideoCodec = VIDEO_H264;
  memset(g_ps, 0, sizeof(g_ps));
  memset(&g_config, 0, sizeof(g_config));
  memset(&g_fmp4, 0, sizeof(g_fmp4));
/* snprintf returns the length the whole line needed, not what it wrote. With cap 100 and used 90,
   a line of 30 characters is cut to 9 and used becomes 120; the check then skips later lines and
   keeps cap - used from wrapping, while failures still counts them. The macro needs at least one
   argument after the format, hence the plain "%s" in the last check. */
#define FAIL(fmt, ...)                                                                          \
  do {                                                                                          \
    ++failures;                                                                                 \
    if (used < cap) used += (size_t)snprintf(report + used, cap - used, fmt "\n", __VA_ARGS__); \
  } while (0)
  for (i = 0; i < sizeof(kRows) / sizeof(kRows[0]); ++i) {
    const ExportRow* r = &kRows[i];
    size_t c;
    /* The index is tested before fn, so a full row does not read past its last case. */
    for (c = 0; c < 6 && r->cases[c].fn != NULL; ++c) {
      const Case* k = &r->cases[c];
      void* h = k->state == NONE ? NULL : Make(r->target, k->state);
      uint32_t got;
      if (k->state != NONE && h == NULL) {
        FAIL("%s %s: no handle in that state", r->name, k->what);
        /* Skips this case only; the row's other cases still run. */
        continue;
      }
      got = k->fn(h);
      if (got != k->expect) FAIL("%s %s: 0x%08x, expected 0x%08x", r->name, k->what, got, k->expect);
      /* ReleaseCall has already given its handle back, and cases in state NONE have none to
         release. */
      if (h != NULL && k->fn != ReleaseCall) VELTRA_Release(h);
    }
    if (r->handle_only != NULL) {
      /* Made before the probes but released only after the NULL and foreign ones. */
      void* released = Make(r->target, READY);
      uint32_t got = r->handle_only(NULL);
      if (got != r->null_code) FAIL("%s NULL handle: 0x%08x", r->name, got);
      got = r->handle_only(&foreign);
      if (got != E_H) FAIL("%s foreign handle: 0x%08x", r->name, got);
      if (released == NULL) {
        FAIL("%s: no handle to release", r->name);
        /* This continues the outer loop, since the handle probes come after the case loop; the
           next row follows. */
        continue;
      }
      VELTRA_Release(released);
      /* No handle is made between the release and this call, so the old address cannot belong to a
         newer handle of this run. */
      got = r->handle_only(released);
      if (got != E_H) FAIL("%s released handle: 0x%08x", r->name, got);
    }
  }
  /* Both are refused before the handle is looked at. */
  if (VELTRA_InputPrivateData(&foreign, 7, 0, g_ps, 0) != E_P) FAIL("%s", "InputPrivateData length 0");
  return failures;
}
