// Reading the bridge's messages: the secret first, a bounded size, then the shape.
#include "shell/toolkit/bridge_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using shell::toolkit::read_bridge_message;

// 32 characters. The wrong-secret rows below change the last one, drop it, or add one more.
constexpr const char* SECRET = "0123456789abcdef0123456789abcdef";

// Puts the secret first, where the reader demands it, and adds `rest` as it stands, so that a row
// can also hold broken JSON or bytes that are no UTF-8.
std::string message(const std::string& rest, const std::string& secret = SECRET) {
  return "{\"secret\":\"" + secret + "\"," + rest + "}";
}

TEST(BridgeMessage, ReadsOnlyCallsWithTheSecretInTheirShape) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> call;
  };
  // The brackets balance, so the row that nests this is well-formed JSON and must be refused for
  // its depth alone.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The expected args are the array's JSON text, not parsed values. The substr(0, 60) row is cut
  // inside the "args" key: the secret's part takes 45 characters, which leaves 15 for the rest.
  const std::vector<Case> cases = {
      {message(R"("name":"add","args":[1,"青梧",{"a":null}])"),
       {{"add", R"([1,"青梧",{"a":null}])"}}},
      {message(R"("name":"","args":[])"), {{"", "[]"}}},
      // The secret: exact, first, and nowhere else.
      {message(R"("name":"add","args":[])", "0123456789abcdef0123456789abcdee"), std::nullopt},
      {message(R"("name":"add","args":[])", "0123456789abcdef0123456789abcde"), std::nullopt},
      {message(R"("name":"add","args":[])", std::string(SECRET) + "0"), std::nullopt},
      {message(R"("name":"add","args":[])", ""), std::nullopt},
      {R"({"name":"add","args":[],"secret":")" + std::string(SECRET) + "\"}", std::nullopt},
      {R"( {"secret":")" + std::string(SECRET) + R"(","name":"add","args":[]})", std::nullopt},
      // The shape.
      {message(R"("name":1,"args":[])"), std::nullopt},
      {message(R"("name":"add","args":{})"), std::nullopt},
      {message(R"("name":"add")"), std::nullopt},
      {message(R"("name":"add","args":[],"more":1)"), std::nullopt},
      {message(R"("name":"add","args":[])").substr(0, 60), std::nullopt},
      {message(R"("name":"add","args":[]})"), std::nullopt},
      {message(R"("name":"add","args":[)" + deep + "]"), std::nullopt},
      {message(std::string("\"name\":\"a\",\"args\":[\"") + "\xff" + "\"]"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    const auto got = read_bridge_message(c.text, SECRET);
    // ASSERT rather than EXPECT: when a call is read where none is expected, the lines below would
    // dereference an empty optional.
    ASSERT_EQ(got.has_value(), c.call.has_value());
    if (got) {
      EXPECT_EQ(got->name, c.call->first);
      EXPECT_EQ(got->args, c.call->second);
    }
  }
}

TEST(BridgeMessage, SizeIsLimitedToOneMebibyte) {
  // message() appends its closing brace here too, but the string in args is still open, so that
  // brace becomes the string's first character. The tail then closes string, array and object.
  const std::string head = message(R"("name":"a","args":[")");
  const std::string tail = "\"]}";
  const size_t limit = shell::toolkit::MAX_BRIDGE_MESSAGE;
  const std::string at_limit = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), limit);
  EXPECT_TRUE(read_bridge_message(at_limit, SECRET).has_value());
  // One more 'x' than at_limit and otherwise the same valid message, so only the size can be the
  // reason for refusal.
  const std::string over = head + std::string(limit - head.size() - tail.size() + 1, 'x') + tail;
  EXPECT_FALSE(read_bridge_message(over, SECRET).has_value());
}

}  // namespace
