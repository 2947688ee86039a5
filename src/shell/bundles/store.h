// The bundle store: sole owner of the bundles folder <data folder>/bundles,
// that is the installed bundle folders and the launch state (state.json).
//
// Nothing is cached: every operation reads what it needs from disk afresh, so
// a Store is a cheap value (a folder, the built-in version and a size limit)
// that may be copied freely.
//
// Threads: one process uses the folder at a time (the single-instance lock).
// Inside it, recover_crash() runs on the main thread before any other
// thread uses the store; the launch sequence and cleanup() run on the
// start-up worker. mark_good() may come from any thread, even while the
// launch sequence still writes (a bundle thread may report good after its
// launch() failed): the changes of the launch state are serialised in the
// process. stage(), StagedArchive and install() run on the thread of the
// check that downloads (the start's "check" thread, or a background update's
// own), possibly while the start-up worker is in cleanup(): the paths of the
// bundles folder that downloads and installs of this process use are
// recorded under one process-wide mutex, which cleanup() consults (see
// cleanup()).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/platform/files.h"
#include "shell/platform/folder.h"

namespace shell::signing {
class Sha256;
}

namespace shell::bundles {

// Byte limit of a downloaded archive (decimal, not MiB).
inline constexpr std::uint64_t MAX_SIZE = 20'000'000;
// How much larger than its archive a bundle's unpacked content may be: the
// install refuses more, and the release tool refuses to publish more.
inline constexpr std::uint64_t UNPACKED_FACTOR = 5;

// In the bundles folder: the highest signing-key version accepted, as ASCII
// decimal digits.
inline constexpr const char* KEY_VERSION_FILE = "key-version";

// Inside each installed bundle folder: the archive it was installed from,
// exactly as verified, so that the next update can reuse its unchanged
// entries. Removed together with the folder.
inline constexpr const char* KEPT_ARCHIVE = ".archive.zip";

// A bundle entry: its version text and the folder holding its packages.
struct Bundle {
  std::string version;
  std::filesystem::path folder;
  bool operator==(const Bundle&) const = default;
};

// What the launch state says of versions: those that failed to start
// ("bad"), the last that started well ("good") and the start in progress or
// left behind by a crash ("trying").
struct LaunchState {
  std::vector<std::string> bad;
  std::optional<std::string> good;
  std::optional<std::string> trying;
  bool is_bad(std::string_view version) const {
    return std::find(bad.begin(), bad.end(), version) != bad.end();
  }
};

// A failed installation. The message is one of the fixed user-facing texts;
// an underlying error, where there is one, is nested (std::throw_with_nested).
class BundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The archive's SHA-256 is not the announced one ("檔案雜湊不符"). Its own
// type because a caller that assembled the archive from parts can then
// check the parts and try again.
class DigestMismatch : public BundleError {
 public:
  using BundleError::BundleError;
};

// A release as its server announced it: what an archive must match to be
// installed as `version`. The signature covers the version, the digest and
// min_shell together, so they travel together.
struct Release {
  std::string version;
  std::string sha256;     // of the archive, lowercase hex
  std::string signature;  // Ed25519, base64
  long long min_shell = 1;
};

// The archive's signature does not verify with the key it was checked with
// ("簽章驗證失敗"). Its own type so that a caller can tell a refused release
// from one that failed to unpack.
class SignatureRefused : public BundleError {
 public:
  using BundleError::BundleError;
};

// The archive of an installed version, as kept beside its files.
struct KeptArchive {
  platform::MappedFile file;     // as found on disk, not checked again
  std::filesystem::path folder;  // the installed folder it was kept in
  std::string_view bytes() const { return file.bytes(); }
};

class Store;
class PathClaim;

// A downloaded archive as it arrives: written into a file of the bundles
// folder's staging folder (STAGING_FOLDER, which clean-up deletes like any
// ".tmp" folder, so that a crash at any moment leaves nothing that counts,
// but never while a StagedArchive of this process is alive) and hashed on
// the way, so that it is never held in memory whole and,
// once installed, becomes the new folder's kept archive without being
// written again. Made by Store::stage(); consumed by Store::install().
// Destroying one that was not installed removes its file, and the staging
// folder when no other StagedArchive of this process is alive. Move-only;
// one thread at a time (any thread).
class StagedArchive {
 public:
  StagedArchive(StagedArchive&& other) noexcept;
  StagedArchive& operator=(StagedArchive&&) = delete;
  StagedArchive(const StagedArchive&) = delete;
  ~StagedArchive();

