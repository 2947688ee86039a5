// The extraction workers: the planned tree written into the destination.
#include "shell/bundles/unpack.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <libdeflate.h>

#include "shell/bundles/central_directory.h"
#include "shell/bundles/plan.h"
#include "shell/bundles/zip_archive.h"
#include "shell/platform/folder.h"
#include "shell/platform/platform.h"

namespace shell::bundles {
namespace {

struct Job {
  std::uint64_t index;
  const std::string* path;
  std::uint64_t size;
  bool write;  // false: an earlier entry of a repeated name, read and checked only
  DirectoryEntry entry;
};

// A deflated entry up to this size is inflated in one call into a buffer of
// its size, one per worker; a larger one streams through libzip, so that a
// bundle's unpacking holds at most this much per worker whatever its
// entries' sizes.
constexpr std::uint64_t WHOLE_ENTRY_LIMIT = 8 * 1024 * 1024;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorFree>;

// What one worker keeps between its jobs. The archive handle is opened on
// the first entry that streams, which most bundles never have.
struct Worker {
  std::string_view archive;
  Zip zip;
  Decompressor inflater;
  std::vector<char> buffer;  // the streaming path's reads
  std::vector<char> whole;   // one inflated entry

  zip_t* za() {
    if (!zip) zip = open_archive(archive);
    return zip.get();
  }
  libdeflate_decompressor* decompressor() {
    if (!inflater) inflater.reset(libdeflate_alloc_decompressor());
    if (!inflater) throw std::bad_alloc();
    return inflater.get();
  }
};

std::string shown(const Job& job) {
  return job.write ? *job.path : "(earlier copy of) " + *job.path;
}

// The entry's compressed bytes: after its local header, whose own name and
// extra field lengths say where they begin, and within the archive.
std::string_view entry_data(std::string_view archive, const Job& job) {
  const std::uint64_t at = job.entry.local_offset;
  const auto le16 = [&](std::uint64_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(archive[i])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(archive[i + 1])) << 8;
  };
  if (at > archive.size() || archive.size() - at < 30 || archive.substr(at, 4) != "PK\x03\x04")
    throw std::runtime_error("entry " + shown(job) + " has no valid local header");
  const std::uint64_t begin = at + 30 + le16(at + 26) + le16(at + 28);
  if (begin > archive.size() || archive.size() - begin < job.entry.compressed_size)
    throw std::runtime_error("entry " + shown(job) + " extends beyond the end of the archive");
  return archive.substr(begin, job.entry.compressed_size);
}

// The entry's content, checked: exactly its declared size and its CRC-32.
// A stored entry is its bytes in the archive; a deflated one is inflated in
// one call into `worker.whole`, which an entry with more data than declared
// overflows (the inflater stops there) and one with less leaves short.
std::string_view whole_entry(std::string_view archive, const Job& job, Worker& worker) {
  const std::string_view data = entry_data(archive, job);
  std::string_view content;
  if (job.entry.method == ZIP_CM_STORE) {
    if (data.size() > job.size)
      throw std::runtime_error("entry " + shown(job) + " holds more data than its declared size");
    if (data.size() < job.size)
      throw std::runtime_error("entry " + shown(job) + " holds less data than its declared size");
    content = data;
  } else {
    worker.whole.resize(std::max<std::size_t>(1, static_cast<std::size_t>(job.size)));
    std::size_t used = 0;
    std::size_t made = 0;
    switch (libdeflate_deflate_decompress_ex(worker.decompressor(), data.data(), data.size(),
                                             worker.whole.data(),
                                             static_cast<std::size_t>(job.size), &used, &made)) {
      case LIBDEFLATE_SUCCESS:
        break;
      case LIBDEFLATE_INSUFFICIENT_SPACE:
        throw std::runtime_error("entry " + shown(job) + " holds more data than its declared size");
      default:
        throw std::runtime_error("cannot read entry " + shown(job) + ": invalid compressed data");
    }
    if (made != job.size)
      throw std::runtime_error("entry " + shown(job) + " holds less data than its declared size");
    content = std::string_view(worker.whole.data(), made);
  }
  const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, content.data(), content.size()));
  if (crc != job.entry.crc)
    throw std::runtime_error("cannot read entry " + shown(job) + ": CRC error");
  return content;
}

