// Releases signed by a signing key that the root key certified: which key
// verifies the release, which certificates refuse it, and when the record of
// the highest accepted key version moves.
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
using updatetest::ReleaseKey;

// Scripts an update server in memory and runs the real update check and bundle store against it,
// to pin down when a release signed by a certified key is accepted. Tests call announce() to set
// the answer and the archive, then check(), and then read the result through installed(),
// record(), downloads() and the log. The fixture keeps one store and one site for a whole test, so
// a later check sees what an earlier one installed and recorded.
constexpr const char* SERVER = "https://updates.test";

// The function-local static makes the key once per process, so a certificate and a release
// signature built by separate calls belong to the same key pair.
const ReleaseKey& key2() {
  static const ReleaseKey key = ReleaseKey::make();
  return key;
}
const ReleaseKey& key3() {
  static const ReleaseKey key = ReleaseKey::make();
  return key;
}

std::string url_of(const std::string& version) { return "/api/app/bundle/" + version + ".zip"; }

// The shell under test is built with ReleaseKey::get() as its root key.
class CertifiedKey : public ::testing::Test {
 public:
  // Declared first because the log and the store take their paths from it. Members are destroyed
  // in reverse order, so the folder object outlives both.
  updatetest::TempDir dir;
  updatetest::LogCapture log{dir.path()};
  shell::bundles::Store store{dir.path() / "bundles", "1.0.0"};
  json answer;
  // The query answers `answer` as it is when asked.
  updatetest::FakeSite site;
  CertifiedKey() {
    site.answers[std::string(SERVER) + "/api/app/latest"] = [this] { return answer.dump(); };
  }

  // Announces `version`, signed by `key`, with `certificate` as its
  // "signing_key" unless that is null.
  json& announce(const std::string& version, const ReleaseKey& key, const json& certificate) {
    // The same bytes go into the answer and onto the site. A test that wants a mismatch has to
    // change one of them after this call.
    const std::string archive = updatetest::bundle_archive(version);
    answer = updatetest::release_answer(version, archive, url_of(version), 1, key);
    if (!certificate.is_null()) answer["signing_key"] = certificate;
    site.files[SERVER + url_of(version)] = archive;
    return answer;
  }

  shell::update::CheckOutcome check() {
    return shell::update::check_update(updatetest::mac_request(
        SERVER, store, "1.0.0", ReleaseKey::get().public_b64, site.fetch()));
  }

  bool installed(const std::string& version) const {
    return fs::exists(dir.path() / "bundles" / version / ".verified");
  }
  std::string record() const {
    const fs::path file = dir.path() / "bundles" / shell::bundles::KEY_VERSION_FILE;
    // The placeholder text keeps a missing record apart from one that exists but is empty.
    return fs::exists(file) ? testing_support::read_bytes(file) : "<none>";
  }
  int downloads() const { return static_cast<int>(site.count("/api/app/bundle/")); }
};

TEST_F(CertifiedKey, InstallsAReleaseSignedByACertifiedKeyAndRecordsItsVersion) {
  announce("1.5.0", key2(), updatetest::signing_key(key2(), 2));

  EXPECT_EQ(check().target, "1.5.0");

  EXPECT_TRUE(installed("1.5.0"));
  EXPECT_EQ(record(), "2");
  EXPECT_EQ(log.records(), std::vector<std::string>{"INFO launcher: 已下載內容包 1.5.0"});
}

TEST_F(CertifiedKey, RootKeyAloneStillSignsAndLeavesNoRecord) {
  announce("1.5.0", ReleaseKey::get(), nullptr);

  EXPECT_EQ(check().target, "1.5.0");

  EXPECT_TRUE(installed("1.5.0"));
  EXPECT_EQ(record(), "<none>");
}

// Version 3 accepted retires version 2, even with its valid certificate;
// version 3 itself, and the root key alone, still work afterwards.
TEST_F(CertifiedKey, ANewerAcceptedVersionRetiresOlderKeys) {
  announce("1.5.0", key3(), updatetest::signing_key(key3(), 3));
  check();
  ASSERT_TRUE(installed("1.5.0"));
  ASSERT_EQ(record(), "3");
  // Forgets the first install's requests, so that downloads() below counts only what the refused
  // release caused.
  site.calls.clear();

  announce("1.6.0", key2(), updatetest::signing_key(key2(), 2));
  const auto result = check();

  // A refused release is still named as the target; only the installation is withheld.
  EXPECT_EQ(result.target, "1.6.0");
  EXPECT_FALSE(installed("1.6.0"));
  // The key version is compared before anything is fetched: 2 is below the recorded 3, so the
  // archive is never requested.
  EXPECT_EQ(downloads(), 0);
  EXPECT_EQ(record(), "3");
  EXPECT_EQ(
      log.records().back(),
      "WARNING launcher: 內容包 1.6.0 下載或驗證失敗：簽署金鑰版本 2 已停用：本機已接受版本 3");

  // A version equal to the record passes; only a lower one is retired.
  announce("1.7.0", key3(), updatetest::signing_key(key3(), 3));
  check();
  EXPECT_TRUE(installed("1.7.0"));
  // Without a certificate there is no key version to compare, so the record of 3 neither blocks
  // this release nor changes.
  announce("1.8.0", ReleaseKey::get(), nullptr);
  check();
  EXPECT_TRUE(installed("1.8.0"));
  EXPECT_EQ(record(), "3");
}

