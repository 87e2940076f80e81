// Unit tests run the core against the emulated PC, built in code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/host/host.h"
#include "platform/host/pc/machine_config.h"

namespace testing_pc {

// Installs a PC for the test and captures what the program prints.
class PcTest : public ::testing::Test {
 protected:
  void SetUp() override { Install(host::pc::MachineConfig{}); }
  void TearDown() override {
    host::CaptureConsole(nullptr);
    host::SetTickSource(nullptr);
    host::CloseAllFiles();
  }
  void Install(host::pc::MachineConfig config);
  const std::string& Output() const { return output_; }
  void ClearOutput() { output_.clear(); }

 private:
  std::string output_;
};

// Runs `body` and returns the exit code it ended the program with, or
// nothing when it returned normally.
std::optional<int> ExitCodeOf(const std::function<void()>& body);

}  // namespace testing_pc
