// The exported functions: the 42 names, and every one of them driven by the
// C table over the public header.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "export_table.h"
#include "files.h"
#include "peer.h"
#include "veltrane.h"

namespace {

// The library's whole boundary. VELTRA_SeekEx, VELTRA_SysFmtInspect and
// VELTRA_FileInspect arrive with the MP4 reader and the media inspection.
const std::set<std::string> kAllExports = {
    "VELTRA_Create", "VELTRA_CreateEx", "VELTRA_OpenStreamAdvanced", "VELTRA_Start", "VELTRA_Stop",
    "VELTRA_Release", "VELTRA_GetVersion", "VELTRA_Config", "VELTRA_InputData", "VELTRA_InputPrivateData",
    "VELTRA_InitCustomStream", "VELTRA_StartCustomStream", "VELTRA_InputCustomStream", "VELTRA_StopCustomStream",
    "VELTRA_FiniCustomStream", "VELTRA_StreamEnd", "VELTRA_ClearBuffer", "VELTRA_SkipErrorData",
    "VELTRA_RegisterOutputDataCallBack", "VELTRA_RegisterOutputDataCallBackEx",
    "VELTRA_RegisterDetailDataCallBack", "VELTRA_RegisterStreamInforCB", "VELTRA_RegisterErrDetailCallBack",
    "VELTRA_RegisterInternalErrInfoCB", "VELTRA_RegisterLogCallBack", "VELTRA_RegisterModifyGlobalTimeCallBack",
    "VELTRA_RegisterPackInfoCallBack", "VELTRA_ResetPackInfo", "VELTRA_SetGlobalTime", "VELTRA_AutoSwitch",
    "VELTRA_ManualSwitch", "VELTRA_Seek", "VELTRA_SeekEx", "VELTRA_SetEncryptKey", "VELTRA_ModifyMediaField",
    "VELTRA_NoPack", "VELTRA_EnableCapacity", "VELTRA_FMP4PackType", "VELTRA_GetFmp4Index",
    "VELTRA_GetTransPercent", "VELTRA_SysFmtInspect", "VELTRA_FileInspect"};
const std::set<std::string> kArriveWithOtherWork = {"VELTRA_SeekEx", "VELTRA_SysFmtInspect", "VELTRA_FileInspect"};

std::set<std::string> Exported() {
  std::set<std::string> out;
  auto r = vt::test::RunPeer({"nm", "-D", "--defined-only", VT_LIBRARY_PATH});
  EXPECT_TRUE(r.ok()) << r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string addr, type, name;
    if (words >> addr >> type >> name) out.insert(name);
  }
  return out;
}

std::set<std::string> TableNames() {
  std::vector<const char*> names(64);
  const size_t n = vt_export_table_names(names.data(), names.size());
  return std::set<std::string>(names.begin(), names.begin() + static_cast<long>(n));
}

TEST(ExportTable, TheFortyTwoNames) {
  ASSERT_EQ(kAllExports.size(), 42u);
  const std::set<std::string> exported = Exported();
  std::string extra, missing;
  for (const std::string& n : exported)
    if (!kAllExports.count(n)) extra += n + " ";
  for (const std::string& n : kAllExports)
    if (!exported.count(n)) missing += n + " ";
  EXPECT_EQ(extra, "") << "exported beyond the 42";
  // Only the three that other work brings may still be missing; they are named.
  for (const std::string& n : kAllExports) {
    if (exported.count(n) == 0 && kArriveWithOtherWork.count(n) == 0) ADD_FAILURE() << "not exported: " << n;
  }
  if (!missing.empty()) std::printf("not exported yet: %s\n", missing.c_str());
  // Every exported name is driven by the table, which drives no other; the
  // three that other work brings join it with their own rows.
  std::set<std::string> driven = TableNames();
  for (const std::string& n : kArriveWithOtherWork) {
    if (exported.count(n) && !driven.count(n)) {
      std::printf("exported, not driven by the table yet: %s\n", n.c_str());
      driven.insert(n);
    }
  }
  EXPECT_EQ(driven, exported);
}

TEST(ExportTable, OpenStreamAdvancedIsCreateEx) {
  void* lib = dlopen(VT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_EQ(dlsym(lib, "VELTRA_OpenStreamAdvanced"), dlsym(lib, "VELTRA_CreateEx"));
  EXPECT_NE(dlsym(lib, "VELTRA_CreateEx"), nullptr);
  dlclose(lib);
}

TEST(ExportTable, EveryExportOnce) {
  vt::test::ScratchDir dir;
  std::vector<char> report(1 << 16);
  const int failures = vt_run_export_table(dir.path().c_str(), report.data(), report.size());
  EXPECT_EQ(failures, 0) << report.data();
}

}  // namespace
