#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "report.h"

// What the unit tests share: a folder of their own, and the check of a failure's message.
namespace zonepoint {

/// A folder of its own for one test, removed with everything in it when the test ends; unique
/// per run, so that test suites may run side by side.
class TempDir {
 public:
  TempDir() {
    std::string dir = (std::filesystem::temp_directory_path() / "zonepoint-test-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = dir;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The message of the Failure that `call` throws, or "(no failure)"; any other exception goes
/// on to the test, which it fails.
std::string failureOf(auto&& call) {
  try {
    call();
  } catch (const Failure& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace zonepoint

/// Expects `statement` to throw zonepoint::Failure with exactly `message`.
#define EXPECT_FAILURE(statement, message) \
  EXPECT_EQ(::zonepoint::failureOf([&] { statement; }), message)
