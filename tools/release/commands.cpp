/*
 * Holds the table that ties a command's name to its function, its option rules and its help texts,
 * and turns rows of that table into the text shown to the user. Lookup hands out a pointer or a
 * view into the table itself, so a caller dispatches on and prints from the same row. Both text
 * builders pass synopses through one wrapping helper; the full listing then sets the summaries in
 * a column beside or below them.
 */
#include "commands.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace release {
namespace {

// main.cpp spells this name out again as the prefix of its error lines, so the two must change
// together.
constexpr std::string_view TOOL = "korvalin-release";
constexpr std::size_t WIDTH = 80;
// The number of characters before a summary. Summaries are not wrapped to WIDTH; they break only
// where the table puts "\n".
constexpr std::size_t SUMMARY_COLUMN = 47;

// The size must match the rows: a spare element would have an empty name and a null `run`, and
// main.cpp looks up "" when no command is given, so it would be found. Names in `required` must
// also stand in `values`, because Options::value() throws for an undeclared one. Fields left out
// stay empty or 0: publish sets no min_positionals, so its BUNDLE_DIR may be missing, and certify
// accepts no positional.
const std::array<Command, 7> COMMANDS = {{
    {"keygen",
     keygen,
     {.flags = {"--root"}, .positionals = {"DIR"}, .min_positionals = 1, .max_positionals = 1},
     "[--root] DIR",
     "make a signing key pair, or with --root\nthe root key pair (keep it offline)",
     "  Writes DIR/release-key.pem, or with --root DIR/root-key.pem (mode 0600, never\n"
     "  overwritten), and prints its base64 public key.\n"},
    {"public-key",
     public_key,
     {.positionals = {"KEY"}, .min_positionals = 1, .max_positionals = 1},
     "KEY",
     "print the base64 public key of a key file",
     "  KEY: a PEM public key, the base64 key (in a file or as the argument itself) or\n"
     "  a PEM private key, of which only the public half is read.\n"},
    {"certify",
     certify,
     {.values = {"--root", "--key", "--version"}, .required = {"--root", "--key", "--version"}},
     "--root PEM --key KEY --version N",
     "print the root's certificate of a signing key",
     "  PEM: the root's private key. KEY: the signing key's public half, in any form\n"
     "  public-key reads, so that its private half need not travel. N: the signing\n"
     "  key's version, 1 to 2147483647.\n"},
    {"pack",
     pack,
     {.positionals = {"BUNDLE_DIR", "OUT.zip"}, .min_positionals = 2, .max_positionals = 2},
     "BUNDLE_DIR OUT.zip",
     "pack a bundle folder reproducibly",
     ""},
    {"sign",
     sign,
     {.values = {"--key", "--version", "--min-shell", "--certificate", "--root-public"},
      .required = {"--key", "--version"},
      .positionals = {"ARCHIVE"},
      .min_positionals = 1,
      .max_positionals = 1},
     "--key PEM --version V [--min-shell N] [--certificate FILE [--root-public KEY]] ARCHIVE",
     "print the signed release as JSON",
     "  --root-public KEY: the root public key the certificate is checked against, in\n"
     "  any form public-key reads (default: the shell's built-in key).\n"},
    {"publish",
     publish,
     {.values = {"--site", "--version", "--key", "--min-shell", "--os", "--shell-update-url",
                 "--certificate", "--root-public", "--stage"},
      .required = {"--site", "--version"},
      .flags = {"--promote", "--withdraw", "--allow-old-key"},
      .positionals = {"BUNDLE_DIR"},
      .max_positionals = 1},
     "--site DIR --version V [options] [BUNDLE_DIR]",
     "write the update server's static tree",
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
     "  --os win|mac            announce for one OS only (api/app/latest-win or\n"
     "                          latest-mac); default: the answer for every OS\n"
     "                          without its own\n"
     "  --certificate FILE      the certificate of the --key (from certify); the\n"
     "                          release then carries it as signing_key\n"
     "  --root-public KEY       the root public key certificates are checked\n"
     "                          against (default: the one the site recorded at its\n"
     "                          first certified publish, else the shell's built-in\n"
     "                          key), in any form public-key reads\n"
     "  --stage PERCENT         announce V as staged above the current release, for\n"
     "                          PERCENT (0-100) of installations; again to change it\n"
     "  --promote               make the staged release V the release for everyone\n"
     "  --withdraw              allow announcing a version lower than the one\n"
     "                          announced now, which withdraws the newer ones\n"
     "  --allow-old-key         allow signing with a key version lower than one\n"
     "                          the site has published\n"},
    {"adoption",
     adoption,
     {.positionals = {"ACCESS_LOG"}, .min_positionals = 1, .max_positionals = SIZE_MAX},
     "ACCESS_LOG...",
     "count the server's version queries per day\nand per running version",
     "  Counts the update server's answered version queries (GET /api/app/latest and\n"
     "  latest-<os>, status 200 or 304) per UTC day and per version the shells run\n"
     "  (their current= argument). Reads nginx's combined or the common log format;\n"
     "  gzip-compressed logs (access.log.2.gz) too, and '-' for standard input.\n"
     "  Prints tab-separated lines: day, version (or 'other' for a missing or invalid\n"
     "  one), queries; then each day's 'total'.\n"},
}};

// `lead` then `synopsis`, broken at spaces outside brackets so that no line
// passes WIDTH where a break can help; later lines are indented to line up
// after `lead`. No final line end.
std::string wrap(const std::string& lead, std::string_view synopsis) {
  std::vector<std::string_view> words;
  int depth = 0;
  std::size_t start = 0;
  // Runs one step past the last character, so that the end closes the last word just as a space
  // does; the size test comes first to keep synopsis[i] in range.
  for (std::size_t i = 0; i <= synopsis.size(); ++i) {
    if (i == synopsis.size() || (synopsis[i] == ' ' && depth == 0)) {
      words.push_back(synopsis.substr(start, i - start));
      start = i + 1;
    } else if (synopsis[i] == '[') {
      // A count, not a yes or no, because groups nest: "[--certificate FILE [--root-public KEY]]"
      // stays one word of 40 characters.
      ++depth;
    } else if (synopsis[i] == ']') {
      --depth;
    }
  }
  std::string text = lead;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The 1 is the joining space, and a line of exactly WIDTH is allowed. In sign's usage the lead
    // takes 29 columns and the text reaches 66 after "[--min-shell N]"; 66 + 1 + 40 is 107, so the
    // certificate group moves to the next line. The first word always stays beside the lead, and a
    // word too long for a line overruns it.
    if (i > 0 && text.size() - line_start + 1 + words[i].size() > WIDTH) {
      text += "\n";
      // Set before the indent is added, so that the indent counts towards the width of the new
      // line.
      line_start = text.size();
      text += std::string(lead.size(), ' ');
    } else if (i > 0) {
      text += " ";
    }
    text += words[i];
  }
  return text;
}

}  // namespace

