/*
 * Runs real Python bundles through import_and_launch, using small packages written to a temporary
 * folder. The start function gets a version, a folder and a LauncherInfo; it imports client.main
 * from that folder, calls launch and hands back the shutdown action. The tests call it several
 * times in one interpreter, so they mostly check what one start leaves behind for the next in
 * sys.path and sys.modules. The helpers take the GIL themselves, and the tests call start without
 * taking it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "shell/runtime/interpreter.h"
#include "shell/runtime/loader.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
namespace py = pybind11;

namespace {

using testing_support::read_bytes;
using testing_support::write_bytes;

std::shared_ptr<shell::sequence::LauncherInfo> info_for(const fs::path& root,
                                                        const std::string& version) {
  return std::make_shared<shell::sequence::LauncherInfo>(
      shell::bundles::Store(root / "bundles", "1.0.0"), version, std::nullopt);
}

// The list is converted to C++ strings while the GIL is held, so callers can use the result
// without it.
std::vector<std::string> sys_path() {
  py::gil_scoped_acquire gil;
  return py::module_::import("sys").attr("path").cast<std::vector<std::string>>();
}

bool module_loaded(const std::string& name) {
  py::gil_scoped_acquire gil;
  return py::module_::import("sys").attr("modules").contains(name);
}

// Folder A: a bundle that fails in launch after importing its own packages and
// a module under a name that is not the bundle's. Folder B: a bundle whose
// shutdown action leaves a file behind, so the test sees which code ran.
class Start : public ::testing::Test {
 protected:
  // A imports its modules at the top of client/main.py, so they are already in sys.modules when
  // launch raises. Both bundles have a common.util with a different WHO; B's assertion therefore
  // fails if A's cached copy is still in use.
  void SetUp() override {
    a_ = _dir.path() / "a";
    b_ = _dir.path() / "b";
    write_bytes(a_ / "client" / "__init__.py", "");
    write_bytes(a_ / "client" / "main.py",
                "import common.util, mt, sidecar\n"
                "WHO = 'A'\n"
                "def launch(toolkit, info):\n"
                "    raise RuntimeError('bundle A is broken')\n");
    write_bytes(a_ / "common" / "__init__.py", "");
    write_bytes(a_ / "common" / "util.py", "WHO = 'A'\n");
    write_bytes(a_ / "mt" / "__init__.py", "");
    write_bytes(a_ / "sidecar.py", "LOADED = True\n");
    write_bytes(b_ / "client" / "__init__.py", "");
    write_bytes(b_ / "client" / "main.py",
                "import common.util\n"
                "def launch(toolkit, info):\n"
                "    assert common.util.WHO == 'B', common.util.WHO\n"
                "    marker = info.bundle_version + ' ' + str(info.shell_version) + ' ' + toolkit\n"
                "    def shutdown():\n"
                "        open(" +
                    py_quote((_dir.path() / "shutdown.txt").string()) +
                    ", 'w').write(marker)\n"
                    "    return shutdown\n");
    write_bytes(b_ / "common" / "__init__.py", "");
    write_bytes(b_ / "common" / "util.py", "WHO = 'B'\n");
  }

  // Makes a raw Python literal, so backslashes in a path stay as they are. The text must hold no
  // single quote and must not end in a backslash.
  static std::string py_quote(const std::string& text) { return "r'" + text + "'"; }

  // The GIL is needed here because the py::str argument is a Python object created in this call.
  shell::sequence::StartFunction make_start() {
    py::gil_scoped_acquire gil;
    return shell::runtime::import_and_launch(py::str("toolkit-object"));
  }

  testing_support::TempFolder _dir;
  fs::path a_, b_;
};

TEST_F(Start, FailedBundleIsReplacedCompletelyByTheNext) {
  auto start = make_start();
  try {
    start("1.3.0", a_, info_for(_dir.path(), "1.3.0"));
    FAIL() << "launch of A should have failed";
  } catch (const shell::runtime::PythonError& error) {
    // what() carries the bare Python message; the traceback and the exception type are found in
    // details().
    EXPECT_STREQ(error.what(), "bundle A is broken");
    EXPECT_NE(error.details().find("Traceback"), std::string::npos);
    EXPECT_NE(error.details().find("RuntimeError: bundle A is broken"), std::string::npos);
  }
  EXPECT_TRUE(module_loaded("sidecar")) << "modules outside the bundle's packages stay loaded";

  auto shutdown = start("1.2.0", b_, info_for(_dir.path(), "1.2.0"));
  ASSERT_TRUE(shutdown);
  shutdown();
  // B's marker joins bundle version, shell version and toolkit object: "1.2.0", "1" and the string
  // given to make_start. The file exists only if the returned action really ran B's code.
  EXPECT_EQ(read_bytes(_dir.path() / "shutdown.txt"), "1.2.0 1 toolkit-object");

  auto path = sys_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), b_.string());
  EXPECT_EQ(std::count(path.begin(), path.end(), a_.string()), 0);
  EXPECT_EQ(std::count(path.begin(), path.end(), b_.string()), 1);
  // B has no mt package of its own, so nothing in B could have replaced it; it is gone only if the
  // start removed it.
  EXPECT_FALSE(module_loaded("mt")) << "A's mt package must be unloaded";
  EXPECT_TRUE(module_loaded("sidecar"));
}

TEST_F(Start, ImportErrorIsAFailedStartAndLaunchWithoutResultIsNoAction) {
  auto start = make_start();
  // The folder does not exist, so importing client fails, and that must surface as the same error
  // type as a failing launch.
  EXPECT_THROW(start("2.0.0", _dir.path() / "missing", info_for(_dir.path(), "2.0.0")),
               shell::runtime::PythonError);
  write_bytes(_dir.path() / "c" / "client" / "__init__.py", "");
  write_bytes(_dir.path() / "c" / "client" / "main.py",
              "def launch(toolkit, info):\n    return None\n");
  auto shutdown = start("1.0.0", _dir.path() / "c", info_for(_dir.path(), "1.0.0"));
  // A launch that returns None gives an empty function, which callers must test before calling.
  EXPECT_FALSE(shutdown);
  auto path = sys_path();
  // The folder of the failed start must not linger in sys.path once another bundle has started.
  EXPECT_EQ(std::count(path.begin(), path.end(), (_dir.path() / "missing").string()), 0);
}

// The bundle calls mark_good twice; the second call must not raise, or start would throw. The
// version is then read back through the store, from the state kept under the bundles folder.
TEST_F(Start, MarkGoodFromTheBundleRecordsTheVersion) {
  write_bytes(_dir.path() / "g" / "client" / "__init__.py", "");
  write_bytes(_dir.path() / "g" / "client" / "main.py",
              "def launch(toolkit, info):\n    info.mark_good()\n    info.mark_good()\n");
  auto start = make_start();
  shell::bundles::Store store(_dir.path() / "bundles", "1.0.0");
  auto info = std::make_shared<shell::sequence::LauncherInfo>(store, "1.4.0",
                                                              std::string("https://x/shell"));
  start("1.4.0", _dir.path() / "g", info);
  EXPECT_EQ(store.state().good, "1.4.0");
}

}  // namespace
