#include "shell/bundles/remove_tree.h"

#include <atomic>
#include <system_error>

namespace shell::bundles {
namespace {

std::atomic<TreeRemover> replaced_remover{nullptr};

}  // namespace

bool remove_tree(const std::filesystem::path& path) noexcept {
  if (const TreeRemover remover = replaced_remover.load()) return remover(path);
  try {
    // remove_all deletes a link itself, never what it points at.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec && !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  } catch (...) {
    // Out of memory while listing a folder: what is left stays for later.
    return false;
  }
}

TreeRemover replace_tree_remover_for_tests(TreeRemover remover) noexcept {
  return replaced_remover.exchange(remover);
}

}  // namespace shell::bundles
