// Where a window may go.
#include "shell/toolkit/navigation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shell::toolkit::NavigationVerdict;

TEST(Navigation, WindowsShowOnlyTheirOwnContent) {
  // Rows fill these fields by position. The three flags are all bool, so swapping two of them
  // still compiles and quietly tests another case.
  struct Case {
    const char* uri;
    bool new_window;
    bool user_click;
    // Matters for about:blank, which is allowed with it and refused without it; about:srcdoc is
    // allowed both ways.
    bool loading_html;  // the window is loading its own HTML string
    NavigationVerdict verdict;
  };
  constexpr auto ALLOW = NavigationVerdict::ALLOW;
  constexpr auto EXTERNAL = NavigationVerdict::EXTERNAL;
  constexpr auto REFUSE = NavigationVerdict::REFUSE;
  const std::vector<Case> cases = {
      // Own content loads, however it was asked for, but never in a new window.
      {"about:blank", false, false, true, ALLOW},
      {"about:srcdoc", false, false, true, ALLOW},
      {"app://bundle/index.html", false, false, false, ALLOW},
      {"app://bundle/page.html", false, true, false, ALLOW},
      {"about:srcdoc", false, false, false, ALLOW},
      {"data:text/html,<p>frame</p>", false, false, false, ALLOW},
      {"app://bundle/index.html", true, true, false, REFUSE},
      {"about:blank", true, false, true, REFUSE},
      {"data:text/html,<p>frame</p>", true, false, false, REFUSE},
      // An HTML string's document is about:blank: nothing but the window's
      // own load of it may make it the top's (a frame's top.location, the
      // page's location.replace), and only that exact URL.
      {"about:blank", false, false, false, REFUSE},
      {"about:blank", false, true, false, REFUSE},
      {"about:blank?x", false, false, true, REFUSE},
      {"about:blank#x", false, false, true, REFUSE},
      {"about:BLANK", false, false, true, REFUSE},
      {"https://example.com/", false, false, true, REFUSE},
      {"https://example.com/", false, true, true, EXTERNAL},
      // The web and mail: only a link the user clicked, and then outside.
      {"https://example.com/", false, true, false, EXTERNAL},
      {"http://127.0.0.1:8080/", false, true, false, EXTERNAL},
      {"HTTPS://example.com/", false, true, false, EXTERNAL},
      {"mailto:someone@example.com", false, true, false, EXTERNAL},
      {"https://example.com/", true, true, false, EXTERNAL},   // target=_blank
      {"https://example.com/", false, false, false, REFUSE},   // location = ...
      {"http://127.0.0.1:8080/", true, false, false, REFUSE},  // window.open
      {"mailto:someone@example.com", false, false, false, REFUSE},
      // Everything else stays out, clicked or not.
      {"file:///etc/passwd", false, true, false, REFUSE},
      {"file:///etc/passwd", false, false, false, REFUSE},
      {"app://other/index.html", false, true, false, REFUSE},
      {"app://bundlex/index.html", false, false, false, REFUSE},
      {"ftp://example.com/", false, true, false, REFUSE},
      {"javascript:alert(1)", false, true, false, REFUSE},
      {"about:config", false, false, false, REFUSE},
      {"", false, false, false, REFUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + (c.new_window ? " new window" : "") +
                 (c.user_click ? " clicked" : "") + (c.loading_html ? " loading html" : ""));
    EXPECT_EQ(shell::toolkit::decide_navigation(c.uri, c.new_window, c.user_click, c.loading_html),
              c.verdict);
  }
}

// Narrower than what may load: data: and about:srcdoc are allowed as navigations above, yet
// neither counts as an own page.
TEST(Navigation, OnlyInlineContentAndBundlePagesAreOwnPages) {
  EXPECT_TRUE(shell::toolkit::is_own_page("about:blank"));
  EXPECT_TRUE(shell::toolkit::is_own_page("app://bundle/index.html"));
  for (const char* uri : {"data:text/html,x", "about:srcdoc", "https://example.com/",
                          "app://bundle.evil/", "file:///tmp/x.html", "blob:app://bundle/1"}) {
    EXPECT_FALSE(shell::toolkit::is_own_page(uri)) << uri;
  }
}

// Fields named subject, body, cc and bcc survive, and what survives keeps its spelling, case and
// escapes. Names are compared decoded and without regard to case, so %61ttach is dropped as attach
// while %73ubject stays as written. When no field is left the question mark goes too, and a URL
// that isn't mailto comes back unchanged.
TEST(Navigation, APagesMailLinkKeepsOnlyHarmlessFields) {
  // Each pair is the link and what must be left of it. In
  // "attachment=x&subject;attach=y&to=z&body" the semicolon doesn't separate fields, so
  // "subject;attach" is one unknown name and only the valueless body remains. An escaped %26
  // inside a value must stay escaped, or "a%26attach%3Dx" would turn into a second field.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"mailto:a@example.com?subject=hi&body=x%20y&cc=b@example.com&bcc=c@example.com",
       "mailto:a@example.com?subject=hi&body=x%20y&cc=b@example.com&bcc=c@example.com"},
      {"mailto:a@example.com?attach=/etc/passwd", "mailto:a@example.com"},
      {"mailto:a@example.com?Subject=hi&ATTACH=/etc/passwd&body=x",
       "mailto:a@example.com?Subject=hi&body=x"},
      {"mailto:a@example.com?%61ttach=/etc/passwd&%73ubject=hi",
       "mailto:a@example.com?%73ubject=hi"},
      {"mailto:a@example.com?attachment=x&subject;attach=y&to=z&body", "mailto:a@example.com?body"},
      {"mailto:a@example.com?subject=a%26attach%3Dx",
       "mailto:a@example.com?subject=a%26attach%3Dx"},
      {"mailto:a@example.com?&&subject=hi&", "mailto:a@example.com?subject=hi"},
      {"MAILTO:a@example.com?attach=x", "MAILTO:a@example.com"},
      {"https://example.com/?attach=x", "https://example.com/?attach=x"},
  };
  for (const auto& [url, kept] : cases) {
    EXPECT_EQ(shell::toolkit::page_mailto(url), kept) << url;
  }
}

}  // namespace
