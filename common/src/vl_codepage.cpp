/*
 * Converts text between code pages with iconv, using UTF-16 in the machine's own byte order as the
 * middle form. Convert does the work on raw bytes; the two public conversions wrap it and turn
 * failure into an empty string. The UTF-8 and GBK helpers chain those two, so a failed first step
 * reaches the second as empty input and comes out empty.
 */
#include "vl_codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <new>

namespace {

std::string CodePageName(uint32_t dwCodePage) {
  if (dwCodePage == VL_CP_UTF8) return "UTF-8";
  char szName[24];
  snprintf(szName, sizeof(szName), "CP%u", dwCodePage);
  return szName;
}

const char* Utf16Name() {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // The byte order is named because plain UTF-16 may make iconv add a byte order mark.
  return "UTF-16BE";
#else
  return "UTF-16LE";
#endif
}

// Converts the whole input or nothing.
bool Convert(const char* szTo, const char* szFrom, const char* pIn, size_t nIn, std::string* pOut) {
  iconv_t cd = iconv_open(szTo, szFrom);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  bool bOk = true;
  // Allocation failures are caught inside the function so that iconv_close still runs.
  try {
    std::string strOut(nIn * 4 + 16, '\0');
    char* pSrc = const_cast<char*>(pIn);
    size_t nSrcLeft = nIn;
    size_t nDone = 0;
    while (bOk) {
      // The write position is recomputed from nDone on each pass, since growing the string can
      // move its storage. iconv advances pSrc itself, so a retry after E2BIG goes on where it
      // stopped.
      char* pDst = &strOut[nDone];
      size_t nDstLeft = strOut.size() - nDone;
      size_t nRet = iconv(cd, nSrcLeft ? &pSrc : nullptr, nSrcLeft ? &nSrcLeft : nullptr, &pDst, &nDstLeft);
      nDone = strOut.size() - nDstLeft;
      if (nRet != static_cast<size_t>(-1)) {
        if (nSrcLeft == 0) break;
        continue;
      }
      if (errno == E2BIG) {
        strOut.resize(strOut.size() * 2);
      } else {
        bOk = false;  // invalid or incomplete input
      }
    }
    if (bOk) {
      strOut.resize(nDone);
      *pOut = std::move(strOut);
    }
  } catch (const std::bad_alloc&) {
    bOk = false;
  }
  iconv_close(cd);
  return bOk;
}

}  // namespace

std::u16string VL_MultiByteToWide(const std::string& strText, uint32_t dwCodePage) {
  std::string strBytes;
  if (strText.empty() || !Convert(Utf16Name(), CodePageName(dwCodePage).c_str(), strText.data(), strText.size(),
                                  &strBytes)) {
    return std::u16string();
  }
  try {
    // Two bytes make one unit, so a character outside the basic plane takes two elements of the
    // result.
    std::u16string strWide(strBytes.size() / 2, u'\0');
    for (size_t i = 0; i < strWide.size(); ++i) {
      char16_t c;
      __builtin_memcpy(&c, strBytes.data() + 2 * i, 2);
      strWide[i] = c;
    }
    return strWide;
  } catch (const std::bad_alloc&) {
    return std::u16string();
  }
}

std::string VL_WideToMultiByte(const std::u16string& strText, uint32_t dwCodePage) {
  std::string strOut;
  if (strText.empty() || !Convert(CodePageName(dwCodePage).c_str(), Utf16Name(),
                                  reinterpret_cast<const char*>(strText.data()), strText.size() * 2, &strOut)) {
    return std::string();
  }
  return strOut;
}

std::string VL_Utf8ToGbk(const std::string& strText) {
  return VL_WideToMultiByte(VL_MultiByteToWide(strText, VL_CP_UTF8), VL_CP_GBK);
}

std::string VL_GbkToUtf8(const std::string& strText) {
  return VL_WideToMultiByte(VL_MultiByteToWide(strText, VL_CP_GBK), VL_CP_UTF8);
}
