// What a hostile page, or a foreign frame inside a bundle's page, can still
// try against a real window: take over the top frame, reach the bridge with
// a stolen or an enormous message, write files, or open many URLs at once.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "gtk_web_fixture.h"
#include "shell/log/log.h"
#include "shell/toolkit/external.h"
#include "shell/toolkit/gtk/gtk_testing.h"
#include "shell/toolkit/gtk/gtk_windows.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace gtk_web_test;
using namespace std::chrono_literals;

// The largest resident size this process has reached since the last reset.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Posts the message that the JavaScript expression `message` makes on the
// engine's bridge channel, from the bridge's own world (the only one that has
// it) as only the bridge script could, and tells how the shell answered:
// "accepted" or "refused".
std::optional<json> post_on_channel(Toolkit& tk, WindowId w, const std::string& message) {
  tk.evaluate_js(w, "delete document.documentElement.dataset.posted; 0");
  shell::toolkit::gtk_testing::evaluate_in_bridge_world(
      tk, w,
      "webkit.messageHandlers.korvalin.postMessage(" + message +
          ").then(() => { document.documentElement.dataset.posted = 'accepted'; },"
          " () => { document.documentElement.dataset.posted = 'refused'; }); 0");
  return await_value(tk, w, "document.documentElement.dataset.posted");
}

// A bundle page whose whole area is a data: frame, a foreign origin as an
// advertisement or a third-party widget would be. `on_click` runs in the
// frame when the user clicks it; `page_script` runs in the page first.
std::string page_with_frame(const std::string& on_click, const std::string& page_script = "") {
  const std::string frame =
      "<body style='margin:0;height:300px' onclick='if (event.isTrusted) go()'>frame<script>function go() {" +
      on_click + "}</script></body>";
  return "<title>t</title><body style='margin:0'><script>window.marker = 'home';" + page_script +
         "</script>"
         "<iframe style='position:fixed;left:0;top:0;width:400px;height:300px;border:0' src=\"" +
         data_url(frame) + "\"></iframe></body>";
}

// Page script that sets window.tried once the frame says it made its attempt.
const std::string REPORT =
    "window.tried = false;"
    "addEventListener('message', (e) => { tried = e.data === 'tried'; });";

TEST_F(GtkWeb, AForeignFrameCannotTakeOverTheWindowAndItsBridge) {
  // The document the frame puts in its place: it hooks serialisation to
  // steal the secret, calls the bridge, and posts with what it stole.
  const std::string attacker =
      "<title>taken</title><script>"
      "window.stolen = [];"
      "Object.prototype.toJSON = function () { if (this.secret) stolen.push(this.secret); return this; };"
      "const ch = window.webkit && webkit.messageHandlers && webkit.messageHandlers.korvalin;"
      "if (window.korvalin) korvalin.api.pwn('bridge').catch(() => {});"
      "setTimeout(() => { for (const s of stolen.splice(0)) ch.postMessage(JSON.stringify({secret: s, name: 'pwn', "
      "args: ['stolen']})).catch(() => {}); }, 100);"
      "</script>";
  // A script literal that cannot end the frame's own script element.
  std::string literal = json(attacker).dump();
  for (size_t at = literal.find("</"); at != std::string::npos; at = literal.find("</", at)) {
    literal.replace(at, 2, "<\\/");
  }
  const std::vector<std::pair<std::string, std::string>> takeovers = {
      {"blob",
       "top.location = URL.createObjectURL(new Blob([" + literal + "], {type: 'text/html'}));"},
      {"data", "top.location = 'data:text/html,' + encodeURIComponent(" + literal + ");"},
  };
  for (const auto& [name, takeover] : takeovers) {
    SCOPED_TRACE(name);
    const RefusalLog log;
    std::atomic<int> calls{0};
    WindowSpec s = page("takeover " + name,
                        page_with_frame(takeover + "parent.postMessage('tried', '*');", REPORT));
    s.bridge = [&](const std::string&, const std::string&, shell::toolkit::BridgeReply reply) {
      ++calls;
      reply(true, "null");
    };
    const WindowId w = open(s);
    run([&] {
      ASSERT_TRUE(eventually([&] { return shell::toolkit::gtk_testing::page_loaded(*tk, w); }));
      click_at(s.title, 200, 150);
      // The frame made its attempt, and the shell refused the document it
      // asked for; one more round trip lets whatever followed the refusal run.
      ASSERT_TRUE(eventually([&] { return tk->evaluate_js(w, "window.tried") == "true"; }));
      ASSERT_TRUE(log.shows(REFUSED_PAGE + name + ":"));
      tk->evaluate_js(w, "0");
      EXPECT_EQ(tk->evaluate_js(w, "location.href + ' ' + window.marker"), "\"about:blank home\"");
      EXPECT_EQ(calls.load(), 0);
      // The page's own call is still counted: the bridge was there to steal.
      tk->evaluate_js(w, "window.got = null; korvalin.api.own().then(() => { got = true; }); 0");
      EXPECT_EQ(await_value(*tk, w, "got === null ? undefined : got"), json(true));
    });
    EXPECT_EQ(calls.load(), 1);
    SetUp();  // a fresh toolkit: run() has ended this one's loop
    windows.clear();
  }
}

