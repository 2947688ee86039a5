// The release tool's keys and staged rollouts as the shell sees them: a
// root key, a certified signing key, a published site read through the
// update check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "shell/bundles/store.h"
#include "shell/net/net.h"
#include "shell/update/update.h"
#include "tests/support/release_tool.h"
#include "tests/support/temp_folder.h"
#include "update_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_bytes;
using testing_support::write_bytes;

// Has no trailing slash; check() cuts exactly this prefix off a URL to get the path on the site.
constexpr const char* SERVER = "https://updates.test";

// The tool makes two key pairs: the root, whose public half is the only key the shell is given,
// and a signing key that counts only with a certificate from the root. Tests publish through the
// tool and read the result through check().
class ReleaseKeys : public ::testing::Test {
 public:
  updatetest::TempDir dir;
  fs::path keys = dir.path() / "keys";
  std::string root_public;

  // The tool prints the public key as a line of text. Without its line end the value can be put
  // between quotes in later commands and handed to the shell as it is.
  void SetUp() override {
    root_public = run("keygen --root '" + (keys / "root").string() + "'");
    root_public.pop_back();  // the line end
    run("keygen '" + (keys / "signing").string() + "'");
  }

  // Runs the tool; its standard output. Fails the test on a non-zero exit
  // unless `status` says which one is expected.
  std::string run(const std::string& args, int status = 0) {
    // `args` is a single command line here, which is why the callers put single quotes around
    // paths and keys.
    const testing_support::ToolRun run = testing_support::run_release_tool(dir.path(), args);
    EXPECT_EQ(run.status, status) << args << ": " << run.err;
    return run.out;
  }
  // The tool prints the certificate, and this stores it under a name that carries its version, so
  // several can exist at once. Any `root` other than "root" names a folder made by keygen without
  // --root, where the key file is release-key.pem.
  fs::path certify(long long version, const std::string& root = "root") {
    const fs::path file = keys / ("cert-" + std::to_string(version) + ".json");
    write_bytes(file,
                run("certify --root '" +
                    (keys / root / (root == "root" ? "root-key.pem" : "release-key.pem")).string() +
                    "' --key '" + (keys / "signing/release-key.pem").string() + "' --version " +
                    std::to_string(version)));
    return file;
  }
  fs::path bundle(const std::string& version) {
    const fs::path folder = dir.path() / ("bundle-" + version);
    fs::create_directories(folder / "client");
    std::ofstream(folder / "client/__init__.py") << "V = '" << version << "'\n";
    return folder;
  }
  // `options` is added to the command line as written, so callers quote their own paths. With
  // `status` 1 the call passes only if the tool refuses.
  std::string publish(const std::string& version, const std::string& options, int status = 0) {
    return run("publish --site '" + (dir.path() / "site").string() + "' --version " + version +
                   " --root-public '" + root_public + "' " + options,
               status);
  }
  // The shell's update check against the published site.
  shell::update::CheckOutcome check(const shell::bundles::Store& store) {
    const shell::net::Fetch fetch = [this](const std::string& url, double, std::uint64_t,
                                           const shell::net::FetchBounds&) {
      std::string path = url.substr(std::string(SERVER).size());
      // Any query gets the one general answer; these tests publish nothing for a single system.
      if (path.starts_with("/api/app/latest?")) path = "/api/app/latest";
      // The leading slash is cut because joining an absolute path would replace the site folder
      // instead of extending it.
      return read_bytes(dir.path() / "site" / path.substr(1));
    };
    return shell::update::check_update(
        updatetest::mac_request(SERVER, store, "1.0.0", root_public, fetch));
  }
};

// Uses the sign command without publish: the test itself lays out the site from the signed
// release, so certificate and signature are tried apart from the publishing step.
TEST_F(ReleaseKeys, CertifyAndSignWithACertificateRoundTripThroughTheShell) {
  const fs::path certificate = certify(2);
  const json cert = json::parse(read_bytes(certificate));
  EXPECT_EQ(cert["key_version"], 2);

  const std::string archive = updatetest::bundle_archive("1.5.0");
  write_bytes(dir.path() / "a.zip", archive);
  const json release = json::parse(
      run("sign --key '" + (keys / "signing/release-key.pem").string() +
          "' --version 1.5.0 --min-shell 1 --certificate '" + certificate.string() +
          "' --root-public '" + root_public + "' '" + (dir.path() / "a.zip").string() + "'"));
  // The certificate is carried whole inside the release, so the shell can check the signing key
  // knowing only the root.
  EXPECT_EQ(release["signing_key"], cert);

  shell::bundles::Store store(dir.path() / "bundles", "1.0.0");
  json answer = release;
  // Has to match the place where the archive is written below, since the shell fetches it from
  // this path.
  answer["url"] = "/api/app/bundle/1.5.0.zip";
  write_bytes(dir.path() / "site/api/app/latest", answer.dump());
  write_bytes(dir.path() / "site/api/app/bundle/1.5.0.zip", archive);
  EXPECT_EQ(check(store).target, "1.5.0");
  EXPECT_TRUE(fs::exists(dir.path() / "bundles/1.5.0/.verified"));
  // The store now holds the version from the certificate, 2, and not a default.
  EXPECT_EQ(store.accepted_key_version(), 2);
}

