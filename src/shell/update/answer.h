// The server's answer to the version query, read once into values. The
// answer is outside input: nothing in it is trusted, and every fault of a
// field stays with that field, so that the check judges it only where it
// would have used the field. Any thread; no state.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "shell/signing/certificate.h"

namespace shell::update {

// One release the answer names: the answer itself, or its staged release.
struct AnswerRelease {
  // "version" when it is a text, whether or not it is a valid version.
  std::optional<std::string> version;
  // "min_shell" as an integer: missing or empty values (null, false, 0, "",
  // [], {}) are 1, true is 1, a number is cut toward zero, a text must hold a
  // decimal integer. When it is none of these, `bad_min_shell` holds the
  // std::runtime_error that says so ("min_shell 不是整數：…") and
  // `min_shell` is 1.
  long long min_shell = 1;
  std::exception_ptr bad_min_shell;
  // "url", "sha256", "signature" and "index" as texts: a text as is, a
  // missing field as "", any other value as a short excerpt of its JSON, so
  // that a mistyped digest or signature simply fails to match.
  std::string url;
  std::string sha256;
  std::string signature;
  std::string index;
  // The "signing_key" certificate; nothing when the field is missing. When
  // it is malformed, `bad_signing_key` holds the
  // shell::signing::CertificateError that says so.
  std::optional<shell::signing::Certificate> signing_key;
  std::exception_ptr bad_signing_key;
};

struct UpdateAnswer {
  // The release for everyone.
  AnswerRelease release;
  // A well-formed "staged" release and the share of installations, 0 to
  // 100, that take it. A malformed one is left out, and `staged_fault` says
  // why ("" when there is none or it is well-formed): not an object, a
  // percent that is not an integer from 0 to 100, a version that is not
  // one, or a min_shell that cannot be read.
  std::optional<AnswerRelease> staged;
  long long staged_percent = 0;
  std::string staged_fault;
  // "shell_update_url" when it is an http:// or https:// address: the bundle
  // shows it as a link, so never a javascript: or file: one.
  std::optional<std::string> shell_update_url;
};

// Reads the body of an answer: at most one UTF-8 byte-order mark, then one
// JSON document, nested no deeper than shell::text::MAX_JSON_DEPTH. Nothing
// when it is JSON but no object (an answer that names nothing). Throws
// std::runtime_error "回覆不是有效的 JSON：<reason>" otherwise; no other
// fault of the answer throws here.
std::optional<UpdateAnswer> parse_answer(std::string_view body);

}  // namespace shell::update
