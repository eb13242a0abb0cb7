// Every input that ever broke a reader, replayed through its target's drive
// function with the same properties checked: tests/fixtures/fuzz/<target>/*.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

// `target` is the name of the folder the input lies in, `file` its full path.
struct Case {
  std::string target, file;
};
// GoogleTest finds this by argument lookup and prints the path instead of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const fs::path root = vt::test::FixturePath("fuzz");
  // With an error code the iterator's constructor yields an empty range on failure, so a missing
  // folder gives no cases instead of an exception.
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(root, ec)) {
    if (!dir.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(dir.path(), ec))
      if (f.is_regular_file()) cases.push_back({dir.path().filename().string(), f.path().string()});
  }
  // Directory order is unspecified; sorting keeps the order of the tests stable between runs.
  std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.file < b.file; });
  return cases;
}

std::vector<std::string>& Findings() {
  static std::vector<std::string> findings;
  return findings;
}

void Collect(const std::string& message) { Findings().push_back(message); }

class FuzzRegression : public ::testing::TestWithParam<Case> {};

TEST_P(FuzzRegression, ReplaysWithoutFinding) {
  const Case& c = GetParam();
  // A folder whose name matches no registered target fails here rather than being skipped.
  const vt::fuzz::Target* target = vt::fuzz::FindTarget(c.target);
  ASSERT_NE(target, nullptr) << "no fuzz target named " << c.target << " for " << c.file;
  bool ok = false;
  const std::vector<uint8_t> input = vt::test::ReadFileBytes(c.file, &ok);
  ASSERT_TRUE(ok) << c.file;
  Findings().clear();
  // Set only after the assertions above, which return early, so the sink is never left installed.
  vt::fuzz::SetFindingSink(&Collect);
  vt::fuzz::RunTarget(*target, input.data(), input.size());
  vt::fuzz::SetFindingSink(nullptr);
  for (const std::string& f : Findings()) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzRegression, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores: `rtp` with
                           // `a-1.bin` becomes `rtp_a_1_bin`.
                           std::string name = info.param.target + "_" + fs::path(info.param.file).filename().string();
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });
// Without this an empty case list would itself be reported as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegression);

}  // namespace
