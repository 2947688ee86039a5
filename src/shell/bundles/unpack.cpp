#include "shell/bundles/unpack.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "shell/bundles/posix_file.h"
#include "shell/bundles/store.h"

namespace shell::bundles {
namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

std::runtime_error zip_failure(const std::string& what, zip_error_t* error) {
  return std::runtime_error(what + ": " + zip_error_strerror(error));
}

Zip open_archive(std::string_view archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The source borrows the caller's bytes (no copy), so several handles can
  // read one archive at the same time.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    auto failure = zip_failure("cannot read the archive", &error);
    zip_error_fini(&error);
    throw failure;
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (za == nullptr) {
    zip_source_free(source);
    auto failure = zip_failure("not a readable ZIP archive", &error);
    zip_error_fini(&error);
    throw failure;
  }
  zip_error_fini(&error);
  return Zip(za);
}

bool is_unsafe(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return true;
  if (name.find(':') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The entry's path below the destination: components joined by "/", with
// empty and "." components dropped.
std::string normalise(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

struct Job {
  std::uint64_t index;
  std::string path;
  std::uint64_t size;
  bool write;  // false: an earlier entry of a repeated name, read and checked only
};

// libzip checks the CRC-32 once a read reaches the end of the data, but it
// does not stop an entry at its declared size, so at most size + 1 bytes are
// asked for and one byte too many is the failure.
void extract(zip_t* za, const Job& job, int dest, std::vector<char>& buffer) {
  const std::string shown = job.write ? job.path : "(earlier copy of) " + job.path;
  ZipFile file(zip_fopen_index(za, job.index, 0));
  if (!file) throw zip_failure("cannot open entry " + shown, zip_get_error(za));

  std::unique_ptr<UniqueFd> out;
  if (job.write) {
    int fd = ::openat(dest, job.path.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + shown);
    out = std::make_unique<UniqueFd>(fd);
  }
  const std::string write_failed = "cannot write " + shown;

  std::uint64_t total = 0;
  for (;;) {
    std::uint64_t want = std::min<std::uint64_t>(buffer.size(), job.size + 1 - total);
    zip_int64_t n = zip_fread(file.get(), buffer.data(), want);
    if (n < 0) throw zip_failure("cannot read entry " + shown, zip_file_get_error(file.get()));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > job.size)
      throw std::runtime_error("entry " + shown + " holds more data than its declared size");
    if (out) write_all(out->get(), buffer.data(), static_cast<std::size_t>(n), write_failed);
  }
  if (total != job.size)
    throw std::runtime_error("entry " + shown + " holds less data than its declared size");
  if (out) out->close(write_failed);
}

// Runs the jobs on `workers` threads (the calling one included), each with its
// own handle on the archive: a zip_t is not safe for concurrent use, but
// handles on one shared read-only buffer are independent.
void extract_all(std::string_view archive, Zip first, const std::vector<Job>& jobs, int dest) {
  constexpr std::size_t BUFFER_BYTES = 256 * 1024;
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, jobs.size()));

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  // Thread entries catch everything: the first error is kept and stops the
  // other workers at their next job.
  auto record_error = [&] {
    std::lock_guard lock(error_mutex);
    if (!error) error = std::current_exception();
    failed = true;
  };
  auto work = [&](zip_t* za) {
    try {
      std::vector<char> buffer(BUFFER_BYTES);
      for (;;) {
        if (failed.load(std::memory_order_relaxed)) return;
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= jobs.size()) return;
        extract(za, jobs[i], dest, buffer);
      }
    } catch (...) {
      record_error();
    }
  };

  std::vector<std::thread> threads;
  for (unsigned t = 1; t < workers; ++t) {
    try {
      threads.emplace_back([&, archive] {
        pthread_setname_np(pthread_self(), "unpack");
        try {
          Zip own = open_archive(archive);
          work(own.get());
        } catch (...) {
          record_error();
        }
      });
    } catch (const std::system_error&) {
      // No further thread: the calling one takes every job left over.
      break;
    }
  }
  work(first.get());
  for (auto& thread : threads) thread.join();
  if (error) std::rethrow_exception(error);
}

std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return static_cast<std::uint32_t>(v);
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return le(b, at, 4) | (static_cast<std::uint64_t>(le(b, at + 4, 4)) << 32);
}

// The stored names of the central directory that starts at `offset`, or
// nothing when `count` records cannot be read from there.
std::optional<std::vector<std::string_view>> names_at(std::string_view archive,
                                                      std::uint64_t offset, std::uint64_t count) {
  std::vector<std::string_view> names;
  if (count > archive.size() / 46) return std::nullopt;
  names.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (offset > archive.size() || archive.size() - offset < 46 ||
        le(archive, offset, 4) != 0x02014b50)
      return std::nullopt;
    const std::uint64_t name_len = le(archive, offset + 28, 2);
    const std::uint64_t rest = name_len + le(archive, offset + 30, 2) + le(archive, offset + 32, 2);
    if (archive.size() - offset - 46 < rest) return std::nullopt;
    names.push_back(archive.substr(offset + 46, name_len));
    offset += 46 + rest;
  }
  return names;
}

