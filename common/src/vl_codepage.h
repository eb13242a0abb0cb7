// Conversions between code pages (65001 UTF-8, 936 GBK, others by number)
// and UTF-16. Each returns a new string; an empty input, a failed conversion
// (invalid bytes included) or a failed allocation gives an empty string.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t VL_CP_UTF8 = 65001;
constexpr uint32_t VL_CP_GBK = 936;

std::u16string VL_MultiByteToWide(const std::string& strText, uint32_t dwCodePage);
std::string VL_WideToMultiByte(const std::u16string& strText, uint32_t dwCodePage);
std::string VL_Utf8ToGbk(const std::string& strText);
std::string VL_GbkToUtf8(const std::string& strText);
