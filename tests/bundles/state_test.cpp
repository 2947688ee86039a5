/*
 * Pins down, byte for byte, how the launch state in state.json is read, changed and written back.
 * The tests plant a file, run begin(), mark_good(), mark_bad() or recover_crash() on a newly made
 * Store, and compare either the bytes on disk or the serialized result of state_json(), so state
 * passes from one step to the next through the file alone. The sequence behind them is that
 * begin() notes the version being tried, mark_good() or mark_bad() settles it, and recover_crash()
 * counts a strike for one that was left unsettled. Further tests cover special files and links,
 * writes that fail, and two threads changing the file together.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>

#include "tests/support/in_child.h"
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>

#include "shell/bundles/store.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using shell::bundles::serialize_state;
using shell::bundles::Store;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

// The text fixes key order and spacing too. Keys that a file lacks are appended in this same
// order: bad, good, trying, strikes.
const std::string FRESH = R"({"bad": [], "good": null, "trying": null, "strikes": {}})";
// The version each Store is told is built in; it gets no strikes and is not marked bad.
const std::string BUILTIN = "1.1.0";

// The bundles folder is not created up front, which lets tests check that a call that has nothing
// to write does not create it either.
class LaunchState : public testing::Test {
 protected:
  fs::path root() const { return _folder.path() / "bundles"; }
  fs::path file() const { return root() / "state.json"; }
  // A new Store on each call, as after a restart: nothing held in memory can hide a change that
  // did not reach the file.
  Store store() const { return Store(root(), BUILTIN); }
  void given(const std::string& bytes) const { write_bytes(file(), bytes); }
  std::string on_disk() const { return read_bytes(file()); }

 private:
  TempFolder _folder;
};

// Reading must not create the bundles folder as a side effect.
TEST_F(LaunchState, MissingFileReadsEmptyAndWritesNothing) {
  EXPECT_EQ(serialize_state(store().state_json()), FRESH);
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(LaunchState, NormalisesWhatItReads) {
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
  };
  // 100,000 nested arrays, valid JSON in themselves. A parser that recursed once per level without
  // a limit could run out of stack, so this has to read as a fresh state.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Two kinds of rows. Input that is not wholly valid JSON, or not an object at the top, gives the
  // fresh state even if a readable "good" is in it. In a valid object each known key is judged by
  // itself: a wrong type falls back to that key's default and the others stay. For strikes, true
  // and 1.0 do not count as integers, so of six entries only 1 and -3 remain.
  const Case cases[] = {
      {"empty file", "", FRESH},
      {"top level array", R"(["1.2.0"])", FRESH},
      {"top level text", R"("1.2.0")", FRESH},
      {"top level null", "null", FRESH},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"good": "1.2.0"})",
       FRESH},
      {"invalid UTF-8 in a text", "{\"good\": \"1.2.0\xFF\"}", FRESH},
      {"invalid UTF-8 outside texts", "{\"good\": \"1.2.0\"}\xC3", FRESH},
      {"encoded surrogate", "{\"x\": \"\xED\xA0\x80\"}", FRESH},
      {"truncated", R"({"bad": ["1.2.0")", FRESH},
      {"trailing garbage", R"({"good": "1.2.0"} x)", FRESH},
      {"NaN is not JSON", R"({"good": "1.2.0", "x": NaN})", FRESH},
      {"comment is not JSON", R"({"good": "1.2.0" /* c */})", FRESH},
      {"nested too deep", "{\"x\": " + deep + "}", FRESH},
      {"bad keeps only texts, strikes only integers",
       R"({"bad": [1, "1.2.0", null, ["1.3.0"]], "strikes": {"1.0.0": 1, "1.1.0": "2", "1.2.0": true, "1.3.0": 1.0, "1.4.0": -3, "1.5.0": null}})",
       R"({"bad": ["1.2.0"], "strikes": {"1.0.0": 1, "1.4.0": -3}, "good": null, "trying": null})"},
      {"wrong container types", R"({"strikes": [1], "bad": {"1.2.0": 1}, "good": "1.2.0"})",
       R"({"strikes": {}, "bad": [], "good": "1.2.0", "trying": null})"},
      {"good and trying that are not texts read as null",
       R"({"good": 5, "trying": ["1.3.0"], "bad": [], "strikes": {}})",
       R"({"good": null, "trying": null, "bad": [], "strikes": {}})"},
      {"good and trying of other kinds", R"({"good": {"v": "1.2.0"}, "trying": true})",
       R"({"good": null, "trying": null, "bad": [], "strikes": {}})"},
      {"empty texts stay", R"({"good": "", "trying": ""})",
       R"({"good": "", "trying": "", "bad": [], "strikes": {}})"},
      {"unknown keys keep their place and form",
       "{\n  \"zeta\": {\"a\": [1, true, null, {}]},\n  \"trying\": \"1.3.0\",\n  \"名稱\": \"\\u9752\\u68A7\"\n}\n",
       R"({"zeta": {"a": [1, true, null, {}]}, "trying": "1.3.0", "名稱": "青梧", "bad": [], "good": null, "strikes": {}})"},
      {"duplicate key: last value, first place", R"({"good": "1.0.0", "bad": [], "good": "1.2.0"})",
       R"({"good": "1.2.0", "bad": [], "trying": null, "strikes": {}})"},
  };
  for (const auto& c : cases) {
    given(c.file);
    EXPECT_EQ(serialize_state(store().state_json()), c.expected) << c.name;
  }
}

