// What the wrappers add to a fetch, and that they add nothing else: the
// cancellation replaces the caller's, the byte count spans fetches in a row
// and forgets one that failed, and the arguments and the other bounds pass
// through as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shell/net/net.h"

namespace {

using shell::net::FetchBounds;
using Progress = std::pair<std::uint64_t, std::optional<std::uint64_t>>;

// What a stand-in fetch saw of one call.
struct Call {
  std::string url;
  double timeout = 0;
  std::uint64_t limit = 0;
  std::string range;  // "" for the whole-body fetch
  // A copy, callbacks included, so a test can still call them after the fetch has returned.
  FetchBounds bounds;
};

// A stand-in for one fetch: the progress it reports, then its answer or
// its failure.
struct Script {
  // Pairs of received bytes and total, counted within this one fetch; nullopt stands for a length
  // the server never announced.
  std::vector<Progress> progress;
  bool fails = false;
};

// The failure comes after the progress, so a failing script has already reported bytes that the
// count must later take back. A fetch given no progress callback skips the reports but still fails
// when told to.
void play(const Script& script, const FetchBounds& bounds) {
  for (const auto& [received, total] : script.progress) {
    if (bounds.progress) bounds.progress(received, total);
  }
  if (script.fails) throw std::runtime_error("cut off");
}

TEST(FetchWrappers, PassTheArgumentsAndTheOtherBoundsThrough) {
  std::vector<Call> calls;
  const shell::net::Fetch get = [&](const std::string& url, double timeout, std::uint64_t limit,
                                    const FetchBounds& bounds) {
    calls.push_back({url, timeout, limit, "", bounds});
    return std::string("body");
  };
  const shell::net::RangeFetch get_range = [&](const std::string& url, double timeout,
                                               std::uint64_t limit, const std::string& range,
                                               const FetchBounds& bounds) {
    calls.push_back({url, timeout, limit, range, bounds});
    return shell::net::RangeAnswer{206, "bytes", "text/plain", "bytes 0-4/10"};
  };
  // Both cancellation lambdas capture this by reference, so changing it later reaches the bounds
  // already stored in `calls`.
  bool stop = false;
  const shell::net::ByteCount count([](std::uint64_t, std::optional<std::uint64_t>) {});
  // The two wrappers are nested one way here and the other way round for the range fetch, so
  // neither order may lose a bound.
  const auto wrapped_get = count.counted(shell::net::cancellable(get, [&] { return stop; }));
  const auto wrapped_range =
      shell::net::cancellable(count.counted(get_range), [&] { return stop; });

  FetchBounds bounds;
  // The three numbers differ, so bounds swapped on the way through would show.
  bounds.total = 5;
  bounds.min_rate = 7;
  bounds.rate_window = 3;
  bounds.compressed = true;
  bounds.cancelled = [] { return true; };  // the caller's own: replaced
  EXPECT_EQ(wrapped_get("https://a.test/x", 2.5, 99, bounds), "body");
  const auto answer = wrapped_range("https://a.test/y", 1.5, 42, "0-4", bounds);
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.body, "bytes");
  EXPECT_EQ(answer.content_range, "bytes 0-4/10");

  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].url, "https://a.test/x");
  EXPECT_EQ(calls[0].timeout, 2.5);
  EXPECT_EQ(calls[0].limit, 99u);
  EXPECT_EQ(calls[1].url, "https://a.test/y");
  EXPECT_EQ(calls[1].timeout, 1.5);
  EXPECT_EQ(calls[1].limit, 42u);
  EXPECT_EQ(calls[1].range, "0-4");
  for (const Call& c : calls) {
    EXPECT_EQ(c.bounds.total, 5);
    EXPECT_EQ(c.bounds.min_rate, 7u);
    EXPECT_EQ(c.bounds.rate_window, 3);
    EXPECT_TRUE(c.bounds.compressed);
    // Calling an empty std::function throws, so this has to hold before the next line calls it.
    ASSERT_TRUE(c.bounds.cancelled);
    EXPECT_FALSE(c.bounds.cancelled());
  }
  stop = true;
  // The same stored callbacks now answer true: the wrapper asks the condition at each call and
  // keeps no earlier answer.
  for (const Call& c : calls) EXPECT_TRUE(c.bounds.cancelled());
}

