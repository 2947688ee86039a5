// A frame that sends its window away without end, as a data: frame in a
// bundle's page can without any click: for over a minute the log stays
// within its bound, rotation and all, and the shell's memory, its web
// processes included, stops growing once the page is stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtk_web_fixture.h"
#include "shell/log/log.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace gtk_web_test;
using namespace std::chrono_literals;

// The resident size of `pid` in KiB; 0 when it is gone.
std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The parent of `pid` as /proc tells it; 0 when it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks; the fields after it do not.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The resident size of this process and every process below it (WebKit's web
// and network processes, started directly or through its sandbox), in KiB.
std::uint64_t tree_resident_kib() {
  std::set<pid_t> tree{::getpid()};
  // Walks until no new descendant turns up: a child may be listed before
  // its parent.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (!tree.count(pid) && tree.count(parent_of(pid))) grew = tree.insert(pid).second;
    }
  }
  std::uint64_t total = 0;
  for (pid_t pid : tree) total += resident_kib(pid);
  return total;
}

// A bundle page whose frame, a foreign origin, sends the top frame away as
// fast as it can from the moment it loads, with no click.
std::string flooding_page() {
  // Every way a frame has to send the top frame away: an assignment, a
  // named window, a form and a link aimed at it.
  const std::string frame =
      "<body>frame<form id=f target=_top method=get action=https://flood.invalid/form></form>"
      "<a id=a target=_top href=https://flood.invalid/link>x</a><script>let n = 0;"
      " setInterval(() => { for (let i = 0; i < 5; i++) { n++;"
      " try { top.location.href = 'https://flood.invalid/' + n; } catch (e) {}"
      " try { window.open('https://flood.invalid/open' + n, '_top'); } catch (e) {}"
      " try { document.getElementById('f').submit(); } catch (e) {}"
      " try { document.getElementById('a').click(); } catch (e) {} } }, 1);"
      "</script></body>";
  return "<title>t</title><body><p>home</p><iframe src=\"" + data_url(frame) +
         "\"></iframe></body>";
}

TEST_F(GtkWeb, AFloodingFrameIsStoppedAndTheLogAndMemoryStayBounded) {
  const testing_support::TempFolder dir;
  const fs::path file = dir.path() / "launcher.log";
  const fs::path previous = shell::log::previous_file(file);
  // Small enough that the few lines the guard lets through rotate the file.
  constexpr std::uintmax_t BOUND = 512;
  shell::log::attach_file(file, BOUND);

  const WindowId w = open(page("flood", flooding_page()));
  std::vector<std::uint64_t> samples;  // KiB, one a second over the second half
  std::uintmax_t largest = 0, largest_previous = 0;
  run([&] {
    ASSERT_TRUE(eventually([&] { return shell::toolkit::gtk_testing::page_loaded(*tk, w); }));
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 64s) {
      std::this_thread::sleep_for(1s);
      largest = std::max(largest, fs::exists(file) ? fs::file_size(file) : 0);
      if (fs::exists(previous))
        largest_previous = std::max(largest_previous, fs::file_size(previous));
      if (std::chrono::steady_clock::now() - start >= 32s) samples.push_back(tree_resident_kib());
    }
    // The window shows the notice instead of the page that flooded.
    const auto shown = tk->evaluate_js(w, "document.body.innerText");
    ASSERT_TRUE(shown.has_value());
    EXPECT_NE(shown->find("已經停止"), std::string::npos) << *shown;
  });
  shell::log::detach();

  const std::string older = fs::exists(previous) ? testing_support::read_bytes(previous) : "";
  const std::string newer = testing_support::read_bytes(file);
  // The flood ran: the first refusals of its navigations are in the log,
  // and so is the stop, in the one previous file or the current one.
  const std::string both = older + newer;
  EXPECT_NE(both.find("https://flood.invalid/"), std::string::npos) << both;
  EXPECT_NE(both.find("已停止並改顯示說明"), std::string::npos) << both;
  // The log was rotated, and neither file ever passed its bound.
  EXPECT_TRUE(fs::exists(previous)) << "no rotation happened";
  EXPECT_LE(largest, BOUND);
  EXPECT_LE(largest_previous, BOUND);
  EXPECT_LE(fs::file_size(file), BOUND);

  // Memory: the first and the last five samples of the second half, each
  // averaged so that a single collection or allocation spike does not
  // decide. A flood costs hundreds of MiB in half a minute; a stopped page
  // only the engine's own churn of a few MiB. 64 MiB lies far from both.
  ASSERT_GE(samples.size(), 20u);
  const auto mean = [](auto first, auto last) {
    return std::accumulate(first, last, std::uint64_t{0}) / std::uint64_t(last - first);
  };
  const std::uint64_t early = mean(samples.begin(), samples.begin() + 5);
  const std::uint64_t late = mean(samples.end() - 5, samples.end());
  EXPECT_LT(late, early + 64 * 1024) << "resident KiB went from " << early << " to " << late;
}

}  // namespace
