// Reading the answer to the version query, apart from what the check does
// with it: what refuses the whole answer, and which faults stay with their
// field until the check needs it.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/update/answer.h"

namespace {

using shell::update::AnswerRelease;
using shell::update::parse_answer;
using shell::update::UpdateAnswer;

// The message of the error `error` holds; "" when it holds none.
std::string message_of(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

const std::string RELEASE =
    R"("version": "1.5.0", "min_shell": 2, "url": "/api/app/bundle/1.5.0.zip",
       "sha256": "ab", "signature": "c2ln", "index": "/api/app/bundle/1.5.0.zip.index")";

TEST(Answer, RefusesOnlyWhatIsNoJson) {
  const std::string deep(2000, '[');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "回覆不是有效的 JSON：位元組順序記號重複"},
      {"{\"version\": ", "回覆不是有效的 JSON："},
      {deep, "回覆不是有效的 JSON：巢狀超過 1000 層"},
  };
  for (const auto& [body, message] : cases) {
    try {
      parse_answer(body);
      ADD_FAILURE() << body.substr(0, 20) << ": read";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(message)) << e.what();
    }
  }
  // JSON that names nothing, and one byte-order mark, are no fault.
  for (const char* body : {"[1]", "\"1.5.0\"", "null"}) EXPECT_EQ(parse_answer(body), std::nullopt);
  EXPECT_TRUE(parse_answer("\xEF\xBB\xBF{}").has_value());
}

TEST(Answer, ReadsEveryFieldOfARelease) {
  const auto answer = parse_answer("{" + RELEASE + R"(, "shell_update_url": "https://k.example/s",
      "signing_key": {"key": "a2V5", "key_version": 3, "signature": "c2ln"}})");
  ASSERT_TRUE(answer);
  const AnswerRelease& r = answer->release;
  EXPECT_EQ(r.version, "1.5.0");
  EXPECT_EQ(r.min_shell, 2);
  EXPECT_FALSE(r.bad_min_shell);
  EXPECT_EQ(r.url, "/api/app/bundle/1.5.0.zip");
  EXPECT_EQ(r.sha256, "ab");
  EXPECT_EQ(r.signature, "c2ln");
  EXPECT_EQ(r.index, "/api/app/bundle/1.5.0.zip.index");
  ASSERT_TRUE(r.signing_key);
  EXPECT_EQ(r.signing_key->key, "a2V5");
  EXPECT_EQ(r.signing_key->key_version, 3);
  EXPECT_EQ(answer->shell_update_url, "https://k.example/s");
  EXPECT_FALSE(answer->staged);
  EXPECT_EQ(answer->staged_fault, "");
}

// Faults of single fields never refuse the answer: each is kept for the
// check, which judges it only when it takes that release.
TEST(Answer, KeepsEachFieldsFaultWithTheField) {
  struct Case {
    const char* body;
    std::function<void(const UpdateAnswer&)> expect;
  };
  const std::vector<Case> cases = {
      {R"({"version": 150, "url": 7, "signature": {"a": 1}})",
       [](const UpdateAnswer& a) {
         EXPECT_EQ(a.release.version, std::nullopt);
         EXPECT_EQ(a.release.url, "7");
         EXPECT_EQ(a.release.sha256, "");
         EXPECT_EQ(a.release.signature, R"({"a":1})");
       }},
      {R"({"version": "1.5.0", "min_shell": "1.5"})",
       [](const UpdateAnswer& a) {
         EXPECT_EQ(message_of(a.release.bad_min_shell), "min_shell 不是整數：\"1.5\"");
       }},
      {R"({"version": "1.5.0", "signing_key": null})",
       [](const UpdateAnswer& a) {
         EXPECT_EQ(a.release.signing_key, std::nullopt);
         EXPECT_EQ(message_of(a.release.bad_signing_key),
                   "簽署金鑰憑證格式錯誤：signing_key 不是物件");
       }},
      {R"({"shell_update_url": "javascript:void"})",
       [](const UpdateAnswer& a) { EXPECT_EQ(a.shell_update_url, std::nullopt); }},
      {R"({"shell_update_url": "http://k.example/s"})",
       [](const UpdateAnswer& a) { EXPECT_EQ(a.shell_update_url, "http://k.example/s"); }},
  };
  for (const Case& c : cases) {
    const auto answer = parse_answer(c.body);
    ASSERT_TRUE(answer) << c.body;
    SCOPED_TRACE(c.body);
    c.expect(*answer);
  }
}

TEST(Answer, ReadsAStagedReleaseOrSaysWhyNot) {
  struct Case {
    std::string staged;
    std::optional<long long> percent;  // none: ignored, for `fault`
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"{" + RELEASE + R"(, "percent": 25})", 25, ""},
      {"{" + RELEASE + R"(, "percent": 0})", 0, ""},
      {"[]", std::nullopt, "staged 不是物件"},
      {"{" + RELEASE + R"(, "percent": 101})", std::nullopt, "percent 不是 0 到 100 的整數"},
      {"{" + RELEASE + R"(, "percent": 2.5})", std::nullopt, "percent 不是 0 到 100 的整數"},
      {R"({"version": "1.5", "percent": 5})", std::nullopt, "version 不是有效的版本號"},
      {R"({"version": "1.5.0", "min_shell": "x", "percent": 5})", std::nullopt,
       "min_shell 不是整數：\"x\""},
  };
  for (const Case& c : cases) {
    // The release for everyone has an unreadable min_shell: that is its own
    // fault, and no reason to ignore the staged one.
    const auto answer =
        parse_answer(R"({"version": "1.4.0", "min_shell": [1], "staged": )" + c.staged + "}");
    ASSERT_TRUE(answer) << c.staged;
    EXPECT_TRUE(answer->release.bad_min_shell) << c.staged;
    EXPECT_EQ(answer->staged_fault, c.fault) << c.staged;
    ASSERT_EQ(answer->staged.has_value(), c.percent.has_value()) << c.staged;
    if (!c.percent) continue;
    EXPECT_EQ(answer->staged_percent, *c.percent);
    EXPECT_EQ(answer->staged->version, "1.5.0");
    EXPECT_EQ(answer->staged->min_shell, 2);
    EXPECT_EQ(answer->staged->url, "/api/app/bundle/1.5.0.zip");
  }
}

}  // namespace
