// korvalin-release publish: the site it writes is what the shell accepts,
// withdrawals re-announce without re-packing, and bad requests change nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "shell/bundles/store.h"
#include "shell/signing/signing.h"
#include "shell/net/net.h"
#include "shell/update/update.h"
#include "tests/support/release_tool.h"
#include "update_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing_support::read_bytes;
using testing_support::ToolRun;

// Each test runs the release tool on a temporary folder and then judges it by the files left under
// `site`, its exit status and its error text. gtest builds a new fixture for every test, so the
// folder and the key pair are fresh each time.
class Publish : public ::testing::Test {
 protected:
  // Must stay the first member: `site` and `key_file` are initialized from it, and members are
  // initialized in the order they are declared.
  updatetest::TempDir dir;
  fs::path site = dir.path() / "site";
  fs::path key_file = dir.path() / "release.pem";
  // The private half reaches the tool through `key_file`; the public half is what the tests hand
  // to the shell to check signatures with.
  updatetest::ReleaseKey key = updatetest::ReleaseKey::make();

  void SetUp() override {
    // The unnamed stream closes at the end of this statement, so the key is fully on disk before
    // the mode changes and before the tool runs.
    std::ofstream(key_file) << key.private_pem;
    ::chmod(key_file.c_str(), 0600);
  }

  // A bundle folder whose client package names `version`.
  std::string bundle(const std::string& version, const std::string& extra = "") {
    // `extra` is part of the folder name as well as of main.py, so two bundles of one version with
    // different content can exist side by side.
    const fs::path folder = dir.path() / ("bundle-" + version + extra);
    fs::create_directories(folder / "client");
    std::ofstream(folder / "client/__init__.py") << "";
    std::ofstream(folder / "client/version.py") << "VERSION = \"" << version << "\"\n";
    std::ofstream(folder / "client/main.py") << "def launch(toolkit, info):\n    return None\n"
                                             << extra;
    return folder.string();
  }

  // korvalin-release publish with `args`, each one argument.
  ToolRun publish(std::vector<std::string> args) {
    args.insert(args.begin(), "publish");
    return testing_support::run_release_tool(dir.path(), args);
  }

