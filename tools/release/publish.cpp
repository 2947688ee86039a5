// publish: writes the update server's static tree, which nginx serves as is
// (deploy/nginx/):
//
//   api/app/latest            the answer to the version query, for every OS
//   api/app/latest-<os>       the answer for one OS, where one was published
//   api/app/bundle/<V>.zip    the archives, never changed once written
//   api/app/bundle/<V>.zip.index
//                             the index of each archive's entry records, for
//                             shells that fetch only the changed entries;
//                             never changed once written either
//   api/app/bundle/<V>.zip.index.gz
//                             the index compressed once, sent as it is to
//                             shells that accept gzip; derived, so rewritten
//                             whenever it is missing or differs
//   releases/<V>.json         what was signed for each version (not served),
//                             so that an older release can be announced again
//                             without packing or signing it anew
//   releases/site.json        the site's own record (not served): the root
//                             public key its certificates are checked against
//
// Every check runs before the first file is written, so a refused publish
// leaves the site as it was.
#include <iostream>
#include <optional>
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive.h"
#include "commands.h"
#include "index_file.h"
#include "public_key.h"
#include "release_json.h"
#include "shell/shell.h"
#include "shell/signing/certificate.h"
#include "shell/signing/signing.h"
#include "shell/update/protocol.h"
#include "shell/update/signing_key.h"
#include "shell/versions/versions.h"

