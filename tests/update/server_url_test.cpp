/*
 * Checks how the shell picks its update server from settings.json in the data folder. Table tests
 * write one settings text per row and compare the address from server_url() with the configured
 * one or with DEFAULT_SERVER, which answers for anything missing, malformed or unreadable. Special
 * files such as a FIFO could block the reader for good, so those rows run server_url() in a child
 * process with a time limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <optional>
#include <string>

#include "shell/update/update.h"
#include "tests/support/in_child.h"
#include "update_test_support.h"

namespace {

struct Case {
  const char* name;
  std::optional<std::string> settings;  // nothing: no settings file
  std::string expected;                 // "" stands for DEFAULT_SERVER
};

// Configured addresses lose their trailing slashes, so the built-in one must have none either:
// both kinds then have the same form.
TEST(ServerUrl, DefaultServerIsAnHttpsBaseWithoutTrailingSlash) {
  const std::string server = shell::update::DEFAULT_SERVER;
  EXPECT_TRUE(server.starts_with("https://"));
  EXPECT_NE(server.back(), '/');
}

TEST(ServerUrl, ChoosesTheConfiguredAddressOrTheDefault) {
  // The old local address gives the default only when written exactly so. With a slash at the end
  // it is kept and merely trimmed, so the comparison is made on the text before trimming. Capitals
  // in the scheme are not accepted, and one invalid byte discards the whole file.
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
    // An absent value writes no file, while "" writes an empty one; these are separate rows.
    // Binary mode keeps the byte-order mark and the invalid byte as given.
    if (c.settings) std::ofstream(dir.path() / "settings.json", std::ios::binary) << *c.settings;
    const std::string expected = c.expected.empty() ? shell::update::DEFAULT_SERVER : c.expected;
    EXPECT_EQ(shell::update::server_url(dir.path()), expected) << c.name;
  }
}

// Neither a folder in the file's place nor a missing data folder may throw; the shell must still
// get an address.
TEST(ServerUrl, UnreadableSettingsMeanTheDefault) {
  updatetest::TempDir dir;
  // A folder where the file should be cannot be read as a file.
  std::filesystem::create_directory(dir.path() / "settings.json");
  EXPECT_EQ(shell::update::server_url(dir.path()), shell::update::DEFAULT_SERVER);
  EXPECT_EQ(shell::update::server_url(dir.path() / "missing-folder"),
            shell::update::DEFAULT_SERVER);
}

// The server chosen from the settings file that `make` puts in place, found
// by a child process within `seconds`: nothing when it takes longer (a read
// that blocks for good must not hold the whole suite).
std::optional<std::string> server_in_time(
    const std::function<void(const std::filesystem::path&)>& make, int seconds) {
  updatetest::TempDir dir;
  // Runs in the parent, so a failed ASSERT inside `make` is reported by this test process. Only
  // the read itself happens in the child.
  make(dir.path() / "settings.json");
  return testing_support::in_child([&] { return shell::update::server_url(dir.path()); }, seconds);
}

TEST(ServerUrl, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const std::string configured = R"({"server_url": "https://a.example"})";
  // The configured address padded with spaces to an exact size.
  const auto padded = [&](std::size_t size) {
    // `size` must not be below the length of the configured text, or the unsigned subtraction
    // wraps around. Spaces after the object are valid JSON, so the size alone decides these rows.
    return configured + std::string(size - configured.size(), ' ');
  };
  const auto write = [](const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  };
  // Holds a function instead of text because a FIFO or a link cannot be described by file content.
  // Inside this test it hides the Case above.
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string expected;  // "" stands for DEFAULT_SERVER
  };
  // The limit is inclusive: 1048576 bytes are read, 1048577 give the default. Links are followed,
  // and what counts is the target: /dev/zero is refused, a regular file is accepted.
  const Case cases[] = {
      {"FIFO without a writer", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, ""},
      {"link to /dev/zero", [](const auto& f) { std::filesystem::create_symlink("/dev/zero", f); },
       ""},
      {"one byte over 1 MiB", [&](const auto& f) { write(f, padded((1 << 20) + 1)); }, ""},
      {"exactly 1 MiB", [&](const auto& f) { write(f, padded(1 << 20)); }, "https://a.example"},
      {"link to a regular file",
       [&](const auto& f) {
         write(f.parent_path() / "real.json", configured);
         // The relative target is resolved from the link's own folder, so it finds real.json
         // beside it.
         std::filesystem::create_symlink("real.json", f);
       },
       "https://a.example"},
  };
  for (const Case& c : cases) {
    const auto url = server_in_time(c.make, 10);
    // Has to stop the test before the value is used, because no value means that the child ran out
    // of time.
    ASSERT_TRUE(url.has_value()) << c.what << ": still reading after 10 s";
    EXPECT_EQ(*url, c.expected.empty() ? shell::update::DEFAULT_SERVER : c.expected) << c.what;
  }
}

}  // namespace
