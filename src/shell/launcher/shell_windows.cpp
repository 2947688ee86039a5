/*
 * Describes the shell's own windows as data: each function fills a WindowSpec with the shared
 * title, a size and a complete piece of HTML, and leaves creating the window to the caller. Only
 * the error window takes text from outside, which goes through html_escape() first.
 */
#include "shell/launcher/shell_windows.h"

namespace shell::launcher {

// The id splash-status must stay equal to SPLASH_STATUS_ID: the progress script finds the line by
// it and does nothing when it is missing.
const char* const SPLASH =
    "<!doctype html>\n"
    "<html><body style=\"margin:0;height:100vh;display:grid;place-items:center;\n"
    "background:#0E1116;color:#D7DCE3;font:14px 'PingFang TC','Microsoft JhengHei',sans-serif\">\n"
    "<div style=\"text-align:center\">\n"
    "<div style=\"font-size:20px;font-weight:700\">青梧<span style=\"color:#E8A33D\">羅盤</span></div>\n"
    "<div id=\"splash-status\" style=\"color:#7D8693;margin-top:10px\">正在檢查更新…</div>\n"
    "</div>\n"
    "</body></html>\n";

shell::toolkit::WindowSpec splash_window() {
  shell::toolkit::WindowSpec spec;
  spec.title = TITLE;
  spec.html = SPLASH;
  spec.width = 360;
  spec.height = 200;
  spec.resizable = false;
  // The same colour as the page's own background; change both together.
  spec.background_color = "#0E1116";
  return spec;
}

shell::toolkit::WindowSpec already_running_window() {
  shell::toolkit::WindowSpec spec;
  spec.title = TITLE;
  spec.html =
      "<p style='font:14px sans-serif;padding:20px'>青梧羅盤已經開著了，請切換到已開啟的視窗。</p>";
  spec.width = 380;
  spec.height = 140;
  return spec;
}

shell::toolkit::WindowSpec error_window(std::string_view message) {
  shell::toolkit::WindowSpec spec;
  spec.title = TITLE;
  // The message may carry outside text (a path, a server's words): escaped so
  // that it is shown, never interpreted.
  spec.html =
      "<p style='font:14px sans-serif;padding:20px'>App 無法啟動，請聯絡管理員。<br><small>" +
      html_escape(message) + "</small></p>";
  spec.width = 420;
  spec.height = 200;
  return spec;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the & of an entity just written is not escaped again: a<b
  // becomes a&lt;b. In UTF-8 these five characters never occur inside a longer one, so Chinese
  // text passes unchanged.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace shell::launcher