TEST_F(LaunchState, WritesNumbersAndTextsAsOtherToolsDo) {
  // Unknown keys may hold any JSON; what was read must be written back in
  // the form the file's other readers and writers use.
  given(R"({"n": [1e15, 1e16, 0.1, 1E2, 1.5e-7, 0.0001, 0.00001, -0.0, 123456789.125,)"
        R"( 1.7976931348623157e308, 5e-324, 18446744073709551615, -9223372036854775808,)"
        R"( 1234567890123456.7, 12345678901234567.0, 2.5e-5, 0.000123, 1e-4, -0, 0.0]})");
  // Numbers with a fraction or exponent stay floating point: 1E2 becomes 100.0. Plain notation
  // runs from 0.0001 to below 1e16, and outside it the exponent has a sign and at least two
  // digits, as in 1e-05. Integers stay exact up to 18446744073709551615, the largest unsigned
  // 64-bit value. -0 is an integer and loses its sign, while -0.0 keeps it. 12345678901234567.0
  // has no exact double and comes back as its neighbour.
  EXPECT_EQ(
      serialize_state(store().state_json()),
      R"({"n": [1000000000000000.0, 1e+16, 0.1, 100.0, 1.5e-07, 0.0001, 1e-05, -0.0,)"
      R"( 123456789.125, 1.7976931348623157e+308, 5e-324, 18446744073709551615,)"
      R"( -9223372036854775808, 1234567890123456.8, 1.2345678901234568e+16, 2.5e-05,)"
      R"( 0.000123, 0.0001, 0, 0.0], "bad": [], "good": null, "trying": null, "strikes": {}})");

  given("{\"s\": \"a\\\"b\\\\c\\n\\t\\u0001\\u007f/\\u9752\\u2028\", \"k\\u001f\": [true, false]}");
  EXPECT_EQ(serialize_state(store().state_json()),
            "{\"s\": \"a\\\"b\\\\c\\n\\t\\u0001\x7f/\xE9\x9D\x92\xE2\x80\xA8\", \"k\\u001f\": "
            "[true, false], \"bad\": [], \"good\": null, \"trying\": null, \"strikes\": {}}");
}

TEST_F(LaunchState, FreshFileHasExactBytes) {
  // Neither folder nor file exists yet, so begin() has to create both.
  store().begin("1.3.0");
  EXPECT_EQ(on_disk(), R"({"bad": [], "good": null, "trying": "1.3.0", "strikes": {}})");
  EXPECT_FALSE(fs::exists(root() / "state.json.tmp"));
}

