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
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "archive.h"
#include "commands.h"
#include "index_file.h"
#include "release_json.h"
#include "shell/shell.h"
#include "shell/signing/certificate.h"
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

constexpr const char* USAGE =
    "usage: korvalin-release publish --site DIR --version V [options] [BUNDLE_DIR]\n"
    "\n"
    "  With BUNDLE_DIR: pack the folder, sign it, add it to the site as version V\n"
    "  and announce V. Without: announce V again, which must already be in the\n"
    "  site (this withdraws every newer release).\n"
    "\n"
    "  --site DIR              the site's root folder (created if missing)\n"
    "  --version V             the release, x.y.z\n"
    "  --key PEM               the release signing key; needed with BUNDLE_DIR, and\n"
    "                          to change the minimum shell of a published release\n"
    "  --min-shell N           lowest shell version that may run it (default: the\n"
    "                          recorded value, or the tool's own shell version)\n"
    "  --shell-update-url URL  where a newer shell can be had; \"\" removes it\n"
    "                          (default: kept from the answer being replaced)\n"
    "  --os NAME               announce for one OS only (api/app/latest-NAME);\n"
    "                          default: the answer for every OS without its own\n"
    "  --certificate FILE      the certificate of the --key (from certify); the\n"
    "                          release then carries it as signing_key\n"
    "  --root-public KEY       the root public key certificates are checked\n"
    "                          against (default: the shell's built-in key)\n"
    "  --stage PERCENT         announce V as staged above the current release, for\n"
    "                          PERCENT (0-100) of installations; again to change it\n"
    "  --promote               make the staged release V the release for everyone\n";

// The names nginx maps from the query's "os" argument to latest-<os>.
const std::regex OS_NAME("[a-z0-9]{1,16}");

struct Options {
  bool help = false;
  bool promote = false;
  std::optional<std::string> site, version, key, min_shell, shell_update_url, os, bundle_dir,
      certificate, root_public, stage;
};

// Parses the arguments; nothing when they are not usable (usage printed).
std::optional<Options> parse(const Args& args) {
  Options o;
  const std::map<std::string, std::optional<std::string>*> slots = {
      {"--site", &o.site},
      {"--version", &o.version},
      {"--key", &o.key},
      {"--min-shell", &o.min_shell},
      {"--os", &o.os},
      {"--shell-update-url", &o.shell_update_url},
      {"--certificate", &o.certificate},
      {"--root-public", &o.root_public},
      {"--stage", &o.stage},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return o;
    }
    if (arg == "--promote") {
      o.promote = true;
      continue;
    }
    if (auto it = slots.find(arg); it != slots.end()) {
      if (i + 1 >= args.size() || it->second->has_value()) {
        std::cerr << (it->second->has_value() ? arg + " given twice\n" : arg + " needs a value\n")
                  << USAGE;
        return std::nullopt;
      }
      *it->second = args[++i];
    } else if (arg.starts_with("-") || o.bundle_dir) {
      std::cerr << "unexpected argument '" << arg << "'\n" << USAGE;
      return std::nullopt;
    } else {
      o.bundle_dir = arg;
    }
  }
  if (o.promote && o.stage) {
    std::cerr << "--stage and --promote exclude each other\n" << USAGE;
    return std::nullopt;
  }
  if (!o.site || !o.version) {
    std::cerr << "--site and --version are required\n" << USAGE;
    return std::nullopt;
  }
  return o;
}

json read_json(const fs::path& file) {
  try {
    return json::parse(read_file(file));
  } catch (const json::exception& e) {
    throw std::runtime_error(file.string() + " is damaged: " + e.what());
  }
}

// Stores the archive under its version. An archive already published is
// served with a year-long immutable cache lifetime, so it must never change:
// only the very same bytes may be written again.
void store_archive(const fs::path& file, const std::string& archive) {
  if (fs::exists(file)) {
    if (read_file(file) == archive) return;
    throw std::runtime_error(file.string() +
                             " already holds a different archive for this version; "
                             "published archives never change, so publish a new version");
  }
  write_file_atomic(file, archive);
}

