#include "update_test_support.h"

#include <pthread.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "shell/log/log.h"
#include "shell/signing/signing.h"
#include "tests/support/files.h"
#include "tests/support/keys.h"

namespace updatetest {

LogCapture::LogCapture(const std::filesystem::path& folder) : _file(folder / "launcher.log") {
  shell::log::attach_file(_file);
}

LogCapture::~LogCapture() { shell::log::detach(); }

std::vector<std::string> LogCapture::records() const {
  std::ifstream in(_file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY-MM-DD HH:MM:SS,mmm " is 24 characters.
    out.push_back(line.size() > 24 ? line.substr(24) : line);
  }
  return out;
}

ReleaseKey ReleaseKey::make() {
  testing_support::TestKey key = testing_support::fresh_key();
  return {std::move(key.pem), std::move(key.public_b64)};
}

const ReleaseKey& ReleaseKey::get() {
  static const ReleaseKey key = make();
  return key;
}

std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir dir;
  const auto file = dir.path() / "bundle.zip";
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip_open");
  for (const auto& [name, content] : files) {
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    if (source == nullptr || zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      zip_discard(zip);
      throw std::runtime_error("zip_file_add");
    }
  }
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    throw std::runtime_error("zip_close");
  }
  return testing_support::read_bytes(file);
}

std::string bundle_archive(const std::string& version) {
  return zip_archive(
      {{"VERSION", version}, {"client/__init__.py", "VERSION = '" + version + "'\n"}});
}

nlohmann::json release_answer(const std::string& version, const std::string& archive,
                              const std::string& url, long long min_shell, const ReleaseKey& key) {
  const std::string digest = sha256_hex(archive);
  return {{"version", version},
          {"min_shell", min_shell},
          {"url", url},
          {"sha256", digest},
          {"signature", shell::signing::sign(key.private_pem,
                                             shell::signing::message(version, digest, min_shell))}};
}

nlohmann::json signing_key(const ReleaseKey& key, long long key_version, const ReleaseKey& root) {
  return {{"key", key.public_b64},
          {"key_version", key_version},
          {"signature", shell::signing::sign(root.private_pem, shell::signing::certificate_message(
                                                                   key.public_b64, key_version))}};
}

void make_installed(const std::filesystem::path& root, const std::string& version) {
  std::filesystem::create_directories(root / version);
  std::ofstream(root / version / ".verified") << "x";
}