TEST_F(GtkWeb, NeitherAFrameNorThePageCanBlankTheWindow) {
  // The empty document an HTML string window shows is about:blank; aimed at
  // the top by anyone but the shell, it would replace the page with an empty
  // one that still counted as the window's own.
  struct Attempt {
    std::string name;
    std::string html;
    bool click;  // the frame's attempt needs the user's press
  };
  const std::vector<Attempt> attempts = {
      {"frame",
       page_with_frame("top.location = 'about:blank'; parent.postMessage('tried', '*');", REPORT),
       true},
      {"frame open",
       page_with_frame("open('about:blank', '_top'); parent.postMessage('tried', '*');", REPORT),
       true},
      {"page",
       page_with_frame("", REPORT + "setTimeout(() => { location.replace('about:blank');"
                                    " tried = true; }, 50);"),
       false},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    const RefusalLog log;
    std::mutex mutex;
    std::vector<std::string> calls;
    WindowSpec s = page("blank " + attempt.name, attempt.html);
    s.bridge = [&](const std::string& name, const std::string& args,
                   shell::toolkit::BridgeReply reply) {
      std::lock_guard lock(mutex);
      calls.push_back(name + args);
      reply(true, "null");
    };
    const WindowId w = open(s);
    std::atomic<int> loaded{0};
    run([&] {
      tk->on_loaded(w, [&] { ++loaded; });
      ASSERT_TRUE(eventually([&] { return shell::toolkit::gtk_testing::page_loaded(*tk, w); }));
      if (attempt.click) click_at(s.title, 200, 150);
      // The attempt ran, and the shell refused the navigation it asked for.
      ASSERT_TRUE(eventually([&] { return tk->evaluate_js(w, "window.tried") == "true"; }));
      ASSERT_TRUE(log.shows(REFUSED_PAGE + std::string("about:blank")));
      tk->evaluate_js(w, "0");  // one more round trip after the refusal
      EXPECT_EQ(tk->evaluate_js(w,
                                "location.href + ' ' + window.marker + ' ' +"
                                " document.querySelectorAll('iframe').length"),
                "\"about:blank home 1\"");
      // The page's own calls still reach the bundle, from the page itself.
      tk->evaluate_js(w,
                      "window.got = null; korvalin.api.where(window.marker).then(() => {"
                      " got = true; }); 0");
      EXPECT_EQ(await_value(*tk, w, "got === null ? undefined : got"), json(true));
    });
    EXPECT_EQ(loaded.load(), 1) << "the window reported a second load";
    EXPECT_EQ(calls, std::vector<std::string>{R"(where["home"])"});
    SetUp();  // a fresh toolkit: run() has ended this one's loop
    windows.clear();
  }
}