TEST_F(LaunchState, ChangesKeepUnknownKeysInPlace) {
  given(
      R"({"note": "青梧 ✓", "strikes": {"1.3.0": 1}, "extra": [1.5, {"k": null}], "bad": ["1.0.0"]})");
  // The strike for 1.3.0 must survive begin(): if a new start cleared it, a second interrupted
  // start could never be recognised as the second.
  store().begin("1.3.0");
  EXPECT_EQ(
      on_disk(),
      R"({"note": "青梧 ✓", "strikes": {"1.3.0": 1}, "extra": [1.5, {"k": null}], "bad": ["1.0.0"], "good": null, "trying": "1.3.0"})");
}

// Each row: the file before, one operation, the file after ("" = no file).
struct Change {
  const char* name;
  std::string before;
  // begin, mark_good and mark_bad share this signature, so one table can drive all three;
  // recover_crash takes no version and has its own table.
  void (Store::*operation)(const std::string&) const;
  std::string version;
  std::string after;
};

TEST_F(LaunchState, RecordsStartsAndFailures) {
  // The two outcomes treat "trying" differently. mark_good clears it whatever it names; mark_bad
  // clears it only when it names the version being marked. mark_bad also leaves strikes and "good"
  // alone, even when the bad version is the last good one.
  const Change cases[] = {
      {"begin", "", &Store::begin, "1.3.0",
       R"({"bad": [], "good": null, "trying": "1.3.0", "strikes": {}})"},
      {"good clears trying and its own strikes only",
       R"({"bad": ["1.3.0"], "good": "1.2.0", "trying": "1.3.0", "strikes": {"1.2.0": 1, "1.3.0": 1}})",
       &Store::mark_good, "1.3.0",
       R"({"bad": ["1.3.0"], "good": "1.3.0", "trying": null, "strikes": {"1.2.0": 1}})"},
      {"good clears trying even when it names another version",
       R"({"bad": [], "good": null, "trying": "1.4.0", "strikes": {}})", &Store::mark_good, "1.3.0",
       R"({"bad": [], "good": "1.3.0", "trying": null, "strikes": {}})"},
      {"bad appends and clears trying",
       R"({"bad": ["1.0.0"], "good": "1.2.0", "trying": "1.3.0", "strikes": {"1.3.0": 1}})",
       &Store::mark_bad, "1.3.0",
       R"({"bad": ["1.0.0", "1.3.0"], "good": "1.2.0", "trying": null, "strikes": {"1.3.0": 1}})"},
      {"bad adds no duplicate and keeps another trying",
       R"({"bad": ["1.3.0"], "good": null, "trying": "1.4.0", "strikes": {}})", &Store::mark_bad,
       "1.3.0", R"({"bad": ["1.3.0"], "good": null, "trying": "1.4.0", "strikes": {}})"},
      {"bad of the last good version",
       R"({"bad": [], "good": "1.3.0", "trying": "1.3.0", "strikes": {}})", &Store::mark_bad,
       "1.3.0", R"({"bad": ["1.3.0"], "good": "1.3.0", "trying": null, "strikes": {}})"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Rows with an empty "before" need the file to be absent, not left over from the row above.
    // The error code absorbs a failure to remove.
    fs::remove(file(), ec);
    if (!c.before.empty()) given(c.before);
    (store().*c.operation)(c.version);
    EXPECT_EQ(on_disk(), c.after) << c.name;
  }
}

TEST_F(LaunchState, BuiltInVersionIsNeverMarkedBad) {
  // Not even rewritten: a file in another layout stays byte for byte.
  const std::string before = "{\n  \"trying\": \"1.1.0\"\n}";
  // Spacing and missing keys would both change in a rewrite, so equal bytes show that nothing was
  // written, although "trying" names the very version.
  given(before);
  store().mark_bad(BUILTIN);
  EXPECT_EQ(on_disk(), before);

  fs::remove(file());
  store().mark_bad(BUILTIN);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LaunchState, RecoverCrashCountsInterruptedStarts) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // "" = the file is not rewritten
  };
  // A strike is added only when "trying" is a non-empty text that is neither the good nor the
  // built-in version; at two strikes the version becomes bad. The largest unsigned count stays
  // where it is: adding one would wrap to 0 and the version would no longer look bad. From -1 the
  // count goes to 0, still below two. A count of 1.0 is dropped on reading, so the strike makes it
  // 1.
  const Case cases[] = {
      {"first strike", R"({"bad": [], "good": "1.2.0", "trying": "1.3.0", "strikes": {}})",
       R"({"bad": [], "good": "1.2.0", "trying": null, "strikes": {"1.3.0": 1}})"},
      {"first strike creates the strikes", R"({"trying": "1.3.0"})",
       R"({"trying": null, "bad": [], "good": null, "strikes": {"1.3.0": 1}})"},
      {"second strike makes it bad",
       R"({"bad": ["1.0.0"], "good": "1.2.0", "trying": "1.3.0", "strikes": {"1.3.0": 1}})",
       R"({"bad": ["1.0.0", "1.3.0"], "good": "1.2.0", "trying": null, "strikes": {"1.3.0": 2}})"},
      {"already bad is not added twice",
       R"({"bad": ["1.3.0"], "good": null, "trying": "1.3.0", "strikes": {"1.3.0": 4}})",
       R"({"bad": ["1.3.0"], "good": null, "trying": null, "strikes": {"1.3.0": 5}})"},
      {"the count does not wrap around",
       R"({"bad": [], "good": null, "trying": "1.3.0", "strikes": {"1.3.0": 18446744073709551615}})",
       R"({"bad": ["1.3.0"], "good": null, "trying": null, "strikes": {"1.3.0": 18446744073709551615}})"},
      {"a negative count is counted on",
       R"({"bad": [], "good": null, "trying": "1.3.0", "strikes": {"1.3.0": -1}})",
       R"({"bad": [], "good": null, "trying": null, "strikes": {"1.3.0": 0}})"},
      {"a count that is not an integer starts again",
       R"({"bad": [], "good": null, "trying": "1.3.0", "strikes": {"1.3.0": 1.0}})",
       R"({"bad": [], "good": null, "trying": null, "strikes": {"1.3.0": 1}})"},
      {"trying equal to good: no strike",
       R"({"bad": [], "good": "1.3.0", "trying": "1.3.0", "strikes": {"1.3.0": 1}})",
       R"({"bad": [], "good": "1.3.0", "trying": null, "strikes": {"1.3.0": 1}})"},
      {"trying equal to the built-in version: no strike",
       R"({"bad": [], "good": null, "trying": "1.1.0", "strikes": {"1.1.0": 1}})",
       R"({"bad": [], "good": null, "trying": null, "strikes": {"1.1.0": 1}})"},
      {"good that is not text does not protect",
       R"({"bad": [], "good": {"v": "1.3.0"}, "trying": "1.3.0", "strikes": {}})",
       R"({"bad": [], "good": null, "trying": null, "strikes": {"1.3.0": 1}})"},
      {"nothing tried", R"({"bad": [], "good": null, "trying": null, "strikes": {}} )", ""},
      {"trying absent", R"({"good": "1.2.0"})", ""},
      {"trying empty", R"({"trying": ""})", ""},
      {"trying not a text", R"({"trying": 130})", ""},
      {"trying an object", R"({"trying": {"1.3.0": 1}})", ""},
  };
  for (const auto& c : cases) {
    given(c.before);
    store().recover_crash();
    // For rows with no expected change the original bytes must remain. The "nothing tried" row
    // ends in a space for this reason: a rewrite would drop it.
    EXPECT_EQ(on_disk(), c.after.empty() ? c.before : c.after) << c.name;
  }
}

