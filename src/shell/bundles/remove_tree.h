// Deletion of a folder tree in the bundles folder, replaceable by a test.
// Internal to the bundle store. Any thread.
#pragma once

#include <filesystem>

namespace shell::bundles {

// Deletes `path` and everything below it, never following a symbolic link,
// read-only files included (platform::remove_tree).
// True when nothing is left; never throws.
bool remove_tree(const std::filesystem::path& path) noexcept;

// Replaces what remove_tree does, so that a test can stage a deletion that
// stops half-way (as an I/O error or a crash leaves it). nullptr restores the
// real one. Returns the previous replacement.
using TreeRemover = bool (*)(const std::filesystem::path&);
TreeRemover replace_tree_remover_for_tests(TreeRemover remover) noexcept;

}  // namespace shell::bundles
