// The release tool drives the real binary: keygen, pack and sign must produce
// exactly what Store::install accepts; publish's files are what the server
// sends.
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/bundles/plan.h"
#include "tests/bundles/install_test.h"
#include "tests/bundles/zip_builder.h"
#include "tests/support/release_tool.h"

namespace {

using namespace installtest;

using Outcome = testing_support::ToolRun;

// Relative names in the tool's arguments and the paths the tests build under _sandbox meet in the
// same folder: "keygen keys" writes what the tests read as _sandbox / "keys".
class ReleaseTool : public Sandbox {
 protected:
  Outcome run(const std::string& args) const {
    return testing_support::run_release_tool(_sandbox, args);
  }

  // A bundle folder as a developer leaves it: sources, byte code caches.
  fs::path make_bundle(const std::string& name) const {
    // The two cache files are bait: BUNDLE_FILES lists neither, so pack has to leave them out. The
    // Chinese name and content check that non-ASCII text survives the round trip.
    const fs::path b = _sandbox / name;
    write_file(b / "client" / "__init__.py", "def launch(info):\n    pass\n");
    write_file(b / "client" / "__pycache__" / "__init__.cpython-311.pyc", "cache");
    write_file(b / "common" / "util.py", "X = 1\n");
    write_file(b / "common" / "stale.pyc", "cache");
    write_file(b / "mt" / "資料.txt", "內容");
    write_file(b / "version.txt", "1.2.0");
    return b;
  }
};

// The bytes a gzip file decodes to, by zlib rather than the libdeflate that
// wrote it; nothing when it is not one whole, valid gzip stream.
std::optional<std::string> gunzip(const std::string& gz) {
  // The zeroed struct matters: null allocator fields make zlib use its own malloc and free.
  z_stream z{};
  // Adding 16 to the window bits makes inflate demand a gzip header and check the trailer's CRC
  // and length; a bare zlib stream is an error.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  std::string out;
  // zlib's next_in may be declared without const, hence the cast; inflate does not write to its
  // input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Z_OK means progress was made and more may follow, so a full buffer simply leads to another
  // round. Input that is cut short cannot loop for ever: once nothing is left to read or write,
  // inflate returns Z_BUF_ERROR, which ends the loop.
  while (rc == Z_OK) {
    char buffer[65536];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  // Leftover input counts as failure too, so bytes after the trailer, even a second gzip member,
  // give nullopt.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// A file's inode and digest: a file written anew has another inode even when
// its bytes are the same.
std::pair<ino_t, std::string> identity(const fs::path& file) {
  struct stat st {};
  // A missing file gives inode 0 and an empty digest, which differs from the identity of a file
  // that exists.
  if (::stat(file.c_str(), &st) != 0) return {0, ""};
  return {st.st_ino, shell::signing::sha256_hex(read_file(file))};
}

// What make_bundle's folder must look like once packed and installed, with folders marked "<dir>"
// and no byte code caches. The store's own two files are added by the test.
const Tree BUNDLE_FILES = {
    {"client", "<dir>"},      {"client/__init__.py", "def launch(info):\n    pass\n"},
    {"common", "<dir>"},      {"common/util.py", "X = 1\n"},
    {"mt", "<dir>"},          {"mt/資料.txt", "內容"},
    {"version.txt", "1.2.0"},
};

// Follows one bundle through the whole chain: the key from keygen's output, the archive from pack
// and the fields from sign go into Store::install unchanged, so a disagreement between tool and
// shell at any step fails here.
TEST_F(ReleaseTool, KeygenPackSignRoundTripIntoInstall) {
  const Outcome keygen = run("keygen keys");
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  // The public key is the first line of standard output, taken without its line end.
  const std::string public_key = keygen.out.substr(0, keygen.out.find('\n'));
  EXPECT_EQ(public_key.size(), 44u);
  struct stat st {};
  ASSERT_EQ(::stat((_sandbox / "keys" / "release-key.pem").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; 0600 leaves the private key readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  make_bundle("bundle");
  ASSERT_EQ(run("pack bundle out.zip").status, 0);
  const Outcome sign = run("sign --key keys/release-key.pem --version 1.2.0 --min-shell 1 out.zip");
  ASSERT_EQ(sign.status, 0) << sign.err;
  // ordered_json keeps the keys as printed, so the comparison below checks their order as well;
  // plain json would sort them by name.
  const auto release = nlohmann::ordered_json::parse(sign.out);
  std::vector<std::string> keys;
  for (const auto& item : release.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "min_shell", "sha256", "signature"}));

  const std::string archive = read_file(_sandbox / "out.zip");
  const shell::bundles::Store store(_root, "0.0.1");
  // The braces follow the order of the release's fields, with min_shell last, not the order in
  // which sign prints them.
  const fs::path folder = store.install(
      {release["version"], release["sha256"], release["signature"], release["min_shell"]}, archive,
      public_key);
  Tree expected = BUNDLE_FILES;
  // Besides the bundle's files, install leaves the archive's digest in .verified and the archive
  // itself in .archive.zip.
  expected[".verified"] = shell::signing::sha256_hex(archive);
  expected[".archive.zip"] = archive;
  EXPECT_EQ(tree(folder), expected);

  // The default minimum shell is this shell's version; another one is bound.
  const auto plain = nlohmann::ordered_json::parse(
      run("sign --key keys/release-key.pem --version 1.2.0 out.zip").out);
  EXPECT_EQ(plain["min_shell"], 1);
  const auto two = nlohmann::ordered_json::parse(
      run("sign --min-shell 2 --version 1.2.0 --key keys/release-key.pem out.zip").out);
  // The signature was made for a minimum shell of 2 but is presented with 1. Version and archive
  // are those installed above, so the refusal must come from min_shell being covered by the
  // signature.
  EXPECT_THROW(store.install({"1.2.0", two["sha256"], two["signature"], 1}, archive, public_key),
               shell::bundles::BundleError);
}

TEST_F(ReleaseTool, PackIsReproducibleAndSorted) {
  make_bundle("one");
  ASSERT_EQ(run("pack one a.zip").status, 0);
  // The same tree made in another order, at other times, with other modes.
  const fs::path two = _sandbox / "two";
  // Files are created in the reverse of name order, and without the caches that "one" has, so
  // equal archives also show that caches leave no trace.
  write_file(two / "version.txt", "1.2.0");
  write_file(two / "mt" / "資料.txt", "內容");
  write_file(two / "common" / "util.py", "X = 1\n");
  write_file(two / "client" / "__init__.py", "def launch(info):\n    pass\n");
  ::chmod((two / "common" / "util.py").c_str(), 0755);
  // A million seconds after the epoch is 12 January 1970, earlier than 1980, where the dates of a
  // zip entry begin.
  struct utimbuf old_times {
    1'000'000, 1'000'000
  };
  ::utime((two / "version.txt").c_str(), &old_times);
  ASSERT_EQ(run("pack two b.zip").status, 0);

  const std::string a = read_file(_sandbox / "a.zip");
  EXPECT_EQ(a, read_file(_sandbox / "b.zip"));
  std::vector<std::string> names;
  const auto plan = shell::bundles::check_archive(a, 100'000'000);
  // Each file holds an index into plan.paths. The names are compared in the plan's order and must
  // not be sorted here, or the check on order would prove nothing.
  for (const auto& f : plan.files) names.push_back(plan.paths[f.path]);
  EXPECT_EQ(names, (std::vector<std::string>{"client/__init__.py", "common/util.py", "mt/資料.txt",
                                             "version.txt"}));
}

// The server sends <V>.zip.index.gz as it is to shells that accept gzip: it
// must decode to exactly the index, carry no time stamp, stay untouched by a
// republish, and be made anew whenever it is not what the tool makes.
TEST_F(ReleaseTool, PublishWritesTheIndexGzipAndRepairsIt) {
  ASSERT_EQ(run("keygen keys").status, 0);
  make_bundle("bundle");
  const std::string with_folder =
      "publish --site site --version 1.2.0 --key keys/release-key.pem bundle";
  const Outcome first = run(with_folder);
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path index_file = _sandbox / "site/api/app/bundle/1.2.0.zip.index";
  const fs::path gz_file = index_file.string() + ".gz";
  // Taken before any republish, these are the baseline for every later comparison.
  const auto index = identity(index_file), gz = identity(gz_file);
  const std::string gz_bytes = read_file(gz_file);
  // gunzip's nullopt never equals a string, so an invalid stream fails here as well.
  EXPECT_EQ(gunzip(gz_bytes), read_file(index_file));
  ASSERT_GE(gz_bytes.size(), 10u);
  // In a gzip header byte 3 holds the flags and bytes 4 to 7 the modification time. Zero flags
  // mean that no file name follows.
  EXPECT_EQ(gz_bytes.substr(3, 5), std::string(5, '\0')) << "no name, no time stamp";

  // The second form names neither key nor folder, so it has to work from what the first publish
  // left in the site.
  for (const std::string& again :
       {with_folder, std::string("publish --site site --version 1.2.0")}) {
    const Outcome r = run(again);
    ASSERT_EQ(r.status, 0) << again << ": " << r.err;
    EXPECT_EQ(identity(index_file), index) << again;
    EXPECT_EQ(identity(gz_file), gz) << again;
  }

  // The same index in another gzip header is valid but not what the tool
  // makes, as if another libdeflate had written it.
  std::string other_header = gz_bytes;
  // Byte 9 of the header names the operating system and plays no part in decoding, so the data and
  // its CRC stay valid.
  other_header[9] = 3;
  ASSERT_EQ(gunzip(other_header), read_file(index_file));
  const std::pair<const char*, std::optional<std::string>> damaged[] = {
      {"removed", std::nullopt},
      {"cut short", gz_bytes.substr(0, gz_bytes.size() / 2)},
      {"another header", other_header},
  };
  // Each round starts from the file the previous round repaired.
  for (const auto& [name, content] : damaged) {
    if (content) write_file(gz_file, *content);
    else fs::remove(gz_file);
    const Outcome r = run("publish --site site --version 1.2.0");
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    // Only the digest is compared, since a repaired file may have a new inode. The index was not
    // damaged and must keep its inode too.
    EXPECT_EQ(identity(gz_file).second, gz.second) << name;
    EXPECT_EQ(identity(index_file), index) << name;
    EXPECT_FALSE(fs::exists(gz_file.string() + ".tmp")) << name;
  }
}

TEST_F(ReleaseTool, KeygenNeverOverwritesAKey) {
  ASSERT_EQ(run("keygen keys").status, 0);
  const std::string key = read_file(_sandbox / "keys" / "release-key.pem");
  const Outcome again = run("keygen keys");
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  // No public key may be printed for a key that was not made.
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(read_file(_sandbox / "keys" / "release-key.pem"), key);
}

TEST_F(ReleaseTool, BadInputFailsWithAClearMessage) {
  ASSERT_EQ(run("keygen keys").status, 0);
  make_bundle("bundle");
  ASSERT_EQ(run("pack bundle good.zip").status, 0);
  // On POSIX systems a backslash is an ordinary character, so this is one file named a\b.py.
  write_file(_sandbox / "backslash" / "a\\b.py", "x");
  write_file(_sandbox / "linked" / "real.py", "x");
  // The link leads to a real file beside it, so pack must object to the link itself, not to a
  // missing target.
  fs::create_symlink("real.py", _sandbox / "linked" / "link.py");
  fs::create_directories(_sandbox / "empty" / "__pycache__");
  write_file(_sandbox / "notzip.txt", "plain text");
  write_file(_sandbox / "evil.zip", ziptest::build({{"../x", "x"}}));
  // What the shell's install refuses beyond the entry names, and one name of
  // 32,768 nested components.
  std::string deep = "a";
  while (deep.size() < 65535) deep += "/a";
  // The name starts with 1 byte and grows by 2 each time, reaching 65,535, the most a zip entry's
  // 16-bit length field can hold.
  write_file(_sandbox / "deep.zip", ziptest::build({{deep, "x"}}));
  write_file(_sandbox / "both.zip", ziptest::build({{"a", "x"}, {"a/b", "y"}}));
  ziptest::Entry encrypted{"secret.txt", "x", ziptest::STORE, ziptest::FLAG_ENCRYPTED};
  write_file(_sandbox / "encrypted.zip", ziptest::build({encrypted}));
  // 12 is the zip format's number for bzip2. The content is not bzip2 data, so the message must
  // come from the method number.
  ziptest::Entry bzip2{"b.txt", "x", 12};
  write_file(_sandbox / "bzip2.zip", ziptest::build({bzip2}));
  std::string too_deep = "toodeep";
  // Gives 65 nested folders below "toodeep", each with a one-letter name, so depth is at fault
  // here while the path stays short.
  for (int i = 0; i < 65; ++i) too_deep += "/d";
  write_file(_sandbox / too_deep / "f.py", "x");

  struct Case {
    std::string args;
    std::string error;  // a part of the message on standard error
  };
  // Apart from the plain usage errors, each case spoils one thing and keeps the rest valid, such
  // as the key and good.zip made above, so that the expected message can come from that fault.
  const Case cases[] = {
      {"", "usage"},
      {"frobnicate", "usage"},
      {"keygen", "usage"},
      {"pack bundle", "usage"},
      {"pack missing out.zip", "not a folder"},
      {"pack backslash out.zip", "a\\b.py"},
      {"pack linked out.zip", "symbolic link"},
      {"pack empty out.zip", "no files"},
      {"pack bundle bundle/out.zip", "inside the bundle folder"},
      {"sign --version 1.2.0 good.zip", "usage"},
      {"sign --key keys/release-key.pem good.zip", "usage"},
      {"sign --key keys/release-key.pem --version 1.2.0 --force good.zip", "--force"},
      {"sign --key keys/release-key.pem --version 1.2 good.zip", "not a valid version"},
      {"sign --key keys/release-key.pem --version 1.2.0 --min-shell two good.zip", "--min-shell"},
      {"sign --key keys/release-key.pem --version 1.2.0 --min-shell -1 good.zip", "--min-shell"},
      {"sign --key keys/release-key.pem --version 1.2.0 missing.zip", "missing.zip"},
      {"sign --key notzip.txt --version 1.2.0 good.zip", "PEM"},
      {"sign --key keys/release-key.pem --version 1.2.0 notzip.txt", "refuse this archive"},
      {"sign --key keys/release-key.pem --version 1.2.0 evil.zip", "不安全的路徑：../x"},
      {"sign --key keys/release-key.pem --version 1.2.0 deep.zip", "不安全的路徑：a/a/a/a/"},
      {"sign --key keys/release-key.pem --version 1.2.0 both.zip", "both a file and a folder"},
      {"sign --key keys/release-key.pem --version 1.2.0 encrypted.zip", "encrypted"},
      {"sign --key keys/release-key.pem --version 1.2.0 bzip2.zip", "compression method"},
      {"pack toodeep out.zip", "不安全的路徑：d/d/d/"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // Refused packs must not leave an archive behind, neither in the sandbox nor inside the bundle
  // folder.
  EXPECT_FALSE(fs::exists(_sandbox / "out.zip"));
  EXPECT_FALSE(fs::exists(_sandbox / "bundle" / "out.zip"));
}

}  // namespace
