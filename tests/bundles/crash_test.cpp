#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kill_writer.h"
#include "shell/bundles/store.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using shell::bundles::serialize_state;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

// The state after the helper's change number n (0: the state it starts from).
// The unknown key makes each write span several pages, so that a write in
// place could be caught half done.
std::string state_after(long n) {
  ordered_json state = ordered_json::object();
  state["bad"] = {"0.9.0"};
  state["good"] = "1.0.0";
  state["trying"] = n == 0 ? ordered_json(nullptr) : ordered_json("1.0." + std::to_string(n));
  state["strikes"] = {{"0.9.0", 2}};
  state["history"] = std::string(12 * 1024, 'h');
  return serialize_state(state);
}

TEST(StateFile, SurvivesKillsAtRandomMoments) {
  TempFolder folder(store_test::kill_test_parent());
  const fs::path root = folder.path() / "bundles";
  const fs::path file = root / "state.json";
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  constexpr int KILLS = 200;
  int mid_sequence = 0;

  for (int round = 0; round < KILLS; ++round) {
    write_bytes(file, state_after(0));
    long long announced = 0;
    store_test::kill_writer_at_random(STATE_WRITER, root, random, announced);
    if (HasFatalFailure()) return;
    if (announced >= 2) ++mid_sequence;

    const std::string bytes = read_bytes(file);
    ASSERT_TRUE(bytes == state_after(announced - 1) || bytes == state_after(announced))
        << "round " << round << ", change " << announced << ", seed " << seed << ", "
        << bytes.size() << " bytes: " << bytes.substr(0, 120);
  }
  // Most kills must land after some complete changes, or the test proved little.
  EXPECT_GT(mid_sequence, KILLS / 2) << "seed " << seed;
}

}  // namespace
