#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "shell/update/update.h"
#include "update_test_support.h"

namespace {

struct Case {
  const char* name;
  std::optional<std::string> settings;  // nothing: no settings file
  std::string expected;                 // "" stands for DEFAULT_SERVER
};

TEST(ServerUrl, DefaultServerIsAnHttpsBaseWithoutTrailingSlash) {
  const std::string server = launcher::DEFAULT_SERVER;
  EXPECT_TRUE(server.starts_with("https://"));
  EXPECT_NE(server.back(), '/');
}

TEST(ServerUrl, ChoosesTheConfiguredAddressOrTheDefault) {
  const Case cases[] = {
      {"no file", std::nullopt, ""},
      {"empty file", "", ""},
      {"key missing", R"({"other": "https://a.example"})", ""},
      {"null", R"({"server_url": null})", ""},
      {"number", R"({"server_url": 8765})", ""},
      {"empty text", R"({"server_url": ""})", ""},
      {"other scheme", R"({"server_url": "ftp://a.example"})", ""},
      {"no scheme", R"({"server_url": "a.example"})", ""},
      {"scheme in capitals", R"({"server_url": "HTTPS://a.example"})", ""},
      {"top level array", R"(["https://a.example"])", ""},
      {"not JSON", "server_url = https://a.example", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"server_url\": \"https://a.example\"}", ""},
      {"invalid UTF-8", "{\"server_url\": \"https://a.example/\xFF\"}", ""},
      {"old local server", R"({"server_url": "http://127.0.0.1:8765"})", ""},
      {"https", R"({"server_url": "https://a.example"})", "https://a.example"},
      {"http", R"({"server_url": "http://10.0.0.2:8080"})", "http://10.0.0.2:8080"},
      {"trailing slashes", R"({"server_url": "https://a.example///"})", "https://a.example"},
      {"path kept", R"({"server_url": "https://a.example/updates/v1/"})",
       "https://a.example/updates/v1"},
      {"old local server with a slash", R"({"server_url": "http://127.0.0.1:8765/"})",
       "http://127.0.0.1:8765"},
      {"non-ASCII host", R"({"server_url": "https://更新.example"})", "https://更新.example"},
      {"other keys around", R"({"theme": "dark", "server_url": "https://b.example/"})",
       "https://b.example"},
  };
  for (const auto& c : cases) {
    updatetest::TempDir dir;
    if (c.settings) std::ofstream(dir.path() / "settings.json", std::ios::binary) << *c.settings;
    const std::string expected = c.expected.empty() ? launcher::DEFAULT_SERVER : c.expected;
    EXPECT_EQ(launcher::server_url(dir.path()), expected) << c.name;
  }
}

TEST(ServerUrl, UnreadableSettingsMeanTheDefault) {
  updatetest::TempDir dir;
  // A folder where the file should be cannot be read as a file.
  std::filesystem::create_directory(dir.path() / "settings.json");
  EXPECT_EQ(launcher::server_url(dir.path()), launcher::DEFAULT_SERVER);
  EXPECT_EQ(launcher::server_url(dir.path() / "missing-folder"), launcher::DEFAULT_SERVER);
}

}  // namespace
