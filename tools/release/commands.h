// The release tool's subcommands. Each takes the arguments after its name and
// returns the process exit status; errors are printed to standard error.
#pragma once

#include <string>
#include <vector>

namespace release {

using Args = std::vector<std::string>;

int keygen(const Args& args);      // keygen [--root] DIR
int certify(const Args& args);     // certify --root PEM --key KEY --version N
int public_key(const Args& args);  // public-key KEY.pem
int pack(const Args& args);        // pack BUNDLE_DIR OUT.zip
int sign(const Args& args);        // sign --key PEM --version V [--min-shell N]
                                   //      [--certificate FILE [--root-public KEY]] ARCHIVE
int publish(const Args& args);     // publish ... (static update-server tree)
int adoption(const Args& args);    // adoption ACCESS_LOG... (queries per day and version)

// The base64 public key in `argument`: a file holding a PEM public key, the
// base64 key or a PEM private key, or the 44-character base64 key itself.
// Throws std::runtime_error naming the argument.
std::string read_public_key(const std::string& argument);

}  // namespace release
