/*
 * Checks the UTF-8 validator against one table of well-formed and malformed byte strings, among
 * them both sides of the U+10FFFF limit.
 */
#include <gtest/gtest.h>

#include "shell/text/utf8.h"

namespace {

TEST(Utf8, AcceptsWhatPythonAcceptsAndRejectsTheRest) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The NUL row passes its length, 10 bytes, as a plain literal would end at the NUL.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 10), true},
      {"青梧羅盤…", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE9\x9D", false},          // cut short
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes unprintable bytes, which keeps a failing row readable.
    EXPECT_EQ(shell::text::valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