// The release record of `version`: packed and signed from `bundle_dir`, or
// read from the site and re-signed when its minimum shell changes.
json release_record(const Options& o, const fs::path& site, const std::string& version) {
  const fs::path record_file = site / "releases" / (version + ".json");
  const std::string url = protocol::archive_path(version);
  const fs::path archive_file = site_file(site, url);
  std::optional<long long> min_shell;
  if (o.min_shell) min_shell = parse_min_shell(*o.min_shell);
  std::optional<shell::signing::Certificate> certificate;
  if (o.certificate) certificate = read_certificate(*o.certificate, root_public_key(o.root_public));

  if (o.bundle_dir) {
    if (!o.key) throw std::runtime_error("--key is needed to sign " + *o.bundle_dir);
    const std::string archive = pack_to_bytes(*o.bundle_dir);
    json record = release_json(archive, read_file(*o.key), version,
                               min_shell.value_or(shell::SHELL_VERSION), certificate);
    record[protocol::URL] = url;
    store_archive(archive_file, archive);
    write_file_atomic(record_file, record.dump() + "\n");
    return record;
  }

  if (!fs::exists(record_file) || !fs::exists(archive_file)) {
    throw std::runtime_error("version " + version + " is not in " + site.string() +
                             "; publish it from its bundle folder first");
  }
  json record = read_json(record_file);
  if (min_shell && record.value(protocol::MIN_SHELL, json()) != json(*min_shell)) {
    if (!o.key)
      throw std::runtime_error("--key is needed to change the minimum shell of " + version);
    record =
        release_json(read_file(archive_file), read_file(*o.key), version, *min_shell, certificate);
    record[protocol::URL] = url;
    write_file_atomic(record_file, record.dump() + "\n");
  }
  // A recorded certificate is announced again only while the root still
  // vouches for it: the shell would refuse it otherwise.
  if (auto it = record.find(protocol::SIGNING_KEY); it != record.end()) {
    const auto recorded = shell::update::signing_key_of(record);
    shell::signing::check_certificate(root_public_key(o.root_public), *recorded, 0);
  }
  return record;
}

}  // namespace

int publish(const Args& args) {
  const auto parsed = parse(args);
  if (!parsed) return 2;
  const Options& o = *parsed;
  if (o.help) {
    std::cout << USAGE;
    return 0;
  }
  // The version becomes a file name in the site: only x.y.z.
  if (!shell::versions::parse(*o.version)) {
    throw std::runtime_error("the version must be x.y.z, not '" + *o.version + "'");
  }
  if (o.os && !std::regex_match(*o.os, OS_NAME)) {
    throw std::runtime_error("--os needs a short lower-case name such as win or mac, not '" +
                             *o.os + "'");
  }
  const fs::path site = *o.site;
  const std::string& version = *o.version;
  fs::create_directories(site_file(site, protocol::BUNDLE_PATH));
  fs::create_directories(site / "releases");

  const json record = release_record(o, site, version);
  // Written for releases published before indexes (or their .gz) existed
  // too, when they are announced again.
  const fs::path archive_file = site_file(site, protocol::archive_path(version));
  const bool indexed = store_index(archive_file, read_file(archive_file));

  const fs::path answer_file =
      site_file(site, std::string(protocol::LATEST_PATH) + (o.os ? "-" + *o.os : std::string()));
  std::optional<std::string> shell_update_url;
  if (o.shell_update_url) {
    if (!o.shell_update_url->empty()) shell_update_url = *o.shell_update_url;
  } else if (fs::exists(answer_file)) {
    const json previous = read_json(answer_file);
    if (auto it = previous.find(protocol::SHELL_UPDATE_URL);
        it != previous.end() && it->is_string()) {
      shell_update_url = it->get<std::string>();
    }
  }
  json release;
  for (const char* field : {protocol::VERSION, protocol::MIN_SHELL, protocol::URL, protocol::SHA256,
                            protocol::SIGNATURE})
    release[field] = record.at(field);
  if (auto it = record.find(protocol::SIGNING_KEY); it != record.end())
    release[protocol::SIGNING_KEY] = *it;
  // Optional: a shell that does not know the key downloads the whole archive.
  if (indexed) {
    release[protocol::INDEX] =
        record.at(protocol::URL).get<std::string>() + std::string(protocol::INDEX_SUFFIX);
  }

  json answer;
  if (o.stage) {
    const long long percent = parse_min_shell(*o.stage);
    if (percent > 100) throw std::runtime_error("--stage needs a percentage from 0 to 100");
    if (!fs::exists(answer_file))
      throw std::runtime_error(answer_file.string() +
                               " announces nothing yet to stage a release above");
    answer = read_json(answer_file);
    release[protocol::PERCENT] = percent;
    answer[protocol::STAGED] = release;
    if (shell_update_url) answer[protocol::SHELL_UPDATE_URL] = *shell_update_url;
    else answer.erase(protocol::SHELL_UPDATE_URL);
    write_file_atomic(answer_file, answer.dump() + "\n");
    std::cerr << answer_file.string() << " now stages " << version << " for " << percent
              << " % of installations\n";
    return 0;
  }
  if (o.promote) {
    const json previous = fs::exists(answer_file) ? read_json(answer_file) : json::object();
    const auto staged = previous.find(protocol::STAGED);
    if (staged == previous.end() || staged->value(protocol::VERSION, json()) != json(version))
      throw std::runtime_error(answer_file.string() + " does not stage " + version);
  } else if (fs::exists(answer_file) && read_json(answer_file).contains(protocol::STAGED)) {
    std::cerr << "note: the staged release in " << answer_file.string() << " is withdrawn\n";
  }
  answer = release;
  if (shell_update_url) answer[protocol::SHELL_UPDATE_URL] = *shell_update_url;
  write_file_atomic(answer_file, answer.dump() + "\n");
  std::cerr << answer_file.string() << " now announces " << version << "\n";

  // An OS with an answer of its own does not see this one: say so.
  if (!o.os) {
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
  return 0;
}

}  // namespace release
