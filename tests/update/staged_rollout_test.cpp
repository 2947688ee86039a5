// Staged rollouts: which release an installation takes for its bucket, how
// the bucket is kept, and that every rule of a release holds for the staged
// one too.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/bundles/store.h"
#include "shell/net/net.h"
#include "shell/update/update.h"
#include "tests/support/temp_folder.h"
#include "update_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_bytes;
using testing_support::write_bytes;
using updatetest::ReleaseKey;

// Without a trailing slash, because the paths added to it begin with one.
constexpr const char* SERVER = "https://updates.test";

std::string url_of(const std::string& version) { return "/api/app/bundle/" + version + ".zip"; }

// The order of the members matters. `store` and `bucket_file` are built from `dir`, and the
// initializer of `answer` calls release(), which puts an archive into `site`, so `site` has to be
// declared before it.
class StagedRollout : public ::testing::Test {
 public:
  updatetest::TempDir dir;
  updatetest::LogCapture log{dir.path()};
  // The data folder is the bundles folder's parent.
  shell::bundles::Store store{dir.path() / "bundles", "1.0.0"};
  fs::path bucket_file = dir.path() / shell::update::ROLLOUT_BUCKET_FILE;
  // The query (which names nothing about the bucket) answers `answer` as it
  // is when asked.
  updatetest::FakeSite site;
  // 1.4.0 for everyone, 1.5.0 staged at 10 %.
  json answer = release("1.4.0");

  StagedRollout() {
    // The function is called at request time, so a test can change `answer` between two checks
    // without registering it again. The URL must match the shell's query exactly.
    site.answers[std::string(SERVER) + "/api/app/latest?shell=1&os=mac&current=1.0.0"] = [this] {
      return answer.dump();
    };
    answer["staged"] = release("1.5.0");
    answer["staged"]["percent"] = 10;
  }

  // Also places the archive on the site, so the release can be downloaded as soon as it is
  // announced. The minimum shell is fixed at 1 here and is covered by the signature; the result
  // has no percent, which a staged object needs in addition.
  json release(const std::string& version, const ReleaseKey& key = ReleaseKey::get()) {
    const std::string archive = updatetest::bundle_archive(version);
    site.files[SERVER + url_of(version)] = archive;
    return updatetest::release_answer(version, archive, url_of(version), 1, key);
  }

  // The shell always trusts the shared key from ReleaseKey::get(), whatever key a release was
  // signed with.
  shell::update::CheckOutcome check() {
    return shell::update::check_update(updatetest::mac_request(
        SERVER, store, "1.0.0", ReleaseKey::get().public_b64, site.fetch()));
  }

  bool installed(const std::string& version) const {
    return fs::exists(dir.path() / "bundles" / version / ".verified");
  }
  // Leaves out the query for the latest answer, so an empty result means that the shell asked but
  // fetched no archive.
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    for (const auto& url : site.gets())
      if (url.find("/api/app/bundle/") != std::string::npos) out.push_back(url);
    return out;
  }
};