std::span<const Command> commands() { return COMMANDS; }

const Command* find_command(std::string_view name) {
  const auto it = std::find_if(COMMANDS.begin(), COMMANDS.end(),
                               [&](const Command& c) { return c.name == name; });
  // Points into the static table, so the caller neither frees it nor has to copy the row.
  return it == COMMANDS.end() ? nullptr : &*it;
}

std::string usage(const Command& command) {
  // wrap() leaves the line open, hence the "\n" here; pack's help is empty, so its usage ends with
  // the synopsis.
  return wrap("usage: " + std::string(TOOL) + " " + std::string(command.name) + " ",
              command.synopsis) +
         "\n" + std::string(command.help);
}

std::string overview() {
  std::string text = "usage: " + std::string(TOOL) + " <command> [arguments]\n";
  for (const Command& command : COMMANDS) {
    text += wrap("  " + std::string(command.name) + " ", command.synopsis);
    // Only the part after the last line end counts, since wrap() may have broken the synopsis. The
    // heading's own "\n" makes rfind() succeed from the first row on. At least two spaces must
    // separate synopsis and summary: certify's line is 42 long and gets 5 spaces, publish's is 55
    // and sends its summary to a new line.
    const std::size_t last_line = text.size() - (text.rfind('\n') + 1);
    // The summary starts in its column, on a line of its own when the
    // synopsis reaches it; its further lines line up below it.
    text += last_line + 2 <= SUMMARY_COLUMN ? std::string(SUMMARY_COLUMN - last_line, ' ')
                                            : "\n" + std::string(SUMMARY_COLUMN, ' ');
    for (const char c : command.summary)
      text += c == '\n' ? "\n" + std::string(SUMMARY_COLUMN, ' ') : std::string(1, c);
    text += "\n";
  }
  return text + "\n  " + std::string(TOOL) + " <command> --help describes one command.\n";
}

}  // namespace release
