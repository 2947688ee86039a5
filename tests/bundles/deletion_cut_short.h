// A deletion of a bundle folder cut short, as a crash or a file held open by
// another program cuts it: for as long as a DeletionCutShort lives, each
// deletion removes one ordinary file of the tree (never the marker) and then
// fails.
#pragma once

#include <filesystem>
#include <system_error>

#include "shell/bundles/remove_tree.h"

namespace bundletest {

class DeletionCutShort {
 public:
  DeletionCutShort() { shell::bundles::replace_tree_remover_for_tests(&remove_one_then_fail); }
  ~DeletionCutShort() { shell::bundles::replace_tree_remover_for_tests(nullptr); }
  DeletionCutShort(const DeletionCutShort&) = delete;
  DeletionCutShort& operator=(const DeletionCutShort&) = delete;

 private:
  static bool remove_one_then_fail(const std::filesystem::path& path) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename() != ".verified") {
        std::filesystem::remove(it->path(), ec);
        break;
      }
    }
    return false;
  }
};

}  // namespace bundletest
