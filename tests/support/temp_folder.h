// A fresh folder per test, removed afterwards. Tests that make one usually
// fill it, so the whole-file pair comes with it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/files.h"

namespace testing_support {

class TempFolder {
 public:
  // Makes a new, empty folder of a random name inside `parent`: two tests
  // never share one. Throws std::runtime_error when no name can be had.
  explicit TempFolder(const std::filesystem::path& parent = testing::TempDir());
  // Removes the folder and everything in it; a failure is ignored.
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

}  // namespace testing_support
