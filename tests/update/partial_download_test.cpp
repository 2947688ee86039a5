// Updates that fetch only the changed entries of a release: the record index,
// the range plan, and the update check rebuilding a release from the kept
// archive, with every fault of the server or the index ending in one warning
// and the ordinary download.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive.h"
#include "index_file.h"
#include "shell/bundles/store.h"
#include "shell/update/archive_index.h"
#include "shell/update/partial_download.h"
#include "shell/update/range_plan.h"
#include "shell/net/net.h"
#include "shell/update/update.h"
#include "tests/net/net_test_support.h"
#include "tests/net/test_server.h"
#include "update_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::net::ByteRange;
using shell::update::ArchiveIndex;

// Builds small bundle archives, offers them through a fake site or a loopback TLS server, and
// checks what an update installs, logs and requests. The index and plan tests call their functions
// directly; the rest go through check_update. Archives come from noise by way of make_bundle and
// pack, so equal inputs give equal bytes and only the listed modules, plus VERSION when the
// version text changes, get new records. PartialUpdate installs 1.1.0 with its archive kept and
// publishes 1.2.0 on the site. Table rows that would disturb each other take a copy of the site
// and a data folder of their own.
constexpr const char* SERVER = "https://updates.test";
// The fake site finds its answers by these exact strings, so QUERY must stay equal to what
// check_update builds from the server, the platform and the installed version 1.1.0.
constexpr const char* QUERY = "https://updates.test/api/app/latest?shell=1&os=mac&current=1.1.0";
constexpr const char* ARCHIVE_URL = "https://updates.test/api/app/bundle/1.2.0.zip";
constexpr const char* INDEX_URL = "https://updates.test/api/app/bundle/1.2.0.zip.index";
// With VERSION this gives 41 records. The log texts "39/41" and "38/41" and the fixed record
// numbers used below depend on it.
constexpr int FILES = 40;

// Text that deflate cannot shrink much, so that every entry has a real size.
std::string noise(unsigned seed, std::size_t size) {
  // The engine is seeded explicitly, so a seed gives the same text in each run and in each
  // release. Unchanged modules therefore pack to identical records.
  std::mt19937 random(seed);
  std::string out(size, ' ');
  for (char& c : out) c = static_cast<char>('a' + random() % 26);
  return out;
}

// A bundle folder of FILES modules; `changed` lists the files whose content
// differs from the first release.
fs::path make_bundle(const fs::path& dir, const std::string& version,
                     const std::vector<int>& changed) {
  // The folder name carries the version, so two releases can be built side by side in one
  // temporary folder.
  const fs::path folder = dir / ("bundle-" + version);
  fs::create_directories(folder / "client");
  std::ofstream(folder / "VERSION") << version;
  for (int i = 0; i < FILES; ++i) {
    const bool differs = std::find(changed.begin(), changed.end(), i) != changed.end();
    // Seeds 0 to 39 are the original contents and 1000 to 1039 the changed ones, so a changed
    // module never equals another. The size depends on the number alone: m0 has 1,500 letters and
    // m39 has 2,943, whether changed or not.
    std::ofstream(folder / "client" / ("m" + std::to_string(i) + ".py"))
        << "# " << noise(differs ? 1000 + i : i, 1500 + 37 * i) << "\n";
  }
  return folder;
}

std::string pack(const fs::path& dir, const std::string& version, const std::vector<int>& changed) {
  return release::pack_to_bytes(make_bundle(dir, version, changed));
}

// ---- the index ---------------------------------------------------------

TEST(ArchiveIndex, RecordsOfAPackedArchiveLieEndToEndAndSurviveARelease) {
  updatetest::TempDir dir;
  const std::string first = pack(dir.path(), "1.1.0", {});
  const std::string second = pack(dir.path(), "1.2.0", {7});
  const ArchiveIndex index = shell::update::index_of(first);

  ASSERT_EQ(index.records.size(), FILES + 1u);  // the modules and VERSION
  EXPECT_EQ(index.size, first.size());
  // Runs along the archive: each record must start where the one before it ended, and after the
  // loop this is where the central directory has to begin.
  std::uint64_t at = 0;
  for (const auto& r : index.records) {
    EXPECT_EQ(r.range.offset, at);
    EXPECT_EQ(first.compare(r.range.offset, 4, "PK\x03\x04"), 0);
    EXPECT_EQ(r.sha256, updatetest::sha256_hex(first.substr(r.range.offset, r.range.length)));
    EXPECT_EQ(r.crc32, shell::update::local_header_crc(first, r.range));
    // A zip writer that streams its entries leaves zero here and puts the checksum after the data.
    // A non-zero value shows that the local header itself carries it.
    EXPECT_NE(r.crc32, 0u);
    at = r.range.end();
  }
  EXPECT_EQ(index.central_directory, (ByteRange{at, first.size() - at}));
  EXPECT_EQ(first.compare(at, 4, "PK\x01\x02"), 0);

  // Read back from its file form, the index is the same.
  const ArchiveIndex read =
      shell::update::parse_index(shell::update::index_text(index), first.size());
  EXPECT_EQ(read.size, index.size);
  EXPECT_EQ(read.central_directory, index.central_directory);
  ASSERT_EQ(read.records.size(), index.records.size());
  for (std::size_t i = 0; i < read.records.size(); ++i) {
    EXPECT_EQ(read.records[i].range, index.records[i].range);
    EXPECT_EQ(read.records[i].sha256, index.records[i].sha256);
    EXPECT_EQ(read.records[i].crc32, index.records[i].crc32);
  }

  // Packing is reproducible: only the changed module's record (and VERSION,
  // which names the release) has a digest the first release lacks.
  std::set<std::string> old_digests;
  // Digests go into a set because records are matched by content, not by position: a changed
  // module may have another packed length and shift what follows it.
  for (const auto& r : index.records) old_digests.insert(r.sha256);
  int fresh = 0;
  for (const auto& r : shell::update::index_of(second).records)
    fresh += !old_digests.contains(r.sha256);
  EXPECT_EQ(fresh, 2);
}

