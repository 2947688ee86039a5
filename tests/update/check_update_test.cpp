// The update protocol against a scripted fetch and a real bundle store.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/bundles/store.h"
#include "shell/net/net.h"
#include "shell/update/update.h"
#include "update_test_support.h"

namespace {

using nlohmann::json;
using updatetest::bundle_archive;
using updatetest::Category;
using updatetest::CheckOutcome;
using updatetest::ended;
using updatetest::failed;
using updatetest::Kind;
using updatetest::release_answer;

// Drives the update check from the version query to the installed bundle, with a table of scripted
// replies in place of the network and a real store in a temporary folder. A test sets the reply to
// the query and usually the archive, runs the check, and compares the outcome, the log records,
// the requests made and what is left on disk. Table-driven tests mostly build their own folder,
// log and server for each row, so that no row sees another's state. Some rows reuse the fixture's
// store where the check is expected to install nothing.
constexpr const char* SERVER = "https://updates.test";
// The whole URL is the lookup key, so a change in the order, names or encoding of the parameters
// makes the query miss its reply and the tests fail.
constexpr const char* QUERY = "https://updates.test/api/app/latest?shell=1&os=mac&current=1.0.0";
// Relative to the server, as the answer carries it. The check must put the server's address in
// front before fetching, and the tests register the archive under that full address.
constexpr const char* BUNDLE_URL = "/api/app/bundle/1.5.0.zip";

// Answers each URL from a table; unknown URLs fail like a 404.
using FakeServer = updatetest::FakeSite;

class CheckUpdate : public ::testing::Test {
 protected:
  // Must stay ahead of the log and the store, which build their paths from it and are destroyed
  // before it.
  updatetest::TempDir dir;
  updatetest::LogCapture log{dir.path()};
  shell::bundles::Store store{dir.path() / "bundles", "1.0.0"};
  std::string archive = bundle_archive("1.5.0");
  FakeServer server;