  // Appends `bytes`. Throws BundleError "內容包太大" when the archive would
  // grow past the store's max_size (nothing of `bytes` is written then),
  // std::system_error when the file cannot be written.
  void append(std::string_view bytes);
  // Writes `bytes` at `offset`, for an archive assembled out of order: a
  // partial download writes the records it reuses while the changed ones
  // are still in transit. The archive's size is then its furthest written
  // byte, and its digest is computed from the file at the install, so that
  // a gap left unwritten can only fail it. Throws as append() does, when
  // the archive would end past max_size or the file cannot be written.
  // Safe from another thread than the one that made the archive, as long
  // as no two calls overlap.
  void place(std::uint64_t offset, std::string_view bytes);
  std::uint64_t size() const { return _size; }

 private:
  friend class Store;
  StagedArchive(std::filesystem::path folder, std::unique_ptr<PathClaim> claim,
                std::filesystem::path file, platform::OutputFile out, std::uint64_t max_size);
  // Closes the file. Throws std::system_error when a late write error shows
  // at the close.
  void _close();
  // The SHA-256 (lower-case hex) of the archive: of everything appended, or,
  // for one written out of order, of `file`, the closed file as mapped (null
  // when it could not be). "" when it cannot be computed.
  std::string _digest_hex(const platform::MappedFile* file) const;
  // Counts `bytes` written and starts the write-back of each further step.
  void _written(std::uint64_t bytes);

  std::filesystem::path _folder;      // the staging folder
  std::unique_ptr<PathClaim> _claim;  // on _folder; null once moved from
  std::filesystem::path _file;        // empty once installed or moved from
  std::optional<platform::OutputFile> _out;
  std::unique_ptr<signing::Sha256> _digest;  // null once OpenSSL failed
  std::uint64_t _size = 0;
  std::uint64_t _max_size;
  std::uint64_t _unflushed = 0;  // written since the last start of write-back
  bool _placed = false;          // written out of order: hashed from the file
};

// The folder of the bundles folder that holds staged downloads.
inline constexpr const char* STAGING_FOLDER = "download.tmp";

class Store {
 public:
  // Touches no file.
  Store(std::filesystem::path root, std::string builtin_version, std::uint64_t max_size = MAX_SIZE);

  const std::filesystem::path& root() const { return _root; }
  const std::string& builtin_version() const { return _builtin_version; }
  std::uint64_t max_size() const { return _max_size; }

  // Whether install() flushes what it wrote before the folder counts. Always
  // on in the shell; the install benchmark turns it off to show its cost.
  void set_durable(bool durable) { _durable = durable; }

  // ---- launch state ----------------------------------------------------

  // The launch state, read afresh (state_json(), as the shell acts on it).
  // Never throws.
  LaunchState state() const;
  // The normalised launch state file, read afresh: an object with "bad"
  // (array of texts), "good" and "trying" (present; text or null as found)
  // and "strikes" (object of integers), plus any unknown keys, in file
  // order, which the store's writes keep. A missing, unreadable or invalid
  // file reads as the empty state, and so does anything but a regular file
  // (a link to one counts) of at most 1 MiB: a FIFO or a device never holds
  // the start. Never throws.
  nlohmann::ordered_json state_json() const;

  // Records `version` as the start in progress ("trying").
  void begin(const std::string& version) const;
  // Records a good start: "good" = version, "trying" = null, strikes of the
  // version dropped. "bad" is left alone.
  void mark_good(const std::string& version) const;
  // Records a failed start: appends to "bad" (once) and clears "trying" when
  // it names the version. Does nothing at all for the built-in version.
  void mark_bad(const std::string& version) const;
  // Counts a start left "trying" by the previous run: one strike, and the
  // second strike makes the version bad. The good and the built-in version
  // are never struck. Writes nothing when nothing was being tried.
  void recover_crash() const;

  // ---- accepted signing keys -------------------------------------------

  // The highest signing-key version this installation has accepted, from
  // KEY_VERSION_FILE in the bundles folder: 0 when the file is missing, and
  // 0 with one WARNING when it cannot be read or does not hold a version
  // (only a program of the same user can damage it, and refusing every
  // certified release then would only lock the user out). Never throws.
  long long accepted_key_version() const;
  // Raises the record to `key_version` when that is higher than what it
  // holds; never lowers it. Call only after a release verified with that
  // key was installed. Written like the launch state (a sibling ".tmp",
  // flushed, renamed, the folder flushed), so a kill or power loss leaves
  // the old or the new value. Throws std::system_error when it cannot write.
  void accept_key_version(long long key_version) const;

  // ---- installed bundles -----------------------------------------------

