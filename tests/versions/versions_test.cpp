/*
 * Pins down how version texts are parsed, turned into ordering keys and compared. A valid text has
 * three dot-separated groups of ASCII digits, at most four, four and six long. Rejected texts
 * share INVALID_KEY, which sorts below 0.0.0, and newer has to agree with that order. Each test
 * walks a table and prints the failing row's text.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/versions/versions.h"

namespace {

using shell::versions::INVALID_KEY;
using shell::versions::key;
using shell::versions::newer;
using shell::versions::parse;
using shell::versions::Triple;

TEST(Versions, ParsesValidTexts) {
  struct Case {
    std::string text;
    Triple expected;
  };
  // Leading zeros count towards a group's length but not its value: "0001.0002.000003" fills every
  // group to its limit and still means 1.2.3.
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"0.0.0", {0, 0, 0}},
      {"9999.9999.999999", {9999, 9999, 999999}},
      {"01.2.3", {1, 2, 3}},
      {"0001.0002.000003", {1, 2, 3}},
      {"1.10.0", {1, 10, 0}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text);
    // ASSERT stops the test here, because dereferencing an empty optional in the next check would
    // be undefined.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Versions, RejectsAnythingButThreeBoundedDigitGroups) {
  const std::string cases[] = {
      "",
      "10000.0.0",    // major has at most 4 digits
      "1.10000.0",    // minor too
      "1.2.1000000",  // patch has at most 6
      "1.2",
      "1.2.3.4",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "1.2.3\n",  // a trailing line end must not slip through
      "1.2.3\r\n",
      "\n1.2.3",
      "1.2.3-beta",
      "1..3",
      ".1.2",
      "1.2.",
      "+1.2.3",
      "-1.2.3",
      "1.-2.3",
      "1,2,3",
      "1.2.3a",
      std::string("1.2.3\0", 6),  // an embedded NUL is not the end of the text
      "\xD9\xA1.2.3",             // ARABIC-INDIC DIGIT ONE
      "\xEF\xBC\x91.2.3",         // FULLWIDTH DIGIT ONE
      "1.2.\xE0\xA5\xA9",         // DEVANAGARI DIGIT THREE
      "1.2.3.tmp",
      "latest",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse(text).has_value()) << '"' << text << '"';
    // key has to turn a rejected text into a value, not an error, so that callers can sort
    // unchecked texts.
    EXPECT_EQ(key(text), INVALID_KEY) << '"' << text << '"';
  }
}

TEST(Versions, KeyOrdersNumericallyWithInvalidOldest) {
  struct Case {
    std::string lower, higher;
  };
  // Compared as text, "1.10.0" would sort before "1.9.0"; the rows with 0.0.0 on the right show
  // that even the smallest valid version beats an invalid one.
  const Case cases[] = {
      {"1.9.0", "1.10.0"}, {"1.2.3", "1.2.10"},        {"1.99.99", "2.0.0"},
      {"0.0.0", "0.0.1"},  {"not a version", "0.0.0"}, {"1.2.3\n", "0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(key(c.lower), key(c.higher)) << c.lower << " < " << c.higher;
  }
  EXPECT_EQ(key("1.02.3"), key("1.2.3"));
  EXPECT_EQ(key("garbage"), (Triple{-1, -1, -1}));
}

TEST(Versions, NewerRequiresAValidFirstVersion) {
  struct Case {
    std::string a, b;
    bool expected;
  };
  // Equal versions are not newer, even when spelled differently, as 1.02.3 and 1.2.3 are.
  const Case cases[] = {
      {"1.10.0", "1.9.0", true},   {"1.9.0", "1.10.0", false},    {"1.9.0", "1.9.0", false},
      {"1.02.3", "1.2.3", false},  {"0.0.1", "invalid", true},    {"0.0.0", "invalid", true},
      {"invalid", "0.0.0", false}, {"invalid", "invalid", false}, {"1.2.3\n", "0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newer(c.a, c.b), c.expected) << "newer(" << c.a << ", " << c.b << ")";
  }
}

}  // namespace
