// The loader's DOS services that the rescue map leans on (commit, delete,
// rename, memory blocks, Ctrl-C through int 23h), shown with the same
// probe that DOSBox runs (tests/dos/dos_platform_test.cc): what DOSBox's
// DOS did, the loader must do too. And its power cut: the files as they
// were at the chosen call.
#include <gtest/gtest.h>

#include <string>

#include "dos/probe_rescue_lines.h"
#include "qemu/qemu_harness.h"

namespace {

// The probe's rescue lines as DOSBox gives them, but for the Ctrl-C that
// the loader sends inside the date call.
const std::string kRescueLines = dostest::ProbeRescueLines(true);

TEST(QemuDosServices, RescueServicesDoWhatDosDid) {
  qemutest::Qemu qemu(BRIMLET_PROBE_COM, BRIMLET_QEMU_LOADER);
  qemu.BreakAt(0x2A, 1);
  qemutest::RunResult result;
  ASSERT_TRUE(qemu.Run("rescue", result));
  EXPECT_EQ(result.output, kRescueLines);
  EXPECT_EQ(result.exitCode, 43);
  EXPECT_EQ(result.files.count("R.BIN"), 0u);
  EXPECT_EQ(result.files.count("L.NEW"), 0u);
  EXPECT_EQ(result.files["L.MAP"], "lone");
  EXPECT_EQ(result.files["M.MAP"], "new");  // a replace from nothing keeps it
  // The calls in order, the first write and commit of R.BIN and the
  // replaces among them.
  EXPECT_EQ(result.fileCalls.substr(0, 38), "5B R.BIN\n40 R.BIN\n68 R.BIN\n3E R.BIN\n3D");
  EXPECT_NE(result.fileCalls.find("41 M.MAP\n56 M.NEW M.MAP\n"), std::string::npos)
      << result.fileCalls;
  EXPECT_NE(result.fileCalls.find("41 L.MAP !02\n56 L.NEW L.MAP\n"), std::string::npos)
      << result.fileCalls;
}

// Cut at the first rename: the old map is gone, the new one not yet in its
// place, as a power cut there leaves them.
TEST(QemuDosServices, ACutLeavesTheFilesAsTheyWereAtThatCall) {
  qemutest::Qemu qemu(BRIMLET_PROBE_COM, BRIMLET_QEMU_LOADER);
  qemu.CutAt(0x56, 1);
  qemutest::RunResult result;
  ASSERT_TRUE(qemu.Run("rescue", result));
  EXPECT_TRUE(result.cut);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.files.count("M.MAP"), 0u);
  EXPECT_EQ(result.files["M.NEW"], "new");
  EXPECT_TRUE(result.output.ends_with("exists R.BIN: no\ndelete R.BIN again: no\n"))
      << result.output;
}

}  // namespace
