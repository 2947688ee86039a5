// One embedded interpreter for the whole test program, as in the shell.
#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include "shell/runtime/interpreter.h"

namespace {

class InterpreterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    shell::runtime::InterpreterOptions options;
    options.executable = "/proc/self/exe";
    _interpreter = std::make_unique<shell::runtime::Interpreter>(options);
  }
  void TearDown() override { _interpreter.reset(); }

 private:
  std::unique_ptr<shell::runtime::Interpreter> _interpreter;
};

const auto* environment = ::testing::AddGlobalTestEnvironment(new InterpreterEnvironment);

}  // namespace
