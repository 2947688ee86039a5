/*
 * Pins down three URL helpers with tables of inputs and expected results: the scheme reader, the
 * http/https check and the percent decoder. Each loop streams its input into the failure message,
 * so a failing row names itself.
 */
#include <gtest/gtest.h>

#include "shell/text/url.h"

namespace {

using shell::text::is_web_url;
using shell::text::percent_decode;
using shell::text::url_scheme;

TEST(UrlText, SchemeIsLowerCasedAndOnlyWhatASchemeMayHold) {
  // An empty result means no scheme: nothing before the colon, no colon, or a character before it
  // that a scheme cannot hold.
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/", "https"},
      {"HTTPS://example.com/", "https"},
      {"mailto:a@b.example", "mailto"},
      {"view-source+x.y:z", "view-source+x.y"},
      {"app://bundle/index.html", "app"},
      {"", ""},
      {":no-scheme", ""},
      {"no colon at all", ""},
      {"/path/with:colon", ""},     // '/' cannot be in a scheme
      {"java script:alert(1)", ""}  // nor a space
  };
  for (const auto& [url, scheme] : cases) EXPECT_EQ(url_scheme(url), scheme) << url;
}

TEST(UrlText, WebUrlIsHttpOrHttpsWithSomethingAfterTheSlashes) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com", true},    {"http://127.0.0.1:8765/x", true},
      {"HtTpS://example.com", true},    {"https://", false},
      {"https:example.com", false},     {"ftp://example.com", false},
      {"mailto:a@b.example", false},    {"httpx://example.com", false},
      {"http:foo://example.com", false}};
  for (const auto& [url, web] : cases) EXPECT_EQ(is_web_url(url), web) << url;
  // LOWER takes the scheme only in lower case, while the default above accepts "HtTpS".
  EXPECT_TRUE(is_web_url("https://example.com", shell::text::SchemeCase::LOWER));
  EXPECT_FALSE(is_web_url("HTTPS://example.com", shell::text::SchemeCase::LOWER));
  EXPECT_FALSE(is_web_url("Http://example.com", shell::text::SchemeCase::LOWER));
}

TEST(UrlText, PercentDecodingIsStrict) {
  // One bad escape refuses the whole text: "ok%zzok" gives nullopt, not the part before the
  // percent sign.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%E9%9D%92", "青"},
      {"%7e%7E", "~~"},
      {"%00", std::string(1, '\0')},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"ok%zzok", std::nullopt},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
}

}  // namespace
