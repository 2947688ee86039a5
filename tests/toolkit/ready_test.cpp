// When a window's page counts as loaded, on real windows: on_loaded and the
// scripts that waited for the load see a page whose load event has fired,
// every classic, deferred and module script of it run.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gtk_web_fixture.h"
#include "shell/toolkit/bundle_files.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace gtk_web_test;

// What the page says about itself: whether window.korvalin was there before
// its first script, which of its scripts have run, and whether its load
// event has fired.
constexpr const char* PAGE_STATE =
    "[document.readyState, window.korvalinFirst, window.classic === true,"
    " window.deferred === true, typeof window.app, window.loadFired === true]";
constexpr const char* READY_STATE = R"(["complete","object function",true,true,"object",true])";

// A bundle folder whose page is shaped like a real application's: an icon, a
// style sheet and a module script in its head, an image in its body. The
// engine reports such a page loaded once nothing is being fetched, which may
// be before its module has run.
class ReadyPage : public GtkWeb {
 protected:
  void SetUp() override {
    GtkWeb::SetUp();
    if (IsSkipped()) return;
    const fs::path root = _dir.path() / "bundle";
    testing_support::write_bytes(
        root / "index.html",
        "<!doctype html><html><head><meta charset=utf-8><title>ready</title>"
        "<script>window.korvalinFirst = typeof window.korvalin + ' ' + typeof korvalin.on;"
        " addEventListener('load', () => { window.loadFired = true; });</script>"
        "<link rel=icon href=icon.svg><link rel=stylesheet href=style.css>"
        "<script type=module src=app.js></script><script defer src=deferred.js></script>"
        "<script src=classic.js></script></head>"
        "<body><header><img src=icon.svg width=28 height=28><h1>待辦</h1></header>"
        "<ul id=items></ul></body></html>");
    testing_support::write_bytes(root / "app.js",
                                 "const items = document.getElementById('items');\n"
                                 "window.app = { render: (n) => { items.textContent = n; } };\n");
    testing_support::write_bytes(root / "deferred.js", "window.deferred = true;");
    testing_support::write_bytes(root / "classic.js", "window.classic = true;");
    testing_support::write_bytes(root / "style.css", "body { margin: 7px; }");
    testing_support::write_bytes(root / "icon.svg",
                                 "<svg xmlns='http://www.w3.org/2000/svg' width='28' height='28'>"
                                 "<circle cx='14' cy='14' r='10'/></svg>");
    // A page that listens for the program's events, with a frame that would
    // like to.
    testing_support::write_bytes(
        root / "events.html",
        "<!doctype html><meta charset=utf-8><title>events</title>"
        "<script type=module src=events.js></script><iframe src=frame.html></iframe>");
    testing_support::write_bytes(root / "events.js", R"js(
      window.seen = [];
      window.reported = [];
      addEventListener("error", (event) => reported.push(event.error && event.error.message));
      korvalin.on("tick", () => { throw new Error("the first handler fails"); });
      korvalin.on("tick", (payload) => seen.push(payload));
      korvalin.on("other", (payload) => seen.push({ other: payload }));
      const dropped = (payload) => seen.push("dropped");
      korvalin.on("tick", dropped);
      korvalin.off("tick", dropped);
      korvalin.on("tick", (payload) => { if (payload === "last") seen.push("done"); });
    )js");
    testing_support::write_bytes(root / "frame.html",
                                 "<!doctype html><script>window.saw = 0;"
                                 " document.addEventListener('korvalin-event', () => ++saw);"
                                 " window.hasKorvalin = typeof window.korvalin;</script>");
    shell::toolkit::set_bundle_folder(root);
  }

  WindowSpec bundle_page(int number) {
    WindowSpec s = page("ready " + std::to_string(number), "");
    s.url = "app://bundle/index.html";
    return s;
  }

 private:
  testing_support::TempFolder _dir;
};

// The page as on_loaded sees it, for `count` windows opened `batch` at a
// time (each subscribed right after it was made, as bundles do).
std::vector<std::string> states_at_loaded(Toolkit& tk, const std::function<WindowSpec(int)>& spec,
                                          int count, int batch) {
  std::vector<std::string> states;
  for (int first = 0; first < count; first += batch) {
    std::vector<WindowId> opened;
    std::vector<std::shared_ptr<std::promise<std::string>>> seen;
    for (int i = first; i < first + batch && i < count; ++i) {
      const WindowId w = tk.create_window(spec(i));
      auto state = std::make_shared<std::promise<std::string>>();
      auto once = std::make_shared<bool>(false);
      tk.on_loaded(w, [&tk, w, state, once] {
        if (std::exchange(*once, true)) return;
        state->set_value(tk.evaluate_js(w, PAGE_STATE).value_or("(no value)"));
      });
      opened.push_back(w);
      seen.push_back(state);
    }
    for (auto& state : seen) states.push_back(state->get_future().get());
    for (WindowId w : opened) tk.destroy(w);
  }
  return states;
}

