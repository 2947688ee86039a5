// Reading the answer to the version query into values; see answer.h.
#include "shell/update/answer.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "shell/text/outside_json.h"
#include "shell/text/url.h"
#include "shell/text/utf8.h"
#include "shell/update/protocol.h"
#include "shell/update/signing_key.h"
#include "shell/versions/versions.h"

namespace shell::update {
namespace {

using nlohmann::json;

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
// a short excerpt of its JSON. Used for "url", "sha256", "signature" and
// "index", so a missing or mistyped digest or signature simply fails to match.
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
      (percent->is_number_unsigned()
           ? percent->get<unsigned long long>() > 100
           : percent->get<long long>() < 0 || percent->get<long long>() > 100))
    throw std::runtime_error("percent 不是 0 到 100 的整數");
  const auto version = staged.find(protocol::VERSION);
  if (version == staged.end() || !version->is_string() ||
      !shell::versions::parse(version->get_ref<const std::string&>()))
    throw std::runtime_error("version 不是有效的版本號");
  min_shell_of(staged);
  return percent->get<long long>();
}

// The fields of one release, each read in place: copying or dumping a field
// would recurse once per level of nesting the server chose.
AnswerRelease read_release(const json& release) {
  AnswerRelease out;
  if (auto it = release.find(protocol::VERSION); it != release.end() && it->is_string())
    out.version = it->get<std::string>();
  try {
    out.min_shell = min_shell_of(release);
  } catch (...) {
    out.bad_min_shell = std::current_exception();
  }
  out.url = text_of(release, protocol::URL);
  out.sha256 = text_of(release, protocol::SHA256);
  out.signature = text_of(release, protocol::SIGNATURE);
  out.index = text_of(release, protocol::INDEX);
  try {
    out.signing_key = signing_key_of(release);
  } catch (...) {
    out.bad_signing_key = std::current_exception();
  }
  return out;
}

}  // namespace

std::optional<UpdateAnswer> parse_answer(std::string_view text) {
  if (text.starts_with(shell::text::UTF8_BOM)) text.remove_prefix(shell::text::UTF8_BOM.size());
  json answer;
  try {
    // The JSON reader would skip a second mark by itself; one is all the
    // answer may carry.
    if (text.starts_with(shell::text::UTF8_BOM)) throw std::runtime_error("位元組順序記號重複");
    answer = shell::text::parse_outside_json<json>(text);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("回覆不是有效的 JSON：") + e.what());
  }
  if (!answer.is_object()) return std::nullopt;

  UpdateAnswer out;
  out.release = read_release(answer);
  if (auto it = answer.find(protocol::STAGED); it != answer.end()) {
    try {
      const long long percent = staged_percent(*it);
      out.staged = read_release(*it);
      out.staged_percent = percent;
    } catch (const std::exception& e) {
      out.staged_fault = e.what();
    }
  }
  if (auto it = answer.find(protocol::SHELL_UPDATE_URL); it != answer.end() && it->is_string()) {
    const auto& url = it->get_ref<const std::string&>();
    if (shell::text::is_web_url(url, shell::text::SchemeCase::LOWER)) out.shell_update_url = url;
  }
  return out;
}

}  // namespace shell::update