TEST(ArchiveIndex, LayoutRefusesArchivesWithoutAReadableDirectory) {
  updatetest::TempDir dir;
  const std::string good = pack(dir.path(), "1.1.0", {});
  // Start of the central directory, used below to damage bytes at known places inside its first
  // entry.
  const std::uint64_t cd = shell::update::archive_layout(good).central_directory.offset;
  // The truncated case drops one byte only, which is enough to leave the 22-byte end record
  // incomplete.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not a zip", std::string(100, 'x')},
      {"cut before the end record", good.substr(0, good.size() - 1)},
      {"central directory damaged", good.substr(0, cd) + "XXXX" + good.substr(cd + 4)},
      {"entry pointing past the directory",
       [&] {
         // Bytes 42 to 45 of a central directory entry hold the offset of its local header, low
         // byte first. Setting the lower three to 0xff makes it at least 16,777,215, far past an
         // archive made from about 90 KB of text.
         std::string bad = good;
         bad[cd + 42] = '\xff';
         bad[cd + 43] = '\xff';
         bad[cd + 44] = '\xff';
         return bad;
       }()},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_THROW(shell::update::archive_layout(bytes), std::runtime_error) << name;
  }
}

TEST(ArchiveIndex, RefusesHostileIndexes) {
  updatetest::TempDir dir;
  const std::string archive = pack(dir.path(), "1.1.0", {});
  // Starts from a valid index, so that each row below departs from it by its own edit alone. A
  // record is an array of offset, length, digest and local header checksum.
  const json good = json::parse(shell::update::index_text(shell::update::index_of(archive)));
  const std::uint64_t cd = good["central_directory"][0].get<std::uint64_t>();
  const std::string digest(64, 'a');
  using Edit = std::function<void(json&)>;
  const std::pair<const char*, Edit> cases[] = {
      {"top level is an array", [](json& j) { j = json::array(); }},
      {"unknown format", [](json& j) { j["format"] = 2; }},
      {"size missing", [](json& j) { j.erase("size"); }},
      {"size negative", [](json& j) { j["size"] = -1; }},
      {"size beyond the limit", [&](json& j) { j["size"] = archive.size() + 1; }},
      {"size wraps around", [](json& j) { j["size"] = ~std::uint64_t{0}; }},
      {"directory not reaching the end",
       [](json& j) {
         // The directory now stops one byte before the size the index states, so the last byte of
         // the archive belongs to nothing.
         j["central_directory"][1] = j["central_directory"][1].get<std::uint64_t>() - 1;
       }},
      {"directory beyond the end",
       [&](json& j) {
         j["central_directory"] = {archive.size() + 5, 22};
       }},
      {"directory too short",
       [&](json& j) {
         // Reaches the end of the archive exactly, but ten bytes cannot hold even the 22-byte end
         // record of a zip.
         j["central_directory"] = {archive.size() - 10, 10};
       }},
      {"records missing", [](json& j) { j.erase("records"); }},
      {"first record not at 0", [](json& j) { j["records"][0][0] = 1; }},
      {"overlapping records",
       [](json& j) { j["records"][1][0] = j["records"][1][0].get<std::uint64_t>() - 1; }},
      {"gap between records",
       [](json& j) { j["records"][0][1] = j["records"][0][1].get<std::uint64_t>() - 1; }},
      {"record running into the directory",
       [](json& j) {
         // Only the last record grows, by one byte, so the records still follow each other and the
         // clash is with the directory alone.
         auto& last = j["records"].back();
         last[1] = last[1].get<std::uint64_t>() + 1;
       }},
      {"record too short for a header", [](json& j) { j["records"][0][1] = 29; }},
      {"record length wraps around", [](json& j) { j["records"][0][1] = ~std::uint64_t{0} - 5; }},
      {"record with a string offset", [](json& j) { j["records"][0][0] = "0"; }},
      {"digest in upper case", [&](json& j) { j["records"][0][2] = std::string(64, 'A'); }},
      {"digest too short", [&](json& j) { j["records"][0][2] = digest.substr(1); }},
      {"local header checksum missing", [](json& j) { j["records"][0].erase(3); }},
      {"local header checksum beyond 32 bits", [](json& j) { j["records"][0][3] = 1ull << 32; }},
      {"records ending before the directory",
       [](json& j) { j["records"].erase(j["records"].size() - 1); }},
      {"absurd record count",
       [&](json& j) {
         j["records"] = json::array();
         // The bound is inclusive on purpose: cd / 30 + 1 records of 30 bytes, the size of a bare
         // local header, cannot fit before the directory. With cd at 3,000 that is 101 records
         // covering 3,030 bytes.
         for (std::uint64_t i = 0; i <= cd / 30; ++i)
           j["records"].push_back({i * 30, 30, digest, 0});
       }},
  };
  // The control: the unedited index passes with the same limit, so the throws below come from the
  // edits and not from the test data. The limit equals the archive's size, which makes one byte
  // more already too large.
  ASSERT_NO_THROW(shell::update::parse_index(good.dump(), archive.size()));
  EXPECT_THROW(shell::update::parse_index("{\"format\": 1", archive.size()), std::runtime_error);
  for (const auto& [name, edit] : cases) {
    json bad = good;
    edit(bad);
    EXPECT_THROW(shell::update::parse_index(bad.dump(), archive.size()), std::runtime_error)
        << name;
  }
}

// ---- the plan ----------------------------------------------------------

ArchiveIndex synthetic_index(const std::vector<std::uint64_t>& lengths) {
  ArchiveIndex index;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // Digests differ in their last letter only, 'a' for the first record, 'b' for the second and
    // so on. That stays within the alphabet for up to 26 records.
    index.records.push_back({{at, lengths[i]}, std::string(63, '0') + static_cast<char>('a' + i)});
    at += lengths[i];
  }
  // The directory is a fixed 100 bytes after the last record. Ten records of 1,000 bytes give a
  // directory at 10,000 and a total size of 10,100.
  index.central_directory = {at, 100};
  index.size = at + 100;
  return index;
}

