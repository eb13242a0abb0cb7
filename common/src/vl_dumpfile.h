// Stream dump files, named from a prefix, the thread id and the local time.
#pragma once

#include <cstdint>
#include <ctime>

#include "veltrane.h"
#include "zv_platform.h"

// Size of the name buffer that VL_OpenFile fills.
constexpr uint32_t VL_DUMP_NAME_SIZE = 1123;

// Forms "<prefix>_0x<thread id, 8 hex digits>_<year>_<month>_<day>_<hour>_<minute>_<second>"
// into szName (nSize bytes). The fields come from pstLocal (NULL: 1970-01-01
// 00:00:00). 1 on success; 0 when the name does not fit (szName is then empty,
// never a cut name) or the prefix is NULL.
int32_t VL_FormatDumpName(char* szName, size_t nSize, const char* szPrefix, uint32_t dwThreadId,
                          const struct tm* pstLocal);

// Opens the dump file named from the prefix, the calling thread and the
// current local time, in mode 4 (read and write, truncated, others may read);
// logs the name at level 2 and copies it (the whole VL_DUMP_NAME_SIZE bytes)
// into szNameOut when given. The file handle, 0 on failure.
ZV_FILE_HANDLE VL_OpenFile(void* pOwner, const char* szPrefix, char* szNameOut);

// Opens a handle's dump file of one kind, named from
// "<folder><kind>_0X<value, hex>_0X<handle>" as VL_OpenFile names it. The
// folder is the settings' log path (made when missing), else the current
// directory. The file handle, 0 on failure.
ZV_FILE_HANDLE VL_OpenHandleDump(void* pOwner, const LogSettings* pstSettings, const char* szKind, uint32_t dwValue,
                                 const void* hHandle, char* szNameOut);