// The rule is bucket < percent: at 10 percent bucket 9 is in and 10 is out, 0 percent reaches
// nobody and 100 reaches even bucket 99. A leading zero and a line end are accepted, so "07"
// counts as 7.
TEST_F(StagedRollout, BucketsBelowThePercentTakeTheStagedRelease) {
  struct Case {
    const char* bucket;
    int percent;
    const char* taken;
  };
  const Case cases[] = {
      {"5", 10, "1.5.0"},  {"50", 10, "1.4.0"},   {"0", 0, "1.4.0"}, {"99", 100, "1.5.0"},
      {"9", 10, "1.5.0"},  {"10", 10, "1.4.0"},   {"0", 1, "1.5.0"}, {"99", 99, "1.4.0"},
      {"07", 10, "1.5.0"}, {"42\n", 50, "1.5.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("bucket ") + c.bucket + ", " + std::to_string(c.percent) + " %");
    // Without this a release installed by an earlier row would still be there, and the row could
    // pass without a download.
    fs::remove_all(dir.path() / "bundles");
    site.calls.clear();
    write_bytes(bucket_file, c.bucket);
    answer["staged"]["percent"] = c.percent;

    EXPECT_EQ(check().target, c.taken);

    EXPECT_TRUE(installed(c.taken));
    EXPECT_EQ(downloads(), std::vector<std::string>{SERVER + url_of(c.taken)});
    // A readable bucket is left byte for byte as it was; even "07" and "42\n" are not rewritten in
    // a tidier form.
    EXPECT_EQ(read_bytes(bucket_file), c.bucket);
  }
}

TEST_F(StagedRollout, AMissingOrDamagedBucketIsDrawnOnceAndKept) {
  // The cast gives the null entry the same type as the texts; a bare nullptr would keep the list
  // from having one element type. Null stands for no file at all.
  for (const char* damaged : {static_cast<const char*>(nullptr), "", "100", "-1", "x", "5 5"}) {
    SCOPED_TRACE(damaged ? std::string("'") + damaged + "'" : "missing");
    fs::remove(bucket_file);
    if (damaged) write_bytes(bucket_file, damaged);

    check();
    ASSERT_TRUE(fs::exists(bucket_file));
    const std::string drawn = read_bytes(bucket_file);
    ASSERT_FALSE(drawn.empty());
    ASSERT_LE(drawn.size(), 2u);
    ASSERT_EQ(drawn.find_first_not_of("0123456789"), std::string::npos) << drawn;
    EXPECT_LE(std::stoi(drawn), 99);
    // Asking directly must give the number already on disk, not a new draw.
    EXPECT_EQ(shell::update::rollout_bucket(dir.path()), std::stoi(drawn));

    // A second check with the file in place must keep the number, or an installation could move in
    // and out of the staged share.
    check();
    EXPECT_EQ(read_bytes(bucket_file), drawn);
  }
}

// Buckets drawn for many installations cover the range: a constant or a
// narrow draw would send a staged release to all or none.
TEST_F(StagedRollout, DrawnBucketsSpreadOverTheRange) {
  std::vector<int> seen(shell::update::ROLLOUT_BUCKETS);
  for (int i = 0; i < 400; ++i) {
    fs::remove(bucket_file);
    const int bucket = shell::update::rollout_bucket(dir.path());
    ASSERT_GE(bucket, 0);
    // Stops the test before a number out of range is used as an index.
    ASSERT_LT(bucket, 100);
    ++seen[bucket];
  }
  // 400 even draws from 100 buckets hit about 98 different ones, so a limit of 50 leaves ample
  // room for chance. The next two lines make sure that both halves are reached.
  EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](int n) { return n > 0; }), 50);
  EXPECT_GT(std::count_if(seen.begin(), seen.begin() + 50, [](int n) { return n > 0; }), 0);
  EXPECT_GT(std::count_if(seen.begin() + 50, seen.end(), [](int n) { return n > 0; }), 0);
}

// A staged object that cannot be read must not cost the installation its update: it gets the
// general release, as if nothing were staged.
TEST_F(StagedRollout, AMalformedStagedObjectGivesTheTopLevelReleaseAndAWarning) {
  const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
      {"a text", [](json& s) { s = "1.5.0"; }},
      {"null", [](json& s) { s = nullptr; }},
      {"an array", [](json& s) { s = json::array({s}); }},
      {"no percent", [](json& s) { s.erase("percent"); }},
      {"percent 101", [](json& s) { s["percent"] = 101; }},
      {"percent -1", [](json& s) { s["percent"] = -1; }},
      {"percent as text", [](json& s) { s["percent"] = "10"; }},
      {"percent with a fraction", [](json& s) { s["percent"] = 10.5; }},
      {"no version", [](json& s) { s.erase("version"); }},
      {"version not x.y.z", [](json& s) { s["version"] = "1.5"; }},
      {"min_shell unreadable", [](json& s) { s["min_shell"] = "two"; }},
  };
  // A copy of the intact object. Each row starts from it, so the damage of one row does not carry
  // over to the next.
  const json good = answer["staged"];
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir.path() / "bundles");
    site.calls.clear();
    // Bucket 0 is below 10 and would take the staged release if it were readable, so getting 1.4.0
    // can only come from the damage.
    write_bytes(bucket_file, "0");
    answer["staged"] = good;
    spoil(answer["staged"]);
    updatetest::TempDir row;
    // A capture of its own for each row, so that the count below covers this row's records alone.
    updatetest::LogCapture row_log(row.path());

    EXPECT_EQ(check().target, "1.4.0");

    EXPECT_TRUE(installed("1.4.0"));
    EXPECT_FALSE(installed("1.5.0"));
    const auto records = row_log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].starts_with("WARNING launcher: 分批發布的內容格式錯誤，已忽略："))
        << records[0];
    EXPECT_EQ(records[1], "INFO launcher: 已下載內容包 1.4.0");
  }
}

