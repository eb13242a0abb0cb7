// Log lines of the transform proxy: "[tag][line][0Xhandle] " and the text,
// filtered by the handle's log settings.
#pragma once

#include "vl_log.h"

#define PROXY_LOG(level, tag, fmt, ...)                                                 \
  VL_WriteLog(&m_stLogSettings, (level), "[%s][%d][0X%p] " fmt, (tag), __LINE__, m_hHandle, \
              ##__VA_ARGS__)
