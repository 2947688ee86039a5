// The update check: ask the server which version this shell should run, and
// download and install it when it is not on disk yet.
#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/text/outside_json.h"
#include "shell/log/log.h"
#include "shell/signing/certificate.h"
#include "shell/update/partial_download.h"
#include "shell/update/protocol.h"
#include "shell/update/signing_key.h"
#include "shell/update/update.h"
#include "shell/versions/versions.h"

namespace shell::update {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view BOM = "\xEF\xBB\xBF";

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Form encoding as browsers submit it: unreserved characters stay, space
// becomes "+", everything else is percent-encoded.
std::string form_encode(std::string_view text) {
  std::unique_ptr<char, CurlFree> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  if (!escaped) throw std::bad_alloc();
  std::string out;
  for (std::string_view rest = escaped.get(); !rest.empty();) {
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

long long clamp_to_long_long(double value) {
  if (value >= 9.2e18) return std::numeric_limits<long long>::max();
  if (value <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(value);
}

[[noreturn]] void bad_min_shell(const json& value) {
  throw std::runtime_error("min_shell 不是整數：" + shell::text::json_excerpt(value));
}

// A decimal integer with an optional sign and white space around it; no
// fraction, no exponent.
long long integer_text(const json& value) {
  std::string_view text = value.get_ref<const std::string&>();
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) bad_min_shell(value);
  text = text.substr(first, text.find_last_not_of(SPACE) - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    bad_min_shell(value);
  }
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Beyond the range of any real shell version: keep the sign, saturate.
  constexpr auto MAX = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (ec == std::errc::result_out_of_range || magnitude > MAX) {
    return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  }
  const auto result = static_cast<long long>(magnitude);
  return negative ? -result : result;
}

// "min_shell" as an integer. Missing or empty values (null, false, 0, "",
// [], {}) mean 1; true is 1; a number is cut toward zero; a text must hold a
// decimal integer. Anything else throws.
long long min_shell_of(const json& answer) {
  const auto it = answer.find(protocol::MIN_SHELL);
  if (it == answer.end()) return 1;
  const json& value = *it;
  switch (value.type()) {
    case json::value_t::null:
      return 1;
    case json::value_t::boolean:
      return 1;
    case json::value_t::number_integer: {
      const auto n = value.get<long long>();
      return n == 0 ? 1 : n;
    }
    case json::value_t::number_unsigned: {
      const auto n = value.get<unsigned long long>();
      if (n == 0) return 1;
      return n > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                 ? std::numeric_limits<long long>::max()
                 : static_cast<long long>(n);
    }
    case json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) bad_min_shell(value);
      if (d == 0.0) return 1;
      return clamp_to_long_long(std::trunc(d));
    }
    case json::value_t::string:
      if (value.get_ref<const std::string&>().empty()) return 1;
      return integer_text(value);
    case json::value_t::array:
    case json::value_t::object:
      if (value.empty()) return 1;
      bad_min_shell(value);
    default:
      bad_min_shell(value);
  }
}

// The text form of a field: a text as is, nothing as "", any other value as
// a short excerpt of its JSON. Used for "url", "sha256" and "signature", so
// a missing or mistyped digest or signature simply fails to match.
std::string text_of(const json& answer, const char* key) {
  const auto it = answer.find(key);
  if (it == answer.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return shell::text::json_excerpt(*it);
}

// How many installations in a hundred take a well-formed "staged" release.
// Throws with the reason when it is malformed: not an object, a percent that
// is not an integer from 0 to 100, a version that is not one, or a
// min_shell that cannot be read. The rest (url, digest, signature, key) is
// judged like any release's.
long long staged_percent(const json& staged) {
  if (!staged.is_object()) throw std::runtime_error("staged 不是物件");
  const auto percent = staged.find(protocol::PERCENT);
  if (percent == staged.end() || !percent->is_number_integer() ||
      (percent->is_number_unsigned() ? percent->get<unsigned long long>() > 100
                                     : percent->get<long long>() < 0 ||
                                           percent->get<long long>() > 100))
    throw std::runtime_error("percent 不是 0 到 100 的整數");
  const auto version = staged.find(protocol::VERSION);
  if (version == staged.end() || !version->is_string() ||
      !shell::versions::parse(version->get_ref<const std::string&>()))
    throw std::runtime_error("version 不是有效的版本號");
  min_shell_of(staged);
  return percent->get<long long>();
}

// The key that verifies a release: the root key, or the certified key with
// its version.
struct VerifyingKey {
  std::string key;
  std::optional<long long> version;
};

// The key for `release`. Throws shell::signing::CertificateError with the
// reason when its certificate refuses it.
VerifyingKey verifying_key(const json& release, const std::string& root_key,
                           const shell::bundles::Store& store) {
  const auto certificate = signing_key_of(release);
  if (!certificate) return {root_key, std::nullopt};
  shell::signing::check_certificate(root_key, *certificate, store.accepted_key_version());
  return {certificate->key, certificate->key_version};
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

// Throws UpdateOverdue once `deadline` has passed: a fetch that ignores its
// bounds (or work between fetches) must not start the next step late.
void check_deadline(Clock::time_point deadline) {
  if (Clock::now() >= deadline) throw UpdateOverdue();
}

// "60", or "0.5" for a deadline that is no whole number of seconds.
std::string seconds_text(double seconds) {
  if (seconds == std::trunc(seconds)) return std::to_string(std::llround(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// Tries to install `target` from the kept archive plus ranges. True when it
// is installed; false when the ordinary download must follow: silently when
// there is nothing to try (no index named, no kept archive) or too little to
// reuse, after one WARNING when the attempt failed.
bool install_from_ranges(const std::string& server, const json& answer,
                         const shell::bundles::Store& store, const std::string& target,
                         long long min_shell, const VerifyingKey& key, const Fetch& get,
                         const RangeFetch& get_range, Clock::time_point deadline,
                         const CheckObserver& observer) {
  const std::string index = text_of(answer, protocol::INDEX);
  if (!get_range || !index.starts_with(protocol::BUNDLE_PATH)) return false;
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
      auto partial = partial_download(server + text_of(answer, protocol::URL), server + index,
                                      kept->bytes(), store, get, get_range, hash_every_record,
                                      deadline);
      if (!partial) {
        shell::log::info("內容包 " + target + " 可重用的部分太少，改為完整下載");
        return false;
      }
      fetched += partial->fetched_bytes;
      requests += partial->requests;
      if (observer.installing) observer.installing();
      try {
        store.install(target, std::move(*partial->archive), text_of(answer, protocol::SHA256),
                      text_of(answer, protocol::SIGNATURE), min_shell, key.key, kept->folder);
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
  } catch (const UpdateOverdue&) {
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

CheckResult check_update(const std::string& server, const shell::bundles::Store& store,
                         int shell_version, const std::string& os_name,
                         const std::string& current, const Fetch& get,
                         const std::string& public_key, const RangeFetch& get_range,
                         double total_timeout, const CheckObserver& observer) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(total_timeout));
  // Every end without the named version is one record, and the observer
  // is told the same text.
  const auto fail = [&](bool warning, const std::string& message) {
    warning ? shell::log::warning(message) : shell::log::info(message);
    if (observer.failed) observer.failed(message);
  };
  const auto give_up = [&](std::optional<std::string> target,
                           std::optional<std::string> shell_url) {
    fail(true, "更新逾時，已放棄：" + seconds_text(total_timeout) + " 秒內沒有完成，沿用已安裝的內容包");
    return CheckResult{std::move(target), std::move(shell_url), true};
  };

  // The answer is read in place: copying or dumping a field would recurse
  // once per level of nesting the server chose.
  json answer;
  std::optional<std::string> shell_url;
  const json* release = nullptr;
  const json* version = nullptr;
  long long min_shell = 1;
  try {
    FetchBounds bounds;
    bounds.total = CHECK_TOTAL_TIMEOUT;
    bounds.deadline = deadline;
    std::string body = get(query_url(server, shell_version, os_name, current), CHECK_TIMEOUT,
                           LATEST_LIMIT, bounds);
    std::string_view text = body;
    if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
    try {
      // The JSON reader would skip a second mark by itself; one is all the
      // answer may carry.
      if (text.starts_with(BOM)) throw std::runtime_error("位元組順序記號重複");
      answer = shell::text::parse_outside_json<json>(text);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("回覆不是有效的 JSON：") + e.what());
    }
    if (!answer.is_object()) return {};
    // The release this installation takes: the staged one when its bucket
    // is within the published share, the top-level one otherwise.
    release = &answer;
    if (auto it = answer.find(protocol::STAGED); it != answer.end()) {
      long long percent = -1;
      try {
        percent = staged_percent(*it);
      } catch (const std::exception& e) {
        shell::log::warning(std::string("分批發布的內容格式錯誤，已忽略：") + e.what());
      }
      if (percent >= 0 && rollout_bucket(store.root().parent_path()) < percent) release = &*it;
    }
    // The bundle shows this address as a link: only a web address will do,
    // never a javascript: or file: one.
    if (auto it = answer.find(protocol::SHELL_UPDATE_URL); it != answer.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (text.starts_with("https://") || text.starts_with("http://")) shell_url = text;
    }
    if (auto it = release->find(protocol::VERSION); it != release->end()) version = &*it;
    min_shell = min_shell_of(*release);
  } catch (const UpdateOverdue&) {
    return give_up(std::nullopt, std::nullopt);
  } catch (const std::exception& e) {
    fail(false, std::string("檢查更新失敗：") + e.what());
    return {};
  } catch (...) {
    fail(false, "檢查更新失敗：未知錯誤");
    return {};
  }

  if (version == nullptr || !version->is_string() ||
      !shell::versions::parse(version->get_ref<const std::string&>()) ||
      min_shell > shell_version) {
    if (version != nullptr && version->is_string() && min_shell > shell_version &&
        observer.needs_newer_shell) {
      observer.needs_newer_shell(version->get_ref<const std::string&>(), min_shell);
    }
    return CheckResult{std::nullopt, shell_url};
  }
  const std::string target = version->get<std::string>();

  // Exact texts, not sort keys: a folder 01.5.0 is not the release 1.5.0.
  std::set<std::string> have{store.builtin_version()};
  for (const auto& bundle : store.installed()) have.insert(bundle.version);
  const bool bad = store.state().is_bad(target);
  const std::string url = text_of(*release, protocol::URL);
  if (have.contains(target) || bad || !url.starts_with(protocol::BUNDLE_PATH) ||
      (observer.wanted && !observer.wanted(target))) {
    return CheckResult{target, shell_url};
  }

  // Judged before anything is fetched: a refused certificate makes the
  // download pointless.
  VerifyingKey key;
  try {
    key = verifying_key(*release, public_key, store);
  } catch (const std::exception& e) {
    fail(true, "內容包 " + target + " 下載或驗證失敗：" + e.what());
    return CheckResult{target, shell_url};
  }

  if (observer.downloading) observer.downloading(target);
  // The transfers' progress, summed over the index, the ranges and the
  // download: what is done, and the one under way.
  std::uint64_t done_received = 0;
  std::uint64_t done_total = 0;
  bool any_total = false;
  const auto counted = [&](FetchBounds bounds, auto&& fetch) {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    if (observer.progress) {
      bounds.progress = [&](std::uint64_t now, std::optional<std::uint64_t> total) {
        received = now;
        announced = total;
        const bool known = any_total || total.has_value();
        observer.progress(done_received + now,
                          known ? std::optional(done_total + total.value_or(now)) : std::nullopt);
      };
    }
    auto answer = fetch(bounds);
    done_received += received;
    done_total += announced.value_or(received);
    any_total = any_total || announced.has_value();
    return answer;
  };
  const Fetch counted_get = [&](const std::string& url, double timeout, std::uint64_t limit,
                                const FetchBounds& bounds) {
    return counted(bounds, [&](const FetchBounds& b) { return get(url, timeout, limit, b); });
  };
  RangeFetch counted_range;
  if (get_range) {
    counted_range = [&](const std::string& url, double timeout, std::uint64_t limit,
                        const std::string& range, const FetchBounds& bounds) {
      return counted(bounds,
                     [&](const FetchBounds& b) { return get_range(url, timeout, limit, range, b); });
    };
  }

  const auto cancelled = [&] {
    fail(false, "內容包 " + target + " 的下載已取消");
    return CheckResult{target, shell_url};
  };
  bool from_ranges = false;
  try {
    from_ranges = install_from_ranges(server, *release, store, target, min_shell, key,
                                      counted_get, counted_range, deadline, observer);
  } catch (const UpdateOverdue&) {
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
    if (observer.installing) observer.installing();
    // A fetch that kept the body instead of feeding the sink (a stand-in).
    if (staged.size() == 0) staged.append(body);
    store.install(target, std::move(staged), text_of(*release, protocol::SHA256),
                  text_of(*release, protocol::SIGNATURE), min_shell, key.key);
    accept_key(store, key);
    shell::log::info("已下載內容包 " + target);
  } catch (const UpdateOverdue&) {
    return give_up(target, shell_url);
  } catch (const FetchCancelled&) {
    return cancelled();
  } catch (const std::exception& e) {
    fail(true, "內容包 " + target + " 下載或驗證失敗：" + e.what());
  } catch (...) {
    fail(true, "內容包 " + target + " 下載或驗證失敗：未知錯誤");
  }
  return CheckResult{target, shell_url};
}

CheckResult check_newest(const CheckSetup& setup, double total_timeout,
                         const CheckObserver& observer) {
  const std::string newest = setup.store.candidates(setup.builtin).front().version;
  return check_update(setup.server, setup.store, setup.shell_version, setup.os_name, newest,
                      setup.get, setup.public_key, setup.get_range, total_timeout, observer);
}

}  // namespace shell::update