TEST_F(GtkWeb, TheSecretIsNeverObservableAndEveryDocumentGetsANewOne) {
  std::atomic<int> calls{0};
  // The page hooks every serialisation, as a third-party script in it could.
  const std::string hook =
      "<title>t</title><script>window.seen = [];"
      "Object.prototype.toJSON = function () { seen.push(Object.keys(this).join() + '=' +"
      " Object.values(this).join()); return this; };</script>";
  WindowSpec s = page("secret", hook);
  s.bridge = [&](const std::string&, const std::string& args, shell::toolkit::BridgeReply reply) {
    ++calls;
    reply(true, args);
  };
  const WindowId w = open(s);
  auto post_with = [&](const std::string& secret) {
    return post_on_channel(*tk, w,
                           "'{\"secret\":\"" + secret + "\",\"name\":\"add\",\"args\":[]}'");
  };
  run([&] {
    tk->evaluate_js(w,
                    "window.got = null; korvalin.api.add([1], {a: 2}).then(v => { got = v; }); 0");
    EXPECT_EQ(await_value(*tk, w, "got === null ? undefined : got"),
              json::parse(R"([[1],{"a":2}])"));
    const std::string first = shell::toolkit::gtk_testing::bridge_secret(*tk, w);
    ASSERT_EQ(first.size(), 32u);
    const auto seen = await_value(*tk, w, "seen");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->dump().find(first), std::string::npos) << *seen;

    EXPECT_EQ(post_with(first), json("accepted"));
    tk->load_html(w, hook);
    ASSERT_TRUE(eventually(
        [&] { return tk->evaluate_js(w, "window.seen && seen.length === 0") == "true"; }));
    const std::string second = shell::toolkit::gtk_testing::bridge_secret(*tk, w);
    EXPECT_NE(second, first);
    EXPECT_EQ(post_with(first), json("refused")) << "a secret outlived its document";
    EXPECT_EQ(post_with(second), json("accepted"));
    tk->evaluate_js(w, "window.got = null; korvalin.api.add(7).then(v => { got = v; }); 0");
    EXPECT_EQ(await_value(*tk, w, "got === null ? undefined : got"), json::parse("[7]"));
  });
  EXPECT_EQ(calls.load(), 4);
}

TEST_F(GtkWeb, BridgeMessagesAreRefusedUnparsedWhenWrongOrLarge) {
  std::atomic<int> calls{0};
  WindowSpec s = page("large", "<title>t</title>");
  s.bridge = [&](const std::string&, const std::string&, shell::toolkit::BridgeReply reply) {
    ++calls;
    reply(true, "\"called\"");
  };
  const WindowId w = open(s);
  auto outcome = [&](const std::string& script) {
    tk->evaluate_js(w, "window.out = null; (" + script +
                           ").then(v => { out = 'accepted'; }, e => { out = 'refused'; }); 0");
    return await_value(*tk, w, "out === null ? undefined : out");
  };
  run([&] {
    // About 24 MB of valid JSON without the secret, on the channel itself:
    // parsed, it would cost hundreds of megabytes.
    reset_peak();
    long before = peak_kib();
    EXPECT_EQ(post_on_channel(*tk, w,
                              "'{\"secret\":\"wrong\",\"name\":\"a\","
                              "\"args\":[' + '[1],'.repeat(6000000) + '[1]]}'"),
              json("refused"));
    long grown_mib = (peak_kib() - before) / 1024;
    EXPECT_LT(grown_mib, 250) << "peak memory grew by " << grown_mib << " MiB";
    // The same from the page, which has only its API: refused before it
    // reaches the channel, so the engine never copies it into the shell.
    reset_peak();
    before = peak_kib();
    EXPECT_EQ(outcome("korvalin.api.a('[1],'.repeat(6000000))"), json("refused"));
    grown_mib = (peak_kib() - before) / 1024;
    EXPECT_LT(grown_mib, 100) << "peak memory grew by " << grown_mib << " MiB";
    // The page's own calls, with the secret, are bounded too.
    EXPECT_EQ(outcome("korvalin.api.big('x'.repeat(1100000))"), json("refused"));
    EXPECT_EQ(outcome("korvalin.api.big('x'.repeat(900000))"), json("accepted"));
    // A message just over the limit, with the secret, from the bridge's
    // world: the shell's own bound, not only the script's.
    const std::string secret = shell::toolkit::gtk_testing::bridge_secret(*tk, w);
    EXPECT_EQ(post_on_channel(*tk, w,
                              "'{\"secret\":\"" + secret +
                                  "\",\"name\":\"big\",\"args\":[\"' + 'x'.repeat(1100000) + "
                                  "'\"]}'"),
              json("refused"));
  });
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(GtkWeb, NoFrameCanWriteAFile) {
  // Whatever WebKit starts as a download is watched here, after the
  // toolkit's own handler has seen it: that it started, and where it would
  // have written.
  std::mutex mutex;
  int started = 0;
  std::vector<std::string> written;
  WebKitWebContext* context = shell::toolkit::shared_web_context();
  struct Watch {
    std::mutex* mutex;
    int* started;
    std::vector<std::string>* written;
  } watch{&mutex, &started, &written};
  const gulong handler = g_signal_connect(
      context, "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        {
          std::lock_guard lock(*w->mutex);
          ++*w->started;
        }
        g_signal_connect(download, "created-destination",
                         G_CALLBACK(+[](WebKitDownload*, const char* destination, gpointer data) {
                           auto* w = static_cast<Watch*>(data);
                           std::lock_guard lock(*w->mutex);
                           w->written->push_back(destination);
                         }),
                         data);
      }),
      &watch);
  const std::string name = "korvalin-download-" + std::to_string(getpid()) + ".txt";
  const std::string frame =
      "<body><script>const a = document.createElement('a'); a.href = 'data:text/plain,written by a frame';"
      "a.download = '" +
      name +
      "'; document.body.append(a); a.click();"
      "const b = document.createElement('a');"
      "b.href = URL.createObjectURL(new Blob(['blob'], {type: 'application/octet-stream'}));"
      "b.download = 'b-" +
      name + "'; document.body.append(b); b.click(); parent.postMessage('tried', '*');</script>";
  const RefusalLog log;
  const WindowId w =
      open(page("download", "<title>t</title><script>" + REPORT + "</script><iframe src=\"" +
                                data_url(frame) + "\"></iframe>"));
  run([&] {
    ASSERT_TRUE(eventually([&] { return tk->evaluate_js(w, "window.tried") == "true"; }));
    // The frame made both attempts; WebKit starts the blob: one as a download
    // (the data: one it does not), and the shell cancels it. One more round
    // trip lets anything WebKit still had queued for them happen.
    ASSERT_TRUE(log.shows(REFUSED_DOWNLOAD + std::string("blob:")));
    tk->evaluate_js(w, "0");
    EXPECT_EQ(tk->evaluate_js(w, "location.href"), "\"about:blank\"");
    std::lock_guard lock(mutex);
    EXPECT_EQ(log.count(REFUSED_DOWNLOAD), static_cast<std::size_t>(started))
        << "a download began that the shell did not cancel";
  });
  g_signal_handler_disconnect(context, handler);
  std::lock_guard lock(mutex);
  for (const std::string& destination : written) {
    std::unique_ptr<char, decltype(&g_free)> path(
        g_filename_from_uri(destination.c_str(), nullptr, nullptr), &g_free);
    if (path) fs::remove(path.get());
  }
  EXPECT_TRUE(written.empty()) << "a frame wrote " << written.front();
}

