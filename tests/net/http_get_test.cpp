// The bounded fetch against scripted loopback servers: limits, time-outs,
// redirects, TLS trust, proxies and connection reuse.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/net/net.h"
#include "tests/net/test_server.h"
#include "tests/support/temp_folder.h"

namespace {

using testserver::Connection;
using testserver::Request;
using testserver::response;
using testserver::ScopedEnv;
using testserver::Server;
using testserver::Tls;
using Clock = std::chrono::steady_clock;

// Every test trusts the test CA and starts without proxies.
class HttpGet : public ::testing::Test {
 protected:
  testserver::LoopbackEnv env;
};

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

Server::Options tls(const char* name = "localhost") { return {Tls{name}, false}; }

TEST_F(HttpGet, ReturnsTheBodyUpToTheLimitAndRefusesOneByteMore) {
  const std::string body(1000, 'x');
  struct Case {
    const char* name;
    std::string head;  // status line and headers, then `body` follows
    bool keep;
  };
  const Case cases[] = {
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true},
      {"read until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(
        [&](const Request&, Connection& conn) {
          if (std::string_view(c.name) == "chunked") {
            conn.send(c.head + "3e8\r\n" + body + "\r\n0\r\n\r\n");
          } else {
            conn.send(c.head + body);
          }
          return c.keep;
        },
        tls());
    EXPECT_EQ(shell::net::http_get(server.url("/a"), 2.0, 1000), body);
    EXPECT_EQ(error_of([&] { shell::net::http_get(server.url("/a"), 2.0, 999); }), "回覆太大");
  }
}

