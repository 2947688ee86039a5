// Writing the index of a published archive.
#include "index_file.h"

#include <stdexcept>

#include "archive.h"
#include "shell/update/archive_index.h"
#include "shell/update/protocol.h"

namespace release {

bool store_index(const std::filesystem::path& archive_file, const std::string& archive) {
  std::string text;
  try {
    text = shell::update::index_text(shell::update::index_of(archive)) + "\n";
  } catch (const std::exception&) {
    return false;
  }
  std::filesystem::path file = archive_file;
  file += shell::update::protocol::INDEX_SUFFIX;
  if (std::filesystem::exists(file)) {
    if (read_file(file) == text) return true;
    throw std::runtime_error(file.string() +
                             " already holds a different index; published files never change");
  }
  write_file_atomic(file, text);
  return true;
}

}  // namespace release
