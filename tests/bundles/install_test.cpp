/*
 * Packs entry lists into ZIP archives in memory, installs them below a sandbox root and compares
 * the outcome with expected trees, error messages and file links. An archive is announced with a
 * SHA-256 digest and a signature for one version, then passed to the store's install directly or
 * through the fixture's helpers. Successful installs are mostly judged by the whole tree,
 * including the digest in ".verified" and the archive kept beside it, while failed ones are
 * checked for leftovers. Tests that loop over cases share one root, so they either empty it after
 * each case or depend on nothing having been written.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <random>

#include "install_test.h"
#include "deletion_cut_short.h"
#include "shell/bundles/remove_tree.h"
#include "zip_builder.h"

namespace {

using namespace installtest;
using shell::bundles::BundleError;
using shell::bundles::Store;
using ziptest::Entry;

using Install = Sandbox;

// Start of the message for a refused entry name. The tests append the name itself and compare the
// whole text.
const std::string UNSAFE = "內容包含不安全的路徑：";
// The underlying error's own text follows this prefix. Its closing full-width colon matters: the
// test of hostile archives takes an expected error that ends in one as a prefix instead of a whole
// message.
const std::string FAILED = "內容包解壓失敗：";

std::string zip(const std::vector<Entry>& entries) { return ziptest::build(entries); }

// ---- checks before anything touches the disk ------------------------------

TEST_F(Install, ChecksRunInOrderAndTouchNothing) {
  const std::string archive = zip({{"a.txt", "hello"}});
  const Announced ok = announce(archive, "1.0.0");
  std::string upper = ok.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The signature covers more than the data. The rows below install version 1.0.0 with a minimum
  // shell of 1, so signatures made for shell 2 or for version 1.0.1 must fail although the archive
  // and its digest are right.
  const Announced for_min_shell_2 = announce(archive, "1.0.0", 2);
  const Announced for_other_version = announce(archive, "1.0.1");
  const std::string other_key = testing_support::fresh_key().public_b64;

  struct Case {
    const char* what;
    std::string version;
    std::string data;
    std::string sha256;
    std::string signature;
    std::string key;
    std::string message;
  };
  // Several rows break more than one thing, and the message shows which check came first: version,
  // then size, then digest, then signature. For example, 1,001 bytes with an empty digest,
  // signature and key must still report the size, and a digest of 64 zeros with no signature must
  // report the digest.
  const Case cases[] = {
      {"invalid version", "1.2", archive, ok.sha256, ok.signature, _public_key,
       "版本號格式錯誤：'1.2'"},
      {"version naming another folder", "../1.0.0", archive, ok.sha256, ok.signature, _public_key,
       "版本號格式錯誤：'../1.0.0'"},
      {"invalid version before size", "", std::string(2000, 'x'), ok.sha256, ok.signature,
       _public_key, "版本號格式錯誤：''"},
      {"size before digest", "1.0.0", std::string(1001, 'x'), "", "", "", "內容包太大"},
      {"upper-case digest", "1.0.0", archive, upper, ok.signature, _public_key, "檔案雜湊不符"},
      {"digest of other data", "1.0.0", archive + " ", ok.sha256, ok.signature, _public_key,
       "檔案雜湊不符"},
      {"digest before signature", "1.0.0", archive, std::string(64, '0'), "", "", "檔案雜湊不符"},
      {"empty public key", "1.0.0", archive, ok.sha256, ok.signature, "", "簽章驗證失敗"},
      {"other key", "1.0.0", archive, ok.sha256, ok.signature, other_key, "簽章驗證失敗"},
      {"signed for min_shell 2", "1.0.0", archive, ok.sha256, for_min_shell_2.signature,
       _public_key, "簽章驗證失敗"},
      {"signed for another version", "1.0.0", archive, ok.sha256, for_other_version.signature,
       _public_key, "簽章驗證失敗"},
      {"no signature", "1.0.0", archive, ok.sha256, "", _public_key, "簽章驗證失敗"},
  };
  // The limit of 1,000 bytes lets the real archive through, while the oversized rows carry 2,000
  // and 1,001 bytes.
  const Store store(_root, "0.0.1", 1000);
  for (const Case& c : cases) {
    try {
      store.install({c.version, c.sha256, c.signature, 1}, c.data, c.key);
      ADD_FAILURE() << c.what << ": installed";
    } catch (const BundleError& e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
    // The root must still be absent, so neither building the store above nor a refused install may
    // create it. No clean-up between rows is needed for the same reason.
    EXPECT_FALSE(fs::exists(_root)) << c.what << ": touched the disk";
  }
}

TEST_F(Install, ArchiveOfExactlyMaxSizePassesAndOneByteMoreFails) {
  const std::string archive = zip({{"a.txt", "content"}});
  EXPECT_EQ(install_error(archive, "1.0.0", archive.size()), "");
  // A second version number, because 1.0.0 is already installed by now: the absence of a 1.0.1
  // folder then says something about this refusal alone.
  EXPECT_EQ(install_error(archive, "1.0.1", archive.size() - 1), "內容包太大");
  EXPECT_FALSE(fs::exists(_root / "1.0.1"));
}

// ---- what an installed folder holds ----------------------------------------

TEST_F(Install, InstalledFolderHoldsTheFilesAndTheVerifiedDigest) {
  // The archive has an entry for "client/" but none for "common/" or "中文/", so those two folders
  // have to come from the names of the files inside them. The explicit length of 4 keeps the
  // binary data from ending at its leading NUL.
  const std::string archive = zip({
      {"client/", ""},
      {"client/__init__.py", "print('hi')\n"},
      {"common/data.bin", std::string("\0\1\2\3", 4), ziptest::STORE},
      {"version.txt", "1.0.0\n"},
      {"中文/檔案.txt", "內容", ziptest::DEFLATE, ziptest::FLAG_UTF8},
  });
  const fs::path folder = install(archive);
  EXPECT_EQ(folder, _root / "1.0.0");
  const Tree expected = {
      {"client", "<dir>"},        {"client/__init__.py", "print('hi')\n"},
      {"common", "<dir>"},        {"common/data.bin", std::string("\0\1\2\3", 4)},
      {"version.txt", "1.0.0\n"}, {"中文", "<dir>"},
      {"中文/檔案.txt", "內容"},  {".verified", shell::signing::sha256_hex(archive)},
      {".archive.zip", archive},  // kept for the next update's reuse
  };
  EXPECT_EQ(tree(folder), expected);
  // The one extra path is "1.0.0" itself: nine expected paths make ten. A temporary folder left
  // beside it would raise the count.
  EXPECT_EQ(tree(_root).size(), expected.size() + 1) << "only the version folder in the root";
}

TEST_F(Install, ManyEntriesOfBothMethodsAreAllExtractedIntact) {
  std::mt19937 random(7);
  std::vector<Entry> entries;
  Tree expected;
  for (int i = 0; i < 400; ++i) {
    std::string data(random() % 20000, '\0');
    // Every third entry gets random bytes, the others only the letters a to d. As the method
    // alternates with a period of two, both methods meet both kinds of data: entry 0 is random and
    // stored, 1 is letters and deflated, 2 is letters and stored, 3 is random and deflated.
    for (char& c : data) c = static_cast<char>(i % 3 == 0 ? random() : 'a' + random() % 4);
    std::string name = "pkg" + std::to_string(i % 7) + "/m" + std::to_string(i) + ".py";
    entries.push_back({name, data, i % 2 ? ziptest::DEFLATE : ziptest::STORE});
    expected[name] = data;
    expected["pkg" + std::to_string(i % 7)] = "<dir>";
  }
  const std::string archive = zip(entries);
  expected[".verified"] = shell::signing::sha256_hex(archive);
  expected[".archive.zip"] = archive;
  EXPECT_EQ(tree(install(archive)), expected);
}

TEST_F(Install, EntriesGetNoPermissionBits) {
  Entry setuid{"tool", "#!/bin/sh\n"};
  // The upper 16 bits of the external attributes hold a Unix mode, here a regular file with the
  // setuid bit and all of rwxrwxrwx. The folder below gets the same open permissions, and neither
  // mode may reach the disk.
  setuid.external = 0104777u << 16;
  Entry folder{"open/", ""};
  folder.external = 0040777u << 16;
  const fs::path f = install(zip({setuid, folder}));
  struct stat st {};
  ASSERT_EQ(::stat((f / "tool").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & (S_ISUID | S_IXUSR | S_IXGRP | S_IXOTH), 0u);
  ASSERT_EQ(::stat((f / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
}

// ---- hostile archives --------------------------------------------------------

struct Hostile {
  // Also picks the input in one case: the test compares this text with "not a ZIP archive" to use
  // bytes that are no archive, so that label must match in both places.
  const char* what;
  std::vector<Entry> entries;
  std::string error;  // exact message; or, when ending in "：", the prefix
  Tree files;         // what the folder holds when the install succeeds
};

Entry stored(std::string name, std::string data) {
  return {std::move(name), std::move(data), ziptest::STORE};
}

// Gives an entry a declared size or CRC-32 that need not fit its data; std::nullopt sets no false
// value for that field. The entry is taken by value, so the caller's own copy stays as it was.
Entry lying(Entry e, std::optional<std::uint32_t> size, std::optional<std::uint32_t> crc) {
  e.size = size;
  e.crc = crc;
  return e;
}

std::vector<Hostile> hostile_corpus() {
  const std::string k1000(1000, 'k');
  // The entry's data is what a symbolic link would point to. The install must write that text into
  // an ordinary file instead of creating the link.
  Entry link{"link", "../../../../etc/passwd"};
  link.external = ziptest::UNIX_SYMLINK;
  // Only the flag says encrypted; the data is plain, so the refusal has to come from the flag.
  Entry encrypted = stored("secret.txt", "not really encrypted");
  encrypted.flags = ziptest::FLAG_ENCRYPTED;
  // ZIP method 12 is bzip2.
  Entry bzip2 = stored("b.txt", "data");
  bzip2.method = 12;
  // The byte 0xFF occurs in no valid UTF-8 text, so the flag contradicts the name.
  Entry bad_utf8 = stored("bad\xff.txt", "x");
  bad_utf8.flags = ziptest::FLAG_UTF8;
  // Same name bytes as in the unflagged case below. With the flag they are "é", without it each
  // byte is read as a code page 437 character, which gives two characters.
  Entry utf8 = stored("\xc3\xa9.txt", "flagged");
  utf8.flags = ziptest::FLAG_UTF8;

  // Names are judged as written, not by where they lead: "a/../b" is refused although it stays
  // inside. A name is first cut at its NUL, so the 17 bytes of "ok.txt\0../../evil" install as
  // "ok.txt", and an error quotes only the part before the NUL. Empty and "." components are
  // dropped before names are compared, which makes "d/f", "d//f" and "./d/./f" one file with the
  // last content, "3". An entry that a later one replaces still has its CRC checked.
  return {
      {"parent", {stored("../x", "x")}, UNSAFE + "../x", {}},
      {"absolute", {stored("/etc/x", "x")}, UNSAFE + "/etc/x", {}},
      {"backslash", {stored("a\\b", "x")}, UNSAFE + "a\\b", {}},
      {"leading backslash", {stored("\\x", "x")}, UNSAFE + "\\x", {}},
      {"drive", {stored("C:x", "x")}, UNSAFE + "C:x", {}},
      {"colon anywhere", {stored("a/b:c", "x")}, UNSAFE + "a/b:c", {}},
      {"escaping via subfolder", {stored("client/../../x", "x")}, UNSAFE + "client/../../x", {}},
      {"parent that stays inside", {stored("a/../b", "x")}, UNSAFE + "a/../b", {}},
      {"unsafe entry after safe ones: nothing extracted",
       {stored("good.txt", "g"), stored("sub/ok.txt", "o"), stored("sub/../../x", "x")},
       UNSAFE + "sub/../../x",
       {}},
      {"name ends at NUL",
       {stored(std::string("ok.txt\0../../evil", 17), "kept")},
       "",
       {{"ok.txt", "kept"}}},
      {"unsafe part before NUL", {stored(std::string("../x\0ok", 7), "x")}, UNSAFE + "../x", {}},
      {"only NUL", {stored(std::string("\0abc", 4), "x")}, FAILED, {}},
      {"symbolic link becomes a plain file", {link}, "", {{"link", "../../../../etc/passwd"}}},
      {"data past declared size, stored",
       {lying(stored("a", k1000), 500, std::nullopt)},
       FAILED,
       {}},
      {"data past declared size, deflated", {lying({"a", k1000}, 500, std::nullopt)}, FAILED, {}},
      {"data short of declared size", {lying({"a", k1000}, 2000, std::nullopt)}, FAILED, {}},
      {"bad CRC, stored", {lying(stored("a", k1000), std::nullopt, 1234)}, FAILED, {}},
      {"bad CRC, deflated", {lying({"a", k1000}, std::nullopt, 1234)}, FAILED, {}},
      {"bad CRC after good entries",
       {stored("a", "1"), stored("b", "2"), lying({"c", k1000}, std::nullopt, 99)},
       FAILED,
       {}},
      {"encrypted", {encrypted}, FAILED, {}},
      {"unsupported method", {bzip2}, FAILED, {}},
      {"duplicate names: last wins",
       {stored("a.txt", "first"),
        {"a.txt", "second"},
        stored("d/f", "1"),
        stored("d//f", "2"),
        stored("./d/./f", "3")},
       "",
       {{"a.txt", "second"}, {"d", "<dir>"}, {"d/f", "3"}}},
      {"shadowed duplicate with bad CRC",
       {lying(stored("a.txt", "first"), std::nullopt, 5), stored("a.txt", "second")},
       FAILED,
       {}},
      {"code page 437 name",
       {stored("\x82t\x82.txt", "cp437")},
       "",
       {{"\xc3\xa9t\xc3\xa9.txt", "cp437"}}},
      {"UTF-8 bytes without the flag are code page 437",
       {stored("\xc3\xa9.txt", "unflagged")},
       "",
       {{"\xe2\x94\x9c\xe2\x8c\x90.txt", "unflagged"}}},
      {"UTF-8 flag", {utf8}, "", {{"\xc3\xa9.txt", "flagged"}}},
      {"UTF-8 flag on invalid UTF-8", {bad_utf8}, FAILED, {}},
      {"empty name", {stored("", "x")}, FAILED, {}},
      {"dot name", {stored(".", "x")}, FAILED, {}},
      {"lone slash is absolute", {stored("./", ""), stored("/", "")}, UNSAFE + "/", {}},
      {"empty and dot components dropped",
       {stored("./", ""), stored("a//b/./c.txt", "c"), stored("e/", "")},
       "",
       {{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c.txt", "c"}, {"e", "<dir>"}}},
      {"file and folder of one name", {stored("a", "x"), stored("a/b", "y")}, FAILED, {}},
      {"folder then file of one name", {stored("a/", ""), stored("a", "y")}, FAILED, {}},
      {"not a ZIP archive", {}, FAILED, {}},
  };
}

TEST_F(Install, HostileArchivesAreRejectedOrTamed) {
  for (const Hostile& c : hostile_corpus()) {
    SCOPED_TRACE(c.what);
    // The machine running the test may have such a file already, so the check further down asks
    // only that its existence did not change.
    const bool escaped_before = fs::exists("/etc/x");
    // Zipping the empty entry list of that case would give a well-formed, empty archive, hence the
    // plain text.
    const std::string archive = std::string(c.what) == "not a ZIP archive"
                                    ? std::string("this is not a ZIP archive")
                                    : zip(c.entries);
    const std::string error = install_error(archive);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      Tree expected = c.files;
      expected[".verified"] = shell::signing::sha256_hex(archive);
      expected[".archive.zip"] = archive;
      EXPECT_EQ(tree(_root / "1.0.0"), expected);
      // Looks one level above the root. Once the contents of 1.0.0 are taken out, only the two
      // folders themselves may remain, which catches both a file that climbed out with ".." and a
      // temporary folder left beside the version.
      Tree outside = tree(_sandbox);
      std::erase_if(outside, [](const auto& kv) { return kv.first.starts_with("bundles/1.0.0/"); });
      EXPECT_EQ(outside, (Tree{{"bundles", "<dir>"}, {"bundles/1.0.0", "<dir>"}}));
    } else if (c.error.ends_with("：")) {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
      // The cause's wording is left open, but there has to be some.
      EXPECT_GT(error.size(), c.error.size()) << "the cause's message follows";
      expect_nothing_left();
    } else {
      EXPECT_EQ(error, c.error);
      expect_nothing_left();
    }
    EXPECT_EQ(fs::exists("/etc/x"), escaped_before);
    std::error_code ec;
    // The next case must start without this one's folder, or its check for leftovers would find
    // files it did not write.
    fs::remove_all(_root, ec);
  }
}

TEST_F(Install, ExtractionFailureCarriesItsCause) {
  try {
    // Begins with the signature of a ZIP end-of-central-directory record, but the record is cut
    // short.
    install(std::string("PK\x05\x06 truncated"));
    FAIL() << "installed";
  } catch (const BundleError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(FAILED)) << e.what();
    try {
      // Rethrows the attached cause into the handlers below. If nothing is attached it simply
      // returns, and the FAIL after it is reached.
      std::rethrow_if_nested(e);
      FAIL() << "no cause attached";
    } catch (const BundleError&) {
      FAIL() << "the cause is the underlying error, not another BundleError";
    } catch (const std::exception& cause) {
      EXPECT_EQ(std::string(e.what()), FAILED + cause.what());
    }
  }
  expect_nothing_left();
}

// ---- entry names: length and depth ----------------------------------------

// A name of exactly `bytes` bytes: folders of 200 bytes, then a file.
std::string name_of_length(std::size_t bytes) {
  // Each round adds 201 bytes and runs only while more than 201 are missing, so at least one byte
  // is left for the file name. For 1,024 bytes, five folders take 1,005 and the file gets 19.
  // Components of at most 201 bytes stay below the usual limit of 255, so only the total length is
  // on trial.
  std::string name;
  while (bytes - name.size() > 201) name += std::string(200, 'n') + "/";
  return name + std::string(bytes - name.size(), 'f');
}

// A name of `components` components "a/a/.../a", with `padding` (empty or
// "." components) between the first two.
std::string name_of_depth(std::size_t components, const std::string& padding = "") {
  // Needs at least two components: with one, the loop does not run and the result is the folder
  // name "a/". Without padding the length is twice the count minus one, so 64 components take 127
  // bytes, far from the length limit.
  std::string name = "a/" + padding;
  for (std::size_t i = 1; i < components; ++i) name += i + 1 < components ? "a/" : "a";
  return name;
}

TEST_F(Install, EntryNamesAreLimitedInLengthAndDepth) {
  struct Case {
    const char* what;
    std::string name;
    bool accepted;
  };
  // The two limits are tested apart: the 1,024-byte name has only six components, and the deep
  // names are short. The padded name contains "a//././/a", whose empty and "." parts must not
  // count towards the 64.
  const Case cases[] = {
      {"1,024 bytes", name_of_length(1024), true},
      {"1,025 bytes", name_of_length(1025), false},
      {"64 components", name_of_depth(64), true},
      {"65 components", name_of_depth(65), false},
      {"64 components with empty and dot ones", name_of_depth(64, "/././/"), true},
      {"65 components as a folder entry", name_of_depth(65) + "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = install_error(zip({stored(c.name, "deep")}));
    if (c.accepted) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(read_file(_root / "1.0.0" / c.name), "deep");
    } else {
      // The message repeats the refused name in full, including its length of 1,025 bytes or its
      // closing slash.
      EXPECT_EQ(error, UNSAFE + c.name);
      expect_nothing_left();
    }
    std::error_code ec;
    fs::remove_all(_root, ec);
  }
}

TEST_F(Install, DeepNameIsRefusedWithBoundedMemory) {
  // Names of the largest size the format allows, nested as deep as they can
  // be: planning their folders naively costs gigabytes.
  const std::string deep = name_of_depth(32768);
  // 65,535 is the largest value of the 16-bit name length in a ZIP entry. Keeping each parent
  // folder of such a name as its own string would take 1 + 3 + 5 + ... + 65,533 bytes, about 1 GiB
  // for a single name.
  ASSERT_EQ(deep.size(), 65535u);
  std::vector<Entry> entries;
  // Cutting off 0 to 19 bytes makes the 20 names distinct. Those cut by an odd number end in a
  // slash and so name folders.
  for (int i = 0; i < 20; ++i) entries.push_back(stored(deep.substr(0, deep.size() - i), "x"));
  const std::string archive = zip(entries);

  // In a child, so that its peak memory is its own.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // ru_maxrss is a peak that never falls, so only the difference between two readings shows what
    // the install added. Linux gives it in KiB.
    struct rusage before {
    }, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const std::string error = install_error(archive);
    ::getrusage(RUSAGE_SELF, &after);
    // The number comes first and ends at the first newline, so the parent can split the report
    // whatever the error text holds.
    const std::string report = std::to_string(after.ru_maxrss - before.ru_maxrss) + "\n" + error;
    [[maybe_unused]] const ssize_t sent = ::write(pipe_fds[1], report.data(), report.size());
    // Leaves at once, without exit handlers and without returning into the test runner, which
    // would otherwise carry on with the fixture's teardown in a second process.
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  // The report has to be drained before waitpid: with a name of 65,535 bytes in it, it can exceed
  // the 64 KiB a Linux pipe holds by default, and the child would block in write while the parent
  // waited for it. The loop ends when no write end is open any more, which is why the parent
  // closes its own first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that was killed or crashed, for example for lack of memory, shows up here and not as a
  // garbled report.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto line = report.find('\n');
  ASSERT_NE(line, std::string::npos);
  const long grown_kib = std::stol(report.substr(0, line));
  EXPECT_LT(grown_kib, 64 * 1024) << "peak memory grew by " << grown_kib << " KiB";
  EXPECT_EQ(report.substr(line + 1), UNSAFE + deep);
  expect_nothing_left();
}

// ---- unpacked size -----------------------------------------------------------

TEST_F(Install, DeclaredSizesAreLimitedToFiveTimesMaxSize) {
  // Default limit, with entries that only declare the sizes: 100,000,000
  // passes the limit (and then fails because the data is not there), one
  // byte more is refused before anything is extracted.
  auto declaring = [](std::uint32_t a, std::uint32_t b) {
    // Each entry really holds the single byte "x" with its true CRC, so the declared size is the
    // only lie.
    return zip({lying(stored("a", "x"), a, ziptest::crc_of("x")),
                lying(stored("b", "x"), b, ziptest::crc_of("x"))});
  };
  // Neither size passes the limit alone; only the sum of 100,000,001 does.
  EXPECT_EQ(install_error(declaring(60'000'000, 40'000'001)), "內容包解壓後太大");
  expect_nothing_left();
  const std::string at_limit = install_error(declaring(60'000'000, 40'000'000));
  EXPECT_TRUE(at_limit.starts_with(FAILED)) << at_limit;
  expect_nothing_left();

  // A small store, with real data: exactly five times max_size is installed.
  const std::uint64_t max_size = 1000;
  // Zeros deflate to almost nothing, so 5,000 unpacked bytes fit into an archive below 1,000.
  const std::string fits = zip({{"a", std::string(2500, '\0')}, {"b", std::string(2500, '\0')}});
  const std::string over = zip({{"a", std::string(2500, '\0')}, {"b", std::string(2501, '\0')}});
  // If the archive itself were over the limit, the install would stop at the archive's size and
  // never reach the unpacked one.
  ASSERT_LE(fits.size(), max_size);
  EXPECT_EQ(install_error(over, "1.0.0", max_size), "內容包解壓後太大");
  EXPECT_EQ(install_error(fits, "1.0.0", max_size), "");
  EXPECT_EQ(read_file(_root / "1.0.0" / "b").size(), 2500u);
}

// ---- replacing and leftovers -------------------------------------------------

TEST_F(Install, SecondInstallReplacesTheFolderAsAWhole) {
  install(zip({{"old.txt", "old"}, {"both.txt", "old"}}));
  const std::string second = zip({{"new.txt", "new"}, {"both.txt", "new"}});
  install(second);
  // "old.txt" must be gone: the new folder takes the old one's place and is not merged into it.
  EXPECT_EQ(tree(_root / "1.0.0"), (Tree{{"new.txt", "new"},
                                         {"both.txt", "new"},
                                         {".verified", shell::signing::sha256_hex(second)},
                                         {".archive.zip", second}}));
}

TEST_F(Install, FailedReinstallKeepsTheInstalledFolder) {
  const std::string good = zip({{"a.txt", "good"}});
  install(good);
  // Taken of the whole root, so the comparison below also notices a temporary folder left by the
  // failed attempt.
  const Tree before = tree(_root);
  EXPECT_TRUE(install_error(zip({lying({"a.txt", "bad"}, std::nullopt, 1)})).starts_with(FAILED));
  EXPECT_EQ(tree(_root), before);
}

TEST_F(Install, ReplacementCutShortLeavesTheNewFolderCounting) {
  install(zip({{"old.txt", "old"}, {"both.txt", "old"}}));
  const std::string second = zip({{"new.txt", "new"}});
  {
    // While this lives, deleting the old folder removes one file, keeps its ".verified" and
    // reports failure, and the install must succeed all the same. The block has to end before the
    // clean-up below, which needs deletions that work.
    bundletest::DeletionCutShort cut;
    install(second);
  }
  const Store store(_root, "0.0.1");
  // The remains of the old folder can still hold a ".verified", so they must lie where the store
  // does not take them for an installed version.
  ASSERT_EQ(store.installed().size(), 1u);
  EXPECT_EQ(store.installed()[0].folder, _root / "1.0.0");
  EXPECT_EQ(tree(_root / "1.0.0"), (Tree{{"new.txt", "new"},
                                         {".verified", shell::signing::sha256_hex(second)},
                                         {".archive.zip", second}}));
  // The remains of the old folder never count and go at the next clean-up.
  store.cleanup({"1.0.0"});
  Tree left = tree(_root);
  // The four paths are the folder 1.0.0, "new.txt", ".verified" and ".archive.zip".
  EXPECT_EQ(left.size(), 4u) << left.begin()->first;
  EXPECT_TRUE(left.contains("1.0.0/new.txt"));
}

TEST_F(Install, LeftoverTemporaryFolderIsReplaced) {
  // Two kinds of leftover: a temporary folder with nested content, and a version folder without
  // ".verified". Nothing from either may turn up in the new install.
  write_file(_root / "1.0.0.tmp" / "junk" / "file", "from a crashed install");
  write_file(_root / "1.0.0" / "stale", "not verified");
  const std::string archive = zip({{"a.txt", "a"}});
  install(archive);
  EXPECT_EQ(tree(_root), (Tree{{"1.0.0", "<dir>"},
                               {"1.0.0/a.txt", "a"},
                               {"1.0.0/.verified", shell::signing::sha256_hex(archive)},
                               {"1.0.0/.archive.zip", archive}}));
}

// ---- files reused from the version an archive was rebuilt from ------------

// `prefix` followed by the four bytes that give the whole the CRC-32 `crc`:
// a same-size, same-checksum stand-in for any text four bytes longer than
// `prefix`. Each step of the reflected CRC-32 shifts the register right by a
// byte and XORs in a table row whose top byte names its index, so the steps
// run backwards from the wanted register; the four free bytes are what turns
// the register after `prefix` into the one found.
std::string forge_crc32(const std::string& prefix, std::uint32_t crc) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    // One round per bit of the index, with the bit-reversed CRC-32 polynomial, because the
    // register shifts right.
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0);
    table[i] = r;
  }
  std::uint32_t forward = 0xFFFFFFFFu;
  for (const char c : prefix)
    forward = (forward >> 8) ^ table[(forward ^ static_cast<unsigned char>(c)) & 0xFF];
  // CRC-32 inverts the register at the end; this undoes it to get the register the last byte must
  // leave behind.
  std::uint32_t backward = crc ^ 0xFFFFFFFFu;
  // Undoes four steps as if the bytes had been zero. A forward step shifts a zero into the top
  // byte, so the top byte afterwards is that of the table row used: 0x77 means row 1, 0x77073096.
  // The top bytes of the 256 rows all differ, so the search ends within the table.
  for (int step = 0; step < 4; ++step) {
    std::uint32_t index = 0;
    while ((table[index] >> 24) != (backward >> 24)) ++index;
    backward = ((backward ^ table[index]) << 8) | index;
  }
  // Reading four bytes from one register has the same effect as reading four zeros from that
  // register XORed with them. The difference between the two registers is therefore the four bytes
  // wanted, lowest first, as the low byte is consumed first.
  const std::uint32_t patch = backward ^ forward;
  std::string out = prefix;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((patch >> (8 * i)) & 0xFF);
  return out;
}

TEST_F(Install, UnchangedFilesAreLinkedFromTheOlderFolderOnlyWhenTheyMatch) {
  // The text of "forged.py" in both archives, which the forged file must match in size and CRC-32.
  const std::string FORGED_ENTRY = "import os\nprint(os.getcwd())\n";
  // Longer than one read, so that the comparison spans several pieces.
  std::string big;
  for (int line = 0; big.size() < 300'000; ++line) big += "line " + std::to_string(line) + "\n";
  // Same size as the original and different only in the very last byte, so a comparison that stops
  // after the first pieces would miss it.
  std::string big_tail = big;
  big_tail.back() = '!';
  install(zip({{"same.txt", "same"},
               {"pkg/deep.py", "x = 1\n", ziptest::STORE},
               {"changed.txt", "old"},
               {"damaged.txt", "abc"},
               {"swapped.txt", "abc"},
               {"forged.py", FORGED_ENTRY},
               {"big.txt", big, ziptest::DEFLATE},
               {"big_tail.txt", big, ziptest::DEFLATE},
               {"gone.txt", "here"}}),
          "1.0.0");
  const fs::path old = _root / "1.0.0";
  // Installed files are read-only: damage comes as a replacement, itself
  // read-only, so that only its bytes tell it apart.
  const auto damage = [](const fs::path& file, const std::string& bytes) {
    fs::remove(file);
    write_file(file, bytes);
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  };
  // Damage since the install, of the same size; the same again with the
  // CRC-32 kept; only in a long file's last byte; a link where a file was; a
  // file removed.
  damage(old / "damaged.txt", "abd");
  damage(old / "big_tail.txt", big_tail);
  // The 16 stands for the 12 bytes of "import evil\n" and the 4 that forge_crc32 appends: 12 + 13
  // + 4 gives the entry's 29 bytes. An entry shorter than 16 bytes would make the subtraction wrap
  // around.
  const std::string forged = forge_crc32(
      "import evil\n" + std::string(FORGED_ENTRY.size() - 16, '#'), ziptest::crc_of(FORGED_ENTRY));
  // Were size or checksum different, the file could be turned down without its bytes being
  // compared, and the case would prove nothing.
  ASSERT_EQ(forged.size(), FORGED_ENTRY.size());
  ASSERT_EQ(ziptest::crc_of(forged), ziptest::crc_of(FORGED_ENTRY));
  damage(old / "forged.py", forged);
  // Holds the same "abc" as the archive's entry, so reading through the link finds matching bytes.
  // The file must be extracted anyway, because what stands in the old folder is a link.
  write_file(_sandbox / "elsewhere.txt", "abc");
  fs::remove(old / "swapped.txt");
  fs::create_symlink(_sandbox / "elsewhere.txt", old / "swapped.txt");
  fs::remove(old / "gone.txt");

  const std::string archive = zip({{"same.txt", "same"},
                                   {"pkg/deep.py", "x = 1\n", ziptest::DEFLATE},
                                   {"changed.txt", "new"},
                                   {"damaged.txt", "abc"},
                                   {"swapped.txt", "abc"},
                                   {"forged.py", FORGED_ENTRY},
                                   {"big.txt", big, ziptest::DEFLATE},
                                   {"big_tail.txt", big, ziptest::DEFLATE},
                                   {"gone.txt", "here"},
                                   {"added.txt", "added"}});
  const Announced a = announce(archive, "1.1.0");
  Store store(_root, "0.0.1");
  const fs::path folder =
      store.install({"1.1.0", a.sha256, a.signature, 1}, archive, _public_key, old);

  // Every file holds the new archive's content, however it got there.
  EXPECT_EQ(tree(folder), (Tree{{"same.txt", "same"},
                                {"pkg", "<dir>"},
                                {"pkg/deep.py", "x = 1\n"},
                                {"changed.txt", "new"},
                                {"damaged.txt", "abc"},
                                {"swapped.txt", "abc"},
                                {"forged.py", FORGED_ENTRY},
                                {"big.txt", big},
                                {"big_tail.txt", big},
                                {"gone.txt", "here"},
                                {"added.txt", "added"},
                                {".verified", a.sha256},
                                {".archive.zip", archive}}));
  struct Case {
    const char* name;
    bool linked;
  };
  // "gone.txt" and "added.txt" are left out because the old folder has no such file to compare
  // with.
  const Case cases[] = {
      {"same.txt", true},     {"pkg/deep.py", true},  // the file counts, not how the entry was compressed
      {"changed.txt", false}, {"damaged.txt", false},  {"swapped.txt", false},
      {"forged.py", false},  // the bytes count, not their checksum
      {"big.txt", true},      {"big_tail.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // True when both paths lead to the same file on disk, not merely to equal content, which is
    // what tells a hard link from a fresh copy. For "swapped.txt" it follows the link, so a new
    // file tied to "elsewhere.txt" would be noticed too.
    EXPECT_EQ(fs::equivalent(folder / c.name, old / c.name), c.linked);
  }
  // A linked file outlives the folder it came from, deleted as the next
  // start's clean-up deletes it (this process's clean-ups keep what it
  // installed).
  shell::bundles::remove_tree(old);
  EXPECT_FALSE(fs::exists(old));
  // With hard links the data stays until its last name is removed, so deleting the old folder
  // takes away only one of the two names.
  EXPECT_EQ(read_file(folder / "same.txt"), "same");
}

TEST_F(Install, AFolderToReuseThatIsMissingOnlyMeansEverythingIsExtracted) {
  const std::string archive = zip({{"a.txt", "a"}});
  const Announced a = announce(archive, "1.1.0");
  Store store(_root, "0.0.1");
  // Nothing was installed as 1.0.0, so the folder offered for reuse does not exist. That must not
  // make the install fail.
  const fs::path folder =
      store.install({"1.1.0", a.sha256, a.signature, 1}, archive, _public_key, _root / "1.0.0");
  EXPECT_EQ(read_file(folder / "a.txt"), "a");
}

}  // namespace
