// The whole update check, with the real fetch, against broken and hostile
// update servers on loopback: every case ends in the record the shell logs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shell/bundles/store.h"
#include "shell/net/net.h"
#include "shell/update/update.h"
#include "tests/net/test_server.h"
#include "update_test_support.h"

namespace {

using nlohmann::json;
using testserver::Connection;
using testserver::Request;
using testserver::response;
using testserver::Server;
using testserver::Tls;
using updatetest::Category;
using updatetest::CheckOutcome;
using updatetest::failed;
using updatetest::Kind;

// A path without a host, so the client has to resolve it against the server it asked. The scripts
// compare it with the whole request target, so a request with anything appended to it does not
// match.
constexpr const char* BUNDLE_URL = "/api/app/bundle/1.5.0.zip";

// What one check left behind, copied out of the store and the log so that a test can examine it
// after the data folder's scope has ended.
struct Outcome {
  CheckOutcome result;
  std::vector<std::string> records;
  // Tells only about release 1.5.0: true when its folder in the store holds the `.verified`
  // marker, whatever the result and the log say.
  bool installed;
  double seconds;
};

// Each test gets a fresh fixture, and `env` is constructed before the test body starts and
// destroyed after it, so it outlives every server a test declares as a local.
class HostileServer : public ::testing::Test {
 protected:
  testserver::LoopbackEnv env;
  // The bytes of the release. `good_answer` describes exactly these, so a test that serves
  // anything else under the bundle path creates a mismatch between answer and download.
  std::string archive = updatetest::bundle_archive("1.5.0");

  // Runs the check against `server` with a fresh data folder.
  Outcome run(const Server& server, double total_timeout = shell::update::UPDATE_TOTAL_TIMEOUT) {
    // Declared first and so destroyed last, after the log capture and the store that work on its
    // path.
    updatetest::TempDir dir;
    updatetest::LogCapture log(dir.path());
    shell::bundles::Store store(dir.path() / "bundles", "1.0.0");
    // The steady clock cannot jump when the system time is set, and starting it here keeps the
    // set-up of the folder and the store out of the measured seconds.
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    // The installed version is given as 1.0.0, so the 1.5.0 on offer counts as newer. The real
    // `http_get` is passed in, which is what puts redirects, time-outs and certificates under
    // test.
    outcome.result = shell::update::check_update(
        updatetest::mac_request(server.url(), store, "1.0.0",
                                updatetest::ReleaseKey::get().public_b64, shell::net::http_get),
        total_timeout);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.records = log.records();
    // Has to be looked up before the return, while `dir` still exists.
    outcome.installed = std::filesystem::exists(dir.path() / "bundles/1.5.0/.verified");
    return outcome;
  }

  // The name goes to the server's TLS settings. The default is the one the client accepts; the
  // certificate test passes others that it must refuse.
  Server::Options tls_options(const char* name = "localhost") { return {Tls{name}, false}; }

  // A server that answers the query with `latest` (raw bytes, status 200)
  // and the bundle path with `bundle`.
  std::function<bool(const Request&, Connection&)> site(std::string latest, std::string bundle) {
    // Captures copies, because the handler runs long after the parameters of `site` are gone.
    return [latest, bundle](const Request& request, Connection& conn) {
      // Matches by prefix because the query string carries the client's own values; the question
      // mark is part of the prefix, so the bare path gets the 404.
      if (request.target.starts_with("/api/app/latest?")) {
        conn.send(response(200, latest, "Content-Type: application/json\r\n"));
      } else if (request.target == BUNDLE_URL) {
        conn.send(response(200, bundle, "Content-Type: application/zip\r\n"));
      } else {
        conn.send(response(404, "not found"));
      }
      // True keeps the connection open for the next request, which lets query and download share
      // one; a script that returns false hangs up.
      return true;
    };
  }