  // Folders (or links to folders) in the bundles folder named by a valid
  // version and holding a ".verified" entry, in directory-listing order.
  std::vector<Bundle> installed() const;
  // Launchable bundles, newest first (stable): installed ones that are not
  // bad, plus the built-in bundle unless an installed folder of its version
  // takes its place. Never empty.
  std::vector<Bundle> candidates(const Bundle& builtin) const;
  // Deletes installed folders whose version is not in `keep`, and every real
  // folder in the bundles folder whose name ends in ".tmp". Each folder
  // first stops counting as installed (it is renamed to a ".tmp" name of its
  // own) and only then is deleted, so that a deletion cut short never leaves
  // a folder that counts with files missing. Leaves alone, whatever `keep`
  // says, what a download or an install of this process uses: the staging
  // folder while a StagedArchive is alive, an install's "<version>.tmp" and
  // the older folder it sets aside, and every version this process
  // installed (a background update may have finished one just now). Which
  // folders those are and the rename that takes any other away happen under
  // the one mutex that stage() and install() claim their paths under, so
  // that nothing is deleted that they claim a moment later. Never follows a
  // symbolic link; ignores every error. Start-up worker, while a background
  // update may run.
  void cleanup(const std::set<std::string>& keep) const;

  // ---- installation ----------------------------------------------------

  // Checks `data` against `release` (size, SHA-256, Ed25519 signature with
  // `public_key` over version, digest and min_shell), unpacks it with strict
  // path and size rules into <root>/<version>.tmp, writes the ".verified" marker, makes all of it
  // durable (on disk before the folder counts) and renames the folder to
  // <root>/<version>, replacing an older folder of that version (which stops
  // counting before it is deleted). The verified archive is kept in the
  // folder as KEPT_ARCHIVE (best effort: a failure to keep it does not fail
  // the install). Returns that folder. Throws BundleError (DigestMismatch
  // for a wrong digest) with the user-facing message; leaves nothing behind
  // on failure. While it works it claims <version>.tmp, the older folder it
  // sets aside and <version> (see cleanup()), and on success <version> for
  // as long as the process lives. Any thread, one install of a version at a
  // time.
  //
  // `reuse_from`, when given, is the installed folder of the version whose
  // kept archive `data` was rebuilt from: a regular file there with an
  // entry's name and exactly its bytes is hard-linked into the new folder
  // instead of being extracted again (unpack()). It changes how the files
  // are written, never what is accepted or what the folder holds: the
  // checks above come first and are the same.
  std::filesystem::path install(const Release& release, std::string_view data,
                                const std::string& public_key,
                                const std::filesystem::path& reuse_from = {}) const;

  // A new, empty staged archive in <root>/STAGING_FOLDER (both created when
  // missing), under a name of its own, so that downloads never share a file.
  // The staging folder is claimed before it is made and until the archive
  // is destroyed: neither cleanup() nor the end of another download removes
  // it meanwhile. Throws std::system_error when the file cannot be created.
  // Any thread.
  StagedArchive stage() const;

  // install() of a staged archive, with the same checks in the same order
  // and the same errors, taking the digest computed while it was written:
  // nothing is unpacked before the digest and the signature are verified,
  // then the entries are read from the file mapped into memory, and the
  // file itself becomes the new folder's KEPT_ARCHIVE, renamed into the
  // folder before the folder counts. The staged file is gone afterwards,
  // whether the install succeeded or failed.
  std::filesystem::path install(const Release& release, StagedArchive archive,
                                const std::string& public_key,
                                const std::filesystem::path& reuse_from = {}) const;

  // The kept archive of the newest installed version that has one, mapped
  // into memory (only what is used is read), with that version's folder;
  // nothing when there is none, it cannot be read or it is larger than
  // max_size. Its bytes are as found on disk: the caller checks what it
  // uses. The store never writes a kept archive after its install, so the
  // mapping stays valid. Never throws.
  std::optional<KeptArchive> kept_archive() const;

 private:
  // Writes the state atomically: state.json.tmp created afresh (never
  // through a link), fsync, rename over state.json, fsync of the folder.
  void _save(const nlohmann::ordered_json& state) const;
  // Renames `folder` (an entry of the bundles folder) to a ".tmp" name of
  // its own that never counts as installed and that clean-up deletes once
  // `claim` lets go of it, and flushes the bundles folder. Returns the new
  // path; an empty path when nothing was there; nothing when the rename
  // failed (the folder is then untouched).
  std::optional<std::filesystem::path> _set_aside(const std::filesystem::path& folder,
                                                  PathClaim& claim) const;
  // Clean-up of one folder: unless a download or an install of this process
  // uses it, renames it to a ".tmp" name of its own, flushes the bundles
  // folder when it `counts` as installed, and deletes it. False when it was
  // left where it is (in use, or the rename failed).
  bool _discard(const std::filesystem::path& folder, bool counts) const;

  std::filesystem::path _root;
  std::string _builtin_version;
  std::uint64_t _max_size;
  bool _durable = true;
};

// The launch state's exact file form: one line, ", " between items, ": "
// after keys, non-ASCII text raw as UTF-8, no final line end.
std::string serialize_state(const nlohmann::ordered_json& state);

}  // namespace shell::bundles