  // Only the reported running version varies; the store keeps 1.0.0 as its built-in version
  // whatever is passed here.
  CheckOutcome check(const std::string& current = "1.0.0") {
    return shell::update::check_update(updatetest::mac_request(
        SERVER, store, current, updatetest::ReleaseKey::get().public_b64, server.fetch()));
  }
  void answer_query(const std::string& body) {
    // The body is copied into the reply, so later edits to the caller's JSON have no effect until
    // this is called again, which replaces the earlier reply.
    server.answers[QUERY] = [body] { return body; };
  }
  void serve_archive() {
    // Reads the fixture's archive at the time of the request rather than copying it now.
    server.answers[std::string(SERVER) + BUNDLE_URL] = [this] { return archive; };
  }
  bool installed(const std::string& version) const {
    return std::filesystem::exists(dir.path() / "bundles" / version / ".verified");
  }
};

TEST_F(CheckUpdate, DownloadsAndInstallsTheNamedRelease) {
  json answer = release_answer("1.5.0", archive, BUNDLE_URL);
  answer["shell_update_url"] = "https://korvalin.example/shell";
  answer_query(answer.dump());
  serve_archive();

  const CheckOutcome result = check();

  EXPECT_EQ(result, ended(Kind::UPDATED, "1.5.0", "https://korvalin.example/shell"));
  EXPECT_TRUE(installed("1.5.0"));
  // Exactly two requests, the query and then the archive. The assertion guards the indexing below.
  ASSERT_EQ(server.calls.size(), 2u);
  EXPECT_EQ(server.calls[0].url, QUERY);
  EXPECT_EQ(server.calls[0].timeout, 2.0);
  // The query may return at most 64 KiB, the archive 20 million bytes. The timeouts differ as
  // well, 2 seconds against 20.
  EXPECT_EQ(server.calls[0].limit, 65'536u);
  EXPECT_EQ(server.calls[1].url, "https://updates.test/api/app/bundle/1.5.0.zip");
  EXPECT_EQ(server.calls[1].timeout, 20.0);
  EXPECT_EQ(server.calls[1].limit, 20'000'000u);
  // Overall bounds: the query as a whole, the download by its average rate.
  EXPECT_EQ(server.calls[0].bounds.total, 10.0);
  EXPECT_EQ(server.calls[0].bounds.min_rate, 0u);
  EXPECT_EQ(server.calls[1].bounds.total, 0.0);
  EXPECT_EQ(server.calls[1].bounds.min_rate, 1024u);
  EXPECT_EQ(server.calls[1].bounds.rate_window, 20);
  EXPECT_EQ(log.records(), std::vector<std::string>{"INFO launcher: 已下載內容包 1.5.0"});
}

TEST_F(CheckUpdate, FormEncodesTheQuery) {
  const std::string body = release_answer("1.0.0", archive, BUNDLE_URL).dump();
  // A space becomes "+", "&" and "=" become %26 and %3D, "/" becomes %2F, and "é" becomes its two
  // UTF-8 bytes %C3%A9, while "~_.-" stay as they are. A reply exists only for this exact URL.
  server.answers
      ["https://updates.test/api/app/latest?shell=1&os=mac&current=1.0.0+b%26c%3D%C3%A9%2F~_.-"] =
      [body] { return body; };
  // The answer names the built-in version, so nothing is downloaded. Getting a target back at all
  // proves that the query hit the URL registered above.
  EXPECT_EQ(check("1.0.0 b&c=é/~_.-").target, "1.0.0");
}

// "min_shell" in every form the server may send: forms that mean 1 install a
// release signed for 1; a negative text installs a release signed for it;
// forms above the shell's version stop the download and drop the target.
TEST_F(CheckUpdate, ReadsMinShellLikeAnInteger) {
  struct Case {
    const char* name;
    std::optional<json> min_shell;  // nothing: key missing
    // The signature covers min_shell, so an install proves which integer the check derived from
    // the field: a wrong reading would fail the signature.
    long long signed_for;           // the value the archive is signed with
    bool installs;
  };
  // A number zero counts as not given and becomes 1, but the text "0" is not empty and is read as
  // 0. Likewise -0.5 is not zero, so it is cut toward zero and gives 0, while 1.9 gives 1.
  const Case cases[] = {
      {"missing", std::nullopt, 1, true},
      {"null", json(nullptr), 1, true},
      {"false", json(false), 1, true},
      {"true", json(true), 1, true},
      {"zero", json(0), 1, true},
      {"zero float", json(0.0), 1, true},
      {"empty text", json(""), 1, true},
      {"empty array", json::array(), 1, true},
      {"empty object", json::object(), 1, true},
      {"one", json(1), 1, true},
      {"fraction cut toward zero", json(1.9), 1, true},
      {"text with spaces", json(" 1 "), 1, true},
      {"text with plus", json("+1"), 1, true},
      {"negative text", json(" -3 "), -3, true},
      {"text zero is zero", json("0"), 0, true},
      {"negative fraction", json(-0.5), 0, true},
      {"two", json(2), 2, false},
      {"two point seven", json(2.7), 2, false},
      {"text two", json("2"), 2, false},
      {"huge", json(1e300), 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updatetest::RowData row;
    json answer = release_answer("1.5.0", archive, BUNDLE_URL, c.signed_for);
    answer["shell_update_url"] = "https://korvalin.example/shell";
    // Replaces the field after signing, so the answer shows the row's form while the signature
    // still stands for signed_for.
    if (c.min_shell) {
      answer["min_shell"] = *c.min_shell;
    } else {
      answer.erase("min_shell");
    }
    FakeServer fake;
    fake.answers[QUERY] = [body = answer.dump()] { return body; };
    fake.answers[std::string(SERVER) + BUNDLE_URL] = [this] { return archive; };

    const CheckOutcome result = shell::update::check_update(updatetest::mac_request(
        SERVER, row.store, "1.0.0", updatetest::ReleaseKey::get().public_b64, fake.fetch()));

    if (c.installs) {
      EXPECT_EQ(result, ended(Kind::UPDATED, "1.5.0", "https://korvalin.example/shell"));
      EXPECT_TRUE(std::filesystem::exists(row.dir.path() / "bundles/1.5.0/.verified"));
      EXPECT_EQ(row.log.records(), std::vector<std::string>{"INFO launcher: 已下載內容包 1.5.0"});
    } else {
      EXPECT_EQ(result.kind, Kind::NEEDS_NEWER_SHELL);
      // A release that needs a newer shell is reported as refused_version instead of target, so a
      // caller cannot take it for the version to run.
      EXPECT_EQ(result.target, std::nullopt);
      EXPECT_EQ(result.refused_version, "1.5.0");
      EXPECT_EQ(result.shell_update_url, "https://korvalin.example/shell");
      // The requirement is checked before the download, so only the query was sent.
      EXPECT_EQ(fake.calls.size(), 1u);
      // One line says why the installation stays where it is.
      ASSERT_EQ(row.log.records().size(), 1u);
      EXPECT_TRUE(row.log.records()[0].starts_with("WARNING launcher: 內容包 1.5.0 需要外殼版本 "))
          << row.log.records()[0];
    }
  }
}

TEST_F(CheckUpdate, RefusesMinShellThatIsNoInteger) {
  // Text must be a plain whole number, so "2.0" is refused although the number 2.7 is accepted and
  // cut. The message quotes the value as JSON, at most 64 characters and then an ellipsis: one
  // quote, six for the escape, four for "[31m" and 53 nines make 64.
  const std::pair<json, std::string> cases[] = {
      {json("2.0"), "\"2.0\""},
      {json("two"), "\"two\""},
      {json(" "), "\" \""},
      {json("1e3"), "\"1e3\""},
      {json("--1"), "\"--1\""},
      {json::array({2}), "[2]"},
      {json{{"v", 2}}, "{\"v\":2}"},
      // Quoted as a short excerpt, its control characters escaped.
      {json("\x1b[31m" + std::string(100, '9')), "\"\\u001b[31m" + std::string(53, '9') + "…"},
      {json::array({std::string(100, 'x')}), "[\"" + std::string(62, 'x') + "…"},
  };
  for (const auto& [value, shown] : cases) {
    updatetest::TempDir case_dir;
    updatetest::LogCapture case_log(case_dir.path());
    json answer = release_answer("1.5.0", archive, BUNDLE_URL);
    answer["min_shell"] = value;
    answer["shell_update_url"] = "https://korvalin.example/shell";
    FakeServer fake;
    fake.answers[QUERY] = [body = answer.dump()] { return body; };
    const CheckOutcome result = shell::update::check_update(updatetest::mac_request(
        SERVER, store, "1.0.0", updatetest::ReleaseKey::get().public_b64, fake.fetch()));
    // The outcome carries the same text as the log record, without the level and the logger's
    // name.
    EXPECT_EQ(result, failed(Category::ANSWER, "檢查更新失敗：min_shell 不是整數：" + shown))
        << shown;
    EXPECT_EQ(
        case_log.records(),
        std::vector<std::string>{"WARNING launcher: 檢查更新失敗：min_shell 不是整數：" + shown});
  }
  // The rows share the fixture's store, so one look at the end covers them all.
  EXPECT_FALSE(installed("1.5.0"));
}

// Answers that name a usable version but must not be downloaded, and answers
// that name no usable version at all.
TEST_F(CheckUpdate, DownloadsOnlyWhatItMay) {
  struct Case {
    const char* name;
    // Receives both the answer and the bundles folder, so a row can spoil what the server says or
    // what is already on disk.
    std::function<void(json&, const std::filesystem::path& bundles)> arrange;
    CheckOutcome expected;
    std::vector<std::string> log = {};  // why nothing is fetched, where the log says it
  };
  // The version named stays the one to run, whatever keeps it from being
  // fetched.
  const CheckOutcome bad = failed(Category::INSTALL, "內容包 1.5.0 已被標記為無法使用", "1.5.0");
  const CheckOutcome targeted = failed(Category::ANSWER, "內容包 1.5.0 沒有安裝", "1.5.0");
  const CheckOutcome untargeted = updatetest::unnamed();
  // A version counts only as three numeric parts given as text, and a url only as the bundle path
  // on the same server. A bad mark wins over an existing installation, as the second row shows.
  const Case cases[] = {
      {"already installed",
       [](json&, const auto& bundles) { updatetest::make_installed(bundles, "1.5.0"); },
       ended(Kind::UPDATED, "1.5.0")},
      {"installed but bad",
       [](json&, const auto& bundles) {
         updatetest::make_installed(bundles, "1.5.0");
         std::ofstream(bundles / "state.json") << R"({"bad": ["1.5.0"]})";
       },
       bad},
      {"in bad",
       [](json&, const auto& bundles) {
         std::filesystem::create_directories(bundles);
         std::ofstream(bundles / "state.json") << R"({"bad": ["1.5.0"]})";
       },
       bad},
      {"built in",
       [](json& a, const auto&) { a["version"] = "1.0.0"; },
       ended(Kind::CURRENT, "1.0.0"),
       {"INFO launcher: 伺服器提供的版本 1.0.0 就是執行中的版本，不需更新"}},
      {"url to another host",
       [](json& a, const auto&) { a["url"] = "https://evil.example/api/app/bundle/1.5.0.zip"; },
       targeted},
      {"url elsewhere on the server",
       [](json& a, const auto&) { a["url"] = "/api/app/other/1.5.0.zip"; }, targeted},
      {"url without its slash", [](json& a, const auto&) { a["url"] = "api/app/bundle/1.5.0.zip"; },
       targeted},
      {"url missing", [](json& a, const auto&) { a.erase("url"); }, targeted},
      {"url not text", [](json& a, const auto&) { a["url"] = json::array({BUNDLE_URL}); },
       targeted},
      {"version missing", [](json& a, const auto&) { a.erase("version"); }, untargeted},
      {"version not text", [](json& a, const auto&) { a["version"] = 150; }, untargeted},
      {"version with two parts", [](json& a, const auto&) { a["version"] = "1.5"; }, untargeted},
      {"version with a suffix", [](json& a, const auto&) { a["version"] = "1.5.0-beta"; },
       untargeted},
      {"min_shell above the shell",
       [](json& a, const auto&) { a["min_shell"] = 2; },
       updatetest::needs_newer_shell("1.5.0", 2),
       {"WARNING launcher: 內容包 1.5.0 需要外殼版本 2 以上，這個外殼是版本 1，維持目前的內容包"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updatetest::TempDir case_dir;
    updatetest::LogCapture case_log(case_dir.path());
    const auto bundles = case_dir.path() / "bundles";
    shell::bundles::Store case_store(bundles, "1.0.0");
    json answer = release_answer("1.5.0", archive, BUNDLE_URL);
    // Runs after the store was constructed, so the rows also require that state.json and installed
    // folders written later are seen by the check.
    c.arrange(answer, bundles);
    FakeServer fake;
    fake.answers[QUERY] = [body = answer.dump()] { return body; };
    fake.answers[std::string(SERVER) + BUNDLE_URL] = [this] { return archive; };
    // The foreign address would deliver a valid archive, so following it would show up as a second
    // request and an install, not as a harmless miss.
    fake.answers["https://evil.example/api/app/bundle/1.5.0.zip"] = [this] { return archive; };

    const CheckOutcome result = shell::update::check_update(updatetest::mac_request(
        SERVER, case_store, "1.0.0", updatetest::ReleaseKey::get().public_b64, fake.fetch()));

    EXPECT_EQ(result, c.expected);
    // Holds for every row, including the installed one, which ends as UPDATED without fetching
    // anything.
    EXPECT_EQ(fake.calls.size(), 1u) << "only the query";
    EXPECT_EQ(case_log.records(), c.log);
  }
}

// Membership is by exact text: a folder or a bad entry "01.5.0" is not the
// release "1.5.0".
TEST_F(CheckUpdate, ComparesVersionTextsExactly) {
  // Compared as numbers, this folder and both bad entries would equal 1.5.0, and the release would
  // be taken for installed or bad. The download below shows that neither happened.
  updatetest::make_installed(dir.path() / "bundles", "01.5.0");
  std::ofstream(dir.path() / "bundles/state.json") << R"({"bad": ["1.5.00", "01.5.0"]})";
  answer_query(release_answer("1.5.0", archive, BUNDLE_URL).dump());
  serve_archive();

  EXPECT_EQ(check().target, "1.5.0");
  EXPECT_TRUE(installed("1.5.0"));
  EXPECT_EQ(log.records(), std::vector<std::string>{"INFO launcher: 已下載內容包 1.5.0"});
}

// A download that fails its checks keeps the target and leaves no folder.
TEST_F(CheckUpdate, WarnsWhenTheDownloadFailsItsChecks) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    // Turns the good archive into the body that is served. An empty function means that no reply
    // is registered, and the download then fails as a 404.
    std::function<std::string(const std::string&)> serve;  // archive → body
    std::string message;
    Category category = Category::SIGNATURE;
  };
  const auto same = [](const std::string& a) { return a; };
  // The digest is checked as well as the signature, and a missing field counts as a failed check,
  // not as a check to skip. Each row breaks one thing and expects the message of the check that
  // catches it.
  const Case cases[] = {
      {"sha256 missing", [](json& a) { a.erase("sha256"); }, same, "檔案雜湊不符"},
      {"signature missing", [](json& a) { a.erase("signature"); }, same, "簽章驗證失敗"},
      {"wrong digest", [](json& a) { a["sha256"] = std::string(64, 'a'); }, same, "檔案雜湊不符"},
      {"digest in capitals",
       [](json& a) {
         // Digests are compared as exact text, so the right value in capitals is still a mismatch.
         std::string d = a["sha256"];
         for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         a["sha256"] = d;
       },
       same, "檔案雜湊不符"},
      {"archive cut short", [](json&) {},
       [](const std::string& a) { return a.substr(0, a.size() / 2); }, "檔案雜湊不符"},
      {"signature of another release",
       [this](json& a) {
         // A genuine signature by the right key over the same archive, but made for version 1.4.0.
         // The version is part of what is signed, so it cannot be moved to another release.
         a["signature"] = release_answer("1.4.0", archive, BUNDLE_URL)["signature"];
       },
       same, "簽章驗證失敗"},
      {"signed by another key",
       [this](json& a) {
         a["signature"] = release_answer("1.5.0", archive, BUNDLE_URL, 1,
                                         updatetest::ReleaseKey::make())["signature"];
       },
       same, "簽章驗證失敗"},
      {"signed for another min_shell", [](json& a) { a["min_shell"] = -1; }, same, "簽章驗證失敗"},
      {"download refused", [](json&) {}, nullptr, "伺服器回覆 HTTP 404", Category::DOWNLOAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updatetest::RowData row;
    json answer = release_answer("1.5.0", archive, BUNDLE_URL);
    c.change(answer);
    FakeServer fake;
    fake.answers[QUERY] = [body = answer.dump()] { return body; };
    // Testing the function matters: registering an empty one would make the fake throw a bad call
    // instead of answering 404.
    if (c.serve) {
      fake.answers[std::string(SERVER) + BUNDLE_URL] = [this, serve = c.serve] {
        return serve(archive);
      };
    }

    const CheckOutcome result = shell::update::check_update(updatetest::mac_request(
        SERVER, row.store, "1.0.0", updatetest::ReleaseKey::get().public_b64, fake.fetch()));

    // The target stays 1.5.0 although nothing was installed; the category tells a failed check
    // from a failed transfer.
    EXPECT_EQ(result, failed(c.category, "內容包 1.5.0 下載或驗證失敗：" + c.message, "1.5.0"));
    EXPECT_EQ(
        row.log.records(),
        std::vector<std::string>{"WARNING launcher: 內容包 1.5.0 下載或驗證失敗：" + c.message});
    EXPECT_FALSE(std::filesystem::exists(row.dir.path() / "bundles/1.5.0"));
    // Besides the final folder, no temporary one may stay behind either.
    EXPECT_FALSE(std::filesystem::exists(row.dir.path() / "bundles/1.5.0.tmp"));
  }
}

// The download streams into a staged file of the store through the fetch's
// sink. However it ends short of an install, nothing of it is left: no
// folder that counts, no staged file.
TEST_F(CheckUpdate, AnAbandonedDownloadLeavesNoStagedFile) {
  struct Case {
    const char* name;
    // Feeds the sink as a transfer would, then ends as the case says.
    std::function<std::string(const std::string& archive, const shell::net::FetchBounds&)> serve;
    std::string message;  // of the failure, as logged
  };
  // Passes the first half through the sink, so that something has been written before the row ends
  // the transfer.
  const auto half = [](const std::string& a, const shell::net::FetchBounds& b) {
    b.sink(std::string_view(a).substr(0, a.size() / 2));
  };
  // A cancellation is logged at INFO, the other endings as warnings. An overdue check gets its own
  // message, while other errors are quoted after the name of the release.
  const Case cases[] = {
      {"cancelled",
       [&](const std::string& a, const auto& b) -> std::string {
         half(a, b);
         throw shell::net::FetchCancelled();
       },
       "INFO launcher: 內容包 1.5.0 的下載已取消"},
      {"overdue",
       [&](const std::string& a, const auto& b) -> std::string {
         half(a, b);
         throw shell::net::DeadlinePassed();
       },
       "WARNING launcher: 更新逾時，已放棄：60 秒內沒有完成，沿用已安裝的內容包"},
      {"too slow",
       [&](const std::string& a, const auto& b) -> std::string {
         half(a, b);
         throw std::runtime_error("傳輸太慢");
       },
       "WARNING launcher: 內容包 1.5.0 下載或驗證失敗：傳輸太慢"},
      {"too big for the fetch",
       [&](const std::string& a, const auto& b) -> std::string {
         half(a, b);
         throw std::runtime_error("回覆太大");
       },
       "WARNING launcher: 內容包 1.5.0 下載或驗證失敗：回覆太大"},
      {"too big for the store",
       [&](const std::string&, const auto& b) -> std::string {
         // Fills the store's limit exactly and then sends one more byte, which is what must be
         // refused.
         b.sink(std::string(shell::bundles::MAX_SIZE, 'x'));
         b.sink("x");
         return "";
       },
       "WARNING launcher: 內容包 1.5.0 下載或驗證失敗：內容包太大"},
      {"short body",
       [&](const std::string& a, const auto& b) {
         half(a, b);
         // The bytes went through the sink, so the returned body is empty. The transfer looks
         // complete, and only the hash shows that half is missing.
         return std::string();
       },
       "WARNING launcher: 內容包 1.5.0 下載或驗證失敗：檔案雜湊不符"},
      {"another body",
       [&](const std::string&, const auto& b) {
         // A complete, well-formed bundle, but its bytes do not match the digest announced for
         // 1.5.0.
         b.sink(bundle_archive("1.4.0"));
         return std::string();
       },
       "WARNING launcher: 內容包 1.5.0 下載或驗證失敗：檔案雜湊不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updatetest::RowData row;
    FakeServer fake;
    fake.answers[QUERY] = [body = release_answer("1.5.0", archive, BUNDLE_URL).dump()] {
      return body;
    };
    shell::net::Fetch fetch = [&](const std::string& url, double timeout, std::uint64_t limit,
                                  const shell::net::FetchBounds& bounds) {
      // Only the archive request is replaced; the query still goes to the scripted server.
      if (url != std::string(SERVER) + BUNDLE_URL) return fake.fetch()(url, timeout, limit, bounds);
      // The staging folder has to exist before the first byte arrives, because the sink writes
      // into it.
      EXPECT_TRUE(std::filesystem::is_directory(row.dir.path() / "bundles" /
                                                shell::bundles::STAGING_FOLDER));
      return c.serve(archive, bounds);
    };

    shell::update::check_update(updatetest::mac_request(
        SERVER, row.store, "1.0.0", updatetest::ReleaseKey::get().public_b64, fetch));

    EXPECT_EQ(row.log.records(), std::vector<std::string>{c.message});
    EXPECT_TRUE(row.store.installed().empty());
    std::error_code ec;
    // Empty means that the staging folder is gone too, not only the file in it. With an error code
    // the call returns false instead of throwing, so a missing bundles folder would fail this as
    // well.
    EXPECT_TRUE(std::filesystem::is_empty(row.dir.path() / "bundles", ec)) << "something is left";
  }

  // Fed through the sink and installed: the kept archive is the download,
  // byte for byte, and nothing else is left.
  answer_query(release_answer("1.5.0", archive, BUNDLE_URL).dump());
  // Delivers the archive in pieces of 1000 bytes, the last one shorter, and returns an empty body.
  // The install must therefore rely on what the sink received.
  const shell::net::Fetch fed = [&](const std::string& url, double timeout, std::uint64_t limit,
                                    const shell::net::FetchBounds& bounds) {
    if (url == QUERY) return server.fetch()(url, timeout, limit, bounds);
    for (std::size_t at = 0; at < archive.size(); at += 1000)
      bounds.sink(std::string_view(archive).substr(at, 1000));
    return std::string();
  };
  shell::update::check_update(updatetest::mac_request(
      SERVER, store, "1.0.0", updatetest::ReleaseKey::get().public_b64, fed));
  ASSERT_TRUE(installed("1.5.0"));
  EXPECT_EQ(
      testing_support::read_bytes(dir.path() / "bundles/1.5.0" / shell::bundles::KEPT_ARCHIVE),
      archive);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "bundles"))
    left.push_back(entry.path().filename().string());
  // One entry in total, so the staging folder has been removed after a successful install too.
  EXPECT_EQ(left, std::vector<std::string>{"1.5.0"});
}

// Problems with the query itself: logged at INFO, and the empty result, so
// start-up goes on with what is on disk.
TEST_F(CheckUpdate, GivesUpQuietlyWhenTheQueryFails) {
  struct Case {
    const char* name;
    std::function<std::string()> answer;
    // Only the start is compared, because a parse error continues with the JSON library's own
    // text.
    std::string logged_prefix;  // "" means nothing logged
    Category category = Category::ANSWER;
  };
  // A failed fetch is a NETWORK problem, while an unreadable reply is an ANSWER problem. Valid
  // JSON that is not an object is neither logged nor treated as a parse error; it simply names no
  // version.
  const Case cases[] = {
      {"fetch error", []() -> std::string { throw std::runtime_error("回覆太大"); },
       "WARNING launcher: 檢查更新失敗：回覆太大", Category::NETWORK},
      {"not JSON", [] { return std::string("<html>"); },
       "WARNING launcher: 檢查更新失敗：回覆不是有效的 JSON："},
      {"JSON cut short", [] { return std::string(R"({"version": "1.5.)"); },
       "WARNING launcher: 檢查更新失敗：回覆不是有效的 JSON："},
      {"invalid UTF-8", [] { return std::string("{\"version\": \"1.5.0\xFF\"}"); },
       "WARNING launcher: 檢查更新失敗：回覆不是有效的 JSON："},
      {"two byte-order marks", [] { return std::string("\xEF\xBB\xBF\xEF\xBB\xBF{}"); },
       "WARNING launcher: 檢查更新失敗：回覆不是有效的 JSON："},
      {"top level array", [] { return std::string(R"(["1.5.0"])"); }, ""},
      {"top level text", [] { return std::string(R"("1.5.0")"); }, ""},
      {"top level null", [] { return std::string("null"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updatetest::TempDir case_dir;
    updatetest::LogCapture case_log(case_dir.path());
    FakeServer fake;
    fake.answers[QUERY] = c.answer;
    const CheckOutcome result = shell::update::check_update(updatetest::mac_request(
        SERVER, store, "1.0.0", updatetest::ReleaseKey::get().public_b64, fake.fetch()));
    const auto records = case_log.records();
    if (c.logged_prefix.empty()) {
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(result, updatetest::unnamed());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_TRUE(records[0].starts_with(c.logged_prefix)) << records[0];
      // The outcome's message must match the one record, so a running bundle and the log tell the
      // same story.
      EXPECT_EQ(result, failed(c.category, records[0]));
    }
  }
}

TEST_F(CheckUpdate, AcceptsAnAnswerWithAByteOrderMark) {
  // One mark is skipped before parsing; the test above shows that a second one is refused.
  answer_query("\xEF\xBB\xBF" + release_answer("1.5.0", archive, BUNDLE_URL).dump());
  serve_archive();
  EXPECT_EQ(check().target, "1.5.0");
  EXPECT_TRUE(installed("1.5.0"));
}

TEST_F(CheckUpdate, PassesOnlyATextShellUpdateUrl) {
  json answer = release_answer("1.0.0", archive, BUNDLE_URL);
  // A number in this field is dropped without failing the check: the version is still read and the
  // outcome carries no address.
  answer["shell_update_url"] = 5;
  answer_query(answer.dump());
  EXPECT_EQ(check(), ended(Kind::CURRENT, "1.0.0"));
}

// The bundle shows the address as a link: only a web address reaches it.
TEST_F(CheckUpdate, PassesOnlyAWebAddressAsShellUpdateUrl) {
  // Accepted are http and https followed by "//". A leading space, a missing scheme, or "https:"
  // with nothing after it is enough to drop the address.
  const std::pair<const char*, bool> cases[] = {
      {"https://korvalin.example/shell", true},
      {"http://korvalin.example/shell", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {" https://korvalin.example/", false},
      {"//korvalin.example/shell", false},
      {"https:", false},
      {"", false},
  };
  for (const auto& [url, passed] : cases) {
    json answer = release_answer("1.0.0", archive, BUNDLE_URL);
    answer["shell_update_url"] = url;
    answer_query(answer.dump());
    const CheckOutcome result = check();
    // A dropped address must not cost the answer its version.
    EXPECT_EQ(result.target, "1.0.0") << url;
    EXPECT_EQ(result.shell_update_url, passed ? std::optional<std::string>(url) : std::nullopt)
        << url;
  }
}

// A server chooses how deeply its answer nests. Copying or dumping a
// value recurses once per level; on the 512 KiB stack of a secondary thread
// (macOS) a few thousand levels overflow it. Every such answer must end in
// the ordinary records instead.
TEST_F(CheckUpdate, SurvivesDeeplyNestedAnswersOnASmallStack) {
  const std::string too_deep =
      "WARNING launcher: 檢查更新失敗：回覆不是有效的 JSON：巢狀超過 1000 層";
  const std::string url = "https://korvalin.example/shell";
  const CheckOutcome unreadable = failed(Category::ANSWER, too_deep);
  // The quoted value stops after 64 opening brackets, so the message stays short however deep the
  // value is.
  const std::string min_shell_at_bound =
      "WARNING launcher: 檢查更新失敗：min_shell 不是整數：" + std::string(64, '[') + "…";
  const std::string digest_at_bound = "WARNING launcher: 內容包 1.5.0 下載或驗證失敗：檔案雜湊不符";
  const std::string signature_at_bound =
      "WARNING launcher: 內容包 1.5.0 下載或驗證失敗：簽章驗證失敗";
  struct Case {
    const char* name;
    const char* field;
    // Levels of arrays put under the field: 1000 are still read, 1001 make the whole answer
    // unreadable.
    std::size_t depth;
    CheckOutcome result;
    std::vector<std::string> records;
    bool installed;
  };
  // Depth is judged for the answer as a whole, so a field the check does not use refuses it as
  // well. At the bound each field is merely of the wrong type and fails as such: a url stops the
  // download, a sha256 or signature fails its check, and a shell_update_url is dropped while the
  // install goes on.
  const Case cases[] = {
      // Within the answer's 64 KiB, far beyond the bound.
      {"version", "version", 30'000, unreadable, {too_deep}, false},
      {"min_shell", "min_shell", 30'000, unreadable, {too_deep}, false},
      {"a field nobody reads", "comment", 30'000, unreadable, {too_deep}, false},
      {"version one level beyond the bound", "version", 1001, unreadable, {too_deep}, false},
      // As deep as the bound allows: read in place, quoted as an excerpt.
      {"version at the bound", "version", 1000, updatetest::unnamed(url), {}, false},
      {"min_shell at the bound",
       "min_shell",
       1000,
       failed(Category::ANSWER, min_shell_at_bound),
       {min_shell_at_bound},
       false},
      {"url at the bound",
       "url",
       1000,
       failed(Category::ANSWER, "內容包 1.5.0 沒有安裝", "1.5.0", url),
       {},
       false},
      {"sha256 at the bound",
       "sha256",
       1000,
       failed(Category::SIGNATURE, digest_at_bound, "1.5.0", url),
       {digest_at_bound},
       false},
      {"signature at the bound",
       "signature",
       1000,
       failed(Category::SIGNATURE, signature_at_bound, "1.5.0", url),
       {signature_at_bound},
       false},
      {"shell_update_url at the bound",
       "shell_update_url",
       1000,
       ended(Kind::UPDATED, "1.5.0"),
       {"INFO launcher: 已下載內容包 1.5.0"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updatetest::RowData row;
    json answer = release_answer("1.5.0", archive, BUNDLE_URL);
    answer["shell_update_url"] = url;
    answer[c.field] = "@";
    std::string body = answer.dump();
    body.replace(body.find("\"@\""), 3, updatetest::nested_arrays(c.depth));
    // Every level needs an opening and a closing bracket, so 30,000 levels take 60,000 bytes. A
    // body over the limit would be refused for its size and prove nothing about nesting.
    ASSERT_LE(body.size(), shell::update::LATEST_LIMIT);
    FakeServer fake;
    // Captured by reference, so body must outlive the check; it does, as both belong to this row.
    fake.answers[QUERY] = [&body] { return body; };
    fake.answers[std::string(SERVER) + BUNDLE_URL] = [this] { return archive; };

    // Starts with a value that no row expects, so a check that never assigned its result would
    // fail the comparison.
    CheckOutcome result = ended(Kind::CURRENT, "unset");
    // Only the check runs on the small stack; the comparisons stay on the test's own.
    updatetest::run_on_stack(updatetest::SMALL_STACK, [&] {
      result = shell::update::check_update(updatetest::mac_request(
          SERVER, row.store, "1.0.0", updatetest::ReleaseKey::get().public_b64, fake.fetch()));
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(row.log.records(), c.records);
    EXPECT_EQ(std::filesystem::exists(row.dir.path() / "bundles/1.5.0/.verified"), c.installed);
  }
}

// The JSON reader's message quotes what it read last; of a hostile answer
// only a short, escaped excerpt of that reaches the log.
TEST_F(CheckUpdate, QuotesOnlyAnExcerptOfABrokenAnswer) {
  // Three ways to break the parser late: a stray byte after a very long text, a number far too
  // large to represent, and a run of lead bytes that lack their continuation bytes.
  const std::string cases[] = {
      "{\"version\": \"" + std::string(60'000, 'x') + "\xFF\"}",
      "{\"version\": 1" + std::string(60'000, '0') + "e99999}",
      "{\"version\": \"" + std::string(100, '\xE4') + "\"}",
  };
  for (const auto& body : cases) {
    updatetest::TempDir case_dir;
    updatetest::LogCapture case_log(case_dir.path());
    // Replaces the previous row's reply; the new log capture keeps the records apart.
    answer_query(body);
    const CheckOutcome result = check();
    const auto records = case_log.records();
    ASSERT_EQ(records.size(), 1u);
    const std::string& record = records[0];
    EXPECT_EQ(result, failed(Category::ANSWER, record));
    EXPECT_TRUE(record.starts_with("WARNING launcher: 檢查更新失敗：回覆不是有效的 JSON："))
        << record;
    // Counted in bytes, while the bodies of the first two rows run to about 60,000, so quoting the
    // whole token would fail here.
    EXPECT_LT(record.size(), 400u) << record;
    // Every byte of the record is whole UTF-8: no stray byte of the answer.
    EXPECT_NO_THROW(json(record).dump()) << record;
  }
}

// What the outcome carries reaches a running bundle: a version only when it
// is one, and a failure's message quoting the server only as an excerpt,
// the same text as the record.
TEST_F(CheckUpdate, CarriesOnlyAValidVersionAndAnExcerptOfServerText) {
  // Combines what must not get through: terminal control characters, markup, great length and a
  // byte that is not valid UTF-8.
  const std::string hostile = "\x1b]0;pwned\x07<script>" + std::string(60'000, 'x') + "\xFF";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::optional<std::string> refused_version;  // for a newer shell, if any
    std::string message;                         // the start of the failure's message, "" for none
    // False where the outcome explains itself but the log is not expected to hold that text.
    bool logged;                                 // the message is the record's
  };
  const std::vector<Case> cases = {
      {"an invalid version for a newer shell",
       [&] {
         json a = release_answer("1.5.0", archive, BUNDLE_URL, 2);
         a["version"] = hostile;
         // A default dump throws on the invalid last byte, so it is replaced by the Unicode
         // replacement character. The version stays hostile, and the answer still parses.
         answer_query(a.dump(-1, ' ', false, json::error_handler_t::replace));
       },
       std::nullopt, "伺服器的回覆沒有指名可用的版本", false},
      {"a valid version for a newer shell",
       [&] { answer_query(release_answer("1.5.0", archive, BUNDLE_URL, 2).dump()); }, "1.5.0", "",
       true},
      {"a failed query quoting the server",
       [&] {
         // The failure text comes from the fetch, not from the answer, yet it has to be shortened
         // and escaped in the same way.
         server.answers[QUERY] = [&]() -> std::string {
           throw std::runtime_error("重新導向的位址無效：" + hostile);
         };
       },
       std::nullopt, "檢查更新失敗：重新導向的位址無效：\\x1b]0;pwned\\x07<script>xxx", true},
      {"a failed download quoting the server",
       [&] {
         answer_query(release_answer("1.5.0", archive, BUNDLE_URL).dump());
         server.answers[std::string(SERVER) + BUNDLE_URL] = [&]() -> std::string {
           throw std::runtime_error(hostile);
         };
       },
       std::nullopt, "內容包 1.5.0 下載或驗證失敗：\\x1b]0;pwned", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updatetest::TempDir case_dir;
    updatetest::LogCapture case_log(case_dir.path());
    // Without this, an archive reply set by one row could still answer a later one.
    server.answers.clear();
    c.prepare();
    const CheckOutcome outcome = check();
    EXPECT_EQ(outcome.refused_version, c.refused_version);
    // When a version is refused for a newer shell, the outcome also says which shell version it
    // needs.
    if (c.refused_version) EXPECT_EQ(outcome.min_shell, 2);
    // Whatever the row, a target is either absent or the one valid version; the hostile text never
    // becomes one.
    EXPECT_TRUE(!outcome.target || *outcome.target == "1.5.0");
    if (c.message.empty()) {
      EXPECT_EQ(outcome.message, "");
      continue;
    }
    EXPECT_EQ(outcome.kind, Kind::FAILED);
    const std::string& message = outcome.message;
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    EXPECT_LT(message.size(), 400u);
    // The cast is needed because char may be signed: the bytes of the Chinese text would then be
    // negative and fail although they are not control characters.
    for (const char byte : message) EXPECT_GE(static_cast<unsigned char>(byte), 0x20) << message;
    EXPECT_NO_THROW(json(message).dump()) << "whole UTF-8";
    const auto records = case_log.records();
    if (!c.logged) continue;
    ASSERT_FALSE(records.empty());
    // A record is the level, the logger's name, a colon and the message, so the outcome's text
    // must be its exact ending.
    EXPECT_TRUE(records.back().ends_with(": " + message)) << records.back();
  }
}

}  // namespace