  // A valid answer for `archive` as JSON text. Tests that need a bad one parse this and change a
  // single field, so that nothing else can be the reason for the refusal.
  std::string good_answer() const {
    return updatetest::release_answer("1.5.0", archive, BUNDLE_URL).dump();
  }
};

// A complete record, while the two below are prefixes to which a test appends the reason it
// expects.
const std::string DOWNLOADED = "INFO launcher: 已下載內容包 1.5.0";
const std::string FAILED = "WARNING launcher: 檢查更新失敗：";
const std::string REJECTED = "WARNING launcher: 內容包 1.5.0 下載或驗證失敗：";

TEST_F(HostileServer, AWellBehavedServerDeliversTheRelease) {
  Server server(site(good_answer(), archive), tls_options());
  const Outcome outcome = run(server);
  EXPECT_EQ(outcome.result, updatetest::ended(Kind::UPDATED, "1.5.0"));
  EXPECT_TRUE(outcome.installed);
  EXPECT_EQ(outcome.records, std::vector<std::string>{DOWNLOADED});
  // The query as the server received it, and one TLS handshake for both
  // requests.
  const auto requests = server.requests();
  // An assertion rather than an expectation: with fewer than two requests the indexing below would
  // run past the end.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/app/latest?shell=1&os=mac&current=1.0.0");
  EXPECT_EQ(requests[0].header("User-Agent"), "Korvalin-shell/1");
  EXPECT_EQ(requests[1].target, BUNDLE_URL);
  EXPECT_EQ(requests[1].header("User-Agent"), "Korvalin-shell/1");
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(HostileServer, AnswerWithAByteOrderMarkIsAccepted) {
  Server server(site("\xEF\xBB\xBF" + good_answer(), archive), tls_options());
  const Outcome outcome = run(server);
  EXPECT_TRUE(outcome.installed);
  EXPECT_EQ(outcome.records, std::vector<std::string>{DOWNLOADED});
}

// Failures of the query: INFO, the empty result, nothing installed.
TEST_F(HostileServer, BrokenQueriesEndInTheCheckFailedRecord) {
  struct Case {
    const char* name;
    std::function<bool(const Request&, Connection&)> script;
    std::string message;  // after "檢查更新失敗："; a trailing "*" matches any rest
  };
  // One byte more than 64 KiB. Spaces alone are not valid JSON either, so the expected message
  // also shows that the size is judged before the parser sees the body.
  const std::string huge(65'537, ' ');
  const Case cases[] = {
      {"answer of 65,537 bytes", site(huge, archive), "回覆太大"},
      {"HTTP 500",
       [](const Request&, Connection& conn) {
         conn.send(response(500, "oops"));
         return true;
       },
       "伺服器回覆 HTTP 500"},
      {"invalid JSON", site("{\"version\": ", archive), "回覆不是有效的 JSON：*"},
      {"hangs up without answering", [](const Request&, Connection&) { return false; },
       "Server returned nothing (no headers, no data)*"},
      {"answer cut short",
       [this](const Request&, Connection& conn) {
         const std::string body = good_answer();
         // Announces the full length but sends half the body; hanging up afterwards ends the
         // transfer at once instead of leaving the client waiting for the rest.
         conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body.substr(0, body.size() / 2));
         return false;
       },
       "回覆不是有效的 JSON：*"},
      {"redirect loop",
       [](const Request&, Connection& conn) {
         // The first redirect leads to a new address, which then redirects to itself. That repeat
         // is reported as a loop, well before the limit on the number of redirects.
         conn.send(response(302, "", "Location: /api/app/latest?again\r\n"));
         return true;
       },
       "重新導向形成迴圈：*"},
      {"eleven redirects",
       [](const Request& request, Connection& conn) {
         // The address carries the countdown. The query has no "hop=", so n is 11 and it is sent
         // to hop=10; hop=0 would be reached by the eleventh redirect, one too many. Every address
         // differs, so the loop check stays out of it.
         const auto at = request.target.find("hop=");
         const int n = at == std::string::npos ? 11 : std::stoi(request.target.substr(at + 4));
         if (n == 0) {
           conn.send(response(200, "{}"));
         } else {
           conn.send(response(301, "",
                              "Location: /api/app/latest?hop=" + std::to_string(n - 1) + "\r\n"));
         }
         return true;
       },
       "重新導向太多次（超過 10 次）：*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.script, tls_options());
    const Outcome outcome = run(server);
    EXPECT_FALSE(outcome.installed);
    // Guards `records[0]` below; a failure here leaves the whole test, so the remaining cases do
    // not run.
    ASSERT_EQ(outcome.records.size(), 1u);
    // What arrived but is no JSON (a body cut short is handed on as it
    // came) is the answer's fault; everything else the network's.
    const Category category = c.message.starts_with("回覆不是有效的 JSON") ? Category::ANSWER
                                                                           : Category::NETWORK;
    // The result has to carry the same text as the logged record; whether that text is the right
    // one is checked next.
    EXPECT_EQ(outcome.result, failed(category, outcome.records[0]));
    // Drops the star and compares only the beginning, for messages that end in details not pinned
    // here.
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(
          outcome.records[0].starts_with(FAILED + c.message.substr(0, c.message.size() - 1)))
          << outcome.records[0];
    } else {
      EXPECT_EQ(outcome.records[0], FAILED + c.message);
    }
  }
}

TEST_F(HostileServer, TenRedirectsStillReachTheAnswer) {
  const std::string answer = good_answer();
  Server server(
      [&](const Request& request, Connection& conn) {
        // Starts one lower than the failing case: the query goes to hop=9, and the tenth redirect
        // lands on hop=0, which answers.
        const auto at = request.target.find("hop=");
        const int n = at == std::string::npos ? 10 : std::stoi(request.target.substr(at + 4));
        // Has to come before the countdown: the bundle path has no "hop=" either, so it would
        // count as 10 and be redirected instead of served.
        if (request.target == BUNDLE_URL) {
          conn.send(response(200, archive));
        } else if (n == 0) {
          conn.send(response(200, answer));
        } else {
          conn.send(
              response(308, "", "Location: /api/app/latest?hop=" + std::to_string(n - 1) + "\r\n"));
        }
        return true;
      },
      tls_options());
  const Outcome outcome = run(server);
  EXPECT_EQ(outcome.records, std::vector<std::string>{DOWNLOADED});
}

// Whoever sits on a plain-HTTP leg could name any older version (a rollback)
// and any shell update address: a redirect there ends the check.
TEST_F(HostileServer, ARedirectToPlainHttpEndsTheCheck) {
  // Given no TLS options, this server speaks plain HTTP. It offers a complete, valid release, so
  // following the redirect would install it and fail the test.
  Server plain(site(updatetest::release_answer("1.5.0", archive, BUNDLE_URL).dump(), archive));
  Server secure(
      [&](const Request& request, Connection& conn) {
        conn.send(response(302, "", "Location: " + plain.url(request.target) + "\r\n"));
        return true;
      },
      tls_options());
  const Outcome outcome = run(secure);
  ASSERT_EQ(outcome.records.size(), 1u);
  EXPECT_EQ(outcome.result, failed(Category::NETWORK, outcome.records[0]));
  EXPECT_TRUE(
      outcome.records[0].starts_with(FAILED + "拒絕從 HTTPS 重新導向到不加密的位址：http://"))
      << outcome.records[0];
  EXPECT_FALSE(outcome.installed);
  // Not even a connection is opened: the refusal comes from the redirect's address alone.
  EXPECT_EQ(plain.accepted(), 0);
}

TEST_F(HostileServer, UntrustedCertificatesEndInTheCheckFailedRecord) {
  // Both servers offer a good release, so the certificate is the only thing that can stop the
  // check.
  for (const char* name : {"other", "rogue"}) {
    SCOPED_TRACE(name);
    Server server(site(good_answer(), archive), tls_options(name));
    const Outcome outcome = run(server);
    ASSERT_EQ(outcome.records.size(), 1u);
    EXPECT_EQ(outcome.result, failed(Category::NETWORK, outcome.records[0]));
    EXPECT_TRUE(outcome.records[0].starts_with(FAILED)) << outcome.records[0];
    EXPECT_TRUE(server.requests().empty()) << "nothing may be sent to an unverified server";
  }
}

TEST_F(HostileServer, ASilentServerIsGivenUpAfterTwoSeconds) {
  Server server(
      [](const Request&, Connection& conn) {
        // Longer than the client is willing to wait. Finishing in under three seconds therefore
        // means the client gave up by itself and was not released by the server hanging up.
        conn.pause(3);
        return false;
      },
      tls_options());
  const Outcome outcome = run(server);
  EXPECT_LT(outcome.seconds, 3.0);
  ASSERT_EQ(outcome.records.size(), 1u);
  EXPECT_EQ(outcome.result, failed(Category::NETWORK, outcome.records[0]));
  EXPECT_TRUE(outcome.records[0].starts_with(FAILED + "讀取逾時")) << outcome.records[0];
}

// Releases that must not be installed: the target stays, the record says why.
TEST_F(HostileServer, BadReleasesAreRejected) {
  json wrong_digest = json::parse(good_answer());
  // A well-formed digest of other content, so it is the comparison with the download that fails,
  // not the reading of the field.
  wrong_digest["sha256"] = updatetest::sha256_hex("something else");
  json wrong_signature = json::parse(good_answer());
  // Taken from an answer for 1.5.1 with the same archive and address. The digest still matches,
  // which leaves the signature check as the one to refuse it.
  wrong_signature["signature"] =
      updatetest::release_answer("1.5.1", archive, BUNDLE_URL)["signature"];
  json min_shell_2 = updatetest::release_answer("1.5.0", archive, BUNDLE_URL, 2);
  min_shell_2["shell_update_url"] = "https://korvalin.example/shell";
  struct Case {
    const char* name;
    std::string latest;
    std::string bundle;
    CheckOutcome expected;
    std::vector<std::string> records;
  };
  // The shortened archive ends in the digest record because the answer still describes the whole
  // one. The min_shell case has a result and a wording of its own, since nothing is wrong with
  // that release.
  const Case cases[] = {
      {"wrong digest",
       wrong_digest.dump(),
       archive,
       failed(Category::SIGNATURE, REJECTED + "檔案雜湊不符", "1.5.0"),
       {REJECTED + "檔案雜湊不符"}},
      {"wrong signature",
       wrong_signature.dump(),
       archive,
       failed(Category::SIGNATURE, REJECTED + "簽章驗證失敗", "1.5.0"),
       {REJECTED + "簽章驗證失敗"}},
      {"archive cut short",
       good_answer(),
       archive.substr(0, archive.size() - 10),
       failed(Category::SIGNATURE, REJECTED + "檔案雜湊不符", "1.5.0"),
       {REJECTED + "檔案雜湊不符"}},
      {"min_shell 2",
       min_shell_2.dump(),
       archive,
       updatetest::needs_newer_shell("1.5.0", 2, "https://korvalin.example/shell"),
       {"WARNING launcher: 內容包 1.5.0 需要外殼版本 2 以上，這個外殼是版本 1，維持目前的內容包"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(site(c.latest, c.bundle), tls_options());
    const Outcome outcome = run(server);
    EXPECT_EQ(outcome.result, c.expected);
    EXPECT_FALSE(outcome.installed);
    EXPECT_EQ(outcome.records, c.records);
  }
}

TEST_F(HostileServer, AUrlOnAnotherHostIsNeverFetched) {
  // Would deliver the right archive if asked, so a client that followed the address would get a
  // release with a matching digest.
  Server elsewhere(site("{}", archive), tls_options());
  json answer = json::parse(good_answer());
  answer["url"] = elsewhere.url(BUNDLE_URL);
  Server server(site(answer.dump(), archive), tls_options());
  const Outcome outcome = run(server);
  EXPECT_EQ(outcome.result, failed(Category::ANSWER, "內容包 1.5.0 沒有安裝", "1.5.0"));
  EXPECT_FALSE(outcome.installed);
  // Nothing is logged here, though the result still carries a message and the target version.
  EXPECT_TRUE(outcome.records.empty());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(elsewhere.accepted(), 0);
}

// A server that keeps each transfer just fast enough for every other bound
// (a byte before each read time-out, 1,200 bytes a second against a minimum
// of 1,024, a fresh request for each redirect) is stopped by the deadline of
// the whole step: one WARNING, nothing installed, the start goes on.
TEST_F(HostileServer, TheStepEndsAtItsDeadlineHoweverTheServerStalls) {
  // The 1.5 in this text is the deadline passed to `run` below; the two have to change together.
  const std::string overdue =
      "WARNING launcher: 更新逾時，已放棄：1.5 秒內沒有完成，沿用已安裝的內容包";
  const std::string answer = good_answer();
  struct Case {
    const char* name;
    std::function<bool(const Request&, Connection&)> script;
    CheckOutcome result;
  };
  // The expected result depends on the stage reached: NETWORK without a target while the query is
  // unanswered, DOWNLOAD with 1.5.0 once the answer has named it.
  const auto given_up = [&](Category category, std::optional<std::string> target) {
    CheckOutcome outcome = failed(category, overdue, std::move(target));
    outcome.overdue = true;
    return outcome;
  };
  // Answers the query properly and leaves every other request to `bundle`, so that the stalling
  // begins with the download. The connection is closed after each of those requests.
  const auto download = [answer](std::function<void(const Request&, Connection&)> bundle) {
    return [answer, bundle](const Request& request, Connection& conn) {
      if (request.target.starts_with("/api/app/latest?")) {
        conn.send(response(200, answer));
        return true;
      }
      bundle(request, conn);
      return false;
    };
  };
  const Case cases[] = {
      {"the query trickles",
       [](const Request&, Connection& conn) {
         // At one byte every 0.3 seconds the announced 60,000 would take five hours. The loop ends
         // when sending fails, that is, once the client has gone.
         if (!conn.send("HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n")) return false;
         while (conn.send(" ")) conn.pause(0.3);
         return false;
       },
       given_up(Category::NETWORK, std::nullopt)},
      {"the download runs at 1,200 bytes a second", download([](const Request&, Connection& conn) {
         // 120 bytes every 0.1 seconds make the 1,200 a second; 20,000,000 bytes would need more
         // than four and a half hours.
         if (!conn.send("HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\n")) return;
         while (conn.send(std::string(120, 'x'))) conn.pause(0.1);
       }),
       given_up(Category::DOWNLOAD, "1.5.0")},
      {"every redirect of the download is slow",
       download([](const Request& request, Connection& conn) {
         // At 0.4 seconds each, the deadline falls during the fourth request, far from the limit
         // of ten redirects. The added "x" makes every address new, so the loop check does not end
         // it first.
         conn.pause(0.4);
         conn.send(response(302, "", "Location: " + request.target + "x\r\n"));
       }),
       given_up(Category::DOWNLOAD, "1.5.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.script, tls_options());
    const Outcome outcome = run(server, 1.5);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.records, std::vector<std::string>{overdue});
    EXPECT_FALSE(outcome.installed);
    // Not before the deadline, and not long after it (a loaded machine).
    EXPECT_GE(outcome.seconds, 1.4);
    EXPECT_LT(outcome.seconds, 8.0);
  }
}

}  // namespace
