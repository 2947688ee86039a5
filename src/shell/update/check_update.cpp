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
        store.install(target, std::move(*partial->archive), release.sha256, release.signature,
                      release.min_shell, key.key, kept->folder);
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

}  // namespace

CheckResult check_update(const CheckRequest& request, double total_timeout,
                         const CheckObserver& observer) {
  const std::string& server = request.server;
  const shell::bundles::Store& store = request.store;
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(total_timeout));
  // Every end without the named version is one record, and the observer
  // is told the same text.
  const auto fail = [&](bool warning, const std::string& message) {
    warning ? shell::log::warning(message) : shell::log::info(message);
    if (observer.failed) observer.failed(message);
  };
  const auto give_up = [&](std::optional<std::string> target,
                           std::optional<std::string> shell_url) {
    fail(true,
         "更新逾時，已放棄：" + seconds_text(total_timeout) + " 秒內沒有完成，沿用已安裝的內容包");
    return CheckResult{std::move(target), std::move(shell_url), true};
  };

  std::optional<UpdateAnswer> answer;
  std::optional<std::string> shell_url;
  const AnswerRelease* release = nullptr;
  try {
    FetchBounds bounds;
    bounds.total = CHECK_TOTAL_TIMEOUT;
    bounds.deadline = deadline;
    const std::string body =
        request.get(query_url(server, request.shell_version, request.os_name, request.current),
                    CHECK_TIMEOUT, LATEST_LIMIT, bounds);
    shell::log::trace("answer");
    answer = parse_answer(body);
    if (!answer) return {};
    if (!answer->staged_fault.empty())
      shell::log::warning("分批發布的內容格式錯誤，已忽略：" + answer->staged_fault);
    // The release this installation takes: the staged one when its bucket
    // is within the published share, the top-level one otherwise. The
    // bucket is drawn only for a well-formed staged release.
    release = &answer->release;
    if (answer->staged && rollout_bucket(store.root().parent_path()) < answer->staged_percent)
      release = &*answer->staged;
    shell_url = answer->shell_update_url;
    // Only the release taken must have a readable min_shell.
    if (release->bad_min_shell) std::rethrow_exception(release->bad_min_shell);
  } catch (const DeadlinePassed&) {
    return give_up(std::nullopt, std::nullopt);
  } catch (const std::exception& e) {
    // The server's fault or the network's: an operator looks for these
    // among the warnings.
    fail(true, "檢查更新失敗：" + cause(e));
    return {};
  } catch (...) {
    fail(true, "檢查更新失敗：未知錯誤");
    return {};
  }

  const long long min_shell = release->min_shell;
  const bool valid = release->version && shell::versions::parse(*release->version);
  if (!valid || min_shell > request.shell_version) {
    // Only a valid version is passed on: anything else the server wrote
    // there is no version, and the observer may hand it to a bundle.
    if (valid) {
      shell::log::warning("內容包 " + *release->version + " 需要外殼版本 " +
                          std::to_string(min_shell) + " 以上，這個外殼是版本 " +
                          std::to_string(request.shell_version) + "，維持目前的內容包");
      if (observer.needs_newer_shell) observer.needs_newer_shell(*release->version, min_shell);
    }
    return CheckResult{std::nullopt, shell_url};
  }
  const std::string target = *release->version;
  // Why nothing is fetched, when the server names what runs or less.
  if (target == request.current) {
    shell::log::info("伺服器提供的版本 " + target + " 就是執行中的版本，不需更新");
  } else if (shell::versions::newer(request.current, target)) {
    shell::log::info("伺服器提供的版本 " + target + " 比執行中的 " + request.current +
                     " 舊：較新的版本已撤回");
  }

  // Exact texts, not sort keys: a folder 01.5.0 is not the release 1.5.0.
  std::set<std::string> have{store.builtin_version()};
  for (const auto& bundle : store.installed()) have.insert(bundle.version);
  const bool bad = store.state().is_bad(target);
  const std::string& url = release->url;
  if (have.contains(target) || bad || !url.starts_with(protocol::BUNDLE_PATH) ||
      (observer.wanted && !observer.wanted(target))) {
    return CheckResult{target, shell_url};
  }

  // Judged before anything is fetched: a refused certificate makes the
  // download pointless.
  VerifyingKey key;
  try {
    key = verifying_key(*release, request.public_key, store);
  } catch (const std::exception& e) {
    fail(true, "內容包 " + target + " 下載或驗證失敗：" + cause(e));
    return CheckResult{target, shell_url};
  }

  if (observer.downloading) observer.downloading(target);
  // The transfers' progress, summed over the index, the ranges and the
  // download: what is done, and the one under way.
  const net::ByteCount count(observer.progress);
  const Fetch counted_get = count.counted(request.get);
  const RangeFetch counted_range = count.counted(request.get_range);

  const auto cancelled = [&] {
    fail(false, "內容包 " + target + " 的下載已取消");
    return CheckResult{target, shell_url};
  };
  bool from_ranges = false;
  try {
    from_ranges = install_from_ranges(server, *release, store, target, key, counted_get,
                                      counted_range, deadline, observer);
  } catch (const DeadlinePassed&) {
    return give_up(target, shell_url);
  } catch (const FetchCancelled&) {
    return cancelled();
  }
  if (from_ranges) return CheckResult{target, shell_url};

  try {
    check_deadline(deadline);
    FetchBounds bounds;
    bounds.min_rate = DOWNLOAD_MIN_RATE;
    bounds.rate_window = DOWNLOAD_RATE_WINDOW;
    bounds.deadline = deadline;
    // The archive streams into a staged file of the store as it arrives,
    // hashed on the way; a failed or abandoned download takes the file
    // with it.
    shell::bundles::StagedArchive staged = store.stage();
    bounds.sink = [&staged](std::string_view piece) { staged.append(piece); };
    // A download that arrived whole is installed even when the deadline
    // passed meanwhile: only transfers are abandoned.
    const std::string body = counted_get(server + url, DOWNLOAD_TIMEOUT, store.max_size(), bounds);
    shell::log::trace("downloaded");
    if (observer.installing) observer.installing();
    // A fetch that kept the body instead of feeding the sink (a stand-in).
    if (staged.size() == 0) staged.append(body);
    store.install(target, std::move(staged), release->sha256, release->signature, min_shell,
                  key.key);
    accept_key(store, key);
    shell::log::info("已下載內容包 " + target);
  } catch (const DeadlinePassed&) {
    return give_up(target, shell_url);
  } catch (const FetchCancelled&) {
    return cancelled();
  } catch (const std::exception& e) {
    fail(true, "內容包 " + target + " 下載或驗證失敗：" + cause(e));
  } catch (...) {
    fail(true, "內容包 " + target + " 下載或驗證失敗：未知錯誤");
  }
  return CheckResult{target, shell_url};
}

CheckResult check_newest(const CheckSetup& setup, double total_timeout,
                         const CheckObserver& observer) {
  CheckRequest request = setup.request;
  request.current = setup.request.store.candidates(setup.builtin).front().version;
  return check_update(request, total_timeout, observer);
}

}  // namespace shell::update
