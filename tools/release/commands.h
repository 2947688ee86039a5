// The release tool's subcommands. Each takes the arguments after its name and
// returns the process exit status; errors are printed to standard error.
#pragma once

#include <string>
#include <vector>

namespace release {

using Args = std::vector<std::string>;

int keygen(const Args& args);   // keygen [--root] DIR
int certify(const Args& args);  // certify --root PEM --key PEM --version N
int pack(const Args& args);     // pack BUNDLE_DIR OUT.zip
int sign(const Args& args);     // sign --key PEM --version V [--min-shell N]
                                //      [--certificate FILE [--root-public KEY]] ARCHIVE
int publish(const Args& args);  // publish ... (static update-server tree)

}  // namespace release