// `text` in gzip form, as a server compresses a body in transit.
std::string gzipped(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A compressed body is asked for only by a fetch that allows it; the limit
// then holds for the decoded bytes, so a small answer that inflates to
// gigabytes is refused like any answer over the limit.
TEST_F(HttpGet, DecodesACompressedBodyOnlyWhenAskedAndLimitsWhatItDecodesTo) {
  const std::string text(1'000'000, 'x');
  const std::string packed = gzipped(text);
  ASSERT_LT(packed.size(), 10'000u);
  std::vector<std::string> asked;
  Server server(
      [&](const Request& request, Connection& conn) {
        asked.push_back(request.header("Accept-Encoding"));
        if (asked.back().find("gzip") == std::string::npos) {
          return conn.send(response(200, text));
        }
        return conn.send(response(200, packed, "Content-Encoding: gzip\r\n"));
      },
      tls());
  shell::net::FetchBounds compressed;
  compressed.compressed = true;
  std::vector<std::optional<std::uint64_t>> totals;
  compressed.progress = [&](std::uint64_t, std::optional<std::uint64_t> total) {
    totals.push_back(total);
  };
  EXPECT_EQ(shell::net::http_get(server.url("/a.index"), 2.0, 1'000'000, compressed), text);
  EXPECT_EQ(
      error_of([&] { shell::net::http_get(server.url("/a.index"), 2.0, 999'999, compressed); }),
      "回覆太大");
  EXPECT_EQ(shell::net::http_get(server.url("/a.zip"), 2.0, 1'000'000), text);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_NE(asked[0].find("gzip"), std::string::npos);
  EXPECT_EQ(asked[2], "") << "an archive is never asked for in compressed form";
  // The encoded length is no total of the decoded body.
  ASSERT_FALSE(totals.empty());
  EXPECT_FALSE(totals.back().has_value());
}

TEST_F(HttpGet, StopsReadingAHugeAnswerAtTheLimit) {
  // The server would send 50 MB; the fetch must give up after about 64 KiB.
  size_t sent = 0;
  Server server([&](const Request&, Connection& conn) {
    conn.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 800 && conn.send(chunk); ++i) sent += chunk.size();
    return false;
  });
  EXPECT_EQ(error_of([&] { shell::net::http_get(server.url("/latest"), 2.0, 65'536); }),
            "回覆太大");
  EXPECT_LT(sent, 10'000'000u);
}

// Nobody reads a redirect's body, so a server must not make the fetch read
// megabytes of it (or wait for it) before the next hop.
TEST_F(HttpGet, ReadsNoMoreOfARedirectsBodyThanItsCap) {
  const std::pair<const char*, std::string> cases[] = {
      {"announced length",
       "HTTP/1.1 302 Found\r\nLocation: /end\r\nContent-Length: 52428800\r\n\r\n"},
      {"read until close", "HTTP/1.1 302 Found\r\nLocation: /end\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [name, head] : cases) {
    SCOPED_TRACE(name);
    std::atomic<std::size_t> sent{0};
    Server server([&, head = head](const Request& request, Connection& conn) {
      if (request.target == "/end") {
        conn.send(response(200, "end"));
        return true;
      }
      conn.send(head);
      // 50 MB, with a pause halfway that would outlast the read time-out.
      const std::string chunk(64 * 1024, 'x');
      for (int i = 0; i < 800 && conn.send(chunk); ++i) {
        sent += chunk.size();
        if (i == 400) conn.pause(5);
      }
      return false;
    });
    EXPECT_EQ(shell::net::http_get(server.url("/a"), 2.0, 100'000'000), "end");
    EXPECT_LT(sent.load(), 10'000'000u);
  }
}

TEST_F(HttpGet, RefusesAnAnnouncedLengthAboveTheLimitBeforeReading) {
  Server server([](const Request&, Connection& conn) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n");
    conn.pause(5);  // the body never comes: the length alone must decide
    return false;
  });
  // Waiting for the body would end in the read time-out, a different error.
  EXPECT_EQ(error_of([&] { shell::net::http_get(server.url("/latest"), 2.0, 65'536); }),
            "回覆太大");
}

TEST_F(HttpGet, ReturnsABodyCutShortAsItArrived) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    Server server(
        [](const Request&, Connection& conn) {
          conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'));
          return false;  // hang up 60 bytes early
        },
        secure ? tls() : Server::Options{});
    EXPECT_EQ(shell::net::http_get(server.url("/a"), 2.0, 1000), std::string(40, 'x'));
  }
}

TEST_F(HttpGet, HandsTheBodyToTheSinkPieceByPieceAndKeepsNone) {
  // 1 MB in many pieces, after a redirect whose body the sink never sees.
  std::string body;
  for (int i = 0; body.size() < 1'000'000; ++i) body += std::to_string(i) + ",";
  Server server(
      [&](const Request& request, Connection& conn) {
        if (request.target == "/a") {
          conn.send("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 9\r\n\r\nredirect!");
          return true;
        }
        conn.send(response(200, body));
        return true;
      },
      tls());
  std::string sunk;
  int pieces = 0;
  std::vector<std::uint64_t> told;
  shell::net::FetchBounds bounds;
  bounds.sink = [&](std::string_view piece) {
    sunk += piece;
    ++pieces;
  };
  bounds.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    EXPECT_EQ(received, sunk.size());
    EXPECT_EQ(total, body.size());
    told.push_back(received);
  };
  EXPECT_EQ(shell::net::http_get(server.url("/a"), 2.0, body.size(), bounds), "");
  EXPECT_EQ(sunk, body);
  EXPECT_GT(pieces, 1);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), body.size());

  // The limit still holds, ahead of the sink; and a sink that throws stops
  // the fetch with its own error.
  sunk.clear();
  EXPECT_EQ(error_of([&] { shell::net::http_get(server.url("/b"), 2.0, body.size() - 1, bounds); }),
            "回覆太大");
  EXPECT_EQ(sunk, "");
  bounds.progress = nullptr;
  int calls = 0;
  bounds.sink = [&](std::string_view) {
    if (++calls == 2) throw std::runtime_error("disk full");
  };
  EXPECT_EQ(error_of([&] { shell::net::http_get(server.url("/b"), 2.0, body.size(), bounds); }),
            "disk full");
  EXPECT_EQ(calls, 2);
}

TEST_F(HttpGet, FailsOnAStatusOutsideSuccess) {
  for (int status : {500, 404, 304, 300}) {
    SCOPED_TRACE(status);
    Server server([status](const Request&, Connection& conn) {
      conn.send(response(status, "error page", "Location: /elsewhere\r\n"));
      return true;
    });
    EXPECT_EQ(error_of([&] { shell::net::http_get(server.url("/a"), 2.0, 1000); }),
              "伺服器回覆 HTTP " + std::to_string(status));
  }
}

// The fetch gives up while the server is still silent: each script stays
// silent far longer than the time-out and says when it would have gone on,
// so a fetch that waited it out (however quickly the machine runs) fails
// the test without any upper bound on the time taken.
TEST_F(HttpGet, GivesUpOnASilentServerAfterTheTimeout) {
  std::atomic<bool> spoke{false};
  const auto silent_for_long = [&spoke](std::string first) {
    return [&spoke, first](const Request&, Connection& conn) {
      if (!first.empty()) conn.send(first);
      conn.pause(30);
      spoke = true;
      return false;
    };
  };
  struct Case {
    const char* name;
    Server::Options options;
    std::function<bool(const Request&, Connection&)> script;
  };
  const Case cases[] = {
      {"silent while connecting", Server::Options{Tls{"localhost"}, true}, nullptr},
      {"silent before answering", tls(), silent_for_long("")},
      {"silent in the middle of the body", tls(),
       silent_for_long("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'x'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spoke = false;
    Server server(c.script, c.options);
    const auto start = Clock::now();
    const std::string error = error_of([&] { shell::net::http_get(server.url("/a"), 2.0, 1000); });
    const auto took = Clock::now() - start;
    EXPECT_NE(error, "(no error)");
    EXPECT_FALSE(spoke) << "the fetch waited for the server: " << error;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
  }
}

// The time-out bounds each wait for data, not the whole exchange.
TEST_F(HttpGet, KeepsReadingASlowButSteadyServer) {
  Server server(
      [](const Request&, Connection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        for (int i = 0; i < 5; ++i) {
          conn.pause(0.4);
          conn.send("x");
        }
        return false;
      },
      tls());
  EXPECT_EQ(shell::net::http_get(server.url("/a"), 1.0, 100), "xxxxx");
}

TEST_F(HttpGet, SendsItsUserAgentOnEveryHop) {
  Server server(
      [](const Request& request, Connection& conn) {
        if (request.target == "/start") {
          conn.send(response(302, "", "Location: /next?x=1\r\n"));
        } else if (request.target == "/next?x=1") {
          conn.send(response(307, "", "Location: ../final\r\n"));
        } else {
          conn.send(response(200, "arrived"));
        }
        return true;
      },
      tls());
  EXPECT_EQ(shell::net::http_get(server.url("/start"), 2.0, 1000), "arrived");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/final");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), "Korvalin-shell/1");
  }
}

TEST_F(HttpGet, FollowsTenRedirectsInARowButNotEleven) {
  // /hop/N redirects to /hop/N-1 ... /hop/0 answers.
  Server server(
      [](const Request& request, Connection& conn) {
        const int n = std::stoi(request.target.substr(5));
        if (n == 0) {
          conn.send(response(200, "end"));
        } else {
          const int codes[] = {301, 302, 303, 307, 308};
          conn.send(response(codes[n % 5], "", "Location: /hop/" + std::to_string(n - 1) + "\r\n"));
        }
        return true;
      },
      tls());
  EXPECT_EQ(shell::net::http_get(server.url("/hop/10"), 2.0, 1000), "end");
  EXPECT_EQ(error_of([&] { shell::net::http_get(server.url("/hop/11"), 2.0, 1000); }),
            "重新導向太多次（超過 10 次）：" + server.url("/hop/0"));
}

TEST_F(HttpGet, StopsARedirectLoop) {
  // /a → /b → /a → ...: the fifth visit of one address ends it.
  Server server([](const Request& request, Connection& conn) {
    conn.send(response(302, "", request.target == "/a" ? "Location: /b\r\n" : "Location: /a\r\n"));
    return true;
  });
  EXPECT_EQ(error_of([&] { shell::net::http_get(server.url("/a"), 2.0, 1000); }),
            "重新導向形成迴圈：" + server.url("/b"));
  EXPECT_EQ(server.requests().size(), 9u);  // /a, then /b and /a four times each
}

TEST_F(HttpGet, SpeaksOnlyHttpAndHttps) {
  Server server([](const Request&, Connection& conn) {
    conn.send(response(302, "", "Location: file:///etc/passwd\r\n"));
    return true;
  });
  EXPECT_NE(error_of([&] { shell::net::http_get(server.url("/a"), 2.0, 1000); }), "(no error)");
  EXPECT_NE(error_of([&] { shell::net::http_get("file:///etc/passwd", 2.0, 100000); }),
            "(no error)");
  EXPECT_NE(error_of([&] { shell::net::http_get("ftp://127.0.0.1:1/x", 2.0, 1000); }),
            "(no error)");
}

// Once a fetch has begun on https, a redirect to plain HTTP would hand the
// answer to whoever sits on the unencrypted path; it fails the fetch before
// the plain address is asked.
TEST_F(HttpGet, RefusesARedirectFromHttpsToAnythingElse) {
  Server plain([](const Request&, Connection& conn) {
    conn.send(response(200, "downgraded"));
    return true;
  });
  const std::string plain_url = plain.url("/latest");
  const std::string upper = "HTTP" + plain_url.substr(4);
  for (const std::string& location : {plain_url, upper}) {
    SCOPED_TRACE(location);
    Server secure(
        [&](const Request&, Connection& conn) {
          conn.send(response(302, "", "Location: " + location + "\r\n"));
          return true;
        },
        tls());
    EXPECT_EQ(error_of([&] { shell::net::http_get(secure.url("/latest"), 2.0, 1000); }),
              "拒絕從 HTTPS 重新導向到不加密的位址：" + plain_url);
  }
  EXPECT_EQ(plain.accepted(), 0);

  // The other way round is an upgrade and is followed.
  Server secure(
      [](const Request&, Connection& conn) {
        conn.send(response(200, "secure"));
        return true;
      },
      tls());
  Server upgrading([&](const Request&, Connection& conn) {
    conn.send(response(301, "", "Location: " + secure.url("/latest") + "\r\n"));
    return true;
  });
  EXPECT_EQ(shell::net::http_get(upgrading.url("/latest"), 2.0, 1000), "secure");
}

// A server that trickles one byte now and then never trips the per-read
// time-out; the overall bounds and the caller's cancellation end the fetch.
TEST_F(HttpGet, GivesUpOnATricklingServerByItsOverallBounds) {
  struct Case {
    const char* name;
    shell::net::FetchBounds bounds;
    std::string error;
    std::chrono::milliseconds at_least;
  };
  std::atomic<bool> cancel{false};
  shell::net::FetchBounds total;
  total.total = 2.0;
  shell::net::FetchBounds rate;
  rate.min_rate = 1024;
  rate.rate_window = 2;
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"in all", total, "逾時：2 秒內沒有完成", milliseconds(1800)},
      {"by the average rate", rate, "傳輸太慢：2 秒內平均每秒不到 1024 位元組", milliseconds(1800)},
  };
  // The server would trickle for 400 seconds: the error names the bound that
  // ended the fetch, and the body it never finished shows that it was ended.
  std::atomic<bool> finished{false};
  const auto trickle = [&finished](const Request&, Connection& conn) {
    if (!conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return false;
    int i = 0;
    for (; i < 1000 && conn.send("x"); ++i) conn.pause(0.4);
    if (i == 1000) finished = true;
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(trickle, tls());
    const auto began = Clock::now();
    EXPECT_EQ(error_of([&] { shell::net::http_get(server.url("/a"), 1.0, 100'000, c.bounds); }),
              c.error);
    EXPECT_GE(Clock::now() - began, c.at_least);
    EXPECT_FALSE(finished);
  }
  {
    SCOPED_TRACE("cancelled");
    Server server(trickle, tls());
    // Cancelled once the body has begun to arrive: the fetch is under way.
    shell::net::FetchBounds bounds;
    bounds.progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
      if (received >= 2) cancel = true;
    };
    bounds.cancelled = [&] { return cancel.load(); };
    EXPECT_EQ(error_of([&] { shell::net::http_get(server.url("/a"), 1.0, 100'000, bounds); }),
              "已取消");
    EXPECT_TRUE(cancel);
    EXPECT_FALSE(finished);
  }
}

TEST_F(HttpGet, VerifiesTheCertificateChainAndHostName) {
  const auto answer = [](const Request&, Connection& conn) {
    conn.send(response(200, "secret"));
    return true;
  };
  {
    Server other_host(answer, tls("other"));
    const std::string error =
        error_of([&] { shell::net::http_get(other_host.url("/a"), 2.0, 1000); });
    EXPECT_NE(error.find("localhost"), std::string::npos) << error;
  }
  {
    Server unknown_ca(answer, tls("rogue"));
    const std::string error =
        error_of([&] { shell::net::http_get(unknown_ca.url("/a"), 2.0, 1000); });
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  }
  {
    // Without the test CA in the trust store, the good certificate fails too.
    ScopedEnv system_store("SSL_CERT_FILE", "/nonexistent/ca.pem");
    ScopedEnv no_dir("SSL_CERT_DIR", "/nonexistent");
    Server good(answer, tls());
    EXPECT_NE(error_of([&] { shell::net::http_get(good.url("/a"), 2.0, 1000); }), "(no error)");
  }
}

TEST_F(HttpGet, ReusesTheConnectionForTheDownload) {
  Server server(
      [](const Request& request, Connection& conn) {
        conn.send(response(200, request.target == "/latest" ? "{}" : std::string(300'000, 'z')));
        return true;
      },
      tls());
  EXPECT_EQ(shell::net::http_get(server.url("/latest"), 2.0, 65'536), "{}");
  EXPECT_EQ(shell::net::http_get(server.url("/bundle"), 20.0, 20'000'000).size(), 300'000u);
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpGet, GoesThroughTheHttpsProxyUnlessBypassed) {
  Server server(
      [](const Request&, Connection& conn) {
        conn.send(response(200, "via"));
        return true;
      },
      tls());
  const std::string authority = "localhost:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;  // "<proxy>" stands for the proxy's URL
    bool through_proxy;
  };
  const Case cases[] = {
      {"https_proxy", {{"https_proxy", "<proxy>"}}, true},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "<proxy>"}}, true},
      {"proxy without scheme", {{"https_proxy", "<bare>"}}, true},
      {"no_proxy names the host", {{"https_proxy", "<proxy>"}, {"no_proxy", "localhost"}}, false},
      {"NO_PROXY names the host",
       {{"HTTPS_PROXY", "<proxy>"}, {"NO_PROXY", "example.org,localhost"}},
       false},
      {"no_proxy names another host",
       {{"https_proxy", "<proxy>"}, {"no_proxy", "example.org"}},
       true},
      {"lower case set empty wins", {{"https_proxy", ""}, {"HTTPS_PROXY", "<proxy>"}}, false},
      {"http_proxy is for http only", {{"http_proxy", "<proxy>"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testserver::ConnectProxy proxy;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      std::string v = value;
      if (v == "<proxy>") v = proxy.url();
      if (v == "<bare>") v = proxy.url().substr(7);
      env.push_back(std::make_unique<ScopedEnv>(name, v));
    }
    EXPECT_EQ(shell::net::http_get(server.url("/a"), 2.0, 1000), "via");
    EXPECT_EQ(proxy.tunnels(),
              c.through_proxy ? std::vector<std::string>{authority} : std::vector<std::string>{});
  }
}

TEST_F(HttpGet, GoesThroughTheHttpProxyForHttpUrls) {
  const std::string url = "http://localhost:1/api/app/latest";  // nothing listens there
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool through_proxy;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", "<proxy>"}}, true},
      {"HTTP_PROXY", {{"HTTP_PROXY", "<proxy>"}}, true},
      {"https_proxy is for https only", {{"https_proxy", "<proxy>"}}, false},
      // In a CGI environment a client could set HTTP_PROXY with a "Proxy:"
      // header; only the lower-case name counts there.
      {"HTTP_PROXY under CGI", {{"HTTP_PROXY", "<proxy>"}, {"REQUEST_METHOD", "GET"}}, false},
      {"http_proxy under CGI", {{"http_proxy", "<proxy>"}, {"REQUEST_METHOD", "GET"}}, true},
      {"no_proxy star", {{"http_proxy", "<proxy>"}, {"no_proxy", "*"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testserver::ConnectProxy proxy;
    ScopedEnv cgi("REQUEST_METHOD", std::nullopt);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(name, value == "<proxy>" ? proxy.url() : value));
    }
    if (c.through_proxy) {
      EXPECT_EQ(shell::net::http_get(url, 2.0, 1000), "from proxy");
      EXPECT_EQ(proxy.forwarded(), std::vector<std::string>{url});
    } else {
      EXPECT_NE(error_of([&] { shell::net::http_get(url, 2.0, 1000); }), "(no error)");
      EXPECT_TRUE(proxy.forwarded().empty());
    }
  }
}

TEST(CarriedCaBundle, IsUsedOnlyWhenItLoads) {
  testing_support::TempFolder dir;
  EXPECT_EQ(shell::net::carried_ca_bundle(dir.path()), std::nullopt) << "missing";
  std::ofstream(dir.path() / "cacert.pem")
      << "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(shell::net::carried_ca_bundle(dir.path()), std::nullopt) << "broken";
  std::ofstream(dir.path() / "cacert.pem", std::ios::trunc) << "";
  EXPECT_EQ(shell::net::carried_ca_bundle(dir.path()), std::nullopt) << "empty";
  std::filesystem::copy_file(testserver::Pki::get().ca(), dir.path() / "cacert.pem",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(shell::net::carried_ca_bundle(dir.path()), dir.path() / "cacert.pem");
  EXPECT_EQ(shell::net::carried_ca_bundle({}), std::nullopt);
}

}  // namespace
