#include "file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zonepoint {
namespace {

TEST(ReadWholeFile, ReportsTheOperationPathAndReason) {
  const auto dir = std::filesystem::temp_directory_path() / "zonepoint-file-test";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "data").string();
  std::ofstream(file, std::ios::binary) << std::string("a\0b", 3);

  EXPECT_EQ(readWholeFile(file).data, std::string("a\0b", 3));
  EXPECT_FALSE(readWholeFile(file).error);
  EXPECT_EQ(readWholeFile((dir / "missing").string()).error,
            "open " + (dir / "missing").string() + ": no such file or directory");
  EXPECT_EQ(readWholeFile(dir.string()).error, "read " + dir.string() + ": is a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zonepoint
