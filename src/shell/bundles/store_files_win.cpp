// The store's file helpers on Windows, built on the platform layer and
// std::filesystem (whose paths use the wide-character functions there). The
// POSIX file in this folder does the same with descriptors; only the part the
// launch state and the clean-up need is here, since archives are not
// installed by the Windows core yet.
#include <atomic>
#include <fstream>
#include <iterator>
#include <system_error>

#include "shell/bundles/posix_file.h"
#include "shell/platform/files.h"

namespace fs = std::filesystem;

namespace shell::bundles {
namespace {

std::atomic<TreeRemover> replaced_remover{nullptr};

}  // namespace

std::optional<std::string> read_regular_file(const fs::path& file, std::size_t max_bytes) {
  std::error_code ec;
  // A link to a regular file counts; devices, pipes and folders do not.
  if (!fs::is_regular_file(fs::status(file, ec)) || ec) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec || size > max_bytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  data.resize(static_cast<std::size_t>(size));
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  // The file grew after the size was read: read no further than the cap.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return data;
}

void write_file_atomic(const fs::path& file, std::string_view data, unsigned) {
  fs::path tmp = file;
  tmp += ".tmp";
  std::error_code ignored;
  fs::remove(tmp, ignored);
  platform::write_file_synced(tmp, data);
  platform::replace_file(tmp, file);
  platform::sync_folder(file.parent_path());
}

bool remove_tree(const fs::path& path) noexcept {
  if (const TreeRemover remover = replaced_remover.load()) return remover(path);
  std::error_code ec;
  fs::remove_all(path, ec);
  return !fs::exists(fs::symlink_status(path, ec));
}

TreeRemover replace_tree_remover_for_tests(TreeRemover remover) noexcept {
  return replaced_remover.exchange(remover);
}

}  // namespace shell::bundles
