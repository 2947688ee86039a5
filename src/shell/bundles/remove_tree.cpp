/*
 * Sends each deletion to the platform's remover unless a test has swapped another function into
 * the shared atomic pointer.
 */
#include "shell/bundles/remove_tree.h"

#include <atomic>

#include "shell/platform/files.h"

namespace shell::bundles {
namespace {

std::atomic<TreeRemover> replaced_remover{nullptr};

}  // namespace

bool remove_tree(const std::filesystem::path& path) noexcept {
  // Loaded once, so the pointer tested is the one called.
  if (const TreeRemover remover = replaced_remover.load()) return remover(path);
  return platform::remove_tree(path);
}

TreeRemover replace_tree_remover_for_tests(TreeRemover remover) noexcept {
  return replaced_remover.exchange(remover);
}

}  // namespace shell::bundles