TEST_F(LaunchState, TwoInterruptedStartsMakeAVersionBad) {
  // In the first round recover_crash() finds no file and does nothing. In the second it turns the
  // unsettled start into strike one, and begin() sets "trying" again. The call after the loop adds
  // strike two and marks the version bad.
  for (int run = 1; run <= 2; ++run) {
    store().recover_crash();
    store().begin("1.3.0");
  }
  store().recover_crash();
  EXPECT_EQ(on_disk(),
            R"({"bad": ["1.3.0"], "good": null, "trying": null, "strikes": {"1.3.0": 2}})");
  store().recover_crash();  // nothing left to count
  EXPECT_EQ(on_disk(),
            R"({"bad": ["1.3.0"], "good": null, "trying": null, "strikes": {"1.3.0": 2}})");
}

#ifndef _WIN32
// Whether `body` answers true in a child within `seconds`: a call that
// blocks for good fails the test instead of holding the whole suite.
::testing::AssertionResult finishes_in_time(const std::function<bool()>& body, int seconds) {
  // The child hands back only this text; other changes it makes in memory are lost to the test. An
  // empty result means that no answer came in time.
  const auto out =
      testing_support::in_child([&] { return std::string(body() ? "yes" : "no"); }, seconds);
  if (!out) return ::testing::AssertionFailure() << "no answer within " << seconds << " s";
  if (*out != "yes") return ::testing::AssertionFailure() << "wrong result";
  return ::testing::AssertionSuccess();
}

