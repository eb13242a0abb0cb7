// The manager's log lines: "[tag][line][0Xhandle] [text]" through the one log
// function of the library, which formats nothing it does not keep.
#pragma once
#include "vl_log.h"

#define MXLOG(level, tag, fmt, ...) \
  VL_WriteLog(&m_stLogSettings, (level), "[%s][%d][" VL_HANDLE_FMT "] " fmt, (tag), __LINE__, VL_HandleValue(m_pHandle), ##__VA_ARGS__)
