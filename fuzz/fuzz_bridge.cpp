// Messages a page posts to the bridge: whatever arrives is either refused or
// read into a call whose arguments are a JSON array, without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/toolkit/bridge_message.h"

namespace {
constexpr std::string_view SECRET = "0123456789abcdef0123456789abcdef";
constexpr std::string_view OPENING = R"({"secret":"0123456789abcdef0123456789abcdef",)";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Most inputs would fail the secret at once; half of the runs get it, so
  // that the reading behind it is explored too.
  std::string text(input);
  if (!input.empty() && (data[0] & 1)) text = std::string(OPENING) + std::string(input.substr(1));
  const auto call = shell::toolkit::read_bridge_message(text, SECRET);
  if (call && !nlohmann::json::parse(call->args, nullptr, false).is_array()) __builtin_trap();
  return 0;
}