TEST_F(LaunchState, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  // Padding brings a valid state to an exact size.
  const auto sized = [](std::size_t size) {
    // The opening text is 26 bytes and the closing quote and brace are 2, so for 1 MiB the padding
    // is 1,048,576 - 28 = 1,048,548. A size below 28 would wrap the unsigned subtraction.
    std::string text = R"({"good": "1.3.0", "pad": ")";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  // Serves as a marker that picks the branch below. It is not compared with the serialized state,
  // which would also contain "pad".
  const std::string GOOD = R"({"bad": [], "good": "1.3.0", "trying": null, "strikes": {}})";
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> make;
    std::string expected;
  };
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so reading
  // either like an ordinary file would hang. The two padded files sit on both sides of the limit,
  // and the last row shows that a link as such is accepted.
  const Case cases[] = {
      {"FIFO without a writer", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       FRESH},
      {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, FRESH},
      {"folder", [](const fs::path& f) { fs::create_directories(f); }, FRESH},
      {"one byte over 1 MiB", [&](const fs::path& f) { write_bytes(f, sized((1 << 20) + 1)); },
       FRESH},
      {"exactly 1 MiB", [&](const fs::path& f) { write_bytes(f, sized(1 << 20)); }, GOOD},
      {"link to a regular file",
       [&](const fs::path& f) {
         // The link's target is relative and resolves against the link's own folder, so the real
         // file is put beside it.
         write_bytes(f.parent_path() / "elsewhere.json", R"({"good": "1.3.0"})");
         fs::create_symlink("elsewhere.json", f);
       },
       GOOD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs the name free, and the one before may have left a FIFO, a link or a folder
    // there. remove_all deletes links themselves, not what they point to.
    fs::remove_all(root());
    fs::create_directories(root());
    c.make(file());
    std::string expected = c.expected;
    if (expected == GOOD) {
      // The padding key stays, as every unknown key does.
      EXPECT_TRUE(finishes_in_time(
          [&] {
            // Read inside the child, so a blocking open is also cut off by the time limit.
            const auto state = store().state_json();
            return state["good"] == "1.3.0" && state["bad"].empty();
          },
          10));
    } else {
      EXPECT_TRUE(
          finishes_in_time([&] { return serialize_state(store().state_json()) == FRESH; }, 10));
    }
  }
}

