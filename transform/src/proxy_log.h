// Log lines of the transform proxy: "[tag][line][0Xhandle] " and the text,
// filtered by the handle's log settings.
#pragma once

#include "vl_log.h"

#define PROXY_LOG(level, tag, fmt, ...)                                                 \
  VL_WriteLog(&m_stLogSettings, (level), "[%s][%d][" VL_HANDLE_FMT "] " fmt, (tag), __LINE__, VL_HandleValue(m_hHandle), \
              ##__VA_ARGS__)
