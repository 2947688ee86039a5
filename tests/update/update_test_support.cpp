/*
 * Builds the inputs and the expected results of the update tests: zip archives, signed release
 * answers, installed folders, check requests and outcomes. An archive from bundle_archive goes
 * into release_answer, which hashes it and signs version, digest and minimum shell as one message.
 * The outcome builders start from ended and set further fields on top. ReleaseKey::get shares one
 * key pair across the process, so separately built answers verify against the same public key.
 */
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

// In RowData the log is declared after the folder, so it is destroyed first and the file is
// detached before its folder is removed.
LogCapture::~LogCapture() { shell::log::detach(); }

// Opens the file afresh on each call, so a later call also sees records written since; a file that
// cannot be opened gives an empty list.
std::vector<std::string> LogCapture::records() const {
  std::ifstream in(_file);
  std::vector<std::string> out;
  std::string line;
  // A line shorter than the stamp is kept whole, because substr(24) would throw on it.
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
  // A function-local static is initialised once, on first use, even when threads race for it.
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
    // The final 0 leaves the bytes with the caller: libzip neither copies nor frees them and reads
    // them only in zip_close, so `files` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    // A successful zip_file_add takes over the source. It is freed here only on failure, and
    // zip_source_free accepts the null of the first case.
    if (source == nullptr || zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      zip_discard(zip);
      throw std::runtime_error("zip_file_add");
    }
  }
  // A failed zip_close leaves the archive open, so it still has to be discarded.
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    throw std::runtime_error("zip_close");
  }
  // The file exists only once zip_close has written it, and it is read before `dir` removes the
  // folder on return.
  return testing_support::read_bytes(file);
}

std::string bundle_archive(const std::string& version) {
  return zip_archive(
      {{"VERSION", version}, {"client/__init__.py", "VERSION = '" + version + "'\n"}});
}

nlohmann::json release_answer(const std::string& version, const std::string& archive,
                              const std::string& url, long long min_shell, const ReleaseKey& key) {
  // The same digest goes into the "sha256" field and into the signed message. A test that edits
  // version, sha256 or min_shell in the result gets an answer whose signature no longer fits.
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
  // The temporary stream is closed at the end of the statement, so the marker is on disk when the
  // function returns.
  std::ofstream(root / version / ".verified") << "x";
}

namespace {

// Carries the body to the new thread and its exception back. It lives on the caller's stack and
// borrows `body`, which holds only because run_on_stack joins before it returns.
struct StackRun {
  const std::function<void()>* body;
  std::exception_ptr error;
};

extern "C" void* run_stack_body(void* arg) {
  auto* run = static_cast<StackRun*>(arg);
  try {
    (*run->body)();
  } catch (...) {
    // An exception leaving a thread's start function would end the process, so it is stored for
    // the joining thread to rethrow.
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
  // The thread is created only if the size was accepted; pthread_attr_setstacksize refuses one
  // below the system minimum, and that ends in the exception below.
  const bool made = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                    pthread_create(&thread, &attr, run_stack_body, &run) == 0;
  pthread_attr_destroy(&attr);
  if (!made) throw std::runtime_error("cannot start a thread with a small stack");
  // `run.error` may be read only after the join, which also makes the thread's write to it
  // visible.
  pthread_join(thread, nullptr);
  if (run.error) std::rethrow_exception(run.error);
}

// Depth 3 gives "[[[]]]", and depth 0 gives an empty string, which is not a JSON text.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

shell::update::CheckRequest mac_request(const std::string& server,
                                        const shell::bundles::Store& store,
                                        const std::string& current, const std::string& public_key,
                                        shell::net::Fetch get, shell::net::RangeFetch get_range) {
  // Designated initialisers must keep the order in which CheckRequest declares its fields.
  return {.server = server,
          .store = store,
          .shell_version = 1,
          .os_name = "mac",
          .current = current,
          .public_key = public_key,
          .get = as_transfer(std::move(get)),
          .get_range = std::move(get_range)};
}

CheckOutcome ended(Kind kind, MaybeText target, MaybeText shell_url) {
  CheckOutcome outcome;
  outcome.kind = kind;
  outcome.target = std::move(target);
  outcome.shell_update_url = std::move(shell_url);
  return outcome;
}

CheckOutcome failed(Category category, std::string_view message, MaybeText target,
                    MaybeText shell_url) {
  // Both prefixes are tried in turn, so "WARNING launcher: x" and plain "x" give the same message.
  for (const std::string_view level : {"WARNING launcher: ", "INFO launcher: "}) {
    if (message.starts_with(level)) message.remove_prefix(level.size());
  }
  CheckOutcome outcome = ended(Kind::FAILED, std::move(target), std::move(shell_url));
  outcome.category = category;
  outcome.message = message;
  return outcome;
}

// The text says that the server's answer named no usable version.
CheckOutcome unnamed(MaybeText shell_url) {
  return failed(Category::ANSWER, "伺服器的回覆沒有指名可用的版本", std::nullopt,
                std::move(shell_url));
}

// The version goes into refused_version while the target stays empty.
CheckOutcome needs_newer_shell(const std::string& version, long long min_shell,
                               MaybeText shell_url) {
  CheckOutcome outcome = ended(Kind::NEEDS_NEWER_SHELL, std::nullopt, std::move(shell_url));
  outcome.refused_version = version;
  outcome.min_shell = min_shell;
  return outcome;
}

}  // namespace updatetest

namespace shell::update {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckOutcome.
void PrintTo(const CheckOutcome& outcome, std::ostream* out) {
  // Quotes keep a present text "none" apart from an absent value, printed as a bare none.
  const auto text = [](const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : std::string("none");
  };
  *out << "{" << kind_name(outcome.kind) << ", category " << static_cast<int>(outcome.category)
       << ", target " << text(outcome.target) << ", shell_update_url "
       << text(outcome.shell_update_url) << ", message \"" << outcome.message << "\", refused "
       << text(outcome.refused_version) << ", min_shell " << outcome.min_shell
       << (outcome.overdue ? ", overdue}" : "}");
}

}  // namespace shell::update
