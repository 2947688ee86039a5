// open_external(): which URLs leave the application, and that the test seam
// replaces the system opener.
#include "shell/toolkit/external.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The refused URLs go through after the accepted ones, with the same recorder in place, so a URL
// that slipped past the check would show up in `opened`.
TEST(OpenExternal, OpensOnlyWebAndMailUrls) {
  std::vector<std::string> opened;
  shell::toolkit::set_external_opener([&](const std::string& url) { opened.push_back(url); });
  // The upper-case entry holds the scheme check to ignoring case.
  const std::vector<std::string> accepted = {"https://example.com/download?x=1",
                                             "http://127.0.0.1:8080/", "HTTPS://EXAMPLE.COM/",
                                             "mailto:someone@example.com"};
  const std::vector<std::string> refused = {"file:///etc/passwd",
                                            "javascript:alert(1)",
                                            "app://bundle/index.html",
                                            "ftp://example.com/",
                                            "data:text/html,x",
                                            "/usr/bin/xterm",
                                            "-e xterm",
                                            "https:",
                                            "https://",
                                            "httpx://example.com",
                                            "https://example.com/\n--help",
                                            ""};
  for (const std::string& url : accepted)
    EXPECT_NO_THROW(shell::toolkit::open_external(url)) << url;
  for (const std::string& url : refused) {
    EXPECT_THROW(shell::toolkit::open_external(url), std::invalid_argument) << url;
  }
  // The recorder refers to the local `opened`, so it is taken out before that vector goes away.
  shell::toolkit::set_external_opener({});
  // Comparing whole vectors also checks order and that each URL arrived unchanged.
  EXPECT_EQ(opened, accepted);
}

}  // namespace
