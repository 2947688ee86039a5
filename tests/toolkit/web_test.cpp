// The web side of the GTK/WebKit backend on real windows: evaluate_js, the
// bridge, window events, bundle files and the navigation policy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtk_web_fixture.h"
#include "shell/toolkit/bundle_files.h"
#include "shell/toolkit/external.h"
#include "shell/toolkit/gtk/gtk_testing.h"
#include "shell/toolkit/toolkit.h"
#include "tests/support/temp_folder.h"
#include "toolkit_test_support.h"

namespace {

using namespace gtk_web_test;
using shell::toolkit::JavascriptError;
using namespace std::chrono_literals;

// A loopback TCP server that only counts the connections it is offered.
class CountingServer {
 public:
  CountingServer() {
    _socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
    listen(_socket, 16);
    _thread = std::thread([this] {
      while (!_stop) {
        pollfd p{_socket, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          const int client = accept(_socket, nullptr, nullptr);
          if (client >= 0) {
            ++_connections;
            // A request is what arrives on the connection; wait a little for it.
            pollfd c{client, POLLIN, 0};
            char buffer[512];
            if (poll(&c, 1, 1000) > 0 && read(client, buffer, sizeof buffer) > 0) ++_requests;
            close(client);
          }
        }
      }
    });
  }
  ~CountingServer() {
    _stop = true;
    _thread.join();
    close(_socket);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }
  int connections() const { return _connections; }
  int requests() const { return _requests; }

