// Unit tests run the core against the emulated PC, built in code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/pc/machine_config.h"
#include "support/disk_bytes.h"
#include "support/trace.h"

namespace testing_pc {

// Installs a PC for the test and captures what the program prints and what
// crosses into the emulated PC.
class PcTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Install(host::pc::MachineConfig config);
  const std::string& Output() const { return output_; }
  void ClearOutput() { output_.clear(); }
  const std::string& Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }
  // The trace so far, parsed (support/trace.h).
  testing_trace::Trace ParsedTrace() const { return testing_trace::Trace(trace_); }

  // An image of `sectors` sectors in the test's folder; sector n holds the
  // bytes of SectorPattern(n) (support/disk_bytes.h).
  std::string MakeImage(const std::string& name, uint32_t sectors);
  // A sparse image of `sectors` sectors (past what 32 bits count if need
  // be) in which only the sectors `filled` hold their pattern.
  std::string MakeSparseImage(const std::string& name, uint64_t sectors,
                              const std::vector<uint64_t>& filled = {});
  static std::string SectorPattern(uint32_t sector) { return testing_disk::SectorPattern(sector); }
  std::string ReadImage(const std::string& name) const;
  std::filesystem::path Folder() const { return folder_; }

  // A BIOS disk on `image` with the given 08h geometry.
  static host::pc::BiosDiskConfig BiosDisk(const std::string& image, uint32_t cylinders,
                                           uint32_t heads, uint32_t sectors,
                                           bool extensions = true);

 private:
  std::string output_;
  std::string trace_;
  std::filesystem::path folder_;
};

// Runs `body` and returns the exit code it ended the program with, or
// nothing when it returned normally.
std::optional<int> ExitCodeOf(const std::function<void()>& body);

}  // namespace testing_pc