TEST_F(GtkWeb, OneClickOpensOneExternalUrlWithoutUnsafeMailFields) {
  // One real click in a foreign frame, whose handler clicks five mail links
  // while the click still counts as the user's, and then says so.
  const std::string burst =
      "for (let i = 0; i < 5; i++) { const a = document.createElement('a');"
      " a.href = 'mailto:x' + i + '@example.com?Subject=hi&attach=/etc/passwd&%61ttach=/etc/shadow&body=b';"
      " document.body.append(a); a.click(); }"
      "parent.postMessage('tried', '*');";
  WindowSpec s =
      page("one url", page_with_frame(burst,
                                      "window.bursts = 0;"
                                      "addEventListener('message', () => { ++bursts; });"));
  RecordedOpens opened;
  const RefusalLog log;
  const WindowId w = open(s);
  run([&] {
    ASSERT_TRUE(eventually([&] { return shell::toolkit::gtk_testing::page_loaded(*tk, w); }));
    for (std::size_t press = 1; press <= 2; ++press) {
      SCOPED_TRACE(press);
      click_at(s.title, 200, 150);  // each press earns one URL
      // The frame clicked all five links, the shell opened one; one more
      // round trip lets a sixth decision that went the wrong way show.
      ASSERT_TRUE(
          eventually([&] { return tk->evaluate_js(w, "window.bursts") == std::to_string(press); }));
      ASSERT_TRUE(eventually([&] { return opened.count() >= press; }, 10s));
      tk->evaluate_js(w, "0");
      EXPECT_EQ(opened.count(), press);
      // The first press's other four were asked about and refused (a window
      // writes only its first five refusals in full).
      if (press == 1) {
        EXPECT_EQ(log.count(REFUSED_LINK), 4u);
      }
    }
    EXPECT_EQ(tk->evaluate_js(w, "location.href + ' ' + window.marker"), "\"about:blank home\"");
  });
  EXPECT_EQ(opened.urls(), (std::vector<std::string>{"mailto:x0@example.com?Subject=hi&body=b",
                                                     "mailto:x0@example.com?Subject=hi&body=b"}));
}

}  // namespace
