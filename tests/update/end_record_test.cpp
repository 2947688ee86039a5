// Finding a ZIP archive's end record: the candidates both readers share, and
// the strict reading the archive index takes. The unpacking tries every
// candidate instead; the cases below are the ones where the two differ.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "shell/bundles/central_directory.h"

namespace {

// An end record with an empty directory, claiming `comment_length` bytes of
// comment, followed by `comment` (which need not be that long).
std::string end_record(std::size_t comment_length, const std::string& comment = "") {
  std::string record("PK\x05\x06", 4);
  record.append(16, '\0');
  record += static_cast<char>(comment_length & 0xff);
  record += static_cast<char>(comment_length >> 8);
  return record + comment;
}

struct Case {
  const char* name;
  std::string archive;
  std::vector<std::size_t> candidates;
  std::optional<std::size_t> exact;
};

TEST(EndRecord, CandidatesAndTheStrictReading) {
  const std::size_t REACH = shell::bundles::END_RECORD_SIZE + shell::bundles::MAX_END_COMMENT;
  const std::vector<Case> cases = {
      {"no comment, entries before it", "data" + end_record(0), {4}, 4},
      {"comment reaching the end", end_record(3, "abc"), {0}, 0},
      {"comment length overrunning the end", end_record(10, "abc"), {0}, std::nullopt},
      {"comment length stopping short of the end", end_record(1, "abc"), {0}, std::nullopt},
      // A comment that holds a whole false record: both are candidates, the
      // false one first; the strict reading passes over it when its length
      // does not fit...
      {"false record in the comment, not fitting", end_record(22, end_record(5)), {22, 0}, 0},
      // ...and takes it when it does: the signature alone cannot tell them apart.
      {"false record in the comment, fitting", end_record(22, end_record(0)), {22, 0}, 22},
      // Four bytes of signature with no room for the record after them.
      {"signature in the last bytes", end_record(4, "PK\x05\x06"), {0}, 0},
      {"shorter than an end record", std::string("PK\x05\x06", 4), {}, std::nullopt},
      // The farthest an end record can lie from the end, and one byte more.
      {"record at the farthest reach",
       end_record(0) + std::string(REACH - 22, 'x'),
       {0},
       std::nullopt},
      {"record beyond the reach", end_record(0) + std::string(REACH - 21, 'x'), {}, std::nullopt},
      {"longest comment", end_record(65'535, std::string(65'535, 'x')), {0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::bundles::end_record_candidates(c.archive), c.candidates) << c.name;
    EXPECT_EQ(shell::bundles::exact_end_record(c.archive), c.exact) << c.name;
  }
}

}  // namespace
