// Ranges fetched in one request: reading the multipart/byteranges answer
// strictly, and falling back to one request per range, or giving up for the
// ordinary download, whenever the server answers anything else.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/net/net.h"
#include "tests/net/net_test_support.h"

namespace {

using nettest::byterange_part;
using shell::net::ByteRange;
using shell::net::RangeAnswer;

// Shared by the header in TYPE and by part() and END, so header and body agree unless a case
// passes another boundary. It must stay above TYPE and END, because globals of one source file are
// initialised in the order they are written.
const std::string B = "00000000000000000001";
const std::string TYPE = "multipart/byteranges; boundary=" + B;

// 1,000 bytes, different at every offset that matters.
std::string resource() {
  // Each step moves 7 letters on, so 26 neighbouring bytes are all different, and i / 26 shifts
  // each following row by one letter: offset 0 is 'a', 1 is 'h', 26 is 'b'. A slice taken one byte
  // off therefore never compares equal. The pattern repeats only after 676 bytes.
  std::string out;
  for (int i = 0; i < 1000; ++i) out += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

const std::string FILE_BYTES = resource();
// Pairs of offset and length, 120 bytes in all. The first range touches the start of the resource
// and the last one its end. The text form names the last byte inclusively: {100, 100} is 100-199.
const std::vector<ByteRange> ASKED = {{0, 10}, {100, 100}, {990, 10}};
const std::string ASKED_TEXT = "0-9,100-199,990-999";

// Takes inclusive positions, as Content-Range does. The bytes are cut from the real resource
// whatever `complete` claims, so part(100, 199, 1001) is wrong in its stated length alone. The
// result begins with the CRLF that precedes its delimiter.
std::string part(std::uint64_t first, std::uint64_t last, std::uint64_t complete = 1000,
                 const std::string& boundary = B) {
  return byterange_part(boundary, {first, last}, complete, nettest::cut(FILE_BYTES, {first, last}));
}
// The leading CRLF belongs to the delimiter and not to the data of the part before it; the two
// dashes after the boundary mark the end of the answer.
const std::string END = "\r\n--" + B + "--\r\n";

// What a server may send for ASKED; `good` ones must split into exactly the
// asked bytes, the rest must be refused.
struct Answer {
  const char* name;
  std::string content_type;
  std::string body;
};

// Variations a reader must tolerate. The substr calls remove two bytes each, the CRLF at the very
// start or the one at the very end.
std::vector<Answer> good_answers() {
  const std::string nginx = part(0, 9) + part(100, 199) + part(990, 999) + END;
  return {
      {"as nginx cuts it", TYPE, nginx},
      {"no CRLF before the first delimiter", TYPE, nginx.substr(2)},
      {"nothing after the last delimiter", TYPE, nginx.substr(0, nginx.size() - 2)},
      {"quoted boundary, other parameters, any case",
       "Multipart/ByteRanges; charset=x; BOUNDARY=\"" + B + "\"", nginx},
      {"header names and unit in other cases, no part Content-Type", TYPE,
       "\r\n--" + B + "\r\ncontent-range: BYTES 0-9/1000\r\n\r\n" + FILE_BYTES.substr(0, 10) +
           part(100, 199) + part(990, 999) + END},
  };
}

// Nearly every case makes one change to the valid p1 + p2 + p3 + END, so that a single rule has to
// refuse it. With 71 characters the header and body still agree, which leaves the length as the
// only fault, as MIME allows a boundary 70. The fallback test of fetch_ranges runs over this list
// too, so a new case is tried in both places.
std::vector<Answer> bad_answers() {
  const std::string p1 = part(0, 9), p2 = part(100, 199), p3 = part(990, 999);
  std::string short_part = p2;
  short_part.pop_back();  // Content-Range 100-199, 99 bytes
  // The header still announces 100 bytes, so the next delimiter comes one byte later than it
  // should.
  std::string long_part = p2 + "x";
  return {
      {"not multipart", "application/zip", p1 + p2 + p3 + END},
      {"no boundary", "multipart/byteranges", p1 + p2 + p3 + END},
      {"empty boundary", "multipart/byteranges; boundary=", p1 + p2 + p3 + END},
      {"boundary of 71 characters", "multipart/byteranges; boundary=" + std::string(71, '1'),
       part(0, 9, 1000, std::string(71, '1')) + part(100, 199, 1000, std::string(71, '1')) +
           part(990, 999, 1000, std::string(71, '1')) + "\r\n--" + std::string(71, '1') + "--\r\n"},
      {"two boundaries", TYPE + "; boundary=x", p1 + p2 + p3 + END},
      {"a part missing", TYPE, p1 + p3 + END},
      {"the last part missing", TYPE, p1 + p2 + END},
      {"a part too many", TYPE, p1 + p2 + p3 + part(995, 999) + END},
      {"parts reordered", TYPE, p1 + p3 + p2 + END},
      {"parts overlapping", TYPE, part(0, 9) + part(5, 199) + p3 + END},
      {"ranges coalesced", TYPE, part(0, 199) + p3 + END},
      {"a part one byte short", TYPE, p1 + short_part + p3 + END},
      {"a part one byte long", TYPE, p1 + long_part + p3 + END},
      {"a part of another resource", TYPE, p1 + part(100, 199, 1001) + p3 + END},
      {"a part with a different boundary", TYPE,
       p1 + part(100, 199, 1000, "00000000000000000002") + p3 + END},
      {"a part without Content-Range", TYPE,
       p1 + "\r\n--" + B + "\r\nContent-Type: application/zip\r\n\r\n" +
           FILE_BYTES.substr(100, 100) + p3 + END},
      {"a part with two Content-Ranges", TYPE,
       p1 + "\r\n--" + B +
           "\r\nContent-Range: bytes 100-199/1000\r\nContent-Range: bytes 100-199/1000\r\n\r\n" +
           FILE_BYTES.substr(100, 100) + p3 + END},
      {"a unit other than bytes", TYPE,
       p1 + "\r\n--" + B + "\r\nContent-Range: items 100-199/1000\r\n\r\n" +
           FILE_BYTES.substr(100, 100) + p3 + END},
      {"an unknown complete length", TYPE,
       p1 + "\r\n--" + B + "\r\nContent-Range: bytes 100-199/*\r\n\r\n" +
           FILE_BYTES.substr(100, 100) + p3 + END},
      {"a header line without a colon", TYPE,
       p1 + "\r\n--" + B + "\r\nContent-Range bytes 100-199/1000\r\n\r\n" +
           FILE_BYTES.substr(100, 100) + p3 + END},
      {"headers never ending", TYPE, p1 + "\r\n--" + B + "\r\nContent-Range: bytes 100-199/1000"},
      {"cut inside a part", TYPE, p1 + p2.substr(0, p2.size() - 40)},
      {"no closing delimiter", TYPE, p1 + p2 + p3},
      {"data after the closing delimiter", TYPE, p1 + p2 + p3 + END + "PK\x03\x04"},
      {"a preamble", TYPE, "here are your ranges" + p1 + p2 + p3 + END},
      {"garbage", TYPE, std::string(300, 'x')},
      {"empty", TYPE, ""},
  };
}

TEST(Byteranges, SplitsExactlyTheRangesAskedFor) {
  for (const auto& a : good_answers()) {
    SCOPED_TRACE(a.name);
    // These are views and own no bytes: whatever text they point into has to outlive the
    // comparisons below.
    std::vector<std::string_view> parts;
    ASSERT_NO_THROW(parts = shell::net::split_byteranges(a.content_type, a.body, ASKED, 1000));
    ASSERT_EQ(parts.size(), ASKED.size());
    for (std::size_t i = 0; i < ASKED.size(); ++i) {
      EXPECT_EQ(parts[i], FILE_BYTES.substr(ASKED[i].offset, ASKED[i].length));
    }
  }
  // One range may come as a multipart answer of one part.
  EXPECT_EQ(shell::net::split_byteranges(TYPE, part(100, 199) + END, {{100, 100}}, 1000),
            std::vector<std::string_view>{FILE_BYTES.substr(100, 100)});
}

TEST(Byteranges, RefusesEveryAnswerThatIsNotExactlyThoseRanges) {
  for (const auto& a : bad_answers()) {
    EXPECT_THROW(shell::net::split_byteranges(a.content_type, a.body, ASKED, 1000),
                 std::runtime_error)
        << a.name;
  }
}

TEST(Byteranges, ReadsContentRange) {
  using shell::net::ContentRange;
  // The last position is inclusive, so 0-9 becomes offset 0 and length 10.
  EXPECT_EQ(shell::net::parse_content_range("bytes 0-9/1000"), (ContentRange{{0, 10}, 1000}));
  // The unit is matched in any case and may be followed by more than one space. 999 is the last
  // valid position of 1000 bytes.
  EXPECT_EQ(shell::net::parse_content_range("Bytes  999-999/1000"), (ContentRange{{999, 1}, 1000}));
  // The largest values that fit: the last position is 2^64 - 2, so the length, one more than that,
  // is 2^64 - 1 and does not overflow.
  EXPECT_EQ(shell::net::parse_content_range("bytes 0-18446744073709551614/18446744073709551615"),
            (ContentRange{{0, ~std::uint64_t{0}}, ~std::uint64_t{0}}));
  // The last position must lie below the complete length, so 0-1000/1000 is one too far.
  // 18446744073709551616 is 2^64, which would wrap to 0 if the overflow went unnoticed. Signs, hex
  // and stray spaces are refused, though common number parsers accept some of them.
  for (const char* bad : {"", "bytes", "bytes 0-9", "bytes 0-9/*", "bytes */1000", "bytes 9-0/1000",
                          "bytes 0-1000/1000", "bytes -1-9/1000", "bytes +0-9/1000",
                          "bytes 0-9/1000 ", "bytes 0 -9/1000", "items 0-9/1000", "bytes0-9/1000",
                          "bytes 0-9/18446744073709551616", "bytes 0x0-9/1000"}) {
    EXPECT_THROW(shell::net::parse_content_range(bad), std::runtime_error) << bad;
  }
}

// ---- the fetch ---------------------------------------------------------

constexpr const char* FILE_URL = "https://updates.test/a.zip";

// The file on the update server in memory, for fetch_ranges: requests for
// several ranges are answered with `multi` when it is set, every other one
// as nginx answers it.
struct FakeServer {
  std::function<RangeAnswer(const std::string& range)> multi;
  nettest::FakeSite site;

  // The handler keeps `this`, so the FakeServer must neither move nor end while the returned
  // function is in use.
  shell::net::RangeFetch fetch() {
    site.files[FILE_URL] = FILE_BYTES;
    site.range_answer = [this](const std::string& file, const std::string& range) {
      // A comma means several ranges. Single ranges bypass `multi`, which lets the fallback
      // succeed after the combined request was answered badly.
      if (range.find(',') != std::string::npos && multi) return multi(range);
      return nettest::FakeSite::ranged(file, range);
    };
    return site.fetch_range();
  }
  std::vector<std::string> requests() const { return site.ranges(); }
  std::vector<std::uint64_t> limits() const {
    std::vector<std::uint64_t> out;
    for (const auto& call : site.calls) out.push_back(call.limit);
    return out;
  }
  std::vector<double> timeouts() const {
    std::vector<double> out;
    for (const auto& call : site.calls) out.push_back(call.timeout);
    return out;
  }
};

// A server that answers one range per request is asked at most this often.
constexpr std::size_t MAX_REQUESTS = 32;

// The default budget is the size of the whole resource; a test that wants it to bite passes less.
// The odd timeout is easy to recognise again in the recorded calls.
shell::net::RangeAllowance allowance(std::uint64_t budget = 1000) {
  return {.timeout = 7.5, .max_requests = MAX_REQUESTS, .budget = budget};
}

shell::net::FetchedRanges fetch(FakeServer& server, const std::vector<ByteRange>& ranges,
                                std::uint64_t budget = 1000) {
  return shell::net::fetch_ranges(FILE_URL, ranges, 1000, allowance(budget), server.fetch(), {});
}

// Ranges may come back merged, so this checks coverage instead of equality. The returned ranges
// must be in order and may touch but not overlap, and each asked range must lie inside a single
// returned one: two neighbours that cover it together do not count.
void expect_bytes_of(const shell::net::FetchedRanges& got, const std::vector<ByteRange>& asked) {
  std::uint64_t previous_end = 0;
  for (const auto& [range, bytes] : got.ranges) {
    EXPECT_GE(range.offset, previous_end);
    previous_end = range.end();
    EXPECT_EQ(bytes, FILE_BYTES.substr(range.offset, range.length));
  }
  for (const ByteRange& r : asked) {
    bool covered = false;
    for (const auto& [range, bytes] : got.ranges)
      covered |= range.offset <= r.offset && r.end() <= range.end();
    EXPECT_TRUE(covered) << shell::net::range_text(r);
  }
}

TEST(FetchRanges, AsksForAllRangesInOneRequestWithABoundedAllowance) {
  FakeServer server;
  const auto got = fetch(server, ASKED);
  EXPECT_EQ(server.requests(), std::vector<std::string>{ASKED_TEXT});
  // The limit is the 10 + 100 + 10 bytes asked for plus an allowance for the headers of each of
  // the three parts.
  EXPECT_EQ(server.limits(),
            std::vector<std::uint64_t>{120 + 3 * shell::net::PART_HEADER_ALLOWANCE});
  EXPECT_EQ(got.requests, 1u);
  EXPECT_EQ(got.ranges.size(), 3u);
  // What counts as received is the whole body, part headers and delimiters included.
  EXPECT_EQ(got.received, nettest::byteranges(FILE_BYTES, ASKED_TEXT).body.size());
  expect_bytes_of(got, ASKED);
}

// Every multipart answer that is not exactly the ranges asked for, and a
// server that sends one range for several, end in one request per range.
TEST(FetchRanges, AnyOtherAnswerToSeveralRangesFallsBackToOneRequestPerRange) {
  std::vector<Answer> answers = bad_answers();
  answers.push_back({"one range as a plain answer", "text/plain", FILE_BYTES.substr(0, 10)});
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    FakeServer server;
    server.multi = [&](const std::string&) {
      // The status is 206 in every case, so the refusal has to come from the content type or the
      // body.
      return RangeAnswer{206, a.body, a.content_type, "bytes 0-9/1000"};
    };
    shell::net::FetchedRanges got;
    ASSERT_NO_THROW(got = fetch(server, ASKED));
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{ASKED_TEXT, "0-9", "100-199", "990-999"}));
    EXPECT_EQ(got.requests, 4u);
    // Each of the four requests gets the full timeout; they do not share one.
    EXPECT_EQ(server.timeouts(), std::vector<double>(4, 7.5));
    // The refused answer was transferred as well, so it counts on top of the 120 bytes of the
    // single ranges.
    EXPECT_EQ(got.received, a.body.size() + 120);
    expect_bytes_of(got, ASKED);
  }
}

