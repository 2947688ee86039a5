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
    interpreter_ = std::make_unique<shell::runtime::Interpreter>(options);
  }
  void TearDown() override { interpreter_.reset(); }

 private:
  std::unique_ptr<shell::runtime::Interpreter> interpreter_;
};

const auto* environment = ::testing::AddGlobalTestEnvironment(new InterpreterEnvironment);

}  // namespace