TEST_F(ReleaseKeys, PublishWithACertificateRoundTripsAndRefusesOnesTheShellWouldRefuse) {
  const fs::path certificate = certify(2);
  const std::string key = " --key '" + (keys / "signing/release-key.pem").string() + "'";
  publish("1.5.0",
          key + " --certificate '" + certificate.string() + "' '" + bundle("1.5.0").string() + "'");
  shell::bundles::Store store(dir.path() / "bundles", "1.0.0");
  EXPECT_EQ(check(store).target, "1.5.0");
  EXPECT_TRUE(fs::exists(dir.path() / "bundles/1.5.0/.verified"));
  EXPECT_EQ(store.accepted_key_version(), 2);

  // A certificate the root did not sign, but another key.
  run("keygen '" + (keys / "other").string() + "'");
  // Version 3 is above the accepted 2, so the refusal cannot come from an outdated number; only
  // the signer is wrong.
  const fs::path forged = certify(3, "other");
  publish("1.6.0",
          key + " --certificate '" + forged.string() + "' '" + bundle("1.6.0").string() + "'", 1);
  // A key other than the certified one.
  publish("1.6.0",
          " --key '" + (keys / "other/release-key.pem").string() + "' --certificate '" +
              certificate.string() + "' '" + bundle("1.6.0").string() + "'",
          1);
  // Both refused attempts must leave the earlier announcement in place.
  EXPECT_EQ(json::parse(read_bytes(dir.path() / "site/api/app/latest"))["version"], "1.5.0");
}

// The releases are signed with the root key directly, so no certificate is involved.
TEST_F(ReleaseKeys, StageAndPromoteRoundTripThroughTheShell) {
  const std::string key = " --key '" + (keys / "root/root-key.pem").string() + "'";
  publish("1.4.0", key + " '" + bundle("1.4.0").string() + "'");
  publish("1.5.0", key + " --stage 10 '" + bundle("1.5.0").string() + "'");
  const json staged = json::parse(read_bytes(dir.path() / "site/api/app/latest"));
  // Staging leaves the general release at the top level and puts the new one beside it, with its
  // percentage.
  EXPECT_EQ(staged["version"], "1.4.0");
  EXPECT_EQ(staged["staged"]["version"], "1.5.0");
  EXPECT_EQ(staged["staged"]["percent"], 10);

  // Gives the release that an installation with this bucket would take. Every call uses a new data
  // folder, so nothing installed by an earlier call can affect the answer. The bucket file lies
  // next to the bundles folder.
  const auto taken = [&](const char* bucket) {
    updatetest::TempDir data;
    write_bytes(data.path() / shell::update::ROLLOUT_BUCKET_FILE, bucket);
    return check(shell::bundles::Store(data.path() / "bundles", "1.0.0")).target;
  };
  // At 10 percent bucket 5 is below the limit and takes 1.5.0, while 50 is not and stays on 1.4.0.
  EXPECT_EQ(taken("5"), "1.5.0");
  EXPECT_EQ(taken("50"), "1.4.0");

  // Widening the share needs no key and no folder. Bucket 50 is now below 60 and changes sides.
  publish("1.5.0", "--stage 60");
  EXPECT_EQ(taken("50"), "1.5.0");

  publish("1.5.0", "--promote");
  const json promoted = json::parse(read_bytes(dir.path() / "site/api/app/latest"));
  EXPECT_EQ(promoted["version"], "1.5.0");
  EXPECT_FALSE(promoted.contains("staged"));
  // 99 is the highest bucket, so this stands for every installation.
  EXPECT_EQ(taken("99"), "1.5.0");
  // Nothing staged: nothing to promote.
  publish("1.5.0", "--promote", 1);
}

}  // namespace