namespace {

struct StackRun {
  const std::function<void()>* body;
  std::exception_ptr error;
};

extern "C" void* run_stack_body(void* arg) {
  auto* run = static_cast<StackRun*>(arg);
  try {
    (*run->body)();
  } catch (...) {
    run->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

void run_on_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  // std::thread cannot choose its stack size.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("pthread_attr_init");
  StackRun run{&body, nullptr};
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                    pthread_create(&thread, &attr, run_stack_body, &run) == 0;
  pthread_attr_destroy(&attr);
  if (!made) throw std::runtime_error("cannot start a thread with a small stack");
  pthread_join(thread, nullptr);
  if (run.error) std::rethrow_exception(run.error);
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> range_list(const std::string& text) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string one = text.substr(at, comma - at);
    const std::size_t dash = one.find('-');
    out.emplace_back(std::stoull(one.substr(0, dash)), std::stoull(one.substr(dash + 1)));
    at = comma + 1;
  }
  return out;
}

std::string cut(const std::string& file, std::pair<std::uint64_t, std::uint64_t> range) {
  return file.substr(range.first, range.second - range.first + 1);
}

std::string byterange_part(const std::string& boundary,
                           std::pair<std::uint64_t, std::uint64_t> range, std::uint64_t complete,
                           const std::string& bytes) {
  return "\r\n--" + boundary + "\r\nContent-Type: application/zip\r\nContent-Range: bytes " +
         std::to_string(range.first) + "-" + std::to_string(range.second) + "/" +
         std::to_string(complete) + "\r\n\r\n" + bytes;
}

Multipart byteranges(const std::string& file, const std::string& text,
                     const std::string& boundary) {
  Multipart out{"multipart/byteranges; boundary=" + boundary, ""};
  for (const auto& range : range_list(text)) {
    out.body += byterange_part(boundary, range, file.size(), cut(file, range));
  }
  out.body += "\r\n--" + boundary + "--\r\n";
  return out;
}

FakeSite::FakeSite(const FakeSite& other) { *this = other; }

FakeSite& FakeSite::operator=(const FakeSite& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(_mutex, other._mutex);
  answers = other.answers;
  files = other.files;
  calls = other.calls;
  range_answer = other.range_answer;
  trickling = other.trickling;
  return *this;
}

namespace {

// A fetch that trickles lasts until its deadline and then ends as the real
// one ends there.
void trickle(const shell::update::FetchBounds& bounds) {
  if (!bounds.deadline) throw std::runtime_error("a trickle with no deadline would never end");
  std::this_thread::sleep_until(*bounds.deadline);
  throw shell::update::UpdateOverdue();
}

void refuse_over(std::uint64_t limit, std::size_t size) {
  if (size > limit) throw std::runtime_error("回覆太大");
}

}  // namespace

SiteAnswer FakeSite::find(const std::string& url) const {
  for (const std::string& key : {url, url.substr(0, url.find('?'))}) {
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    if (auto it = files.find(key); it != files.end()) return [bytes = it->second] { return bytes; };
  }
  throw std::runtime_error("伺服器回覆 HTTP 404");
}

shell::update::Fetch FakeSite::fetch() {
  return [this](const std::string& url, double timeout, std::uint64_t limit,
                const shell::update::FetchBounds& bounds) {
    SiteAnswer answer;
    bool trickles = false;
    {
      std::lock_guard lock(_mutex);
      calls.push_back({url, timeout, limit, bounds, ""});
      trickles = trickling.contains(url);
      if (!trickles) answer = find(url);
    }
    if (trickles) trickle(bounds);
    std::string body = answer(bounds);  // unlocked: it may wait on the test
    refuse_over(limit, body.size());
    return body;
  };
}

shell::update::RangeFetch FakeSite::fetch_range() {
  return [this](const std::string& url, double timeout, std::uint64_t limit,
                const std::string& range, const shell::update::FetchBounds& bounds) {
    std::string file;
    bool trickles = false;
    decltype(range_answer) answer_with;
    {
      std::lock_guard lock(_mutex);
      calls.push_back({url, timeout, limit, bounds, range});
      trickles = trickling.contains(RANGES);
      auto it = files.find(url);
      if (!trickles && it == files.end()) throw std::runtime_error("伺服器回覆 HTTP 404");
      if (!trickles) file = it->second;
      answer_with = range_answer;
    }
    if (trickles) trickle(bounds);
    shell::update::RangeAnswer answer = answer_with ? answer_with(file, range)
                                                    : ranged(file, range);
    refuse_over(limit, answer.body.size());
    return answer;
  };
}

shell::update::RangeAnswer FakeSite::ranged(const std::string& file, const std::string& range) {
  if (range.find(',') != std::string::npos) {
    auto [type, body] = byteranges(file, range);
    return {206, std::move(body), std::move(type), ""};
  }
  return {206, cut(file, range_list(range).front()), "application/zip",
          "bytes " + range + "/" + std::to_string(file.size())};
}

std::vector<std::string> FakeSite::gets() const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  for (const SiteRequest& call : calls) {
    if (call.range.empty()) out.push_back(call.url);
  }
  return out;
}

std::vector<std::string> FakeSite::ranges() const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  for (const SiteRequest& call : calls) {
    if (!call.range.empty()) out.push_back(call.range);
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> FakeSite::each_range() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const std::string& text : ranges()) {
    for (const auto& r : range_list(text)) out.push_back(r);
  }
  return out;
}

std::uint64_t FakeSite::range_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [first, last] : each_range()) total += last - first + 1;
  return total;
}

std::size_t FakeSite::count(const std::string& part) const {
  std::lock_guard lock(_mutex);
  return static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(),
      [&](const SiteRequest& call) { return call.url.find(part) != std::string::npos; }));
}

void FakeSite::clear() {
  std::lock_guard lock(_mutex);
  answers.clear();
  files.clear();
  calls.clear();
}

shell::update::CheckRequest mac_request(const std::string& server,
                                        const shell::bundles::Store& store,
                                        const std::string& current, const std::string& public_key,
                                        shell::update::Fetch get,
                                        shell::update::RangeFetch get_range) {
  return {.server = server,
          .store = store,
          .shell_version = 1,
          .os_name = "mac",
          .current = current,
          .public_key = public_key,
          .get = std::move(get),
          .get_range = std::move(get_range)};
}

}  // namespace updatetest