// Unlike a malformed object, a readable release with a bad signature or certificate is still the
// chosen target. The check names 1.5.0 and does not turn to 1.4.0, but leaves no folder for it.
TEST_F(StagedRollout, AStagedReleaseThatFailsVerificationIsNeverInstalled) {
  const ReleaseKey stranger = ReleaseKey::make();
  // The first row takes only the signature from a release made with the other key. The last row
  // has the stranger certify itself, so the certificate is well formed but does not come from the
  // trusted key.
  const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
      {"signed by another key",
       [&](json& s) { s["signature"] = release("1.5.0", stranger)["signature"]; }},
      {"signature of another version", [&](json& s) { s["signature"] = answer["signature"]; }},
      {"no signature", [](json& s) { s.erase("signature"); }},
      {"certificate signed by another key",
       [&](json& s) { s["signing_key"] = updatetest::signing_key(stranger, 2, stranger); }},
  };
  const json good = answer["staged"];
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir.path() / "bundles");
    write_bytes(bucket_file, "3");
    answer["staged"] = good;
    spoil(answer["staged"]);

    EXPECT_EQ(check().target, "1.5.0");

    EXPECT_FALSE(fs::exists(dir.path() / "bundles/1.5.0"));
    // The log runs on through all rows, so only its last record belongs to the current one.
    EXPECT_NE(log.records().back().find("WARNING launcher: 內容包 1.5.0 下載或驗證失敗："),
              std::string::npos)
        << log.records().back();
  }
}

TEST_F(StagedRollout, TheStagedReleaseMayBeSignedByACertifiedKey) {
  const ReleaseKey signing = ReleaseKey::make();
  answer["staged"] = release("1.5.0", signing);
  answer["staged"]["signing_key"] = updatetest::signing_key(signing, 4);
  // With 100 percent every bucket is in, so the test needs no bucket file.
  answer["staged"]["percent"] = 100;

  EXPECT_EQ(check().target, "1.5.0");

  EXPECT_TRUE(installed("1.5.0"));
  // A staged release counts like a general one here: installing it records the version of its
  // certificate.
  EXPECT_EQ(store.accepted_key_version(), 4);
}

// Within the bucket, the staged release is the answer in every respect: its
// version may be bad, need a newer shell, or name an older release.
TEST_F(StagedRollout, TheStagedAnswerFollowsEveryRuleOfARelease) {
  write_bytes(bucket_file, "0");

  // A version that failed here before is not fetched again.
  store.mark_bad("1.5.0");
  // The release is still named as the target, but the mark keeps the shell from downloading it.
  EXPECT_EQ(check().target, "1.5.0");
  EXPECT_TRUE(downloads().empty());

  // A release for a newer shell names no target; the shell's own link stays.
  answer["shell_update_url"] = "https://korvalin.example/shell";
  answer["staged"] = release("1.6.0");
  answer["staged"]["min_shell"] = 2;
  // release() signed for minimum shell 1. Since the minimum is part of the signed message, the
  // signature has to be made again for 2, or the object would not be a valid release.
  answer["staged"]["signature"] = updatetest::release_answer(
      "1.6.0", site.files[SERVER + url_of("1.6.0")], url_of("1.6.0"), 2)["signature"];
  answer["staged"]["percent"] = 50;
  EXPECT_EQ(check(), updatetest::needs_newer_shell("1.6.0", 2, "https://korvalin.example/shell"));
  // Nothing clears the recorded calls in this test, so this covers both checks so far.
  EXPECT_TRUE(downloads().empty());

  // Naming an older release withdraws the newer one for the staged share.
  updatetest::make_installed(dir.path() / "bundles", "1.4.0");
  answer["staged"] = release("1.3.0");
  answer["staged"]["percent"] = 50;
  // 1.4.0 is installed at this point, yet the older 1.3.0 is downloaded and taken: the answer
  // decides, not the higher number.
  EXPECT_EQ(check().target, "1.3.0");
  EXPECT_TRUE(installed("1.3.0"));
}

}  // namespace