// Beyond a few dozen ranges, one request each would cost too many round
// trips: the closest merge first, within the byte budget.
TEST(FetchRanges, OneRequestPerRangeIsBoundedInRequestsAndBytes) {
  std::vector<ByteRange> many;
  // The lengths cycle through 5, 6 and 7, which leaves gaps of 15, 14 and 13 bytes. The ranges
  // hold 299 bytes. Getting from 50 down to 32 takes 18 merges, the cheapest being 16 gaps of 13
  // and 2 of 14, or 236 bytes more: 535 in all, within 1000 but beyond 400.
  for (std::uint64_t i = 0; i < 50; ++i) many.push_back({i * 20, 5 + i % 3});
  FakeServer server;
  server.multi = [](const std::string&) {
    // Five bytes without a multipart type cannot be split, which forces the fallback.
    return RangeAnswer{206, FILE_BYTES.substr(0, 5), "", ""};
  };
  const auto got = fetch(server, many);
  // The refused combined request is not part of the allowance for single ones.
  EXPECT_EQ(got.requests, 1 + MAX_REQUESTS);
  expect_bytes_of(got, many);

  // A fresh server, because the first one's record of calls goes on growing.
  FakeServer strict;
  strict.multi = server.multi;
  EXPECT_THROW(fetch(strict, many, 400), std::runtime_error);
  // The budget is judged before the first single request: only the combined one was sent.
  EXPECT_EQ(strict.requests().size(), 1u);
}