TEST_F(LaunchState, TemporaryFileIsCreatedAfreshNeverThroughALink) {
  // Beside the bundles folder, not in it, so clearing that folder between cases leaves this file
  // alone.
  const fs::path outside = root().parent_path() / "outside.txt";
  struct Case {
    const char* what;
    std::function<void(const fs::path& tmp)> plant;
  };
  // Each row occupies the temporary file's name before begin() wants it. Writing through the first
  // link would overwrite the outside file, through the second it would create "nowhere", and the
  // 5,000 stale bytes could leave a tail behind shorter new content.
  const Case cases[] = {
      {"link to another file", [&](const fs::path& tmp) { fs::create_symlink(outside, tmp); }},
      {"dangling link",
       [&](const fs::path& tmp) { fs::create_symlink(root().parent_path() / "nowhere", tmp); }},
      {"stale file", [](const fs::path& tmp) { write_bytes(tmp, std::string(5000, 'z')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root());
    fs::create_directories(root());
    write_bytes(outside, "not the launch state");
    const fs::path tmp = root() / "state.json.tmp";
    c.plant(tmp);
    store().begin("1.3.0");
    EXPECT_EQ(read_bytes(outside), "not the launch state");
    EXPECT_FALSE(fs::exists(root().parent_path() / "nowhere"));
    // symlink_status looks at the entry itself. If the planted link had been renamed into place,
    // state.json would now be a link, which a plain status call would follow.
    EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
    EXPECT_EQ(on_disk(), R"({"bad": [], "good": null, "trying": "1.3.0", "strikes": {}})");
    // Asked through symlink_status because exists(tmp) follows links and would report a dangling
    // one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
}
#endif  // FIFOs, devices and symbolic links as POSIX makes them

TEST_F(LaunchState, NoFileAndNothingTriedWritesNothing) {
  // With no file there is no "trying" to count, so not even the folder may appear.
  store().recover_crash();
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(LaunchState, WriteFailureReachesTheCaller) {
  // The bundles folder cannot be created below a regular file.
  write_bytes(root().parent_path() / "blocker", "x");
  const Store blocked(root().parent_path() / "blocker" / "bundles", BUILTIN);
  // All three changing calls must let the error out; the read after them treats the unreachable
  // file as a missing one.
  EXPECT_ANY_THROW(blocked.begin("1.3.0"));
  EXPECT_ANY_THROW(blocked.mark_good("1.3.0"));
  EXPECT_ANY_THROW(blocked.mark_bad("1.3.0"));
  EXPECT_EQ(serialize_state(blocked.state_json()), FRESH);
}

TEST_F(LaunchState, ConcurrentChangesAreNotLost) {
  // A bundle's thread may report good while the launch sequence goes on
  // writing (after that bundle's launch() failed); no change may be lost and
  // the file must stay whole.
  constexpr int ROUNDS = 60;
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  // Every call goes through store(), so the two threads use separate Store objects on the same
  // file, and whatever orders their changes has to work across objects.
  const auto writer = [&](void (Store::*operation)(const std::string&) const,
                          const std::string& prefix) {
    // The operation and prefix are copied because writer()'s parameters are gone once it returns.
    // The flag and the counter are used by reference and outlive the threads, which are joined
    // below.
    return std::thread([&, operation, prefix] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < ROUNDS; ++i) {
        // An exception leaving a thread's function would end the whole process, so it is counted
        // and checked after the joins.
        try {
          (store().*operation)(prefix + std::to_string(i));
        } catch (...) {
          ++failures;
        }
      }
    });
  };
  std::thread launcher = writer(&Store::mark_bad, "2.0.");
  std::thread bundle = writer(&Store::mark_good, "1.0.");
  // Both threads wait for this, so the first cannot finish its rounds before the second has been
  // created.
  go = true;
  launcher.join();
  bundle.join();

  EXPECT_EQ(failures, 0);
  const auto state = store().state_json();
  // Stops the test here if the count is wrong, as the loop below would otherwise read entries that
  // do not exist.
  ASSERT_EQ(state["bad"].size(), static_cast<size_t>(ROUNDS)) << on_disk();
  // One thread adds these in sequence, so they must stand in order, from 2.0.0 to 2.0.59. "good"
  // holds a single value, so only the last one, 1.0.59, is left.
  for (int i = 0; i < ROUNDS; ++i) EXPECT_EQ(state["bad"][i], "2.0." + std::to_string(i));
  EXPECT_EQ(state["good"], "1.0." + std::to_string(ROUNDS - 1));
}

}  // namespace