namespace release {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace protocol = shell::update::protocol;

// The file of `site` that the server serves at `path` (which begins with "/").
fs::path site_file(const fs::path& site, std::string_view path) { return site / path.substr(1); }

// The names the shell sends in the query's "os" argument, which nginx maps
// to latest-<os>; an answer for any other name would never be asked for.
constexpr std::array<std::string_view, 2> OS_NAMES = {"win", "mac"};

// What the command line asks for.
struct Request {
  bool promote = false;
  bool withdraw = false;
  bool allow_old_key = false;
  std::string site, version;
  std::optional<std::string> key, min_shell, shell_update_url, os, bundle_dir, certificate,
      root_public, stage;
};

// The request in `options`. Throws UsageError for options that exclude each
// other, std::runtime_error for a value that can never be right.
Request read_request(const Options& options) {
  Request r{
      .promote = options.flag("--promote"),
      .withdraw = options.flag("--withdraw"),
      .allow_old_key = options.flag("--allow-old-key"),
      .site = options.required("--site"),
      .version = options.required("--version"),
      .key = options.value("--key"),
      .min_shell = options.value("--min-shell"),
      .shell_update_url = options.value("--shell-update-url"),
      .os = options.value("--os"),
      .bundle_dir = std::nullopt,
      .certificate = options.value("--certificate"),
      .root_public = options.value("--root-public"),
      .stage = options.value("--stage"),
  };
  if (!options.positionals().empty()) r.bundle_dir = options.positionals()[0];
  if (r.promote && r.stage) throw UsageError("--stage and --promote exclude each other");
  // The version becomes a file name in the site: only x.y.z.
  if (!shell::versions::parse(r.version)) {
    throw std::runtime_error("the version must be x.y.z, not '" + r.version + "'");
  }
  if (r.os && std::find(OS_NAMES.begin(), OS_NAMES.end(), *r.os) == OS_NAMES.end()) {
    throw std::runtime_error("--os takes win or mac, the names shells send, not '" + *r.os + "'");
  }
  return r;
}

json read_json(const fs::path& file) {
  try {
    return json::parse(read_file(file));
  } catch (const json::exception& e) {
    throw std::runtime_error(file.string() + " is damaged: " + e.what());
  }
}

// The archive `file` must hold. An archive already published is served with
// a year-long immutable cache lifetime, so it must never change: only the
// very same bytes may be written again.
void check_archive_unchanged(const fs::path& file, const std::string& archive) {
  if (fs::exists(file) && read_file(file) != archive) {
    throw std::runtime_error(file.string() +
                             " already holds a different archive for this version; "
                             "published archives never change, so publish a new version");
  }
}

// The site's own record: the root public key that its certificates are
// checked against, kept from the first certified publish so that later
// stage, promote and withdraw commands need not name it again.
struct SiteRecord {
  fs::path file;
  std::optional<std::string> root_public;
};

SiteRecord read_site_record(const fs::path& site) {
  SiteRecord record{site / "releases" / "site.json", std::nullopt};
  if (fs::exists(record.file)) {
    const json recorded = read_json(record.file);
    if (auto it = recorded.find("root_public"); it != recorded.end() && it->is_string())
      record.root_public = it->get<std::string>();
  }
  return record;
}

// The root public key to check certificates against: the one given, which
// must be the one the site recorded, or the recorded one, or the shell's.
std::string site_root_public(const Request& o, const SiteRecord& record) {
  if (!o.root_public) return record.root_public.value_or(root_public_key(std::nullopt));
  const std::string given = root_public_key(o.root_public);
  if (record.root_public && !shell::signing::same_public_key(given, *record.root_public)) {
    throw std::runtime_error("this site's certificates are checked against the root key " +
                             *record.root_public + " (recorded in " + record.file.string() +
                             "), but --root-public names " + given +
                             "; a shell built with one root refuses releases certified by the "
                             "other");
  }
  return given;
}

// The highest signing-key version among the site's release records, and the
// record that has it.
std::optional<std::pair<long long, fs::path>> highest_key_version(const fs::path& site) {
  std::optional<std::pair<long long, fs::path>> highest;
  const fs::path releases = site / "releases";
  if (!fs::exists(releases)) return highest;
  for (const auto& entry : fs::directory_iterator(releases)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json") || !shell::versions::parse(name.substr(0, name.size() - 5)))
      continue;
    const auto certificate = shell::update::signing_key_of(read_json(entry.path()));
    if (certificate && (!highest || certificate->key_version > highest->first))
      highest = std::pair(certificate->key_version, entry.path());
  }
  return highest;
}

// A release signed with a key version below one the site has published
// splits the fleet: shells that installed the newer key refuse it, older
// ones take it.
void check_key_version(const Request& o, const fs::path& site,
                       const shell::signing::Certificate& certificate) {
  const auto highest = highest_key_version(site);
  if (!highest || certificate.key_version >= highest->first || o.allow_old_key) return;
  throw std::runtime_error(
      "the signing key has version " + std::to_string(certificate.key_version) +
      ", but this site has published a release signed with version " +
      std::to_string(highest->first) + " (" + highest->second.filename().string() +
      "): shells that installed it refuse the older key while the others take it; add "
      "--allow-old-key to publish anyway");
}

// What publishing `version` will write for its release: the record, and the
// archive when it is new to the site.
struct Release {
  json record;
  bool record_changed = false;
  std::optional<std::string> archive;  // to be stored
};

// The release record of `version`: packed and signed from `bundle_dir`, or
// read from the site and re-signed when its minimum shell changes. Writes
// nothing.
Release release_record(const Request& o, const fs::path& site, const std::string& version,
                       const std::string& root_public) {
  const fs::path record_file = site / "releases" / (version + ".json");
  const std::string url = protocol::archive_path(version);
  const fs::path archive_file = site_file(site, url);
  std::optional<long long> min_shell;
  if (o.min_shell) min_shell = parse_min_shell(*o.min_shell);
  std::optional<shell::signing::Certificate> certificate;
  if (o.certificate) {
    certificate = read_certificate(*o.certificate, root_public);
    check_key_version(o, site, *certificate);
  }

  if (o.bundle_dir) {
    if (!o.key) throw std::runtime_error("--key is needed to sign " + *o.bundle_dir);
    const std::string archive = pack_to_bytes(*o.bundle_dir);
    check_archive_unchanged(archive_file, archive);
    json record = release_json(archive, read_file(*o.key), version,
                               min_shell.value_or(shell::SHELL_VERSION), certificate);
    record[protocol::URL] = url;
    return Release{std::move(record), true, archive};
  }

  if (!fs::exists(record_file) || !fs::exists(archive_file)) {
    throw std::runtime_error("version " + version + " is not in " + site.string() +
                             "; publish it from its bundle folder first");
  }
  Release release{read_json(record_file), false, std::nullopt};
  if (min_shell && release.record.value(protocol::MIN_SHELL, json()) != json(*min_shell)) {
    if (!o.key)
      throw std::runtime_error("--key is needed to change the minimum shell of " + version);
    release.record =
        release_json(read_file(archive_file), read_file(*o.key), version, *min_shell, certificate);
    release.record[protocol::URL] = url;
    release.record_changed = true;
  }
  // A recorded certificate is announced again only while the root still
  // vouches for it: the shell would refuse it otherwise.
  if (auto recorded = shell::update::signing_key_of(release.record)) {
    shell::signing::check_certificate(root_public, *recorded, 0);
  }
  return release;
}

// The version an answer names at its top level, if any.
std::optional<std::string> announced_version(const json& answer) {
  auto it = answer.find(protocol::VERSION);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Announcing a version lower than the one announced now withdraws the newer
// ones from every installation; a typo must not do that silently.
void check_withdrawal(const Request& o, const std::string& version, const fs::path& answer_file,
                      const json& current) {
  std::vector<std::string> withdrawn;
  if (auto top = announced_version(current); top && shell::versions::newer(*top, version))
    withdrawn.push_back(*top);
  if (auto staged = current.find(protocol::STAGED); staged != current.end()) {
    if (auto v = announced_version(*staged); v && shell::versions::newer(*v, version))
      withdrawn.push_back(*v + " (staged)");
  }
  if (withdrawn.empty()) return;
  std::string names;
  for (const std::string& v : withdrawn) names += (names.empty() ? "" : ", ") + v;
  if (!o.withdraw) {
    throw std::runtime_error(answer_file.string() + " announces " + names + "; announcing " +
                             version +
                             " would withdraw it from every installation. Add "
                             "--withdraw if that is what you mean");
  }
  std::cerr << "withdrawing " << names << ": installations go back to " << version << "\n";
}

// Whether the announcement may go ahead: --stage needs an answer to stage
// above, --promote a staged `o.version`, and anything else must not withdraw
// newer releases unasked. The percentage, with --stage.
std::optional<long long> check_announcement(const Request& o, const fs::path& answer_file,
                                            const json& current) {
  if (o.stage) {
    const long long percent = parse_min_shell(*o.stage);
    if (percent > 100) throw std::runtime_error("--stage needs a percentage from 0 to 100");
    if (!fs::exists(answer_file))
      throw std::runtime_error(answer_file.string() +
                               " announces nothing yet to stage a release above");
    return percent;
  }
  if (o.promote) {
    const auto staged = current.find(protocol::STAGED);
    if (!fs::exists(answer_file) || staged == current.end() ||
        staged->value(protocol::VERSION, json()) != json(o.version))
      throw std::runtime_error(answer_file.string() + " does not stage " + o.version);
  } else {
    check_withdrawal(o, o.version, answer_file, current);
  }
  return std::nullopt;
}

// Everything a publish writes, worked out and checked before the first file
// is written.
struct Plan {
  SiteRecord site_record;
  std::string root_public;
  Release release;
  fs::path answer_file;              // api/app/latest, or latest-<os>
  std::optional<long long> percent;  // with --stage
};

Plan plan_publish(const Request& o) {
  const fs::path site = o.site;
  Plan plan;
  plan.site_record = read_site_record(site);
  plan.root_public = site_root_public(o, plan.site_record);
  plan.release = release_record(o, site, o.version, plan.root_public);
  plan.answer_file =
      site_file(site, std::string(protocol::LATEST_PATH) + (o.os ? "-" + *o.os : std::string()));
  // What installations of this OS are told now: its own answer, or the
  // common one.
  const fs::path common_file = site_file(site, protocol::LATEST_PATH);
  const json current = fs::exists(plan.answer_file) ? read_json(plan.answer_file)
                       : fs::exists(common_file)    ? read_json(common_file)
                                                    : json::object();
  plan.percent = check_announcement(o, plan.answer_file, current);
  return plan;
}

// Writes the archive, the release record and the site record where they are
// new or changed, and the archive's index. Whether the archive has an index.
bool store_release(const Request& o, const Plan& plan) {
  const fs::path site = o.site;
  fs::create_directories(site_file(site, protocol::BUNDLE_PATH));
  fs::create_directories(site / "releases");
  const fs::path archive_file = site_file(site, protocol::archive_path(o.version));
  if (plan.release.archive && !fs::exists(archive_file))
    write_file_atomic(archive_file, *plan.release.archive);
  const json& record = plan.release.record;
  if (plan.release.record_changed)
    write_file_atomic(site / "releases" / (o.version + ".json"), record.dump() + "\n");
  if (!plan.site_record.root_public && record.contains(protocol::SIGNING_KEY)) {
    write_file_atomic(plan.site_record.file, json{{"root_public", plan.root_public}}.dump() + "\n");
  }
  // Written for releases published before indexes (or their .gz) existed
  // too, when they are announced again.
  return store_index(archive_file, read_file(archive_file));
}

// The answer's part about the release: what a shell needs to fetch and check
// it.
json announced_release(const json& record, bool indexed) {
  json announced;
  for (const char* field : {protocol::VERSION, protocol::MIN_SHELL, protocol::URL, protocol::SHA256,
                            protocol::SIGNATURE})
    announced[field] = record.at(field);
  if (auto it = record.find(protocol::SIGNING_KEY); it != record.end())
    announced[protocol::SIGNING_KEY] = *it;
  // Optional: a shell that does not know the key downloads the whole archive.
  if (indexed) {
    announced[protocol::INDEX] =
        record.at(protocol::URL).get<std::string>() + std::string(protocol::INDEX_SUFFIX);
  }
  return announced;
}

// The shell update URL the new answer carries: the one given ("" for none),
// or the one of the answer it replaces.
std::optional<std::string> shell_update_url(const Request& o, const fs::path& answer_file) {
  if (o.shell_update_url) {
    if (o.shell_update_url->empty()) return std::nullopt;
    return *o.shell_update_url;
  }
  if (!fs::exists(answer_file)) return std::nullopt;
  const json previous = read_json(answer_file);
  if (auto it = previous.find(protocol::SHELL_UPDATE_URL); it != previous.end() && it->is_string())
    return it->get<std::string>();
  return std::nullopt;
}

// An OS with an answer of its own does not see the common one: say so.
void note_other_answers(const fs::path& site, const std::string& version) {
  const fs::path latest = site_file(site, protocol::LATEST_PATH);
  for (const auto& entry : fs::directory_iterator(latest.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(latest.filename().string() + "-") || name.ends_with(".tmp")) continue;
    const json other = read_json(entry.path());
    if (other.value(protocol::VERSION, json()) != json(version)) {
      std::cerr << "note: " << entry.path().string() << " still announces "
                << other.value(protocol::VERSION, json()).dump() << " for its OS\n";
    }
  }
}

}  // namespace

int publish(const Options& options) {
  const Request o = read_request(options);
  const Plan plan = plan_publish(o);
  json announced = announced_release(plan.release.record, store_release(o, plan));
  const std::optional<std::string> url = shell_update_url(o, plan.answer_file);
  const fs::path& answer_file = plan.answer_file;

  json answer;
  if (plan.percent) {
    answer = read_json(answer_file);
    announced[protocol::PERCENT] = *plan.percent;
    answer[protocol::STAGED] = announced;
    if (url) answer[protocol::SHELL_UPDATE_URL] = *url;
    else answer.erase(protocol::SHELL_UPDATE_URL);
    write_file_atomic(answer_file, answer.dump() + "\n");
    std::cerr << answer_file.string() << " now stages " << o.version << " for " << *plan.percent
              << " % of installations\n";
    return 0;
  }
  if (!o.promote && fs::exists(answer_file) && read_json(answer_file).contains(protocol::STAGED)) {
    std::cerr << "note: the staged release in " << answer_file.string() << " is withdrawn\n";
  }
  answer = announced;
  if (url) answer[protocol::SHELL_UPDATE_URL] = *url;
  write_file_atomic(answer_file, answer.dump() + "\n");
  std::cerr << answer_file.string() << " now announces " << o.version << "\n";
  if (!o.os) note_other_answers(o.site, o.version);
  return 0;
}

}  // namespace release