TEST_F(ReadyPage, OnLoadedSeesEveryScriptRunInFiftyStarts) {
  const WindowId keeper = open(page("ready keeper", "<p>k</p>"));
  (void)keeper;
  std::vector<std::string> states;
  run([&] {
    states = states_at_loaded(
        *tk, [&](int i) { return bundle_page(i); }, 50, 10);
  });
  ASSERT_EQ(states.size(), 50u);
  int ready = 0;
  for (const std::string& state : states) {
    if (state == READY_STATE) {
      ++ready;
    } else {
      ADD_FAILURE() << "not ready at on_loaded: " << state;
    }
  }
  EXPECT_EQ(ready, 50);
}

// Waits on the calling thread for the window's next on_loaded.
std::shared_ptr<std::promise<void>> next_load(Toolkit& tk, WindowId w) {
  auto loaded = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<bool>(false);
  tk.on_loaded(w, [loaded, once] {
    if (!std::exchange(*once, true)) loaded->set_value();
  });
  return loaded;
}

TEST_F(ReadyPage, EventsReachTheTopPageInOrderBeforeAndAfterItsLoad) {
  WindowSpec s = page("events", "");
  s.url = "app://bundle/events.html";
  const WindowId w = open(s);
  run([&] {
    // Emitted at once, long before a new window's page can have loaded.
    const auto loaded = next_load(*tk, w);
    for (int n = 1; n <= 3; ++n) tk->emit(w, "tick", std::to_string(n));
    EXPECT_FALSE(shell::toolkit::gtk_testing::page_loaded(*tk, w));
    loaded->get_future().get();
    const std::string tricky =
        R"({"text": "</script><script>window.hacked = 1</script>\u2028'\"\\"})";
    tk->emit(w, "tick", "4");
    tk->emit(w, "other", tricky);
    tk->emit(w, "unheard", "5");
    tk->emit(w, "tick", R"("last")");
    const auto seen = await_value(*tk, w, "seen.includes('done') ? seen : undefined");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, json::parse(R"([1, 2, 3, 4, {"other": {"text":
        "</script><script>window.hacked = 1</script>\u2028'\"\\"}}, "last", "done"])"));
    // Each throw was reported as an uncaught error, and stopped nothing.
    EXPECT_EQ(tk->evaluate_js(w, "reported"),
              json(std::vector<std::string>(5, "the first handler fails")).dump());
    // The frame heard nothing and has no korvalin; nothing ran as script.
    EXPECT_EQ(tk->evaluate_js(w,
                              "(() => { const f = frames[0];"
                              " return [f.saw, f.hasKorvalin, typeof window.hacked]; })()"),
              R"([0,"undefined","undefined"])");

    // The API itself: frozen, and strict about its arguments.
    const std::vector<std::string> misuse = {
        "korvalin.on('', () => {})", "korvalin.on(1, () => {})", "korvalin.on('x', 'f')",
        "korvalin.off('x')",         "korvalin.on('x')",
    };
    for (const std::string& call : misuse) {
      SCOPED_TRACE(call);
      EXPECT_EQ(tk->evaluate_js(w, "(() => { try { " + call +
                                       "; return 'accepted'; } catch (e) {"
                                       " return e instanceof TypeError; } })()"),
                "true");
    }
    EXPECT_EQ(tk->evaluate_js(w,
                              "korvalin.on = null; delete korvalin.off;"
                              " [Object.isFrozen(korvalin), typeof korvalin.on,"
                              " typeof korvalin.off]"),
              R"([true,"function","function"])");

    // A load in progress holds what is emitted meanwhile for the new page.
    const auto reloaded = next_load(*tk, w);
    tk->load_url(w, "app://bundle/events.html?again");
    tk->emit(w, "tick", "6");
    reloaded->get_future().get();
    tk->emit(w, "tick", R"("last")");
    EXPECT_EQ(await_value(*tk, w, "seen.includes('done') ? seen : undefined"),
              json::parse(R"([6, "last", "done"])"));
    tk->destroy(w);
  });
}

}  // namespace