TEST_F(CertifiedKey, RefusesReleasesItsCertificateDoesNotVouchFor) {
  struct Case {
    const char* name;
    std::function<void(CertifiedKey&)> announce;
    const char* reason;
    bool downloads;  // a certificate that passes still lets the signature fail
  };
  const Case cases[] = {
      {"certificate signed by another key",
       [](CertifiedKey& t) {
         // The third argument picks who signs the certificate. Here that is key3, which the shell
         // does not hold as its root.
         t.announce("1.5.0", key2(), updatetest::signing_key(key2(), 2, key3()));
       },
       "簽署金鑰憑證驗證失敗", false},
      {"key_version changed after signing",
       [](CertifiedKey& t) {
         json c = updatetest::signing_key(key2(), 2);
         // The certificate was signed for version 2, so raising the number afterwards breaks its
         // signature. Otherwise an old key could be lifted past the record.
         c["key_version"] = 3;
         t.announce("1.5.0", key2(), c);
       },
       "簽署金鑰憑證驗證失敗", false},
      {"certificate beside a root-signed release",
       [](CertifiedKey& t) {
         // The certificate itself passes, so key2 becomes the key that must verify the release.
         // There is no second try with the root key, although the root did sign it.
         t.announce("1.5.0", ReleaseKey::get(), updatetest::signing_key(key2(), 2));
       },
       "簽章驗證失敗", true},
      {"release signed by another certified key",
       [](CertifiedKey& t) { t.announce("1.5.0", key3(), updatetest::signing_key(key2(), 2)); },
       "簽章驗證失敗", true},
      {"signing_key a text",
       [](CertifiedKey& t) { t.announce("1.5.0", key2(), json(key2().public_b64)); },
       "signing_key 不是物件", false},
      {"signing_key an array",
       [](CertifiedKey& t) {
         t.announce("1.5.0", key2(), json::array({key2().public_b64, 2}));
       },
       "signing_key 不是物件", false},
      {"signing_key null, root-signed release",
       [](CertifiedKey& t) {
         // announce() leaves the field out for a null certificate, so the explicit null is written
         // through the reference it returns. A present null is refused, while a missing field
         // means the root key.
         t.announce("1.5.0", ReleaseKey::get(), nullptr)["signing_key"] = nullptr;
       },
       "signing_key 不是物件", false},
      {"key_version as text",
       [](CertifiedKey& t) {
         json c = updatetest::signing_key(key2(), 2);
         c["key_version"] = "2";
         t.announce("1.5.0", key2(), c);
       },
       "key_version 不是整數", false},
      {"key_version with a fraction",
       [](CertifiedKey& t) {
         json c = updatetest::signing_key(key2(), 2);
         // 2.0 is stored as a floating-point number, and the type is what counts, not whether the
         // value is whole.
         c["key_version"] = 2.0;
         t.announce("1.5.0", key2(), c);
       },
       "key_version 不是整數", false},
      {"key missing",
       [](CertifiedKey& t) {
         json c = updatetest::signing_key(key2(), 2);
         c.erase("key");
         t.announce("1.5.0", key2(), c);
       },
       "key 不是文字", false},
      {"the root key certified as a signing key",
       [](CertifiedKey& t) {
         t.announce("1.5.0", ReleaseKey::get(), updatetest::signing_key(ReleaseKey::get(), 2));
       },
       "根金鑰本身", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updatetest::TempDir other;
    // A fresh store and log per row.
    store = shell::bundles::Store(other.path() / "bundles", "1.0.0");
    updatetest::LogCapture rows_log(other.path());
    // The site is shared by the rows, so its calls are cleared to count each row's downloads
    // alone.
    site.calls.clear();
    c.announce(*this);

    EXPECT_EQ(check().target, "1.5.0");

    EXPECT_FALSE(fs::exists(other.path() / "bundles/1.5.0"));
    EXPECT_FALSE(fs::exists(other.path() / "bundles" / shell::bundles::KEY_VERSION_FILE));
    EXPECT_EQ(downloads(), c.downloads ? 1 : 0);
    const auto records = rows_log.records();
    // Stops the test here if nothing was logged, since the checks below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("WARNING launcher: 內容包 1.5.0 下載或驗證失敗："))
        << records[0];
    EXPECT_NE(records[0].find(c.reason), std::string::npos) << records[0];
  }
}

// The record moves only once the release is on disk: a certificate that
// passes, followed by an archive that fails, leaves it where it was.
TEST_F(CertifiedKey, RecordStaysWhenTheCertifiedReleaseFailsToInstall) {
  announce("1.5.0", key3(), updatetest::signing_key(key3(), 3));
  // Altered after announce() computed the answer, so the certificate passes and the archive then
  // fails its hash.
  site.files[SERVER + url_of("1.5.0")] += "tampered";

  check();

  EXPECT_FALSE(installed("1.5.0"));
  EXPECT_EQ(record(), "<none>");
  EXPECT_NE(log.records().back().find("檔案雜湊不符"), std::string::npos);
}

}  // namespace