 private:
  int _socket = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::atomic<int> _connections{0};
  std::atomic<int> _requests{0};
  std::thread _thread;
};

TEST_F(GtkWeb, EvaluateJsAnswersThroughJsonAndWaitsForTheLoad) {
  const WindowId w = open(page("evaluate", "<title>t</title><body>青梧</body>"));
  run([&] {
    // Asked while the first load is still under way: the answer is the loaded page's.
    EXPECT_EQ(tk->evaluate_js(w, "document.body.textContent"), "\"青梧\"");

    struct Case {
      const char* script;
      std::optional<json> expected;
    };
    const std::vector<Case> cases = {
        {"1 + 1", json(2)},
        {"({a: [1, 'x', null], b: {c: true, d: 2.5}})",
         json::parse(R"({"a":[1,"x",null],"b":{"c":true,"d":2.5}})")},
        {"var x = 3; x * 2", json(6)},
        {"undefined", std::nullopt},
        {"(function () {})", std::nullopt},
        {"(() => { const o = {}; o.o = o; return o; })()", std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.script);
      const std::optional<std::string> got = tk->evaluate_js(w, c.script);
      ASSERT_EQ(got.has_value(), c.expected.has_value()) << got.value_or("(none)");
      if (got) {
        EXPECT_EQ(json::parse(*got), *c.expected);
      }
    }

    const std::vector<std::pair<const char*, const char*>> throwing = {
        {"throw new Error('boom')", "boom"},
        {"throw new TypeError('bad type')", "bad type"},
        {"(() => { throw new RangeError('Error: nested') })()", "Error: nested"},
    };
    for (const auto& [script, message] : throwing) {
      try {
        tk->evaluate_js(w, script);
        ADD_FAILURE() << script << " did not throw";
      } catch (const JavascriptError& error) {
        EXPECT_EQ(std::string(error.what()), message) << script;
      }
    }
    tk->destroy(w);
    EXPECT_EQ(tk->evaluate_js(w, "1"), std::nullopt) << "a closed window has no value";
  });
  EXPECT_EQ(tk->evaluate_js(w, "1"), std::nullopt) << "after the loop, at once";
}

TEST_F(GtkWeb, LoadedAndClosingCallbacksMayEvaluateAndAVetoHoldsUntilDestroy) {
  const WindowId w = open(page("events", "<title>first</title>"));
  std::vector<std::string> loaded_titles;  // GUI thread only
  std::atomic<int> loads{0}, closing_asks{0}, closed{0};
  std::optional<std::string> title_when_closing;
  tk->on_loaded(w, [&] {
    // On the GUI thread: evaluate_js must turn the loop itself, not wait on it.
    loaded_titles.push_back(tk->evaluate_js(w, "document.title").value_or("(none)"));
    ++loads;
  });
  tk->on_closing(w, [&] {
    ++closing_asks;
    title_when_closing = tk->evaluate_js(w, "document.title");
    return false;
  });
  tk->on_closed(w, [&] { ++closed; });
  run([&] {
    ASSERT_TRUE(eventually([&] { return loads == 1; }));
    tk->load_html(w, "<title>second</title>");
    ASSERT_TRUE(eventually([&] { return loads == 2; }));
    EXPECT_EQ(tk->evaluate_js(w, "document.title"), "\"second\"");

    shell::toolkit::gtk_testing::close_as_user(*tk, w);
    // The close was asked for and vetoed; a round trip through the loop and
    // the page lets a close that went ahead anyway report itself.
    EXPECT_TRUE(eventually([&] { return closing_asks == 1; }));
    EXPECT_EQ(tk->evaluate_js(w, "1 + 1"), "2");
    EXPECT_EQ(closed.load(), 0) << "the veto did not keep the window";
    tk->destroy(w);  // does not ask
    EXPECT_EQ(closed.load(), 1);
  });
  EXPECT_EQ(loaded_titles, (std::vector<std::string>{"\"first\"", "\"second\""}));
  EXPECT_EQ(title_when_closing, "\"second\"");
  EXPECT_EQ(closing_asks.load(), 1);
}

TEST_F(GtkWeb, BridgeCallsReachTheHandlerAndSettleThePromise) {
  // Two "slow" calls each wait for the other: they finish only if they overlap.
  std::mutex mutex;
  std::condition_variable arrived;
  int slow_waiting = 0;
  std::vector<std::string> calls;
  WindowSpec s = page("bridge", "<title>bridge</title>");
  s.bridge = [&](const std::string& method, const std::string& args,
                 shell::toolkit::BridgeReply reply) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(method + " " + args);
    }
    std::thread([&, method, args, reply] {
      const json a = json::parse(args);
      if (method == "add") {
        reply(true, json(a[0].get<int>() + a[1].get<int>()).dump());
      } else if (method == "echo") {
        reply(true, a.dump());
      } else if (method == "slow") {
        std::unique_lock lock(mutex);
        ++slow_waiting;
        arrived.notify_all();
        const bool both = arrived.wait_for(lock, 20s, [&] { return slow_waiting >= 2; });
        lock.unlock();
        reply(true, both ? "\"together\"" : "\"alone\"");
      } else {
        reply(false, "kaputt: " + method);
      }
    }).detach();
  };
  const WindowId w = open(s);
  run([&] {
    tk->evaluate_js(w, R"js(
      window.out = {};
      const keep = (key, p) => p.then(v => { out[key] = {ok: v}; }, e => { out[key] = {error: e.message}; });
      keep("add", korvalin.api.add(2, 40));
      keep("echo", korvalin.api.echo("青梧", {n: [1, null]}, true));
      keep("fail", korvalin.api.explode(1));
      keep("slow1", korvalin.api.slow(1));
      keep("slow2", korvalin.api.slow(2));
      0)js");
    const auto out = await_value(*tk, w, "Object.keys(out).length === 5 ? out : undefined");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)["add"], json::parse(R"({"ok":42})"));
    EXPECT_EQ((*out)["echo"], json::parse(R"({"ok":["青梧",{"n":[1,null]},true]})"));
    EXPECT_EQ((*out)["fail"], json::parse(R"({"error":"kaputt: explode"})"));
    EXPECT_EQ((*out)["slow1"], json::parse(R"({"ok":"together"})"));
    EXPECT_EQ((*out)["slow2"], json::parse(R"({"ok":"together"})"));
    tk->destroy(w);
  });
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls.size(), 5u);
}

