// Writing the index of a published archive and its precompressed form.
#include "index_file.h"

#include <libdeflate.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include "archive.h"
#include "shell/update/archive_index.h"
#include "shell/update/protocol.h"

namespace release {
namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The index is written once and served many times: the slowest, smallest
// level costs a fraction of a second once per release.
constexpr int GZIP_LEVEL = 12;

// The gzip form of `data`: libdeflate writes no file name and no time stamp.
std::string gzip_bytes(std::string_view data) {
  const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(GZIP_LEVEL));
  if (!compressor) throw std::runtime_error("cannot allocate a gzip compressor");
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), data.size()), '\0');
  const size_t size =
      libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  // The bound holds any input, so 0 means libdeflate itself failed.
  if (size == 0) throw std::runtime_error("gzip compression failed");
  out.resize(size);
  return out;
}

}  // namespace

bool store_index(const std::filesystem::path& archive_file, const std::string& archive) {
  std::string text;
  try {
    text = shell::update::index_text(shell::update::index_of(archive)) + "\n";
  } catch (const std::exception&) {
    return false;
  }
  std::filesystem::path file = archive_file;
  file += shell::update::protocol::INDEX_SUFFIX;
  const bool published = std::filesystem::exists(file);
  if (published && read_file(file) != text) {
    throw std::runtime_error(file.string() +
                             " already holds a different index; published files never change");
  }
  // Before the index, so that a shell finding the index finds its .gz too;
  // a site published before the .gz existed gets it on its next publish.
  std::filesystem::path gz = file;
  gz += ".gz";
  const std::string compressed = gzip_bytes(text);
  if (!std::filesystem::exists(gz) || read_file(gz) != compressed)
    write_file_atomic(gz, compressed);
  if (!published) write_file_atomic(file, text);
  return true;
}

}  // namespace release