TEST(FetchRanges, ASingleRangeIsOneRequestCheckedAgainstItsContentRange) {
  struct Case {
    const char* name;
    RangeAnswer answer;
    std::string error;  // "" when the range is accepted
  };
  // The whole-body case below carries 100 bytes too, so its status alone gives it away, not its
  // length.
  const std::string bytes = FILE_BYTES.substr(100, 100);
  const Case cases[] = {
      {"plain 206", {206, bytes, "application/zip", "bytes 100-199/1000"}, ""},
      {"206 without Content-Range", {206, bytes, "", ""}, ""},
      {"multipart answer of one part", {206, part(100, 199) + END, TYPE, ""}, ""},
      {"another range", {206, bytes, "", "bytes 101-200/1000"}, "範圍 100-199 的回覆不符"},
      {"another resource", {206, bytes, "", "bytes 100-199/1001"}, "範圍 100-199 的回覆不符"},
      {"Content-Range unreadable", {206, bytes, "", "bytes 100-199"}, "範圍 100-199 的回覆無效"},
      {"one byte short", {206, bytes.substr(1), "", ""}, "範圍 100-199 的長度不符：收到 99 位元組"},
      {"multipart of another range", {206, part(100, 198) + END, TYPE, ""}, "多段範圍的回覆無效"},
      {"whole body (200)",
       {200, FILE_BYTES.substr(0, 100), "", ""},
       "伺服器沒有回覆所要求的範圍（HTTP 200）"},
      {"204", {204, "", "", ""}, "伺服器沒有回覆所要求的範圍（HTTP 204）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // Answers any URL and limit alike and notes only the range, so the "u" below never has to
    // exist.
    const shell::net::RangeFetch get = [&](const std::string&, double, std::uint64_t,
                                           const std::string& range,
                                           const shell::net::FetchBounds&) {
      asked.push_back(range);
      return c.answer;
    };
    try {
      const auto got = shell::net::fetch_ranges("u", {{100, 100}}, 1000, allowance(), get, {});
      // Reaching this line means the answer was accepted, which is wrong for a case that names an
      // error.
      EXPECT_EQ(c.error, "");
      ASSERT_EQ(got.ranges.size(), 1u);
      EXPECT_EQ(got.ranges[0].second, bytes);
    } catch (const std::runtime_error& e) {
      // The expected text is only a prefix, so the message may go on with details. Every string
      // starts with "", hence the second condition: without it an accepted case that throws would
      // pass.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error) && !c.error.empty()) << e.what();
    }
    // One request whether the answer is accepted or refused: a single range has nothing to fall
    // back to.
    EXPECT_EQ(asked, std::vector<std::string>{"100-199"});
  }
}

// A server that answers several ranges with the whole archive is not asked
// again range by range: the caller's ordinary download takes the archive.
TEST(FetchRanges, AWholeBodyForSeveralRangesEndsThePartialAttempt) {
  FakeServer server;
  server.multi = [](const std::string&) {
    return RangeAnswer{200, FILE_BYTES, "application/zip", ""};
  };
  EXPECT_THROW(
      {
        try {
          fetch(server, ASKED);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "伺服器沒有回覆所要求的範圍（HTTP 200）");
          // Thrown on so that the outer EXPECT_THROW still sees the exception after its message
          // was checked.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FetchRanges, NoRequestBeginsAfterTheDeadline) {
  FakeServer server;
  shell::net::FetchBounds bounds;
  bounds.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // Both paths are tried, several ranges and one. The passed deadline must reach the caller as its
  // own exception type and not be taken for a bad answer that starts the fallback.
  for (const auto& ranges : {ASKED, std::vector<ByteRange>{{0, 10}}}) {
    EXPECT_THROW(shell::net::fetch_ranges("u", ranges, 1000, allowance(), server.fetch(), bounds),
                 shell::net::DeadlinePassed);
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
