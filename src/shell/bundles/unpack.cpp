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
};

// Hard-links the file of the entry's name from the folder `from` into `dest`
// when it is a regular file whose bytes are exactly the entry's. A matching
// size and CRC-32 would not do: the older folder is writable while its
// bundle runs, and a file forged to keep both would then survive every
// signed update. The entry is inflated alongside the file's reads and the
// two compared piece by piece, so memory stays bounded by one read whatever
// the entry's size, and nothing is written or flushed: still a fraction of
// extracting the entry anew. Reading the entry to its end makes libzip check
// its CRC-32, as extract() does. False, with nothing created, when the file
// cannot stand in for the entry. A hard link rather than a copy, so that
// the new version's files cost neither time nor disk; both versions then
// share those files, which are never written after their install.
bool link_unchanged(zip_t* za, const Job& job, const platform::OpenFolder& from,
                    const platform::OpenFolder& dest, std::vector<char>& buffer) {
  ZipFile file(zip_fopen_index(za, job.index, 0));
  if (!file) return false;
  bool same = true;
  const bool read = from.read_file(*job.path, job.size, [&](std::string_view bytes) {
    // Once a difference is found, the rest of the file is read but not compared.
    while (same && !bytes.empty()) {
      const std::size_t want = std::min(bytes.size(), buffer.size());
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), want);
      if (n <= 0 || std::memcmp(buffer.data(), bytes.data(), static_cast<std::size_t>(n)) != 0) {
        same = false;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  // The file has exactly the declared size, so the entry must end here too:
  // one more byte is a longer entry, an error its failed CRC-32.
  char past_end;
  return read && same && zip_fread(file.get(), &past_end, 1) == 0 &&
         dest.link_file(from, *job.path);
}

// libzip checks the CRC-32 once a read reaches the end of the data, but it
// does not stop an entry at its declared size, so at most size + 1 bytes are
// asked for and one byte too many is the failure.
void extract(zip_t* za, const Job& job, const platform::OpenFolder& dest,
             const platform::OpenFolder* reuse_from, std::vector<char>& buffer) {
  if (job.write && reuse_from && link_unchanged(za, job, *reuse_from, dest, buffer)) return;
  const std::string shown = job.write ? *job.path : "(earlier copy of) " + *job.path;
  ZipFile file(zip_fopen_index(za, job.index, 0));
  if (!file) throw zip_failure("cannot open entry " + shown, zip_get_error(za));

  std::optional<platform::OutputFile> out;
  if (job.write) out.emplace(dest.create_file(*job.path));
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
    if (out) out->write({buffer.data(), static_cast<std::size_t>(n)}, write_failed);
  }
  if (total != job.size)
    throw std::runtime_error("entry " + shown + " holds less data than its declared size");
  // The install flushes the file system once at the end; writing each file
  // out as soon as it is complete lets that flush overlap with the
  // extraction of the next ones.
  if (out) out->finish(write_failed);
}

// Runs the jobs on `workers` threads (the calling one included), each with its
// own handle on the archive: a zip_t is not safe for concurrent use, but
// handles on one shared read-only buffer are independent.
void extract_all(std::string_view archive, Zip first, const std::vector<Job>& jobs,
                 const platform::OpenFolder& dest, const platform::OpenFolder* reuse_from) {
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
        extract(za, jobs[i], dest, reuse_from, buffer);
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

}  // namespace

void unpack(std::string_view archive, const platform::OpenFolder& dest, std::uint64_t max_unpacked,
            const platform::OpenFolder* reuse_from) {
  Zip za = open_archive(archive);
  const Plan plan = plan_archive(archive, za.get(), max_unpacked);

  for (const Plan::Folder& folder : plan.folders) {
    const std::string path(plan.folder_path(folder));
    dest.create_folder(path);
  }

  std::vector<Job> jobs;
  jobs.reserve(plan.files.size());
  for (const Plan::File& file : plan.files)
    jobs.push_back({file.index, &plan.paths[file.path], file.size, file.write});
  // Largest first, so that two workers finish at about the same time.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Job& a, const Job& b) { return a.size > b.size; });
  if (!jobs.empty()) extract_all(archive, std::move(za), jobs, dest, reuse_from);
}

}  // namespace shell::bundles