// Links the entry's file from the folder `from` when that holds the entry's
// name as a read-only regular file (not a link) of exactly `content`.
// Compared byte for byte: a matching size and CRC-32 would not do, since
// the running bundle may change its own folder, and a file forged to keep
// both would then survive every signed update. Read-only, because both
// versions then share the file: one the running bundle could still write
// would change the new version after its verification.
bool link_same(const platform::OpenFolder& from, const platform::OpenFolder& dest,
               const std::string& name, std::string_view content) {
  std::size_t at = 0;
  return dest.link_same_file(from, name, content.size(), [&](std::string_view bytes) {
    const bool same = content.size() - at >= bytes.size() &&
                      content.substr(at, bytes.size()) == bytes;
    at += bytes.size();
    return same;
  });
}

// An entry inflated whole: checked completely before anything of it is
// written, and then either linked from the older folder (when that holds
// exactly these bytes: a hard link rather than a copy, so that the new
// version's unchanged files cost neither time nor disk) or written, into a
// file that is read-only once this write is done.
void extract_whole(std::string_view archive, const Job& job, const platform::OpenFolder& dest,
                   const platform::OpenFolder* reuse_from, Worker& worker) {
  const std::string_view content = whole_entry(archive, job, worker);
  if (!job.write) return;
  if (reuse_from && link_same(*reuse_from, dest, *job.path, content)) return;
  platform::OutputFile out = dest.create_file(*job.path);
  const std::string write_failed = "cannot write " + *job.path;
  out.write(content, write_failed);
  out.finish(write_failed);
}

// The streaming path's reuse: the file of the entry's name in `from` is
// hard-linked into `dest` on the terms of link_same(). The entry is
// inflated alongside the file's reads and the two compared piece by piece,
// so memory stays bounded by one read whatever the entry's size. Reading
// the entry to its end makes libzip check its CRC-32, as
// extract_streaming() does. False, with nothing created, when the file
// cannot stand in for the entry.
bool link_unchanged(zip_t* za, const Job& job, const platform::OpenFolder& from,
                    const platform::OpenFolder& dest, std::vector<char>& buffer) {
  ZipFile file(zip_fopen_index(za, job.index, 0));
  if (!file) return false;
  std::uint64_t at = 0;
  return dest.link_same_file(from, *job.path, job.size, [&](std::string_view bytes) {
    at += bytes.size();
    while (!bytes.empty()) {
      const std::size_t want = std::min(bytes.size(), buffer.size());
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), want);
      if (n <= 0 || std::memcmp(buffer.data(), bytes.data(), static_cast<std::size_t>(n)) != 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The file has exactly the declared size, so the entry must end with
    // it too: one more byte is a longer entry, an error its failed CRC-32.
    char past_end;
    return at < job.size || zip_fread(file.get(), &past_end, 1) == 0;
  });
}

// A large deflated entry, streamed through libzip. libzip checks the CRC-32
// once a read reaches the end of the data, but it does not stop an entry at
// its declared size, so at most size + 1 bytes are asked for and one byte
// too many is the failure.
void extract_streaming(const Job& job, const platform::OpenFolder& dest,
                       const platform::OpenFolder* reuse_from, Worker& worker) {
  zip_t* za = worker.za();
  std::vector<char>& buffer = worker.buffer;
  if (buffer.empty()) buffer.resize(256 * 1024);
  if (job.write && reuse_from && link_unchanged(za, job, *reuse_from, dest, buffer)) return;
  ZipFile file(zip_fopen_index(za, job.index, 0));
  if (!file) throw zip_failure("cannot open entry " + shown(job), zip_get_error(za));

  std::optional<platform::OutputFile> out;
  if (job.write) out.emplace(dest.create_file(*job.path));
  const std::string write_failed = "cannot write " + shown(job);

  std::uint64_t total = 0;
  for (;;) {
    std::uint64_t want = std::min<std::uint64_t>(buffer.size(), job.size + 1 - total);
    zip_int64_t n = zip_fread(file.get(), buffer.data(), want);
    if (n < 0) throw zip_failure("cannot read entry " + shown(job), zip_file_get_error(file.get()));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > job.size)
      throw std::runtime_error("entry " + shown(job) + " holds more data than its declared size");
    if (out) out->write({buffer.data(), static_cast<std::size_t>(n)}, write_failed);
  }
  if (total != job.size)
    throw std::runtime_error("entry " + shown(job) + " holds less data than its declared size");
  if (out) out->finish(write_failed);
}

