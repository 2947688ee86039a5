// The update check: ask the server which version this shell should run, and
// download and install it when it is not on disk yet.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "shell/log/log.h"
#include "shell/log/trace.h"
#include "shell/net/net.h"
#include "shell/signing/certificate.h"
#include "shell/text/outside_json.h"
#include "shell/update/answer.h"
#include "shell/update/partial_download.h"
#include "shell/update/protocol.h"
#include "shell/update/update.h"
#include "shell/versions/versions.h"

namespace shell::update {
namespace {

using Clock = std::chrono::steady_clock;
using net::DeadlinePassed;
using net::Fetch;
using net::FetchBounds;
using net::FetchCancelled;
using net::RangeFetch;

// Form encoding as browsers submit it: unreserved characters stay, space
// becomes "+", everything else is percent-encoded.
std::string form_encode(std::string_view text) {
  const std::string escaped = net::url_escape(text);
  std::string out;
  for (std::string_view rest = escaped; !rest.empty();) {
    if (rest.starts_with("%20")) {
      out += '+';
      rest.remove_prefix(3);
    } else {
      out += rest.front();
      rest.remove_prefix(1);
    }
  }
  return out;
}

std::string query_url(const std::string& server, int shell_version, const std::string& os_name,
                      const std::string& current) {
  return server + std::string(protocol::LATEST_PATH) + "?" + protocol::QUERY_SHELL + "=" +
         form_encode(std::to_string(shell_version)) + "&" + protocol::QUERY_OS + "=" +
         form_encode(os_name) + "&" + protocol::QUERY_CURRENT + "=" + form_encode(current);
}

// The key that verifies a release: the root key, or the certified key with
// its version.
struct VerifyingKey {
  std::string key;
  std::optional<long long> version;
};

// The key for `release`. Throws shell::signing::CertificateError with the
// reason when its certificate refuses it.
VerifyingKey verifying_key(const AnswerRelease& release, const std::string& root_key,
                           const shell::bundles::Store& store) {
  if (release.bad_signing_key) std::rethrow_exception(release.bad_signing_key);
  if (!release.signing_key) return {root_key, std::nullopt};
  shell::signing::check_certificate(root_key, *release.signing_key, store.accepted_key_version());
  return {release.signing_key->key, release.signing_key->key_version};
}

// After a certified release is installed: from now on older keys are
// refused. A record that cannot be written costs only that protection, not
// the installed release.
void accept_key(const shell::bundles::Store& store, const VerifyingKey& key) {
  if (!key.version) return;
  try {
    store.accept_key_version(*key.version);
  } catch (const std::exception& e) {
    shell::log::warning(std::string("無法記錄已接受的簽署金鑰版本：") + e.what());
  }
}

// Throws DeadlinePassed once `deadline` has passed: a fetch that ignores its
// bounds (or work between fetches) must not start the next step late.
void check_deadline(Clock::time_point deadline) {
  if (Clock::now() >= deadline) throw DeadlinePassed();
}

// "60", or "0.5" for a deadline that is no whole number of seconds.
std::string seconds_text(double seconds) {
  if (seconds == std::trunc(seconds)) return std::to_string(std::llround(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// Why a step failed, for the record and the observer: an error's message may
// quote what the server sent (a redirect's address, a field of the answer),
// and a running bundle is handed the same text, so only an excerpt.
std::string cause(const std::exception& error) {
  return shell::text::text_excerpt(error.what(), 4 * shell::text::EXCERPT_LIMIT);
}

// Tries to install `target` from the kept archive plus ranges. True when it
// is installed; false when the ordinary download must follow: silently when
// there is nothing to try (no index named, no kept archive) or too little to
// reuse, after one WARNING when the attempt failed.
bool install_from_ranges(const std::string& server, const AnswerRelease& release,
                         const shell::bundles::Store& store, const std::string& target,
                         const VerifyingKey& key, const Fetch& get, const RangeFetch& get_range,
                         Clock::time_point deadline, const CheckObserver& observer) {
  if (!get_range || !release.index.starts_with(protocol::BUNDLE_PATH)) return false;
  const std::optional<shell::bundles::KeptArchive> kept = store.kept_archive();
  if (!kept) return false;
  try {
    // First the quick way, with records paired by their fingerprints; when
    // the digest then fails, once more with every kept record hashed, so
    // that a record damaged on disk is fetched instead.
    std::uint64_t fetched = 0;
    std::size_t requests = 0;
    for (const bool hash_every_record : {false, true}) {
      check_deadline(deadline);
      auto partial = partial_download(server + release.url, server + release.index, kept->bytes(),
                                      store, get, get_range, hash_every_record, deadline);
      if (!partial) {
        shell::log::info("內容包 " + target + " 可重用的部分太少，改為完整下載");
        return false;
      }
      fetched += partial->fetched_bytes;
      requests += partial->requests;
      if (observer.installing) observer.installing();
      try {
        store.install({target, release.sha256, release.signature, release.min_shell},
                      std::move(*partial->archive), key.key, kept->folder);
      } catch (const shell::bundles::DigestMismatch&) {
        if (hash_every_record || !partial->unhashed_reuse) throw;
        continue;
      }
      accept_key(store, key);
      shell::log::info("已下載內容包 " + target);
      shell::log::info("部分下載 " + target + "：重用 " + std::to_string(partial->reused_records) +
                       "/" + std::to_string(partial->records) + " 個項目，收到 " +
                       std::to_string(fetched) + " 位元組，" + std::to_string(requests) +
                       " 次請求");
      return true;
    }
  } catch (const DeadlinePassed&) {
    // No full download follows: the step is over.
    throw;
  } catch (const FetchCancelled&) {
    throw;
  } catch (const std::exception& e) {
    shell::log::warning("內容包 " + target + " 部分下載失敗，改為完整下載：" + e.what());
  } catch (...) {
    shell::log::warning("內容包 " + target + " 部分下載失敗，改為完整下載：未知錯誤");
  }
  return false;
}

using Kind = CheckOutcome::Kind;
using Category = CheckOutcome::Category;

// The fetches of one update's transfers, each telling the observer the
// progress summed over the index, the ranges and the download: what is
// done, and the one under way.
struct CountedFetches {
  CountedFetches(const CheckRequest& request, const CheckObserver& observer)
      : count(observer.progress),
        get(count.counted(request.get)),
        get_range(request.get_range ? count.counted(request.get_range) : RangeFetch{}) {}

  net::ByteCount count;
  Fetch get;
  RangeFetch get_range;
};

// One check under way: what it was asked, its deadline, and the outcome as
// far as it is known. Every end without the named version is one record,
// and the outcome carries the same text.
class Check {
 public:
  Check(const CheckRequest& request, double total_timeout, const CheckObserver& observer)
      : _request(request),
        _store(request.store),
        _observer(observer),
        _total_timeout(total_timeout),
        _deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(total_timeout))) {}

  CheckOutcome run() {
    if (std::optional<CheckOutcome> ended = ask()) return std::move(*ended);
    return take(*_release);
  }

 private:
  std::optional<CheckOutcome> ask();
  CheckOutcome take(const AnswerRelease& release);
  CheckOutcome fetch(const AnswerRelease& release, Kind kind);
  CheckOutcome download(const AnswerRelease& release, const VerifyingKey& key,
                        CountedFetches& fetches, Kind kind);

  CheckOutcome ended(Kind kind) const {
    CheckOutcome outcome = _outcome;
    outcome.kind = kind;
    return outcome;
  }
  // A failure that is no news to an operator: nothing is logged.
  CheckOutcome quiet_failure(Category category, std::string message) const {
    CheckOutcome outcome = ended(Kind::FAILED);
    outcome.category = category;
    outcome.message = std::move(message);
    return outcome;
  }
  CheckOutcome fail(Category category, const std::string& message, bool warning = true) const {
    warning ? shell::log::warning(message) : shell::log::info(message);
    return quiet_failure(category, message);
  }
  CheckOutcome give_up(Category category) const {
    CheckOutcome outcome = fail(category, "更新逾時，已放棄：" + seconds_text(_total_timeout) +
                                              " 秒內沒有完成，沿用已安裝的內容包");
    outcome.overdue = true;
    return outcome;
  }
  // No valid version named: the start runs what the store holds.
  CheckOutcome unnamed() const {
    return quiet_failure(Category::ANSWER, "伺服器的回覆沒有指名可用的版本");
  }

  const CheckRequest& _request;
  const shell::bundles::Store& _store;
  const CheckObserver& _observer;
  const double _total_timeout;
  const Clock::time_point _deadline;
  std::optional<UpdateAnswer> _answer;
  const AnswerRelease* _release = nullptr;
  CheckOutcome _outcome;
};

// The query. Sets the release this installation takes, or returns how the
// check ended.
std::optional<CheckOutcome> Check::ask() {
  Category category = Category::NETWORK;
  try {
    FetchBounds bounds;
    bounds.total = CHECK_TOTAL_TIMEOUT;
    bounds.deadline = _deadline;
    const std::string body = _request.get(
        query_url(_request.server, _request.shell_version, _request.os_name, _request.current),
        CHECK_TIMEOUT, LATEST_LIMIT, bounds);
    shell::log::trace("answer");
    category = Category::ANSWER;
    _answer = parse_answer(body);
    if (!_answer) return unnamed();
    if (!_answer->staged_fault.empty())
      shell::log::warning("分批發布的內容格式錯誤，已忽略：" + _answer->staged_fault);
    // The release this installation takes: the staged one when its bucket
    // is within the published share, the top-level one otherwise. The
    // bucket is drawn only for a well-formed staged release.
    _release = &_answer->release;
    if (_answer->staged && rollout_bucket(_store.root().parent_path()) < _answer->staged_percent)
      _release = &*_answer->staged;
    // Only the release taken must have a readable min_shell.
    if (_release->bad_min_shell) std::rethrow_exception(_release->bad_min_shell);
    _outcome.shell_update_url = _answer->shell_update_url;
  } catch (const DeadlinePassed&) {
    return give_up(Category::NETWORK);
  } catch (const std::exception& e) {
    // The server's fault or the network's: an operator looks for these
    // among the warnings.
    return fail(category, "檢查更新失敗：" + cause(e));
  } catch (...) {
    return fail(category, "檢查更新失敗：未知錯誤");
  }
  return std::nullopt;
}

// What the named release means here, and whether it is to be fetched.
CheckOutcome Check::take(const AnswerRelease& release) {
  // Only a valid version is passed on: anything else the server wrote
  // there is no version, and the outcome may reach a bundle.
  if (!release.version || !shell::versions::parse(*release.version)) return unnamed();
  const std::string& target = *release.version;
  if (release.min_shell > _request.shell_version) {
    shell::log::warning("內容包 " + target + " 需要外殼版本 " + std::to_string(release.min_shell) +
                        " 以上，這個外殼是版本 " + std::to_string(_request.shell_version) +
                        "，維持目前的內容包");
    CheckOutcome outcome = ended(Kind::NEEDS_NEWER_SHELL);
    outcome.refused_version = target;
    outcome.min_shell = release.min_shell;
    return outcome;
  }
  _outcome.target = target;
  Kind kind = Kind::UPDATED;
  // Why nothing is fetched, when the server names what runs or less.
  if (target == _request.current) {
    shell::log::info("伺服器提供的版本 " + target + " 就是執行中的版本，不需更新");
    kind = Kind::CURRENT;
  } else if (shell::versions::newer(_request.current, target)) {
    shell::log::info("伺服器提供的版本 " + target + " 比執行中的 " + _request.current +
                     " 舊：較新的版本已撤回");
    kind = Kind::WITHDRAWN;
  }

  if (_store.state().is_bad(target))
    return quiet_failure(Category::INSTALL, "內容包 " + target + " 已被標記為無法使用");
  // Exact texts, not sort keys: a folder 01.5.0 is not the release 1.5.0.
  std::set<std::string> have{_store.builtin_version()};
  for (const auto& bundle : _store.installed()) have.insert(bundle.version);
  if (have.contains(target)) return ended(kind);
  if (!release.url.starts_with(protocol::BUNDLE_PATH))
    return quiet_failure(Category::ANSWER, "內容包 " + target + " 沒有安裝");
  if (_observer.wanted && !_observer.wanted(target))
    return ended(kind == Kind::UPDATED ? Kind::CURRENT : kind);
  return fetch(release, kind);
}

// The named release is missing: it is fetched, by ranges when it can be,
// and installed.
CheckOutcome Check::fetch(const AnswerRelease& release, Kind kind) {
  const std::string& target = _outcome.target.value();
  // Judged before anything is fetched: a refused certificate makes the
  // download pointless.
  VerifyingKey key;
  try {
    key = verifying_key(release, _request.public_key, _store);
  } catch (const std::exception& e) {
    return fail(Category::SIGNATURE, "內容包 " + target + " 下載或驗證失敗：" + cause(e));
  }

  if (_observer.downloading) _observer.downloading(target);
  CountedFetches fetches(_request, _observer);
  bool from_ranges = false;
  try {
    from_ranges = install_from_ranges(_request.server, release, _store, target, key, fetches.get,
                                      fetches.get_range, _deadline, _observer);
  } catch (const DeadlinePassed&) {
    return give_up(Category::DOWNLOAD);
  } catch (const FetchCancelled&) {
    return fail(Category::DOWNLOAD, "內容包 " + target + " 的下載已取消", false);
  }
  if (from_ranges) return ended(kind);
  return download(release, key, fetches, kind);
}

// The whole archive, streamed into a staged file of the store and
// installed from there.
CheckOutcome Check::download(const AnswerRelease& release, const VerifyingKey& key,
                             CountedFetches& fetches, Kind kind) {
  const std::string& target = _outcome.target.value();
  Category category = Category::DOWNLOAD;
  try {
    check_deadline(_deadline);
    FetchBounds bounds = download_bounds(_deadline);
    // The archive streams into a staged file of the store as it arrives,
    // hashed on the way; a failed or abandoned download takes the file
    // with it.
    category = Category::INSTALL;
    shell::bundles::StagedArchive staged = _store.stage();
    bounds.sink = [&staged](std::string_view piece) { staged.append(piece); };
    category = Category::DOWNLOAD;
    // A download that arrived whole is installed even when the deadline
    // passed meanwhile: only transfers are abandoned.
    fetches.get(_request.server + release.url, DOWNLOAD_TIMEOUT, _store.max_size(), bounds);
    shell::log::trace("downloaded");
    if (_observer.installing) _observer.installing();
    category = Category::INSTALL;
    _store.install({target, release.sha256, release.signature, release.min_shell},
                   std::move(staged), key.key);
    accept_key(_store, key);
    shell::log::info("已下載內容包 " + target);
  } catch (const DeadlinePassed&) {
    return give_up(Category::DOWNLOAD);
  } catch (const FetchCancelled&) {
    return fail(Category::DOWNLOAD, "內容包 " + target + " 的下載已取消", false);
  } catch (const std::exception& e) {
    // An archive that does not match what was signed is refused, however
    // it came to differ.
    if (dynamic_cast<const shell::bundles::DigestMismatch*>(&e) ||
        dynamic_cast<const shell::bundles::SignatureRefused*>(&e))
      category = Category::SIGNATURE;
    return fail(category, "內容包 " + target + " 下載或驗證失敗：" + cause(e));
  } catch (...) {
    return fail(category, "內容包 " + target + " 下載或驗證失敗：未知錯誤");
  }
  return ended(kind);
}

}  // namespace

const char* kind_name(CheckOutcome::Kind kind) {
  switch (kind) {
    case Kind::UPDATED:
      return "updated";
    case Kind::CURRENT:
      return "current";
    case Kind::WITHDRAWN:
      return "withdrawn";
    case Kind::NEEDS_NEWER_SHELL:
      return "needs-newer-shell";
    case Kind::FAILED:
      return "failed";
  }
  return "failed";
}

CheckRequest with_cancellation(CheckRequest request, std::function<bool()> cancelled) {
  request.get = net::cancellable(std::move(request.get), cancelled);
  if (request.get_range)
    request.get_range = net::cancellable(std::move(request.get_range), cancelled);
  return request;
}

CheckOutcome check_update(const CheckRequest& request, double total_timeout,
                          const CheckObserver& observer) {
  return Check(request, total_timeout, observer).run();
}

CheckOutcome check_newest(const CheckSetup& setup, double total_timeout,
                          const CheckObserver& observer) {
  CheckRequest request = setup.request;
  request.current = setup.request.store.candidates(setup.builtin).front().version;
  return check_update(request, total_timeout, observer);
}

}  // namespace shell::update
