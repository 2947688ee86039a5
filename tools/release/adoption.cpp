#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "access_log.h"
#include "commands.h"

namespace release {
namespace {

struct GzClose {
  void operator()(gzFile file) const { gzclose(file); }
};
using GzFile = std::unique_ptr<std::remove_pointer_t<gzFile>, GzClose>;

// zlib reads a gzip file and a plain one alike, so rotated logs need no
// option of their own.
void read_log(const std::string& name, LineSplitter& lines) {
  errno = 0;
  // gzdopen takes over the descriptor it is given: standard input is
  // duplicated so that closing the reader leaves it open.
  GzFile file(name == "-" ? gzdopen(dup(STDIN_FILENO), "rb") : gzopen(name.c_str(), "rb"));
  if (!file) {
    throw std::runtime_error("adoption: cannot open " + name + ": " +
                             (errno != 0 ? std::strerror(errno) : "out of memory"));
  }
  gzbuffer(file.get(), 128 * 1024);
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    const int got = gzread(file.get(), chunk.data(), static_cast<unsigned>(chunk.size()));
    if (got < 0) {
      int code = 0;
      const char* message = gzerror(file.get(), &code);
      throw std::runtime_error("adoption: cannot read " + name + ": " +
                               (code == Z_ERRNO ? std::strerror(errno) : message));
    }
    if (got == 0) break;
    lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  // A gzip file cut short reads as far as it goes, then fails here.
  int code = 0;
  const char* message = gzerror(file.get(), &code);
  if (code != Z_OK && code != Z_BUF_ERROR) {
    throw std::runtime_error("adoption: cannot read " + name + ": " + message);
  }
  if (code == Z_BUF_ERROR) {
    throw std::runtime_error("adoption: " + name + " ends in the middle of its gzip data");
  }
  lines.finish();
}

std::string version_text(const std::optional<shell::versions::Triple>& version) {
  if (!version) return "other";
  return std::to_string((*version)[0]) + "." + std::to_string((*version)[1]) + "." +
         std::to_string((*version)[2]);
}

}  // namespace

// adoption: reads every log first, so that an unreadable one
// prints no report at all rather than a partial one.
int adoption(const Options& options) {
  AdoptionTally tally;
  LineSplitter lines([&](std::string_view line) { tally.add_line(line); },
                     [&] { tally.add_skipped(); });
  for (const std::string& name : options.positionals()) read_log(name, lines);

  // The tally's order is the report's.
  std::cout << "day\tversion\tqueries\n";
  const auto& counts = tally.counts();
  for (auto row = counts.begin(); row != counts.end();) {
    const std::string& day = row->first.first;
    std::size_t total = 0;
    for (; row != counts.end() && row->first.first == day; ++row) {
      std::cout << day << '\t' << version_text(row->first.second) << '\t' << row->second << '\n';
      total += row->second;
    }
    std::cout << day << "\ttotal\t" << total << '\n';
  }
  if (tally.skipped() > 0) {
    std::cerr << tally.skipped() << (tally.skipped() == 1 ? " line" : " lines")
              << " skipped (not a log line, or longer than " << MAX_LOG_LINE << " bytes)\n";
  }
  return 0;
}

}  // namespace release
