// The harness must fail a test whenever it cannot read a result back,
// never pass it, and must hand back exit codes the debug-exit port cannot
// carry.
#include "qemu/qemu_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using ::testing::HasSubstr;

// A .COM program made of `code`, written into the session's folder.
std::filesystem::path Program(qemutest::Qemu& qemu, const std::string& code) {
  const auto path = qemu.Folder() / "TINY.COM";
  EXPECT_TRUE(qemutest::WriteFile(path, code));
  return path;
}

TEST(QemuHarness, HandsBackTheWholeExitCodeAndTheConsole) {
  qemutest::Qemu scratch(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  // mov ah,40h; mov bx,1; mov cx,2; mov dx,msg; int 21h;
  // mov ax,4CC8h; int 21h; msg: "hi"
  const char kCode[] =
      "\xB4\x40\xBB\x01\x00\xB9\x02\x00\xBA\x12\x01\xCD\x21\xB8\xC8\x4C\xCD\x21"
      "hi";
  const std::string code(kCode, sizeof kCode - 1);
  qemutest::Qemu qemu(Program(scratch, code), BRIMLET_QEMU_LOADER);
  qemutest::RunResult result;
  ASSERT_TRUE(qemu.Run("", result));
  EXPECT_EQ(result.output, "hi");
  EXPECT_EQ(result.exitCode, 200);
}

std::string RunFails(qemutest::Qemu& qemu) {
  qemutest::RunResult result;
  ::testing::AssertionResult outcome = qemu.Run("", result);
  EXPECT_FALSE(outcome);
  return outcome.message();
}

TEST(QemuHarness, FailsWhenNoResultCanBeRead) {
  {
    SCOPED_TRACE("a program that never ends");
    qemutest::Qemu scratch(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    // jmp $
    qemutest::Qemu hang(Program(scratch, "\xEB\xFE"), BRIMLET_QEMU_LOADER);
    hang.SetTimeoutSeconds(2);
    EXPECT_THAT(RunFails(hang), HasSubstr("did not finish within 2 s"));
  }
  {
    SCOPED_TRACE("a program that stops the machine");
    qemutest::Qemu scratch(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    // cli; lidt [zero limit]; int 3: a triple fault, which -no-reboot
    // turns into QEMU's end.
    qemutest::Qemu fault(
        Program(scratch,
                std::string("\xFA\x0F\x01\x1E\x08\x01\xCC\x90\x00\x00\x00\x00\x00\x00", 14)),
        BRIMLET_QEMU_LOADER);
    EXPECT_THAT(RunFails(fault), HasSubstr("no results on the serial port"));
  }
  {
    SCOPED_TRACE("no QEMU");
    setenv("BRIMLET_QEMU", "/nonexistent/qemu", 1);
    qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    const std::string message = RunFails(qemu);
    unsetenv("BRIMLET_QEMU");
    EXPECT_THAT(message, HasSubstr("could not start \"/nonexistent/qemu\""));
  }
  {
    SCOPED_TRACE("a block size the PC board would not show");
    qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    qemu.SetMultiple(qemutest::kPrimaryMaster, 4);
    EXPECT_THAT(RunFails(qemu), HasSubstr("not set up"));
  }
}

}  // namespace
