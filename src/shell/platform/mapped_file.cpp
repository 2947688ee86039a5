// The parts of MappedFile that are the same on every system; the mapping
// itself is in files_posix.cpp and files_win.cpp.
#include <utility>

#include "shell/platform/files.h"

namespace shell::platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    _unmap();
    _data = std::exchange(other._data, nullptr);
    _size = std::exchange(other._size, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { _unmap(); }

}  // namespace shell::platform
