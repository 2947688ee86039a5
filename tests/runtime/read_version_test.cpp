/*
 * Checks how a bundle's version is read from client/version.py. Each case writes one file into a
 * fresh temporary folder and compares the result, with "0.0.0" standing for no version found. The
 * text is searched, not run: a case with line breaks around the equals sign, which Python would
 * reject, still yields its number.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/runtime/loader.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct VersionFileCase {
  const char* name;
  const char* content;  // nullptr: no version file at all
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes when a test fails.
void PrintTo(const VersionFileCase& c, std::ostream* out) { *out << c.name; }

class ReadVersion : public ::testing::TestWithParam<VersionFileCase> {};

TEST_P(ReadVersion, FindsTheFirstQuotedAssignment) {
  testing_support::TempFolder dir;
  if (GetParam().content != nullptr) {
    testing_support::write_bytes(dir.path() / "client" / "version.py", GetParam().content);
  }
  EXPECT_EQ(shell::runtime::read_version(dir.path()), GetParam().expected);
}

// Only three dot-separated groups of ASCII digits in double quotes match, so "1.2" falls back to
// "0.0.0". Nothing anchors the name on its left, hence MY_VERSION counts too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadVersion,
    ::testing::Values(
        VersionFileCase{"Missing", nullptr, "0.0.0"},
        VersionFileCase{"Plain", "VERSION = \"1.2.3\"\n", "1.2.3"},
        VersionFileCase{"NoSpaces", "VERSION=\"1.2.3\"", "1.2.3"},
        VersionFileCase{"LaterLine", "NAME = \"x\"\nOTHER = 2\nVERSION = \"4.5.6\"\n", "4.5.6"},
        VersionFileCase{"LineBreaksAround", "VERSION\n=\n\"7.8.9\"", "7.8.9"},
        VersionFileCase{"InsideLongerWord", "MY_VERSION = \"2.0.1\"", "2.0.1"},
        VersionFileCase{"FirstOfTwo", "VERSION = \"1.0.0\"\nVERSION = \"2.0.0\"\n", "1.0.0"},
        VersionFileCase{"SingleQuotes", "VERSION = '1.2.3'", "0.0.0"},
        VersionFileCase{"TwoParts", "VERSION = \"1.2\"", "0.0.0"},
        VersionFileCase{"NotValidatedFurther", "VERSION = \"12345.0.0\"", "12345.0.0"},
        VersionFileCase{"NonAsciiDigits", "VERSION = \"١.٢.٣\"", "0.0.0"},
        VersionFileCase{"Empty", "", "0.0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadVersionErrors, InvalidUtf8Throws) {
  testing_support::TempFolder dir;
  // The byte 0xFF never occurs in UTF-8; the complete assignment before it must not rescue the
  // file.
  testing_support::write_bytes(dir.path() / "client" / "version.py", "VERSION = \"1.0.0\"\xff");
  EXPECT_THROW(shell::runtime::read_version(dir.path()), std::runtime_error);
}

TEST(ReadVersionErrors, UnreadableFileIsNoVersion) {
  testing_support::TempFolder dir;
  // A folder where the file should be: reading fails with an OS error.
  fs::create_directories(dir.path() / "client" / "version.py");
  EXPECT_EQ(shell::runtime::read_version(dir.path()), "0.0.0");
}

}  // namespace