TEST_F(GtkWeb, OnlyTheTopFrameWithItsSecretCanCallTheBridge) {
  std::atomic<int> calls{0};
  // The engine's bridge channel exists only in the bridge's own script
  // world: a frame finds no handler at all, whether it is another origin (a
  // data: frame) or the page's own (srcdoc, an empty frame the page writes
  // into), and so does the page's own script. Each reports that it looked.
  const std::string look =
      "const handlers = window.webkit && webkit.messageHandlers;"
      "const found = handlers && handlers.korvalin ? 'channel' : 'none';"
      "const korvalin = typeof window.korvalin;";
  const std::string frame =
      "<script>" + look + "parent.postMessage(found + ' ' + korvalin, '*');</script>";
  std::string html =
      "<title>frames</title><script>window.frameSays = [];"
      "addEventListener('message', (e) => { frameSays.push(e.data); });</script>"
      "<iframe src=\"" +
      data_url(frame) + "\"></iframe><iframe srcdoc=\"<script>" + look +
      "parent.frameSays.push('srcdoc ' + found + ' ' + korvalin);</script>\"></iframe>"
      "<iframe id=empty></iframe><script>"
      "document.getElementById('empty').contentWindow.eval(" +
      json(look + "parent.frameSays.push('empty ' + found + ' ' + korvalin);").dump() +
      ");</script>";
  WindowSpec s = page("frames", html);
  s.bridge = [&](const std::string&, const std::string&, shell::toolkit::BridgeReply reply) {
    ++calls;
    reply(true, "\"called\"");
  };
  const WindowId w = open(s);
  run([&] {
    const auto said = await_value(*tk, w, "frameSays.length === 3 ? frameSays.sort() : undefined");
    ASSERT_TRUE(said.has_value());
    // A frame's own `korvalin` would be the bridge's page half: none either.
    EXPECT_EQ(*said, json::parse(R"(["empty none undefined", "none undefined",
                                     "srcdoc none undefined"])"));
    // The top frame's own scripts: the page's API, but no channel.
    EXPECT_EQ(tk->evaluate_js(w, "(() => { " + look + " return found + ' ' + korvalin; })()"),
              R"("none object")");
    EXPECT_EQ(calls.load(), 0);
    // The bridge itself still works from the top frame.
    tk->evaluate_js(w, "window.own = null; korvalin.api.add().then(v => { own = v; }); 0");
    EXPECT_EQ(await_value(*tk, w, "own === null ? undefined : own"), json("called"));
    tk->destroy(w);
  });
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(GtkWeb, BundleUrlsServeFilesWithTheirTypesAndNothingOutside) {
  testing_support::TempFolder dir;
  const fs::path root = dir.path() / "bundle";
  testing_support::write_bytes(
      root / "index.html",
      "<!doctype html><title>bundle page</title><link rel=stylesheet href=style.css>"
      "<script src=\"js/app.js\"></script><script>window.inline = true;</script>");
  testing_support::write_bytes(root / "style.css", "body { margin: 7px; }");
  testing_support::write_bytes(root / "js" / "app.js", "window.fromFile = 'app.js';");
  testing_support::write_bytes(root / "data.json", R"({"k": [1, 2]})");
  testing_support::write_bytes(root / ".env", "TOKEN=1");
  testing_support::write_bytes(dir.path() / "secret.txt", "outside");
  fs::create_symlink(dir.path() / "secret.txt", root / "link.txt");
  shell::toolkit::set_bundle_folder(root);

  WindowSpec s = page("bundle", "");
  s.url = "app://bundle/index.html";
  const WindowId w = open(s);
  run([&] {
    EXPECT_EQ(tk->evaluate_js(
                  w, "[window.fromFile, window.inline, getComputedStyle(document.body).marginTop]"),
              R"(["app.js",true,"7px"])");
    tk->evaluate_js(w, R"js(window.got = null;
      const paths = ["data.json", "js/app.js", "missing.txt", "../secret.txt", "%2e%2e/secret.txt",
                     "js/%2e%2e/%2e%2e/secret.txt", "link.txt", ".env", "%2eenv"];
      Promise.all(paths.map(p => fetch(p).then(
          r => r.text().then(t => [p, r.status, r.headers.get("content-type"),
                                   r.headers.get("content-security-policy") !== null, t]),
          e => [p, "failed", String(e)]))).then(all => { got = all; });
      0)js");
    const auto got = await_value(*tk, w, "got === null ? undefined : got");
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 9u) << *got;
    EXPECT_EQ((*got)[0],
              json::parse(R"(["data.json",200,"application/json",true,"{\"k\": [1, 2]}"])"));
    EXPECT_EQ((*got)[1][1], 200);
    EXPECT_EQ((*got)[1][2], "text/javascript; charset=utf-8");
    for (size_t i = 2; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i][1], 404) << (*got)[i];
      EXPECT_EQ((*got)[i].back().dump().find("outside"), std::string::npos) << (*got)[i];
      EXPECT_EQ((*got)[i].back().dump().find("TOKEN"), std::string::npos) << (*got)[i];
    }
    tk->destroy(w);
  });
}