void extract(std::string_view archive, const Job& job, const platform::OpenFolder& dest,
             const platform::OpenFolder* reuse_from, Worker& worker) {
  if (job.entry.method == ZIP_CM_STORE || job.size <= WHOLE_ENTRY_LIMIT)
    extract_whole(archive, job, dest, reuse_from, worker);
  else extract_streaming(job, dest, reuse_from, worker);
}

// Runs the jobs on `workers` threads (the calling one included), each with its
// own decompressor and, when it needs one, its own libzip handle on the
// archive: neither is safe for concurrent use, but both only read the one
// shared read-only buffer.
void extract_all(std::string_view archive, Zip first, const std::vector<Job>& jobs,
                 const platform::OpenFolder& dest, const platform::OpenFolder* reuse_from) {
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
  auto work = [&](Worker& worker) {
    try {
      for (;;) {
        if (failed.load(std::memory_order_relaxed)) return;
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= jobs.size()) return;
        extract(archive, jobs[i], dest, reuse_from, worker);
      }
    } catch (...) {
      record_error();
    }
  };

  std::vector<std::thread> threads;
  for (unsigned t = 1; t < workers; ++t) {
    try {
      threads.emplace_back([&, archive] {
        shell::platform::set_thread_name("unpack");
        Worker own{archive, {}, {}, {}, {}};
        work(own);
      });
    } catch (const std::system_error&) {
      // No further thread: the calling one takes every job left over.
      break;
    }
  }
  Worker mine{archive, std::move(first), {}, {}, {}};
  work(mine);
  for (auto& thread : threads) thread.join();
  if (error) std::rethrow_exception(error);
}

// Each file entry's record in the central directory, which says where its
// data lies. It must say what libzip read there too: sizes, CRC-32 and
// method are what the plan judged and the extraction checks against.
std::vector<DirectoryEntry> file_records(std::string_view archive, zip_t* za, const Plan& plan) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) throw std::runtime_error("cannot list the archive");
  std::vector<std::string> raw(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (name == nullptr) throw zip_failure("cannot read an entry name", zip_get_error(za));
    raw[i] = name;
  }
  std::vector<DirectoryEntry> entries = directory_entries(archive, raw);
  for (const Plan::File& file : plan.files) {
    zip_stat_t st;
    zip_stat_init(&st);
    const DirectoryEntry& e = entries[file.index];
    if (zip_stat_index(za, file.index, 0, &st) != 0 || (st.valid & ZIP_STAT_COMP_SIZE) == 0 ||
        (st.valid & ZIP_STAT_CRC) == 0 || e.size != file.size ||
        e.compressed_size != st.comp_size || e.crc != st.crc || e.method != st.comp_method)
      throw std::runtime_error("entry " + plan.paths[file.path] +
                               " is not described consistently by the archive");
  }
  return entries;
}

}  // namespace

void unpack(std::string_view archive, const platform::OpenFolder& dest, std::uint64_t max_unpacked,
            const platform::OpenFolder* reuse_from) {
  Zip za = open_archive(archive);
  const Plan plan = plan_archive(archive, za.get(), max_unpacked);

  for (const Plan::Folder& folder : plan.folders) {
    const std::string path(plan.folder_path(folder));
    dest.create_folder(path);
  }

  const std::vector<DirectoryEntry> records = file_records(archive, za.get(), plan);
  std::vector<Job> jobs;
  jobs.reserve(plan.files.size());
  for (const Plan::File& file : plan.files)
    jobs.push_back(
        {file.index, &plan.paths[file.path], file.size, file.write, records[file.index]});
  // Largest first, so that two workers finish at about the same time.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Job& a, const Job& b) { return a.size > b.size; });
  if (!jobs.empty()) extract_all(archive, std::move(za), jobs, dest, reuse_from);
}

}  // namespace shell::bundles
