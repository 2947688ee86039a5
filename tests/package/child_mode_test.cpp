// Interpreter-child mode and the pool-worker test: which starts of the packaged
// executable run as the runtime's auxiliary processes, and with what.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/runtime/interpreter_child.h"

namespace {

using Args = std::vector<std::string>;

// The start that must be let through, as Python's multiprocessing words it: no space after the
// semicolon and one decimal descriptor. The refused rows below bend this text in one place each or
// put something unexpected before it, so changing it here changes what those rows prove.
const std::string TRACKER = "from multiprocessing.resource_tracker import main;main(7)";

// What one call to run_interpreter_child did: its return value, and what it handed to the
// callback. Without a callback the strings stay empty and the count stays 0; with several, the
// texts are those of the last, which is why the calls are counted as well.
struct ChildRun {
  bool answered = false;
  int calls = 0;
  std::string program;
  Args argv;
};

// The callback only records, so no Python runs here. It holds a reference to the local result, so
// it has to be called before run_interpreter_child returns.
ChildRun child(const Args& argv, bool packaged = true) {
  ChildRun run;
  run.answered = shell::runtime::run_interpreter_child(
      argv, packaged, [&run](const std::string& program, const Args& child_argv) {
        ++run.calls;
        run.program = program;
        run.argv = child_argv;
      });
  return run;
}

// One start and its expected outcome. The command line includes the program name at index 0, and
// the expected child arguments are compared only when the start is to run.
struct Case {
  const char* what;
  Args argv;
  bool packaged;
  bool runs;
  Args child_argv;  // when it runs
};

// Built on the first call and shared afterwards. In the rows that run, the child's arguments begin
// with "-c", as Python sets sys.argv, without the flags and the program text: "-I -c TRACKER one
// --two -c" becomes "-c one --two -c", so a second "-c" is an ordinary argument.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"tracker with the runtime's flags",
       {"korvalin", "-B", "-S", "-I", "-c", TRACKER},
       true,
       true,
       {"-c"}},
      {"tracker without flags", {"korvalin", "-c", TRACKER}, true, true, {"-c"}},
      {"tracker after every allowed flag",
       {"korvalin", "-B", "-E", "-I", "-O", "-S", "-b", "-q", "-s", "-u", "-OO", "-bb", "-c",
        TRACKER},
       true,
       true,
       {"-c"}},
      {"tracker with a many-digit descriptor",
       {"korvalin", "-I", "-c", "from multiprocessing.resource_tracker import main;main(1234567)"},
       true,
       true,
       {"-c"}},
      {"extra arguments become the program's own",
       {"korvalin", "-I", "-c", TRACKER, "one", "--two", "-c"},
       true,
       true,
       {"-c", "one", "--two", "-c"}},

      {"development run", {"korvalin", "-B", "-S", "-I", "-c", TRACKER}, false, false, {}},
      {"other program text",
       {"korvalin", "-B", "-S", "-I", "-c", "print('hello')"},
       true,
       false,
       {}},
      {"the non-frozen worker start",
       {"korvalin", "-I", "-c",
        "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=5, pipe_handle=7)",
        "--multiprocessing-fork"},
       true,
       false,
       {}},
      {"tracker followed by more code",
       {"korvalin", "-c", TRACKER + ";import os"},
       true,
       false,
       {}},
      {"tracker with a trailing line break", {"korvalin", "-c", TRACKER + "\n"}, true, false, {}},
      {"tracker with a leading space", {"korvalin", "-c", " " + TRACKER}, true, false, {}},
      {"space after the semicolon",
       {"korvalin", "-c", "from multiprocessing.resource_tracker import main; main(7)"},
       true,
       false,
       {}},
      {"any character for the dot",
       {"korvalin", "-c", "from multiprocessingXresource_tracker import main;main(7)"},
       true,
       false,
       {}},
      {"negative descriptor",
       {"korvalin", "-c", "from multiprocessing.resource_tracker import main;main(-7)"},
       true,
       false,
       {}},
      {"no descriptor",
       {"korvalin", "-c", "from multiprocessing.resource_tracker import main;main()"},
       true,
       false,
       {}},
      {"two arguments",
       {"korvalin", "-c", "from multiprocessing.resource_tracker import main;main(7,8)"},
       true,
       false,
       {}},
      {"an expression for the descriptor",
       {"korvalin", "-c",
        "from multiprocessing.resource_tracker import main;main(__import__('os').system('id'))"},
       true,
       false,
       {}},
      {"flag outside the set", {"korvalin", "-X", "dev", "-c", TRACKER}, true, false, {}},
      {"interactive flag", {"korvalin", "-i", "-c", TRACKER}, true, false, {}},
      {"warning option", {"korvalin", "-Wignore", "-c", TRACKER}, true, false, {}},
      {"safe-path flag", {"korvalin", "-P", "-c", TRACKER}, true, false, {}},
      {"flags run together", {"korvalin", "-BS", "-c", TRACKER}, true, false, {}},
      {"script before -c", {"korvalin", "script.py", "-c", TRACKER}, true, false, {}},
      {"-c with nothing after it", {"korvalin", "-B", "-S", "-I", "-c"}, true, false, {}},
      {"no -c", {"korvalin", "-I", TRACKER}, true, false, {}},
      {"ordinary start", {"korvalin"}, true, false, {}},
      {"program name -c only", {"-c", TRACKER}, true, false, {}},
      {"no arguments at all", {}, true, false, {}},
  };
  return table;
}