// libzip replaces every NUL in a stored name with a space, and offers no way
// to the original bytes, so a name's first NUL can only be found in the
// central directory itself. Each end-of-directory record near the end of the
// archive is tried (libzip may choose among several) until one lists exactly
// the names libzip read. The result gives, per entry, where its stored name
// holds a first NUL (npos when none).
std::vector<std::size_t> nul_positions(std::string_view archive,
                                       const std::vector<std::string>& libzip_names) {
  const std::size_t lowest = archive.size() - std::min<std::size_t>(archive.size(), 65535 + 22);
  for (std::size_t eocd = archive.size() < 22 ? 0 : archive.size() - 21; eocd-- > lowest;) {
    if (le(archive, eocd, 4) != 0x06054b50) continue;
    std::uint64_t count = le(archive, eocd + 10, 2);
    std::uint64_t offset = le(archive, eocd + 16, 4);
    if (eocd >= 20 && le(archive, eocd - 20, 4) == 0x07064b50) {
      const std::uint64_t z64 = le64(archive, eocd - 20 + 8);
      if (z64 <= archive.size() && archive.size() - z64 >= 56 &&
          le(archive, static_cast<std::size_t>(z64), 4) == 0x06064b50) {
        count = le64(archive, static_cast<std::size_t>(z64) + 32);
        offset = le64(archive, static_cast<std::size_t>(z64) + 48);
      }
    }
    if (count != libzip_names.size()) continue;
    const auto names = names_at(archive, offset, count);
    if (!names) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < names->size(); ++i) {
      std::string spaced((*names)[i]);
      std::replace(spaced.begin(), spaced.end(), '\0', ' ');
      same = spaced == libzip_names[i];
    }
    if (!same) continue;
    std::vector<std::size_t> positions;
    for (std::string_view name : *names) positions.push_back(name.find('\0'));
    return positions;
  }
  throw std::runtime_error("the archive's entry names cannot be read consistently");
}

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

std::vector<ArchiveEntry> walk(std::string_view archive, zip_t* za, std::uint64_t max_unpacked) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) throw std::runtime_error("cannot list the archive");
  const auto n = static_cast<zip_uint64_t>(count);

  // ZIP_FL_ENC_STRICT decodes as the format says (UTF-8 only with flag bit
  // 11, code page 437 otherwise) instead of guessing.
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
  std::vector<std::size_t> nul(n, std::string::npos);
  if (any_space) nul = nul_positions(archive, stored);

  std::vector<ArchiveEntry> entries;
  entries.reserve(n);
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < n; ++i) {
    std::string name = cut_at(decoded[i], stored[i], nul[i]);
    if (is_unsafe(name)) throw BundleError("內容包含不安全的路徑：" + name);

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0)
      throw zip_failure("cannot read entry " + name, zip_get_error(za));
    if (st.size > max_unpacked - total) throw BundleError("內容包解壓後太大");
    total += st.size;
    entries.push_back({i, std::move(name), st.size});
  }
  return entries;
}

}  // namespace

std::vector<ArchiveEntry> check_entries(std::string_view archive, std::uint64_t max_unpacked) {
  Zip za = open_archive(archive);
  return walk(archive, za.get(), max_unpacked);
}

void unpack(std::string_view archive, const std::filesystem::path& dest,
            std::uint64_t max_unpacked) {
  Zip za = open_archive(archive);
  const std::vector<ArchiveEntry> entries = walk(archive, za.get(), max_unpacked);

  // Plan the tree before writing anything: which folders exist (named or
  // implied by a file's path) and which entry gives each file its content.
  std::set<std::string> folders;
  std::map<std::string, std::size_t> last_of;  // file path -> position in entries
  std::vector<Job> jobs;
  jobs.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const ArchiveEntry& entry = entries[k];
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), entry.index, 0, &st) != 0)
      throw zip_failure("cannot read entry " + entry.name, zip_get_error(za.get()));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      throw std::runtime_error("entry " + entry.name + " is encrypted");
    if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 ||
        (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
      throw std::runtime_error("entry " + entry.name + " uses an unsupported compression method");

    const bool folder = !entry.name.empty() && entry.name.back() == '/';
    const std::string path = normalise(entry.name);
    if (path.empty()) {
      if (folder) continue;  // the bundle root itself
      throw std::runtime_error("an entry has an empty name");
    }
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
    if (folder) {
      folders.insert(path);
    } else {
      last_of[path] = k;
    }
    // Folder entries carry no content; every file entry is read, so that an
    // earlier copy of a repeated name is still checked for size and CRC.
    if (!folder) jobs.push_back({entry.index, path, entry.size, true});
  }
  for (const auto& [path, k] : last_of) {
    if (folders.contains(path))
      throw std::runtime_error("entry " + path + " is both a file and a folder");
  }
  for (Job& job : jobs) job.write = entries[last_of.at(job.path)].index == job.index;

  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open " + dest.string());
  // A set orders every parent before its children.
  for (const std::string& folder : folders) {
    if (::mkdirat(root.get(), folder.c_str(), 0755) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot create folder " + folder);
  }

  // Largest first, so that two workers finish at about the same time.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Job& a, const Job& b) { return a.size > b.size; });
  if (!jobs.empty()) extract_all(archive, std::move(za), jobs, root.get());
}

}  // namespace shell::bundles
