// Where a window may go: only its own content. Internal to the toolkit.
#pragma once

#include <string>

namespace shell::toolkit {

enum class NavigationVerdict {
  ALLOW,     // own content: load it in the window
  EXTERNAL,  // a link the user clicked: hand it to open_external() instead
  REFUSE,    // anything else: nothing loads
};

// Decides one navigation of a window or of a frame in it. `new_window` is a
// request for another window (target=_blank, window.open); `user_link_click`
// says the user clicked a link (not a script); `window_loads_html` says the
// window itself is loading its HTML string, whose document is about:blank.
// Own content is app://bundle/, about:srcdoc, and the data: and blob: URLs a
// page makes for its frames; none of them may open another window.
// about:blank is own content only while the window loads its HTML string:
// the engine does not say which frame a navigation is for, and an about:blank
// that a script or a frame aimed at the top would replace the window's page
// with an empty one that counts as its own. Pure; any thread.
NavigationVerdict decide_navigation(const std::string& uri, bool new_window, bool user_link_click,
                                    bool window_loads_html);

// Whether the page at `uri` is a window's own top-level content: its inline
// HTML (about:blank) or a page of the bundle. Pure; any thread.
bool is_own_page(const std::string& uri);

// Decides whether a response may be shown. Frames may hold data: and blob:
// documents, so their navigations pass decide_navigation(); only at the
// response is it known that a document would replace the window's own
// (`main_document`), and then it must be an own page. Anything the engine
// cannot show (`showable` false) would turn into a download: refused too.
// Pure; any thread (the core logs a refused page).
bool decide_response(const std::string& uri, bool main_document, bool showable);

// A mailto: URL that a page asked to open, with only the header fields a
// mail program cannot turn against the user: "subject", "body", "cc" and
// "bcc" (keys compared after percent-decoding, ignoring case). Others, such
// as "attach", which some mail programs honour with a local file, are
// dropped. Any other URL is returned as it is. Pure; any thread.
std::string page_mailto(const std::string& url);

}  // namespace shell::toolkit