  // Returns nothing because ASSERT_EQ needs a void function. A failure here ends only this helper;
  // the calling test goes on, so its later checks may fail as a consequence.
  void publish_ok(std::vector<std::string> args) {
    args.insert(args.begin(), {"--site", site.string()});
    const ToolRun run = publish(args);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // Reads the published answer anew on each call. `name` picks the file, such as latest-win for
  // one system; text that is not JSON throws and so fails the test.
  json answer(const std::string& name = "latest") {
    return json::parse(read_bytes(site / "api/app" / name));
  }

  // The site as nginx serves it, for the shell's update check.
  shell::net::Fetch site_fetch(const std::string& os) {
    // The returned function keeps a pointer to the fixture and its own copy of `os`, so it must
    // not outlive the test.
    return
        [this, os](const std::string& url, double, std::uint64_t, const shell::net::FetchBounds&) {
          const std::string server = "https://updates.test";
          std::string path = url.substr(server.size());
          if (path.starts_with("/api/app/latest?")) {
            // The query is dropped because the site holds plain files. With `os` "mac", a request
            // for latest gets latest-mac if the tool wrote one, otherwise the general answer.
            path = fs::exists(site / ("api/app/latest-" + os)) ? "/api/app/latest-" + os
                                                               : "/api/app/latest";
          }
          // A missing file becomes an exception, not an empty body. The path is joined as text
          // because it starts with a slash: fs::path's / operator would take it as absolute and
          // discard `site`.
          if (!fs::exists(site.string() + path)) throw std::runtime_error("伺服器回覆 HTTP 404");
          return read_bytes(site.string() + path);
        };
  }
};

TEST_F(Publish, PublishedReleaseIsInstalledByTheUpdateCheck) {
  publish_ok({"--version", "1.1.0", "--key", key_file.string(), "--shell-update-url",
              "https://korvalin.example/shell", bundle("1.1.0")});

  const json a = answer();
  EXPECT_EQ(a["url"], "/api/app/bundle/1.1.0.zip");
  EXPECT_EQ(a["min_shell"], 1);
  EXPECT_EQ(a["sha256"], updatetest::sha256_hex(read_bytes(site / "api/app/bundle/1.1.0.zip")));

  updatetest::TempDir data;
  updatetest::LogCapture log(data.path());
  shell::bundles::Store store(data.path() / "bundles", "1.0.0");
  // No latest-mac was published, so this check is served the general answer and then fetches the
  // archive through the same function.
  const auto result = shell::update::check_update(updatetest::mac_request(
      "https://updates.test", store, "1.0.0", key.public_b64, site_fetch("mac")));
  EXPECT_EQ(result, updatetest::ended(updatetest::Kind::UPDATED, "1.1.0",
                                      "https://korvalin.example/shell"));
  EXPECT_EQ(log.records(), std::vector<std::string>{"INFO launcher: 已下載內容包 1.1.0"});
  EXPECT_EQ(read_bytes(data.path() / "bundles/1.1.0/client/version.py"), "VERSION = \"1.1.0\"\n");
}

TEST_F(Publish, WithdrawalAnnouncesTheOlderReleaseAgainWithoutRepacking) {
  publish_ok({"--version", "1.0.0", "--key", key_file.string(), bundle("1.0.0")});
  const json first = answer();
  // Taken before the second publish, so the comparison at the end covers both the newer release
  // and the withdrawal.
  const auto archive_time = fs::last_write_time(site / "api/app/bundle/1.0.0.zip");
  publish_ok({"--version", "1.1.0", "--key", key_file.string(), bundle("1.1.0")});
  EXPECT_EQ(answer()["version"], "1.1.0");

  publish_ok({"--version", "1.0.0", "--withdraw"});  // no key, no folder

  // Compares the whole object, signature included. The tool got no key this time, so the earlier
  // signed values must come back unchanged.
  EXPECT_EQ(answer(), first);
  EXPECT_EQ(fs::last_write_time(site / "api/app/bundle/1.0.0.zip"), archive_time);
  EXPECT_TRUE(fs::exists(site / "api/app/bundle/1.1.0.zip")) << "clients may still be fetching it";
}

TEST_F(Publish, AnswersPerOsAndKeepsTheShellUpdateUrl) {
  publish_ok({"--version", "1.0.0", "--key", key_file.string(), "--shell-update-url",
              "https://korvalin.example/shell", bundle("1.0.0")});
  // With --os win only latest-win moves to 1.1.0, while the general answer stays at 1.0.0.
  publish_ok({"--version", "1.1.0", "--key", key_file.string(), "--os", "win", bundle("1.1.0")});
  EXPECT_EQ(answer("latest-win")["version"], "1.1.0");
  EXPECT_EQ(answer()["version"], "1.0.0");

  // A routine release keeps the address; an empty one removes it.
  publish_ok({"--version", "1.1.0"});
  // This publish named neither key nor folder: the 1.1.0 archive was already on the site from the
  // Windows release. The address was given only with 1.0.0 and has to be carried over.
  EXPECT_EQ(answer()["shell_update_url"], "https://korvalin.example/shell");
  publish_ok({"--version", "1.1.0", "--shell-update-url", ""});
  EXPECT_FALSE(answer().contains("shell_update_url"));
  // Checked on the raw text because nlohmann::json sorts object keys, so a parsed answer could not
  // show the order in which they were written.
  EXPECT_TRUE(read_bytes(site / "api/app/latest")
                  .starts_with("{\"version\":\"1.1.0\",\"min_shell\":1,\"url\":"));
}

TEST_F(Publish, ChangingTheMinimumShellSignsAgain) {
  publish_ok({"--version", "1.1.0", "--key", key_file.string(), bundle("1.1.0")});
  // The minimum shell is part of the signed message, so the signature made for 1 does not cover 2,
  // and the tool has to ask for the key.
  const ToolRun refused =
      publish({"--site", site.string(), "--version", "1.1.0", "--min-shell", "2"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("--key"), std::string::npos) << refused.err;
  EXPECT_EQ(answer()["min_shell"], 1);

  publish_ok({"--version", "1.1.0", "--min-shell", "2", "--key", key_file.string()});
  const json a = answer();
  EXPECT_EQ(a["min_shell"], 2);
  // Builds the message from the published hash and the new minimum, which proves that the
  // signature was renewed along with the number.
  EXPECT_TRUE(shell::signing::verify(
      key.public_b64, shell::signing::message("1.1.0", a["sha256"].get<std::string>(), 2),
      a["signature"].get<std::string>()));
}

TEST_F(Publish, RefusesBadRequestsAndChangesNothing) {
  publish_ok({"--version", "1.0.0", "--key", key_file.string(), bundle("1.0.0")});
  const std::string before = read_bytes(site / "api/app/latest");
  const std::string archive_before = read_bytes(site / "api/app/bundle/1.0.0.zip");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A piece of the error text that must appear, so that a case cannot pass by being refused for
    // some other reason.
    const char* says;
  };
  // The folders named here are created while the table is built, before the first case runs. The
  // cases share one site, which works only because each of them must leave it as it was.
  const Case cases[] = {
      {"version that is a path", {"--version", "../1.0.0"}, "x.y.z"},
      {"version not published", {"--version", "1.2.0"}, "not in"},
      {"folder without a key", {"--version", "1.2.0", bundle("1.2.0")}, "--key"},
      {"same version, other content",
       {"--version", "1.0.0", "--key", key_file.string(), bundle("1.0.0", "# changed\n")},
       "never change"},
      {"os that is a path", {"--version", "1.0.0", "--os", "../x"}, "--os"},
      {"negative minimum shell", {"--version", "1.0.0", "--min-shell", "-1"}, "--min-shell"},
      {"unknown option", {"--version", "1.0.0", "--force"}, "unexpected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--site", site.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = publish(args);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // Compared byte for byte after every case, so a failure is reported under the name of the case
    // that changed the file.
    EXPECT_EQ(read_bytes(site / "api/app/latest"), before);
    EXPECT_EQ(read_bytes(site / "api/app/bundle/1.0.0.zip"), archive_before);
  }
  // Where "../x" would end up if it were resolved from `site`.
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  EXPECT_FALSE(fs::exists(site / "api/app/bundle/1.2.0.zip"));
}

}  // namespace