TEST(ChildMode, RunsOnlyTheTrackerCommandOfAPackagedShell) {
  for (const Case& c : cases()) {
    // The expectations do not stop the loop, so the row's name is needed to tell which start
    // failed.
    SCOPED_TRACE(c.what);
    const ChildRun run = child(c.argv, c.packaged);
    EXPECT_EQ(run.answered, c.runs);
    if (c.runs) {
      EXPECT_EQ(run.calls, 1);
      // The program text is the argument after the first "-c", searched from index 1 to pass over
      // the program name: in "korvalin -c TRACKER" the flag is at 1 and the text at 2. This holds
      // only for rows that run; without a "-c" the index would lie past the end.
      EXPECT_EQ(run.program,
                c.argv[std::find(c.argv.begin() + 1, c.argv.end(), "-c") - c.argv.begin() + 1]);
      EXPECT_EQ(run.argv, c.child_argv);
    } else {
      // A false answer alone would not show that the callback was left uncalled.
      EXPECT_EQ(run.calls, 0);
    }
  }
}

// The start must be one that runs, since a refused one would never reach the throwing callback.
// The exception has to leave run_interpreter_child still as a runtime_error, not be turned into a
// return value.
TEST(ChildMode, ErrorsOfTheProgramReachTheCaller) {
  EXPECT_THROW(shell::runtime::run_interpreter_child({"korvalin", "-I", "-c", TRACKER}, true,
                                                     [](const std::string&, const Args&) {
                                                       throw std::runtime_error("tracker failed");
                                                     }),
               std::runtime_error);
}

// The worker flag counts only directly after the program name and as a whole argument: at index 4,
// behind "-c" and its text, it is refused, and so is "--multiprocessing-forkserver", which a
// prefix comparison would accept.
TEST(PoolWorker, RecognisesOnlyTheFrozenWorkerStartOfAPackagedShell) {
  const struct {
    const char* what;
    Args argv;
    bool packaged;
    bool worker;
  } table[] = {
      {"worker start",
       {"korvalin", "--multiprocessing-fork", "tracker_fd=5", "pipe_handle=7"},
       true,
       true},
      {"development run",
       {"korvalin", "--multiprocessing-fork", "tracker_fd=5", "pipe_handle=7"},
       false,
       false},
      {"flag not first",
       {"korvalin", "-I", "-c",
        "from multiprocessing.spawn import spawn_main; spawn_main(pipe_handle=7)",
        "--multiprocessing-fork"},
       true,
       false},
      {"ordinary start", {"korvalin"}, true, false},
      {"similar flag", {"korvalin", "--multiprocessing-forkserver"}, true, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell::runtime::is_pool_worker(c.argv, c.packaged), c.worker);
    // A worker start is never a child start: the two never compete.
    EXPECT_FALSE(child(c.argv, c.packaged).answered);
  }
}

}  // namespace
