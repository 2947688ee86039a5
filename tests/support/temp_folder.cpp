#include "tests/support/temp_folder.h"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testing_support {

// create_directory reports whether it made the folder, which settles a race
// for a name as mkdtemp does (Windows has no mkdtemp).
TempFolder::TempFolder(const std::filesystem::path& parent) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "korvalin-";
    for (int i = 0; i < 10; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
    if (std::filesystem::create_directory(parent / name)) {
      _path = parent / name;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + parent.string());
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(_path, ec);
}

}  // namespace testing_support
