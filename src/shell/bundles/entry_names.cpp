#include "shell/bundles/entry_names.h"

#include "shell/bundles/central_directory.h"
#include "shell/bundles/zip_archive.h"

namespace shell::bundles {
namespace {

// The decoded name cut where its stored form has its first NUL: byte for
// byte when libzip returned the bytes as stored (UTF-8 or plain ASCII),
// otherwise one code point per stored byte (code page 437).
std::string cut_at(const std::string& decoded, const std::string& stored, std::size_t nul) {
  if (nul == std::string::npos) return decoded;
  if (decoded == stored) return decoded.substr(0, nul);
  std::size_t points = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if ((static_cast<unsigned char>(decoded[i]) & 0xc0) != 0x80) {
      if (points == nul) return decoded.substr(0, i);
      ++points;
    }
  }
  return decoded;
}

// Calls `part` with each "/"-separated component of `name`, empty ones
// included.
template <typename Part>
void for_each_component(std::string_view name, Part part) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    part(name.substr(start, end - start));
    if (end == name.size()) return;
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string> entry_names(std::string_view archive, zip_t* za) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) throw std::runtime_error("cannot list the archive");
  const auto n = static_cast<zip_uint64_t>(count);

  std::vector<std::string> stored(n), decoded(n);
  bool any_space = false;
  for (zip_uint64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
    if (raw == nullptr || name == nullptr)
      throw zip_failure("cannot read an entry name", zip_get_error(za));
    stored[i] = raw;
    decoded[i] = name;
    any_space = any_space || stored[i].find(' ') != std::string::npos;
  }
  // A name without a space had no NUL; only otherwise is the directory read.
  if (any_space) {
    const std::vector<std::size_t> nul = nul_positions(archive, stored);
    for (zip_uint64_t i = 0; i < n; ++i) decoded[i] = cut_at(decoded[i], stored[i], nul[i]);
  }
  return decoded;
}

bool is_unsafe(std::string_view name) {
  if (name.empty()) return false;
  if (name.size() > MAX_NAME_BYTES) return true;
  if (name.front() == '/' || name.front() == '\\') return true;
  if (name.find(':') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return true;
  bool unsafe = false;
  std::size_t components = 0;
  for_each_component(name, [&](std::string_view part) {
    if (part == "..") unsafe = true;
    if (!part.empty() && part != ".") ++components;
  });
  return unsafe || components > MAX_NAME_COMPONENTS;
}

std::string normalise(std::string_view name) {
  std::string out;
  for_each_component(name, [&](std::string_view part) {
    if (part.empty() || part == ".") return;
    if (!out.empty()) out += '/';
    out += part;
  });
  return out;
}

}  // namespace shell::bundles
