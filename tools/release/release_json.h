// The signed description of one release, shared by `sign` and `publish`.
// Release side only; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/signing/certificate.h"

#include <nlohmann/json.hpp>

namespace release {

// {"version": V, "min_shell": N, "sha256": <64 lower-case hex>, "signature":
// <base64 Ed25519 signature of shell::signing::message(V, sha256, N)>} for
// `archive`, signed with the PEM Ed25519 private key `private_pem`.
// Refuses (std::runtime_error with the reason) an invalid version, a
// negative min_shell, a key that cannot sign, and an archive the shell would
// refuse to install: larger than shell::bundles::MAX_SIZE, not a readable
// ZIP archive, or anything else the shell's acceptance plan refuses
// (check_acceptance in archive.h).
//
// With `certificate`, the release is signed by the certified key: the
// private key must be the one the certificate names, and the object gains
// "signing_key" with the certificate as the shell reads it.
nlohmann::ordered_json release_json(
    std::string_view archive, std::string_view private_pem, const std::string& version,
    long long min_shell, const std::optional<shell::signing::Certificate>& certificate = {});

// The certificate in `file` (as `certify` writes it), checked the way the
// shell checks it against the root public key `root_public_b64`. Throws
// std::runtime_error naming the file and the reason.
shell::signing::Certificate read_certificate(const std::filesystem::path& file,
                                             const std::string& root_public_b64);

// The value of a --min-shell option: a non-negative decimal integer. Throws
// std::runtime_error naming the option otherwise.
long long parse_min_shell(const std::string& text);

}  // namespace release
