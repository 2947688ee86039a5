// The launch state: state.json in the bundles folder, read afresh by every
// operation and replaced atomically by every change.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/text/outside_json.h"
#include "shell/text/utf8.h"
#include "shell/bundles/store.h"
#include "shell/platform/folder.h"

namespace shell::bundles {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* STATE_FILE = "state.json";

// Serialises the read-modify-write of the launch state inside the process.
// A bundle may call mark_good from a thread of its own while the launch
// sequence, after that bundle's launch() failed, goes on with mark_bad and
// begin: without this the two writers would share state.json.tmp and one
// could leave a mixture of both texts, or drop the other's change.
std::mutex& state_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The shell writes a few hundred bytes; anything much larger is not its file,
// and reading it whole would only cost memory.
constexpr std::size_t MAX_STATE_BYTES = 1024 * 1024;

// The parsed top-level object, or an empty object for anything that is not
// one. nlohmann's parser rejects invalid UTF-8 inside strings, and any other
// non-ASCII byte is not JSON anyway, so a successful parse means the file
// decoded as UTF-8.
json parse_state(const std::string& data) {
  // A byte-order mark is not JSON; other tools reading the file reject it.
  if (data.starts_with(text::UTF8_BOM)) return json::object();
  // Deeper nesting than the limit reads as a damaged file: the shell itself
  // writes two levels, and the limit keeps the recursive writer below from
  // running out of stack on a hostile file.
  try {
    json doc = shell::text::parse_outside_json<json>(data);
    if (doc.is_object()) return doc;
  } catch (const shell::text::BadJson&) {
  }
  return json::object();
}

// "good" and "trying" hold a version text or null; the shell never writes
// anything else there. Any other value names no version, so it reads as
// null: then recovery and the launch sequence's keep set only ever meet the
// two forms they handle, and the next save writes null in its place.
void normalise(json& state) {
  json bad = json::array();
  if (auto it = state.find("bad"); it != state.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) bad.push_back(item);
    }
  }
  state["bad"] = std::move(bad);

  for (const char* name : {"good", "trying"}) {
    auto it = state.find(name);
    if (it == state.end()) {
      state[name] = nullptr;
    } else if (!it->is_string() && !it->is_null()) {
      *it = nullptr;
    }
  }

  json strikes = json::object();
  if (auto it = state.find("strikes"); it != state.end() && it->is_object()) {
    for (const auto& [version, count] : it->items()) {
      // Integers only: true, 1.0 and "1" are not counts.
      if (count.is_number_integer()) strikes[version] = count;
    }
  }
  state["strikes"] = std::move(strikes);
}

bool holds_text(const json& value, const std::string& text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool contains_text(const json& array, const std::string& text) {
  return std::any_of(array.begin(), array.end(),
                     [&](const json& item) { return holds_text(item, text); });
}

// One more strike on an existing count, without wrapping at the ends of the
// 64-bit range (a wrapped count would forgive the version).
json incremented(const json& count) {
  if (count.is_number_unsigned()) {
    const auto n = count.get<std::uint64_t>();
    return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
  }
  const auto n = count.get<std::int64_t>();
  return n == std::numeric_limits<std::int64_t>::max() ? n : n + 1;
}

bool at_least_two(const json& count) {
  return count.is_number_unsigned() ? count.get<std::uint64_t>() >= 2
                                    : count.get<std::int64_t>() >= 2;
}

// Floats as older releases write them: the shortest text that reads back as
// the same value, positional for decimal exponents from -4 up to 15 (always
// with a fraction, "100.0"), otherwise "1e+16" / "1.5e-05". nlohmann's own
// writer switches to the exponent form one decade earlier.
void write_float(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits(text.substr(0, e));
  std::erase(digits, '.');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());

  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

// Hand-written because nlohmann's writer offers only the compact form
// ("," and ":") or indentation, while the file separates items with ", " and
// keys with ": " on one line. Texts, integers and literals still go through
// nlohmann, whose escaping (ensure_ascii off) is the one the file uses.
void write_value(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += json(name).dump();
        out += ": ";
        write_value(item, out);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        write_value(item, out);
      }
      out += ']';
      break;
    }
    case json::value_t::number_float:
      write_float(value.get<double>(), out);
      break;
    default:
      out += value.dump();
      break;
  }
}

}  // namespace

std::string serialize_state(const json& state) {
  std::string out;
  write_value(state, out);
  return out;
}

Store::Store(fs::path root, std::string builtin_version, std::uint64_t max_size)
    : _root(std::move(root)), _builtin_version(std::move(builtin_version)), _max_size(max_size) {}

json Store::state_json() const {
  json state = json::object();
  if (auto data = platform::read_regular_file(_root / STATE_FILE, MAX_STATE_BYTES))
    state = parse_state(*data);
  normalise(state);
  return state;
}

LaunchState Store::state() const {
  const json state = state_json();
  // After normalise, "bad" holds only texts and the other two are texts or null.
  LaunchState out;
  for (const json& version : state["bad"]) out.bad.push_back(version.get<std::string>());
  for (auto [key, field] : {std::pair{"good", &out.good}, std::pair{"trying", &out.trying}}) {
    if (const json& value = state[key]; value.is_string()) *field = value.get<std::string>();
  }
  return out;
}

void Store::begin(const std::string& version) const {
  std::lock_guard lock(state_mutex());
  json state = state_json();
  state["trying"] = version;
  _save(state);
}

void Store::mark_good(const std::string& version) const {
  std::lock_guard lock(state_mutex());
  json state = state_json();
  state["good"] = version;
  state["trying"] = nullptr;
  state["strikes"].erase(version);
  _save(state);
}

void Store::mark_bad(const std::string& version) const {
  if (version == _builtin_version) return;
  std::lock_guard lock(state_mutex());
  json state = state_json();
  json& bad = state["bad"];
  if (!contains_text(bad, version)) bad.push_back(version);
  if (holds_text(state["trying"], version)) state["trying"] = nullptr;
  _save(state);
}

void Store::recover_crash() const {
  std::lock_guard lock(state_mutex());
  json state = state_json();
  const json& trying = state["trying"];
  // After normalise, "trying" is a text or null.
  if (!trying.is_string() || trying.get_ref<const std::string&>().empty()) return;
  const std::string version = trying;
  state["trying"] = nullptr;

  if (!holds_text(state["good"], version) && version != _builtin_version) {
    json& strikes = state["strikes"];
    auto it = strikes.find(version);
    json count = it == strikes.end() ? json(1) : incremented(*it);
    const bool struck_out = at_least_two(count);
    strikes[version] = std::move(count);
    json& bad = state["bad"];
    if (struck_out && !contains_text(bad, version)) bad.push_back(version);
  }
  _save(state);
}

// The rename makes the change atomic for readers; the syncs make it survive
// a power loss (write_file_atomic).
void Store::_save(const json& state) const {
  fs::create_directories(_root);
  platform::write_file_atomic(_root / STATE_FILE, serialize_state(state), 0666);
}

}  // namespace shell::bundles