TEST(FetchWrappers, AnEmptyFetchStaysEmpty) {
  const shell::net::ByteCount count([](std::uint64_t, std::optional<std::uint64_t>) {});
  // Code that tests a fetch before using it relies on this: a wrapper around nothing must not look
  // callable.
  EXPECT_FALSE(shell::net::cancellable(shell::net::Fetch{}, [] { return false; }));
  EXPECT_FALSE(shell::net::cancellable(shell::net::RangeFetch{}, [] { return false; }));
  EXPECT_FALSE(count.counted(shell::net::Fetch{}));
  EXPECT_FALSE(count.counted(shell::net::RangeFetch{}));
}

// Fetches in a row, whole bodies and ranges alike, report as one transfer.
TEST(ByteCount, SumsTheFetchesInARowAndForgetsOneThatFailed) {
  struct Case {
    const char* name;
    std::vector<Script> scripts;  // even ones through the fetch, odd ones through the range fetch
    std::vector<Progress> reported;
  };
  // The bytes of finished fetches are added to both numbers of the next one: after 100 of 100, a
  // report of 20 of 30 becomes 120 of 130. Once a total is known, a fetch without a length adds
  // its received bytes to it, so 25 gives 125 of 125. The failed fetch shows 160 of 300 while it
  // runs, but the next one starts from 100 again, so the reported number drops to 130 of 140.
  const Case cases[] = {
      {"announced lengths add up",
       {{{{50, 100}, {100, 100}}}, {{{20, 30}, {30, 30}}}},
       {{50, 100}, {100, 100}, {120, 130}, {130, 130}}},
      {"no length until one is announced",
       {{{{40, std::nullopt}}}, {{{10, 20}}}},
       {{40, std::nullopt}, {50, 60}}},
      {"a finished fetch without a length counts what it received",
       {{{{10, 100}, {100, 100}}}, {{{25, std::nullopt}}}, {{{5, std::nullopt}}}},
       {{10, 100}, {100, 100}, {125, 125}, {130, 130}}},
      {"a failed fetch counts for nothing once it has ended",
       {{{{50, 100}, {100, 100}}}, {{{60, 200}}, true}, {{{30, 40}}}},
       {{50, 100}, {100, 100}, {160, 300}, {130, 140}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Progress> reported;
    // Made anew for each case, as its sum carries over from fetch to fetch; both wrappers below
    // share it.
    const shell::net::ByteCount count(
        [&](std::uint64_t received, std::optional<std::uint64_t> total) {
          reported.emplace_back(received, total);
        });
    const Script* current = nullptr;
    const auto get = count.counted(shell::net::Fetch(
        [&](const std::string&, double, std::uint64_t, const FetchBounds& bounds) {
          play(*current, bounds);
          return std::string();
        }));
    const auto get_range =
        count.counted(shell::net::RangeFetch([&](const std::string&, double, std::uint64_t,
                                                 const std::string&, const FetchBounds& bounds) {
          play(*current, bounds);
          return shell::net::RangeAnswer{};
        }));
    for (std::size_t i = 0; i < c.scripts.size(); ++i) {
      current = &c.scripts[i];
      try {
        if (i % 2 == 0) {
          get("u", 1, 1000, {});
        } else {
          get_range("u", 1, 1000, "0-1", {});
        }
        // Reached only when the call returned, so a wrapper that swallowed a scripted failure is
        // caught here.
        EXPECT_FALSE(current->fails);
      } catch (const std::runtime_error&) {
        EXPECT_TRUE(current->fails);
      }
    }
    // Comparing the whole list also catches reports that are missing, repeated or out of order.
    EXPECT_EQ(reported, c.reported);
  }
}

// Without a report the bounds stay as the caller gave them.
TEST(ByteCount, WithoutAReportTheFetchGetsNoProgressCallback) {
  bool had_progress = true;
  const shell::net::ByteCount count(shell::net::ByteCount::Report{});
  const auto get = count.counted(
      shell::net::Fetch([&](const std::string&, double, std::uint64_t, const FetchBounds& bounds) {
        had_progress = static_cast<bool>(bounds.progress);
        return std::string("x");
      }));
  EXPECT_EQ(get("u", 1, 10, {}), "x");
  EXPECT_FALSE(had_progress);
}

}  // namespace
