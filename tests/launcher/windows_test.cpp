/*
 * Compares the window descriptions the launcher builds with their expected text, sizes and
 * colours, without creating a window. The page markup is matched literally, down to spaces and
 * quote marks, so a change to it has to be repeated here.
 */
#include <gtest/gtest.h>

#include "shell/launcher/shell_windows.h"

namespace {

TEST(Windows, SplashIsTheDarkStaticPage) {
  auto splash = shell::launcher::splash_window();
  EXPECT_EQ(splash.title, "青梧羅盤");
  EXPECT_EQ(splash.width, 360);
  EXPECT_EQ(splash.height, 200);
  EXPECT_FALSE(splash.resizable);
  EXPECT_EQ(splash.background_color, "#0E1116");
  const std::string& html = splash.html;
  EXPECT_EQ(html.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(
      html.find(
          "style=\"margin:0;height:100vh;display:grid;place-items:center;\n"
          "background:#0E1116;color:#D7DCE3;font:14px 'PingFang TC','Microsoft JhengHei',sans-serif\""),
      std::string::npos);
  EXPECT_NE(html.find("<div style=\"text-align:center\">"), std::string::npos);
  EXPECT_NE(
      html.find(
          "<div style=\"font-size:20px;font-weight:700\">青梧<span style=\"color:#E8A33D\">羅盤</span></div>"),
      std::string::npos);
  EXPECT_NE(html.find("<div id=\"splash-status\" style=\"color:#7D8693;margin-top:10px\">"
                      "正在檢查更新\u2026</div>"),
            std::string::npos);
}

TEST(Windows, NoticeAndErrorWindow) {
  auto notice = shell::launcher::already_running_window();
  EXPECT_EQ(
      notice.html,
      "<p style='font:14px sans-serif;padding:20px'>青梧羅盤已經開著了，請切換到已開啟的視窗。</p>");
  EXPECT_EQ(notice.width, 380);
  EXPECT_EQ(notice.height, 140);
  EXPECT_TRUE(notice.resizable);
  EXPECT_EQ(notice.background_color, "#FFFFFF");

  // Outside text in the message is shown, never interpreted as markup.
  auto error = shell::launcher::error_window("<script>x</script> & 'q'");
  // Each character is escaped once: the message's own ampersand becomes &amp;, while the one that
  // begins &lt; is not escaped again.
  EXPECT_EQ(error.html,
            "<p style='font:14px sans-serif;padding:20px'>App 無法啟動，請聯絡管理員。<br><small>"
            "&lt;script&gt;x&lt;/script&gt; &amp; &#x27;q&#x27;</small></p>");
}

}  // namespace