TEST_F(GtkWeb, ScriptNavigationToAnotherOriginIsRefusedBeforeAnyRequest) {
  // The page's own script tries, one by one, every way out (evaluate_js would
  // not do: the engine treats its scripts as user gestures). The shell itself
  // refuses some; WebKit stops the others before it asks (a window opened
  // without a press, a file: URL, a script's click).
  struct Attempt {
    std::string script;
    bool refused_by_the_shell;
  };
  const std::vector<Attempt> attempts = {
      {"location.href = URL + 'page'", true},
      {"window.open(URL + 'popup')", false},
      {"location.assign('file:///etc/passwd')", false},
      {"(() => { const a = document.createElement('a'); a.href = URL + 'clicked-by-script';"
       " document.body.append(a); a.click(); })()",
       false},
      {"(() => { const a = document.createElement('a'); a.href = URL + 'blank-by-script';"
       " a.target = '_blank'; document.body.append(a); a.click(); })()",
       false},
      {"(() => { const f = document.createElement('iframe'); f.src = URL + 'frame';"
       " document.body.append(f); })()",
       true},
  };
  RecordedOpens opened;
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.script);
    CountingServer server;
    const RefusalLog log;
    const WindowId w =
        open(page("stay", "<title>stay</title><body id=home>home<script>const URL = '" +
                              server.url() + "'; window.tried = false; setTimeout(() => { " +
                              attempt.script + "; tried = true; }, 50);</script></body>"));
    run([&] {
      // The script made its attempt (and the shell refused it, where it is
      // asked); one more round trip lets a request that was let through
      // anyway reach the server.
      ASSERT_TRUE(eventually([&] { return tk->evaluate_js(w, "window.tried") == "true"; }))
          << attempt.script;
      if (attempt.refused_by_the_shell) {
        ASSERT_TRUE(log.shows(REFUSED_PAGE + server.url())) << attempt.script;
      }
      tk->evaluate_js(w, "0");
      EXPECT_EQ(tk->evaluate_js(w, "location.href + ' ' + document.body.id"),
                "\"about:blank home\"")
          << attempt.script;
    });
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(server.connections(), 0);
    SetUp();  // a fresh toolkit: run() has ended this one's loop
    windows.clear();
  }
  EXPECT_EQ(opened.urls(), std::vector<std::string>()) << "script navigation is not a click";
}

TEST_F(GtkWeb, ClickedWebLinksGoToTheExternalOpener) {
  const std::string title = "links " + std::to_string(getpid());
  WindowSpec s = page("links", "");
  s.title = title;
  s.html =
      "<title>links</title><body style='margin:0'>"
      "<a href='https://example.com/new' target='_blank' "
      "style='position:fixed;left:0;top:0;width:400px;height:150px;display:block'>blank</a>"
      "<a href='mailto:someone@example.com' "
      "style='position:fixed;left:0;top:150px;width:400px;height:150px;display:block'>mail</a>";
  const WindowId w = open(s);
  RecordedOpens opened;
  run([&] {
    ASSERT_TRUE(eventually([&] { return shell::toolkit::gtk_testing::page_loaded(*tk, w); }));
    click_at(title, 200, 75);
    EXPECT_TRUE(eventually([&] { return opened.count() >= 1; }, 10s));
    click_at(title, 200, 225);
    EXPECT_TRUE(eventually([&] { return opened.count() >= 2; }, 10s));
    EXPECT_EQ(tk->evaluate_js(w, "location.href"), "\"about:blank\"");
    tk->destroy(w);
  });
  EXPECT_EQ(opened.urls(),
            (std::vector<std::string>{"https://example.com/new", "mailto:someone@example.com"}));
}

}  // namespace
