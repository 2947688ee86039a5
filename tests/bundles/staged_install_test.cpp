// Installing a download staged in the bundles folder as it arrived, and the
// inflation of entries on both of the unpacker's paths (whole in one call,
// or streamed for large ones).
#include <sys/stat.h>

#include <functional>

#include "install_test.h"
#include "zip_builder.h"

namespace {

using namespace installtest;
using shell::bundles::BundleError;
using shell::bundles::StagedArchive;
using shell::bundles::Store;
using ziptest::Entry;

using StagedInstall = Sandbox;

// Compared as a prefix only, so the tests do not depend on the text that follows it.
const std::string FAILED = "內容包解壓失敗：";

// The one staged file of the bundles folder.
fs::path staged_file(const fs::path& root) {
  // directory_iterator throws when the staging folder does not exist, so call this only while an
  // archive is staged.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(root / shell::bundles::STAGING_FOLDER))
    files.push_back(entry.path());
  // A failed EXPECT does not return, so the next line must still cope with an empty list, on which
  // front() would be undefined.
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? fs::path() : files.front();
}

// Tells a moved file from a copied one: a rename within a file system keeps the inode number,
// while a copy that exists beside its source has another. After a failed stat the zeroed struct
// gives 0.
ino_t inode(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_ino;
}

TEST_F(StagedInstall, TheStagedFileBecomesTheKeptArchiveUnchanged) {
  std::string big;
  // Numbered lines differ from one another, so a piece that is lost, repeated or misplaced shows
  // up when the contents are compared.
  for (int line = 0; big.size() < 3'000'000; ++line) big += "line " + std::to_string(line) + "\n";
  const std::string archive = ziptest::build({{"a.txt", "a"}, {"big.txt", big}});
  const Announced a = announce(archive, "1.0.0");
  Store store(_root, "0.0.1");
  StagedArchive staged = store.stage();
  // In uneven pieces, as a transfer hands them over.
  for (std::size_t at = 0; at < archive.size(); at += 70'001)
    staged.append(std::string_view(archive).substr(at, 70'001));
  EXPECT_EQ(staged.size(), archive.size());
  // Taken before install(), which receives the staged archive by move; afterwards the file is
  // looked up inside the version folder.
  const ino_t written = inode(staged_file(_root));

  const fs::path folder =
      store.install({"1.0.0", a.sha256, a.signature, 1}, std::move(staged), _public_key);
  EXPECT_EQ(
      tree(folder),
      (Tree{{"a.txt", "a"}, {"big.txt", big}, {".verified", a.sha256}, {".archive.zip", archive}}));
  // The very file the download went into: never written a second time.
  EXPECT_EQ(inode(folder / ".archive.zip"), written);
  // Seen from the root, the version folder is all there is: a staging folder left behind would
  // make the trees differ.
  EXPECT_EQ(tree(_root), (Tree{{"1.0.0", "<dir>"},
                               {"1.0.0/a.txt", "a"},
                               {"1.0.0/big.txt", big},
                               {"1.0.0/.verified", a.sha256},
                               {"1.0.0/.archive.zip", archive}}));
}

TEST_F(StagedInstall, AnArchiveWrittenOutOfOrderInstallsAsIfAppended) {
  std::string big;
  for (int line = 0; big.size() < 2'500'000; ++line) big += "row " + std::to_string(line) + "\n";
  const std::string archive = ziptest::build({{"a.txt", "a"}, {"big.txt", big}});
  const Announced a = announce(archive, "1.0.0");
  Store store(_root, "0.0.1");
  StagedArchive staged = store.stage();
  // Back to front, as a partial download writes the records it reuses
  // before the changed ones arrive; then the last piece by append, which
  // continues after the furthest byte.
  constexpr std::size_t piece = 300'007;
  // Start of the last piece. The -1 keeps that piece from being empty when the size is an exact
  // multiple: 900,021 bytes are three pieces, and (900,020 / 300,007) * 300,007 gives 600,014, not
  // 900,021.
  const std::size_t last = (archive.size() - 1) / piece * piece;
  // With last = 600,014 this places at 300,007 and then at 0. The offset is a multiple of the
  // piece and is tested before the subtraction, so the unsigned value cannot wrap.
  for (std::size_t at = last; at > 0;) {
    at -= piece;
    staged.place(at, std::string_view(archive).substr(at, piece));
  }
  // The final placement was at offset 0, yet the size is the end of the furthest piece, not of the
  // latest one.
  EXPECT_EQ(staged.size(), last);
  staged.append(std::string_view(archive).substr(last));
  EXPECT_EQ(staged.size(), archive.size());

  const fs::path folder =
      store.install({"1.0.0", a.sha256, a.signature, 1}, std::move(staged), _public_key);
  EXPECT_EQ(
      tree(folder),
      (Tree{{"a.txt", "a"}, {"big.txt", big}, {".verified", a.sha256}, {".archive.zip", archive}}));
}

TEST_F(StagedInstall, AStagedArchiveThatFailsOrIsAbandonedLeavesNothing) {
  const std::string archive = ziptest::build({{"a.txt", "a"}});
  const Announced a = announce(archive, "1.0.0");
  // Announced for the same version but different content: its digest and signature are well formed
  // and simply belong to another archive.
  const Announced other = announce(ziptest::build({{"b.txt", "b"}}), "1.0.0");
  struct Case {
    const char* what;
    // Takes the staged archive by value, so it is destroyed by the time the call is over, whether
    // that returns or throws, and the check for leftovers can follow at once.
    std::function<void(Store&, StagedArchive)> run;
    std::string error;  // "" for none
  };
  const auto install = [&](const std::string& version, const std::string& sha256,
                           const std::string& signature) {
    // Captures copies: the parameters are references that end with the outer call, while the
    // returned function runs after it.
    return [=, this](Store& store, StagedArchive staged) {
      store.install({version, sha256, signature, 1}, std::move(staged), _public_key);
    };
  };
  const Case cases[] = {
      {"abandoned half way",
       [&](Store&, StagedArchive staged) {
         staged.append(std::string_view(archive).substr(0, 10));
       },
       ""},
      {"too big",
       [&](Store&, StagedArchive staged) {
         // The first two appends add up to exactly MAX_SIZE; the single byte after them goes one
         // over.
         staged.append(archive);
         staged.append(std::string(shell::bundles::MAX_SIZE - archive.size(), 'x'));
         staged.append("!");
       },
       "內容包太大"},
      {"short: the digest fails",
       [&](Store& store, StagedArchive staged) {
         staged.append(std::string_view(archive).substr(0, archive.size() - 1));
         install("1.0.0", a.sha256, a.signature)(store, std::move(staged));
       },
       "檔案雜湊不符"},
      {"placed with a gap: the digest fails",
       [&](Store& store, StagedArchive staged) {
         // Bytes 10 to 19 are never written, but the second piece reaches the archive's real end.
         // The length is therefore right and only the digest can give the gap away.
         staged.place(0, std::string_view(archive).substr(0, 10));
         staged.place(20, std::string_view(archive).substr(20));
         install("1.0.0", a.sha256, a.signature)(store, std::move(staged));
       },
       "檔案雜湊不符"},
      {"placed past the size limit",
       [&](Store&, StagedArchive staged) { staged.place(shell::bundles::MAX_SIZE - 1, "!!"); },
       "內容包太大"},
      {"another archive's digest",
       [&](Store& store, StagedArchive staged) {
         staged.append(archive);
         install("1.0.0", other.sha256, a.signature)(store, std::move(staged));
       },
       "檔案雜湊不符"},
      {"bad signature",
       [&](Store& store, StagedArchive staged) {
         // The digest matches here, so that check passes and the signature decides.
         staged.append(archive);
         install("1.0.0", a.sha256, other.signature)(store, std::move(staged));
       },
       "簽章驗證失敗"},
      {"bad version",
       [&](Store& store, StagedArchive staged) {
         // Digest and signature are those of a valid archive announced as 1.0.0. The expected
         // message is about the version's form, so that must be reported ahead of a signature
         // mismatch.
         staged.append(archive);
         install("v1", a.sha256, a.signature)(store, std::move(staged));
       },
       "版本號格式錯誤：'v1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store store(_root, "0.0.1");
    std::string error;
    try {
      c.run(store, store.stage());
    } catch (const BundleError& e) {
      error = e.what();
    }
    // Without an exception the text stays empty, which is what the abandoned case expects.
    EXPECT_EQ(error, c.error);
    expect_nothing_left();
  }
  // A file that no longer holds what was appended fails like a bad
  // download, before anything is unpacked.
  Store store(_root, "0.0.1");
  StagedArchive staged = store.stage();
  staged.append(archive);
  // Empties the file by its path while the staged archive still counts all the bytes. The error
  // expected below is the unpacking one, not the digest mismatch of the short and gapped cases.
  write_file(staged_file(_root), "");
  std::string error;
  try {
    store.install({"1.0.0", a.sha256, a.signature, 1}, std::move(staged), _public_key);
  } catch (const BundleError& e) {
    error = e.what();
  }
  EXPECT_TRUE(error.starts_with(FAILED)) << error;
  expect_nothing_left();
}

// ---- lying entries, on both inflate paths ----------------------------------

std::uint32_t u32_at(const std::string& s, std::size_t at) {
  // Little-endian, read from the highest byte down: 50 4b 03 04 gives 0x04, 0x0403, 0x04034b and
  // finally 0x04034b50. The cast stops bytes of 0x80 and above from being sign-extended.
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
// Overwrites two bytes in place, low byte first; higher bits of v are dropped and the string is
// not extended.
void put_u16(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>((v >> 8) & 0xff);
}
void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
  // Low half first: 0x04034b50 is stored as 0x4b50 followed by 0x0403.
  put_u16(s, at, v & 0xffff);
  put_u16(s, at + 2, v >> 16);
}
// Where the first central directory record starts (the end record is the
// last 22 bytes: no comment).
std::size_t central(const std::string& archive) {
  // In the end record the directory's offset follows the signature (4 bytes), four 16-bit fields
  // (8) and the directory's size (4), hence 16.
  return u32_at(archive, archive.size() - 22 + 16);
}

TEST_F(StagedInstall, LyingEntriesAreRefusedWhetherInflatedWholeOrStreamed) {
  // Above the size up to which an entry is inflated in one call.
  const std::string large(9 * 1024 * 1024, 'L');
  const std::string small(1000, 's');
  // nullopt leaves a field to build(), which then fills in the true value, so each case can lie
  // about one thing at a time.
  const auto lying = [](Entry e, std::optional<std::uint32_t> size,
                        std::optional<std::uint32_t> crc) {
    e.size = size;
    e.crc = crc;
    return e;
  };
  std::string varied;
  // Gives 0, 919, 838, 757 and so on. A run of one letter would deflate to a handful of bytes;
  // this leaves a stream long enough to be cut in the middle.
  for (int i = 0; varied.size() < 1000; ++i) varied += std::to_string(i * 7919 % 1000) + " ";
  const std::string varied_deflated = ziptest::deflate_raw(varied);
  const std::string cut = varied_deflated.substr(0, varied_deflated.size() / 2);
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::function<void(std::string&)> patch;  // of the built archive; may be empty
    bool installs;
  };
  // The patches use fixed offsets. The first local header starts at byte 0, with its name length
  // at 26 and its extra field length at 28; a central directory record holds the offset of its
  // local header at 42.
  const Case cases[] = {
      {"small, honest", {{"a", small}}, {}, true},
      {"large, honest", {{"a", large}, {"b", small, ziptest::STORE}}, {}, true},
      {"large stored, honest", {{"a", large, ziptest::STORE}}, {}, true},
      {"small, more data than declared", {lying({"a", small}, 999, std::nullopt)}, {}, false},
      {"small, less data than declared", {lying({"a", small}, 1001, std::nullopt)}, {}, false},
      {"small, declared empty", {lying({"a", small}, 0, std::nullopt)}, {}, false},
      {"small, bad CRC", {lying({"a", small}, std::nullopt, 7)}, {}, false},
      {"large, more data than declared",
       {lying({"a", large}, large.size() - 1, std::nullopt)},
       {},
       false},
      {"large, less data than declared",
       {lying({"a", large}, large.size() + 1, std::nullopt)},
       {},
       false},
      {"large, bad CRC", {lying({"a", large}, std::nullopt, 7)}, {}, false},
      {"bomb: a large entry declared small", {lying({"a", large}, 100, std::nullopt)}, {}, false},
      {"large stored, bad CRC", {lying({"a", large, ziptest::STORE}, std::nullopt, 7)}, {}, false},
      {"stored, shorter than declared",
       {lying({"a", small, ziptest::STORE}, 1001, std::nullopt)},
       {},
       false},
      {"deflate stream cut short",
       {[&] {
         // Size and CRC still come from the full text and the compressed size from the cut stream,
         // so the headers are consistent and only the end of the stream is absent.
         Entry e{"a", varied};
         e.payload = cut;
         return e;
       }()},
       {},
       false},
      {"local header signature damaged", {{"a", small}}, [](std::string& z) { z[0] = 'X'; }, false},
      {"local header's name runs past the end",
       {{"a", small}},
       [](std::string& z) { put_u16(z, 26, 0xffff); },
       false},
      {"local header's extra field runs past the end",
       {{"a", small}},
       [](std::string& z) { put_u16(z, 28, 0xffff); },
       false},
      {"central directory points past the end",
       {{"a", small}},
       [](std::string& z) { put_u32(z, central(z) + 42, static_cast<std::uint32_t>(z.size())); },
       false},
      {"central directory points into the directory",
       {{"a", small}},
       [](std::string& z) { put_u32(z, central(z) + 42, static_cast<std::uint32_t>(central(z))); },
       false},
      {"second entry's data overlaps the directory end",
       {{"a", small}, {"b", small}},
       [](std::string& z) {
         // The second record's compressed size grows past the archive's end.
         const std::size_t second = central(z) + 46 + 1;
         // A central record is 46 bytes plus its name, here one letter, so the second starts 47
         // bytes after the first. Its compressed size is at offset 20.
         put_u32(z, second + 20, static_cast<std::uint32_t>(z.size()));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string archive = ziptest::build(c.entries);
    // Calling an empty std::function would throw, so cases without a patch are skipped.
    if (c.patch) c.patch(archive);
    const std::string error = install_error(archive);
    if (c.installs) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(read_file(_root / "1.0.0" / "a"), c.entries.front().data);
    } else {
      EXPECT_TRUE(error.starts_with(FAILED)) << error;
      expect_nothing_left();
    }
    // Cleared after each case, so that what an honest archive installed is not there when the next
    // case expects an empty folder.
    std::error_code ec;
    fs::remove_all(_root, ec);
  }
}

}  // namespace