TEST(RangePlan, ReusesMatchesAndMergesWhatIsLeftIntoFewRanges) {
  // Ten records of 1,000 bytes; the kept archive has some of them.
  const ArchiveIndex index = synthetic_index(std::vector<std::uint64_t>(10, 1000));
  // Places the kept records at 50,000 and up, away from their offsets in the new archive, so a
  // plan that confused the two archives' offsets would not give the expected ranges.
  auto kept_of = [&](std::vector<int> have) {
    std::map<std::string, ByteRange> kept;
    for (int i : have) kept[index.records[i].sha256] = {50'000u + i * 1000u, 1000};
    return kept;
  };
  struct Case {
    const char* name;
    std::vector<int> have;
    std::size_t max_requests;
    std::uint64_t merge_gap;
    std::vector<ByteRange> fetch;
  };
  // The directory is fetched in each row, even with all records kept. In the gap row, records 0
  // and 4 are missing: the 3,000 bytes between them equal the allowed gap and are closed, while
  // the 5,000 before the directory stay open. In the row limited to two requests, the gaps are
  // 1,000 and 7,000 bytes, so the first closes and gives 0 to 3,000.
  const Case cases[] = {
      {"everything kept: the directory alone",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       32,
       0,
       {{10'000, 100}}},
      {"adjacent records are one range", {0, 1, 2, 3, 4, 5, 6, 7}, 32, 0, {{8000, 2100}}},
      {"separate records stay apart",
       {1, 2, 3, 5, 6, 7, 8, 9},
       32,
       0,
       {{0, 1000}, {4000, 1000}, {10'000, 100}}},
      {"a small gap is fetched along",
       {1, 2, 3, 5, 6, 7, 8, 9},
       32,
       3000,
       {{0, 5000}, {10'000, 100}}},
      {"too many ranges: the smallest gap closes",
       {1, 3, 4, 5, 6, 7, 8, 9},
       2,
       0,
       {{0, 3000}, {10'000, 100}}},
      {"a single request covers everything", {1, 3, 5, 7}, 1, 0, {{0, 10'100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan =
        shell::update::plan_ranges(index, kept_of(c.have), c.max_requests, c.merge_gap);
    EXPECT_EQ(plan.fetch, c.fetch);
    // Kept records count as reused even when a merged range fetches their bytes along: in the
    // small-gap row records 1 to 3 lie inside the first range, yet all eight are listed.
    EXPECT_EQ(plan.reuse.size(), c.have.size());
    // The planned cost includes the gaps fetched along, so the small-gap row comes to 5,100 bytes
    // although only 2,100 are missing.
    std::uint64_t total = 0;
    for (const auto& r : c.fetch) total += r.length;
    EXPECT_EQ(plan.fetch_bytes, total);
  }
  // A matching digest with another length is no match.
  std::map<std::string, ByteRange> wrong_length{{index.records[0].sha256, {0, 999}}};
  EXPECT_TRUE(shell::update::plan_ranges(index, wrong_length).reuse.empty());
  // HTTP ranges name their last byte, so 50 bytes from 100 end at 149.
  EXPECT_EQ(shell::net::range_text({100, 50}), "100-149");
}

// ---- the update check --------------------------------------------------

using updatetest::FakeSite;

// How many times `site` fetched the whole archive.
int whole_archives(const FakeSite& site) {
  // Requests for ranges are recorded apart from the plain ones in gets(), so a partial download of
  // the same URL does not count here.
  return static_cast<int>(std::ranges::count(site.gets(), ARCHIVE_URL));
}

// Whole log line for an installed 1.2.0. The next two are only beginnings, for a partial download
// and for giving one up in favour of the full download; a detail follows the colon, so they are
// matched with starts_with.
const std::string DOWNLOADED = "INFO launcher: 已下載內容包 1.2.0";
const std::string PARTIAL = "INFO launcher: 部分下載 1.2.0：";
const std::string FELL_BACK = "WARNING launcher: 內容包 1.2.0 部分下載失敗，改為完整下載：";

// Installs 1.1.0 from `kept` into `store`: the archive it keeps is the one
// later releases are rebuilt from.
void install_kept(shell::bundles::Store& store, const std::string& kept) {
  // The answer is made only for its digest and signature, which the store needs to install the
  // archive under the test key; nothing is served from it.
  const json first = updatetest::release_answer("1.1.0", kept, "/api/app/bundle/1.1.0.zip");
  store.install({"1.1.0", first["sha256"], first["signature"], 1}, kept,
                updatetest::ReleaseKey::get().public_b64);
}

class PartialUpdate : public ::testing::Test {
 protected:
  // The order of these members matters: the log, the store and the packed archive all use the
  // folder, so it must be constructed before them and destroyed after them.
  updatetest::TempDir dir;
  updatetest::LogCapture log{dir.path()};
  shell::bundles::Store store{dir.path() / "bundles", "1.0.0"};
  std::string kept = pack(dir.path(), "1.1.0", {});
  std::string archive;
  FakeSite site;

  void SetUp() override {
    install_kept(store, kept);
    publish(pack(dir.path(), "1.2.0", {7}));
  }

  void publish(const std::string& bytes) {
    // Kept in the member because expect_installed compares the installed archive with it. The
    // release is announced as 1.2.0 whatever version text the bundle holds. The answer gives paths
    // without a host, while the site is keyed by full URLs, so the update check has to resolve
    // them against the server.
    archive = bytes;
    json answer = updatetest::release_answer("1.2.0", archive, "/api/app/bundle/1.2.0.zip");
    answer["index"] = "/api/app/bundle/1.2.0.zip.index";
    site.files[QUERY] = answer.dump();
    site.files[ARCHIVE_URL] = archive;
    site.files[INDEX_URL] = shell::update::index_text(shell::update::index_of(archive));
  }

  shell::update::CheckOutcome check() {
    return shell::update::check_update(
        updatetest::mac_request(SERVER, store, "1.1.0", updatetest::ReleaseKey::get().public_b64,
                                site.fetch(), site.fetch_range()));
  }

  // A data folder of its own, for one row of a table, with 1.1.0 installed
  // there with its kept archive.
  std::unique_ptr<updatetest::RowData> row_data() {
    // A 1.2.0 installed by one row would otherwise still be there for the next, and the exact log
    // comparisons would see the lines of earlier rows.
    auto row = std::make_unique<updatetest::RowData>();
    install_kept(row->store, kept);
    return row;
  }

  int full_downloads() const { return whole_archives(site); }

  // The release ended up installed from exactly the published bytes.
  void expect_installed() {
    EXPECT_TRUE(fs::exists(dir.path() / "bundles/1.2.0/.verified"));
    // Comparing whole archives shows that the rebuilt file matches in its layout as well, not only
    // in the contents of its modules.
    EXPECT_TRUE(testing_support::read_bytes(dir.path() / "bundles/1.2.0" /
                                            shell::bundles::KEPT_ARCHIVE) == archive);
  }
};

TEST_F(PartialUpdate, FetchesOnlyTheChangedRecords) {
  EXPECT_EQ(check().target, "1.2.0");

  expect_installed();
  EXPECT_EQ(full_downloads(), 0);
  // The index is the only plain request after the query; the archive itself is touched through
  // ranges alone.
  EXPECT_EQ(site.gets(), (std::vector<std::string>{QUERY, INDEX_URL}));
  // The changed module, VERSION and the central directory: at most three
  // ranges, a small part of the archive, in one request.
  EXPECT_EQ(site.ranges().size(), 1u);
  EXPECT_LE(site.each_range().size(), 3u);
  // Less than a quarter of the archive travels.
  EXPECT_LT(site.range_bytes() * 4, archive.size());
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], DOWNLOADED);
  // Of 41 records, m7 and VERSION are new, which leaves 39 to reuse.
  EXPECT_TRUE(records[1].starts_with(PARTIAL + "重用 39/41 個項目")) << records[1];
  // Unchanged modules are the older version's files, not copies of them;
  // the changed one is new.
  const fs::path old = dir.path() / "bundles/1.1.0/client",
                 now = dir.path() / "bundles/1.2.0/client";
  EXPECT_TRUE(fs::equivalent(old / "m8.py", now / "m8.py"));
  EXPECT_FALSE(fs::equivalent(old / "m7.py", now / "m7.py"));
}

TEST_F(PartialUpdate, FallsBackToTheFullDownloadOnEveryFault) {
  using Arrange = std::function<void(FakeSite&, const std::string& archive)>;
  // Turns an edit of the parsed index into an arrangement of the site. The edit is captured by
  // value because the returned function runs later, when the argument is gone.
  auto edit_index = [](std::function<void(json&)> edit) {
    return [edit](FakeSite& s, const std::string&) {
      json index = json::parse(s.files[INDEX_URL]);
      edit(index);
      s.files[INDEX_URL] = index.dump();
    };
  };
  struct Case {
    const char* name;
    Arrange arrange;
    std::string reason;  // start of the warning's detail
  };
  // Rows with an empty reason accept whatever detail the warning gives. The other rows pin its
  // beginning, which shows at which step the fault was noticed: reading the index, fetching, or
  // checking the result.
  const Case cases[] = {
      {"no index (404)", [](FakeSite& s, const std::string&) { s.files.erase(INDEX_URL); },
       "伺服器回覆 HTTP 404"},
      {"index larger than its limit",
       [](FakeSite& s, const std::string&) {
         s.files[INDEX_URL] = std::string(shell::update::INDEX_LIMIT + 1, ' ');
       },
       "回覆太大"},
      {"index not JSON", [](FakeSite& s, const std::string&) { s.files[INDEX_URL] = "<html>"; },
       "索引無效"},
      {"overlapping records", edit_index([](json& j) { j["records"][2][0] = 5; }), "索引無效"},
      {"records beyond the archive", edit_index([](json& j) { j["size"] = 30'000'000; }),
       "索引無效"},
      {"absurd record count", edit_index([](json& j) {
         json many = json::array();
         const auto cd = j["central_directory"][0].get<std::uint64_t>();
         for (std::uint64_t i = 0; i <= cd / 30; ++i)
           many.push_back({i * 30, 30, std::string(64, '0'), 0});
         j["records"] = many;
       }),
       "索引無效"},
      {"lying lengths", edit_index([](json& j) {
         // Moves the boundary between two records; the ranges still tile.
         j["records"][7][1] = j["records"][7][1].get<std::uint64_t>() + 10;
         // Record 7 gains ten bytes at its end and record 8 loses the same ten at its start, so
         // both still meet and the index parses. The warning is therefore about a range and not
         // about an invalid index.
         j["records"][8][0] = j["records"][8][0].get<std::uint64_t>() + 10;
         j["records"][8][1] = j["records"][8][1].get<std::uint64_t>() - 10;
       }),
       "範圍"},
      {"index of another release",
       [](FakeSite& s, const std::string&) {
         // Announces the same version, but with module 3 changed instead of module 7, so the index
         // is well formed and describes other bytes than the archive being served.
         updatetest::TempDir other;
         s.files[INDEX_URL] =
             shell::update::index_text(shell::update::index_of(pack(other.path(), "1.2.0", {3})));
       },
       ""},
      {"server ignores Range",
       [](FakeSite& s, const std::string&) {
         s.range_answer = [](const std::string& file, const std::string&) {
           return shell::net::RangeAnswer{200, file, "", ""};
         };
       },
       "回覆太大"},
      {"server answers 200 with the range",
       [](FakeSite& s, const std::string&) {
         // The body is what a correct answer would carry; the status alone makes it unacceptable,
         // since 200 stands for the whole resource.
         s.range_answer = [](const std::string& file, const std::string& range) {
           return shell::net::RangeAnswer{200, FakeSite::ranged(file, range).body, "", ""};
         };
       },
       "伺服器沒有回覆所要求的範圍（HTTP 200）"},
      {"wrong bytes in a range",
       [](FakeSite& s, const std::string&) {
         s.range_answer = [](const std::string& file, const std::string& range) {
           std::string body = FakeSite::ranged(file, range).body;
           // The length stays right, so only a check of the content can notice this. The change
           // applies to each range answer, so asking for the ranges one by one does not help
           // either.
           body[body.size() / 2] ^= 0x55;
           return shell::net::RangeAnswer{206, body, "", ""};
         };
       },
       ""},
      {"range cut short",
       [](FakeSite& s, const std::string&) {
         s.range_answer = [](const std::string& file, const std::string& range) {
           std::string body = FakeSite::ranged(file, range).body;
           // One byte too few, with a status that still claims a proper partial answer.
           body.pop_back();
           return shell::net::RangeAnswer{206, body, "", ""};
         };
       },
       "範圍"},
      {"range request fails",
       [](FakeSite& s, const std::string&) {
         s.range_answer = [](const std::string&, const std::string&) -> shell::net::RangeAnswer {
           // The text of the exception has to come through as the detail of the warning.
           throw std::runtime_error("連線中斷");
         };
       },
       "連線中斷"},
      {"digest of the rebuilt archive fails",
       [](FakeSite& s, const std::string&) {
         json answer = json::parse(s.files[QUERY]);
         // Each record can be fetched and checked correctly here; it is the release's own digest
         // that no longer fits, so the rebuilt archive and the full download are both refused.
         answer["sha256"] = std::string(64, 'f');
         s.files[QUERY] = answer.dump();
       },
       "檔案雜湊不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = row_data();
    // Each row changes a copy, so the fixture's site stays as published for the rows after it.
    FakeSite case_site = site;
    c.arrange(case_site, archive);
    // The expectation is chosen by the row's name: the one beginning with "digest" is the only one
    // where the full download fails too. Renaming a row can therefore change what is checked.
    const bool bad_digest = std::string(c.name).starts_with("digest");

    shell::update::check_update(updatetest::mac_request(
        SERVER, row->store, "1.1.0", updatetest::ReleaseKey::get().public_b64, case_site.fetch(),
        case_site.fetch_range()));

    // Exactly one full download, also when its result is refused: the fallback is not repeated.
    EXPECT_EQ(whole_archives(case_site), 1);
    const auto records = row->log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].starts_with(FELL_BACK + c.reason)) << records[0];
    if (bad_digest) {
      EXPECT_EQ(records[1], "WARNING launcher: 內容包 1.2.0 下載或驗證失敗：檔案雜湊不符");
      EXPECT_FALSE(fs::exists(row->dir.path() / "bundles/1.2.0"));
    } else {
      EXPECT_EQ(records[1], DOWNLOADED);
      EXPECT_TRUE(fs::exists(row->dir.path() / "bundles/1.2.0/.verified"));
    }
  }
}

// A multipart answer that is not exactly the ranges asked for is not used:
// the ranges are asked again one per request, each checked, and the release
// is still rebuilt from ranges.
TEST_F(PartialUpdate, AWrongMultipartAnswerFallsBackToOneRequestPerRange) {
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  using Cut = std::function<nettest::Multipart(const std::string& file, const Ranges& asked)>;
  // The parts `ranges` of `file` (of `complete` bytes), cut as nginx cuts them.
  auto parts = [](const std::string& file, const Ranges& ranges, std::uint64_t complete,
                  const std::string& boundary = "00000000000000000001") {
    // The announced boundary and the closing line are fixed; the parameter changes only the lines
    // between the parts. That lets a row send parts under a boundary the header did not name.
    nettest::Multipart out{"multipart/byteranges; boundary=00000000000000000001", ""};
    for (const auto& r : ranges)
      out.body += nettest::byterange_part(boundary, r, complete, nettest::cut(file, r));
    out.body += "\r\n--00000000000000000001--\r\n";
    return out;
  };
  struct Case {
    const char* name;
    Cut answer;
  };
  const Case cases[] = {
      {"a part missing",
       [&](const std::string& f, const Ranges& a) {
         // Leaves out the first range. This and the row with a[1] need at least two ranges in the
         // request, which is why the answer below calls them only for requests of more than one.
         return parts(f, Ranges(a.begin() + 1, a.end()), f.size());
       }},
      {"parts reordered",
       [&](const std::string& f, const Ranges& a) {
         return parts(f, Ranges(a.rbegin(), a.rend()), f.size());
       }},
      {"parts overlapping",
       [&](const std::string& f, Ranges a) {
         // Works on its own copy of the list: the second part announces and carries one byte more
         // in front than was asked for.
         a[1].first -= 1;
         return parts(f, a, f.size());
       }},
      {"a part of the wrong length",
       [&](const std::string& f, const Ranges& a) {
         auto m = parts(f, a, f.size());
         // The blank line ends the first part's headers, and the four characters skipped are that
         // line break pair. The extra byte lands at the start of the content while the headers
         // still announce the old length.
         m.body.insert(m.body.find("\r\n\r\n") + 4, "x");
         return m;
       }},
      {"parts of another resource",
       [&](const std::string& f, const Ranges& a) { return parts(f, a, f.size() + 1); }},
      {"another boundary",
       [&](const std::string& f, const Ranges& a) {
         return parts(f, a, f.size(), "00000000000000000002");
       }},
      {"garbage",
       [](const std::string&, const Ranges&) {
         // The boundary is "1" and the body is nothing but that character, so the boundary's text
         // occurs everywhere, but never after the two dashes that make it a delimiter.
         return nettest::Multipart{"multipart/byteranges; boundary=1", std::string(500, '1')};
       }},
      {"the first range alone, not multipart",
       [](const std::string& f, const Ranges& a) {
         return nettest::Multipart{"application/zip", nettest::cut(f, a.front())};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = row_data();
    FakeSite case_site = site;
    case_site.range_answer = [&](const std::string& file,
                                 const std::string& range) -> shell::net::RangeAnswer {
      const Ranges asked = nettest::range_list(range);
      // A request for a single range is answered correctly, so the second attempt, one request per
      // range, can succeed. Only the combined request gets the row's answer.
      if (asked.size() == 1) return {206, nettest::cut(file, asked.front()), "", ""};
      auto [type, body] = c.answer(file, asked);
      return {206, std::move(body), std::move(type), ""};
    };

    shell::update::check_update(updatetest::mac_request(
        SERVER, row->store, "1.1.0", updatetest::ReleaseKey::get().public_b64, case_site.fetch(),
        case_site.fetch_range()));

    EXPECT_TRUE(fs::exists(row->dir.path() / "bundles/1.2.0/.verified"));
    EXPECT_EQ(whole_archives(case_site), 0);
    const std::vector<std::string> ranges = case_site.ranges();
    ASSERT_GE(ranges.size(), 3u);
    const std::size_t asked = updatetest::range_list(ranges.front()).size();
    ASSERT_GE(asked, 2u);
    // The combined request comes first and is followed by one for each range it named: with two
    // ranges that makes three.
    EXPECT_EQ(ranges.size(), 1 + asked);
    const auto records = row->log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], DOWNLOADED);
    // The logged count includes the index as well: index, combined request and one per range, so
    // two ranges give four requests.
    EXPECT_TRUE(records[1].starts_with(PARTIAL) &&
                records[1].ends_with("，" + std::to_string(2 + asked) + " 次請求"))
        << records[1];
  }
}

// An index of up to INDEX_LIMIT bytes can nest a couple of million levels;
// reading it must not recurse through them, not even on the 512 KiB stack of
// a secondary thread. Too deep is an invalid index like any other.
TEST_F(PartialUpdate, ADeeplyNestedIndexFallsBackToTheFullDownloadOnASmallStack) {
  const std::string too_deep = FELL_BACK + "索引無效：不是有效的 JSON：巢狀超過 1000 層";
  struct Case {
    const char* field;
    std::size_t depth;  // 0: as deep as INDEX_LIMIT allows
    std::string warning;
  };
  // At 1,000 levels the text still parses and the field's own check refuses it, with another
  // message; that pins the limit from below. The rows with depth 0 go far beyond it and must stop
  // in the parser, whichever field holds the nesting.
  const Case cases[] = {
      {"records", 0, too_deep},
      {"format", 0, too_deep},
      {"size", 0, too_deep},
      {"central_directory", 0, too_deep},
      {"records", 1000, FELL_BACK + "索引無效：項目格式錯誤"},
      {"format", 1000, FELL_BACK + "索引無效：不認得的格式"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.depth));
    const auto row = row_data();
    FakeSite case_site = site;
    json index = json::parse(case_site.files[INDEX_URL]);
    // A placeholder that appears nowhere else in the index, so the nested text can be put into the
    // finished JSON without building so deep a value in memory.
    index[c.field] = "@";
    std::string text = index.dump();
    // A level costs two characters, its opening and its closing bracket. Half of what the limit
    // leaves therefore fills the index up to the limit without passing it, and the quoted
    // placeholder of three characters drops out as well.
    const std::size_t depth = c.depth != 0 ? c.depth
                                           : (shell::update::INDEX_LIMIT - text.size()) / 2;
    text.replace(text.find("\"@\""), 3, updatetest::nested_arrays(depth));
    ASSERT_LE(text.size(), shell::update::INDEX_LIMIT);
    case_site.files[INDEX_URL] = std::move(text);

    // Only the update check runs on the small stack; the setup and the expectations stay on the
    // test's own thread.
    updatetest::run_on_stack(updatetest::SMALL_STACK, [&] {
      shell::update::check_update(updatetest::mac_request(
          SERVER, row->store, "1.1.0", updatetest::ReleaseKey::get().public_b64, case_site.fetch(),
          case_site.fetch_range()));
    });

    EXPECT_EQ(row->log.records(), (std::vector<std::string>{c.warning, DOWNLOADED}));
    EXPECT_TRUE(fs::exists(row->dir.path() / "bundles/1.2.0/.verified"));
  }
}

// The partial attempt and the full download that may follow it share the
// step's one deadline: once it has passed, nothing more is fetched, and the
// start goes on with what is installed.
TEST_F(PartialUpdate, TheStepsDeadlineEndsThePartialAttemptAndWhatWouldFollow) {
  // The seconds in this text come from the total_timeout passed below, so the two have to change
  // together. It says that the update was given up and the installed bundle stays in use.
  const std::string overdue =
      "WARNING launcher: 更新逾時，已放棄：0.5 秒內沒有完成，沿用已安裝的內容包";
  struct Case {
    const char* name;
    std::function<void(FakeSite&)> arrange;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"the index trickles", [](FakeSite& s) { s.trickling.insert(INDEX_URL); }, {overdue}},
      {"the ranges trickle", [](FakeSite& s) { s.trickling.insert(FakeSite::RANGES); }, {overdue}},
      {"a range fails after the deadline",
       [](FakeSite& s) {
         s.range_answer = [](const std::string&, const std::string&) -> shell::net::RangeAnswer {
           // Sleeps past the limit of 500 milliseconds and then fails by itself. The failure is
           // logged as for any other fault, but the full download that would follow is no longer
           // begun.
           std::this_thread::sleep_for(std::chrono::milliseconds(700));
           throw std::runtime_error("連線中斷");
         };
       },
       {FELL_BACK + "連線中斷", overdue}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = row_data();
    FakeSite case_site = site;
    c.arrange(case_site);

    const auto result = shell::update::check_update(
        updatetest::mac_request(SERVER, row->store, "1.1.0",
                                updatetest::ReleaseKey::get().public_b64, case_site.fetch(),
                                case_site.fetch_range()),
        /*total_timeout=*/0.5);

    // The whole outcome is compared, so its message has to be the last log line, and the release
    // that was given up is still named.
    shell::update::CheckOutcome given_up =
        updatetest::failed(updatetest::Category::DOWNLOAD, c.records.back(), "1.2.0");
    given_up.overdue = true;
    EXPECT_EQ(result, given_up);
    EXPECT_EQ(row->log.records(), c.records);
    EXPECT_EQ(whole_archives(case_site), 0);
    EXPECT_FALSE(fs::exists(row->dir.path() / "bundles/1.2.0"));
    // One deadline for every fetch of the step, the query's included.
    ASSERT_GE(case_site.calls.size(), 2u);
    for (const auto& call : case_site.calls) {
      ASSERT_TRUE(call.bounds.deadline.has_value());
      // Equal points in time, not merely similar ones: the deadline is set once for the step. If
      // each fetch computed its own, a slow server could stretch the step with every request.
      EXPECT_EQ(*call.bounds.deadline, *case_site.calls.front().bounds.deadline);
    }
  }
}

TEST_F(PartialUpdate, FetchesADamagedKeptRecordInsteadOfReusingIt) {
  // Damage the data of one module in the kept archive on disk.
  const fs::path kept_file = dir.path() / "bundles/1.1.0" / shell::bundles::KEPT_ARCHIVE;
  const ArchiveIndex old_index = shell::update::index_of(kept);
  const ByteRange damaged = old_index.records[21].range;
  std::string bytes = kept;
  // Flips one bit near the end of the record, in the packed data. The local header and the lengths
  // stay as they were, so the kept record has to be checked by content to be found damaged.
  bytes[damaged.offset + damaged.length - 5] ^= 0x01;
  // Installed files are read-only: the damage replaces the file.
  fs::remove(kept_file);
  std::ofstream(kept_file, std::ios::binary | std::ios::trunc) << bytes;

  check();

  expect_installed();
  EXPECT_EQ(full_downloads(), 0);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  // One fewer than in the undamaged case: m7, VERSION and the damaged record are fetched, which
  // leaves 38 of 41.
  EXPECT_TRUE(records[1].starts_with(PARTIAL + "重用 38/41 個項目")) << records[1];
  // The same record in the new archive was among the ranges fetched.
  const ByteRange again = shell::update::index_of(archive).records[21].range;
  bool covered = false;
  for (const auto& [first, last] : site.each_range()) {
    // Looks for a range that encloses the record, since merging may have widened it. The last byte
    // of a range is inclusive, hence end() - 1.
    covered |= first <= again.offset && last >= again.end() - 1;
  }
  EXPECT_TRUE(covered);
}

TEST_F(PartialUpdate, DownloadsWholeWhenTooLittleCanBeReused) {
  std::vector<int> all;
  for (int i = 0; i < FILES; ++i) all.push_back(i);
  // All modules change, and the different version text changes VERSION too, so no record of the
  // kept archive matches. The site still announces the release as 1.2.0.
  publish(pack(dir.path(), "1.2.0-all", all));

  check();

  expect_installed();
  EXPECT_EQ(full_downloads(), 1);
  // The index was enough to decide, so no range is requested. This is logged as information and
  // not as a warning, because nothing went wrong.
  EXPECT_TRUE(site.ranges().empty());
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{"INFO launcher: 內容包 1.2.0 可重用的部分太少，改為完整下載",
                                      DOWNLOADED}));
}

TEST_F(PartialUpdate, WithoutAnIndexOrAKeptArchiveDownloadsAsBefore) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"answer names no index",
       [this] {
         json answer = json::parse(site.files[QUERY]);
         answer.erase("index");
         site.files[QUERY] = answer.dump();
       }},
      {"index on another server",
       [this] {
         json answer = json::parse(site.files[QUERY]);
         // An index on another host is not fetched at all, as the list of requests below shows;
         // the update goes on as if the answer had named none.
         answer["index"] = "https://elsewhere.test/1.2.0.zip.index";
         site.files[QUERY] = answer.dump();
       }},
      {"no kept archive",
       [this] { fs::remove(dir.path() / "bundles/1.1.0" / shell::bundles::KEPT_ARCHIVE); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updatetest::TempDir case_dir;
    updatetest::LogCapture case_log(case_dir.path());
    // These rows share the fixture's store, so the 1.2.0 installed by the row before has to go
    // first; otherwise expect_installed could pass on its files.
    fs::remove_all(dir.path() / "bundles/1.2.0");
    install_kept(store, kept);
    // The arrangements edit the shared site, so it is put back at the end of the row. The recorded
    // calls are cleared after arranging, to leave only those of this check.
    FakeSite saved = site;
    c.arrange();
    site.calls.clear();

    check();

    EXPECT_EQ(site.gets(), (std::vector<std::string>{QUERY, ARCHIVE_URL}));
    EXPECT_TRUE(site.ranges().empty());
    // Exactly one line: lacking an index or a kept archive is an ordinary case and gives no
    // warning.
    EXPECT_EQ(case_log.records(), std::vector<std::string>{DOWNLOADED});
    expect_installed();
    site = saved;
  }
}

// ---- the real fetch over TLS ---------------------------------------------

// The fake site behind a loopback server over TLS, serving ranges the way
// nginx does, or answering only the first range of a request, or ignoring
// ranges.
class RangeServer : public ::testing::Test {
 protected:
  enum class Ranges { multipart, first_only, ignored };
  testserver::LoopbackEnv env;
  updatetest::TempDir dir;
  FakeSite site;

  void answer_ranges(Ranges mode) {
    switch (mode) {
      case Ranges::multipart:
        // An empty function leaves the fake site to its own range answers, which put several
        // ranges into one multipart reply.
        site.range_answer = nullptr;
        break;
      case Ranges::first_only:
        site.range_answer = [](const std::string& file, const std::string& range) {
          // Cuts the list at its first comma: "0-99,500-599" becomes "0-99". Without a comma, find
          // gives npos and the text stays whole, so requests for single ranges are still answered
          // in full.
          return FakeSite::ranged(file, range.substr(0, range.find(',')));
        };
        break;
      case Ranges::ignored:
        site.range_answer = [](const std::string& file, const std::string&) {
          return shell::net::RangeAnswer{200, file, "", ""};
        };
        break;
    }
  }
};

TEST_F(RangeServer, RealFetchTakesAllRangesInOneRequestOrFallsBackAsTheServerAllows) {
  const std::string kept = pack(dir.path(), "1.1.0", {});
  const std::string archive = pack(dir.path(), "1.2.0", {5, 30});
  json answer = updatetest::release_answer("1.2.0", archive, "/api/app/bundle/1.2.0.zip");
  answer["index"] = "/api/app/bundle/1.2.0.zip.index";
  // Keyed by path and not by full URL as in the tests above, because the loopback server's address
  // is known only once it runs.
  site.files["/api/app/latest"] = answer.dump();
  site.files["/api/app/bundle/1.2.0.zip"] = archive;
  site.files["/api/app/bundle/1.2.0.zip.index"] =
      shell::update::index_text(shell::update::index_of(archive));

  struct Case {
    const char* name;
    Ranges mode;
  };
  const Case cases[] = {{"ranges in one multipart answer", Ranges::multipart},
                        {"one range per answer", Ranges::first_only},
                        {"ranges ignored", Ranges::ignored}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ranges(c.mode);
    testserver::Server server(site.serve(), {testserver::Tls{"localhost"}, false});
    updatetest::TempDir data;
    updatetest::LogCapture log(data.path());
    shell::bundles::Store store(data.path() / "bundles", "1.0.0");
    install_kept(store, kept);

    // The real fetch functions take the place of the fake ones here, so the Range header and the
    // parsing of multipart answers go through an actual connection.
    shell::update::check_update(updatetest::mac_request(
        server.url(), store, "1.1.0", updatetest::ReleaseKey::get().public_b64,
        shell::net::http_get, shell::net::http_get_range));

    EXPECT_TRUE(fs::exists(data.path() / "bundles/1.2.0/.verified"));
    const auto records = log.records();
    int whole = 0;
    std::vector<std::string> ranges;
    for (const auto& r : server.requests()) {
      if (r.target != "/api/app/bundle/1.2.0.zip") continue;
      const std::string range = r.header("Range");
      // Requests for the archive are told apart by their Range header alone; one without it asks
      // for the whole file. A server that ignores ranges still receives the header, so those
      // requests count as ranges.
      if (range.empty()) ++whole;
      else ranges.push_back(range);
    }
    ASSERT_FALSE(ranges.empty());
    // The two changed modules, VERSION and the central directory, asked
    // for together first.
    const std::size_t asked = nettest::range_list(ranges.front().substr(6)).size();
    EXPECT_GE(asked, 2u);
    ASSERT_EQ(records.size(), 2u);
    switch (c.mode) {
      case Ranges::multipart:
      case Ranges::first_only: {
        // The index and the ranges: one request for all of them, or that
        // one answered by its first range and then one request per range.
        const std::size_t expected = c.mode == Ranges::multipart ? 1 : 1 + asked;
        EXPECT_EQ(ranges.size(), expected);
        EXPECT_EQ(records[0], DOWNLOADED);
        EXPECT_TRUE(records[1].starts_with(PARTIAL)) << records[1];
        EXPECT_TRUE(records[1].ends_with("，" + std::to_string(1 + expected) + " 次請求"))
            << records[1];
        EXPECT_EQ(whole, 0);
        break;
      }
      case Ranges::ignored:
        // The whole file comes back where only some ranges were expected, so the answer exceeds
        // its size limit; one plain download follows.
        EXPECT_EQ(records[0], FELL_BACK + "回覆太大");
        EXPECT_EQ(records[1], DOWNLOADED);
        EXPECT_EQ(whole, 1);
        break;
    }
  }
}

// ---- publish's index file ------------------------------------------------

TEST(IndexFile, IsWrittenOnceAndNeverChanged) {
  updatetest::TempDir dir;
  const std::string archive = pack(dir.path(), "1.1.0", {});
  const fs::path file = dir.path() / "1.1.0.zip";
  // The path names the archive, but the index is made from the bytes passed in: no such zip exists
  // in this folder. The index goes beside it with ".index" added to the full name.
  ASSERT_TRUE(release::store_index(file, archive));
  const std::string text = release::read_file(dir.path() / "1.1.0.zip.index");
  EXPECT_EQ(shell::update::parse_index(text, archive.size()).records.size(), FILES + 1u);
  EXPECT_TRUE(release::store_index(file, archive));  // the same bytes again: fine
  // Another archive under the same name is an error and not an overwrite; the comparison that
  // follows shows the first index was left untouched.
  EXPECT_THROW(release::store_index(file, pack(dir.path(), "1.2.0", {1})), std::runtime_error);
  EXPECT_EQ(release::read_file(dir.path() / "1.1.0.zip.index"), text);
  // Bytes that cannot be indexed are reported by the return value instead of an exception, and no
  // index is left behind.
  EXPECT_FALSE(release::store_index(dir.path() / "x.zip", "not an archive"));
  EXPECT_FALSE(fs::exists(dir.path() / "x.zip.index"));
}

}  // namespace

namespace {

// A release rebuilt from ranges is verified with the key its certificate
// names, and only then raises the record of accepted key versions; one signed
// by the root key beside a certificate fails both ways.
TEST_F(PartialUpdate, VerifiesACertifiedReleaseWithItsKey) {
  const updatetest::ReleaseKey signing = updatetest::ReleaseKey::make();
  struct Case {
    const char* name;
    // Points at keys owned elsewhere: the shared test key and the local one above, which outlives
    // the table.
    const updatetest::ReleaseKey* signer;
    bool installs;
  };
  // The refusal first: the store and its record carry over between rows.
  const Case cases[] = {{"signed by the root key", &updatetest::ReleaseKey::get(), false},
                        {"signed by the certified key", &signing, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows use the fixture's store, so a release left by one row must not decide the other's
    // result.
    fs::remove_all(dir.path() / "bundles/1.2.0");
    site.calls.clear();
    json answer =
        updatetest::release_answer("1.2.0", archive, "/api/app/bundle/1.2.0.zip", 1, *c.signer);
    answer["index"] = "/api/app/bundle/1.2.0.zip.index";
    // The certificate names the fresh key with version 2 in both rows; only the key that signed
    // the release differs.
    answer["signing_key"] = updatetest::signing_key(signing, 2);
    site.files[QUERY] = answer.dump();

    EXPECT_EQ(check().target, "1.2.0");

    EXPECT_EQ(fs::exists(dir.path() / "bundles/1.2.0/.verified"), c.installs);
    // The refused release leaves the record at 0 and the accepted one raises it to 2. In the
    // opposite order the 2 would still be there when 0 is expected.
    EXPECT_EQ(store.accepted_key_version(), c.installs ? 2 : 0);
    // Rebuilt from ranges when it verifies; otherwise the whole archive is
    // tried too, and refused the same way.
    EXPECT_EQ(full_downloads(), c.installs ? 0 : 1);
  }
}

}  // namespace
