// The "signing_key" field of a release in the update answer: the
// certificate of the key that signed the release, read from and written to
// JSON. Shared by the update check and the release tool, so that the tool can
// never publish a certificate the shell reads differently. Any thread.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "shell/signing/certificate.h"
#include "shell/update/protocol.h"

namespace shell::update {

// The certificate in `release` (an object), or nothing when it has no
// protocol::SIGNING_KEY field at all. Throws shell::signing::CertificateError when the
// field is there but is not an object with a text "key", an integer
// "key_version" (no fraction, no text) and a text "signature". Only the form
// is checked here; check_certificate() judges the content.
std::optional<shell::signing::Certificate> signing_key_of(const nlohmann::json& release);
std::optional<shell::signing::Certificate> signing_key_of(const nlohmann::ordered_json& release);

// {"key": …, "key_version": …, "signature": …}, the form signing_key_of reads.
nlohmann::ordered_json signing_key_json(const shell::signing::Certificate& certificate);

}  // namespace shell::update
