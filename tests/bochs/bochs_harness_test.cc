// The Bochs harness must fail a test whenever it cannot read a result
// back, never pass it, and must hand back the whole exit code and the
// console, which travel in the results there rather than through ports.
#include "bochs/bochs_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bochs/bochs_test_support.h"

namespace {

using ::testing::HasSubstr;

// A .COM program made of `code`, written into a scratch session's folder.
std::filesystem::path Program(bochstest::Bochs& scratch, const std::string& code) {
  const auto path = scratch.Folder() / "TINY.COM";
  EXPECT_TRUE(bochstest::WriteFile(path, code));
  return path;
}

TEST(BochsHarness, HandsBackTheWholeExitCodeAndTheConsole) {
  SKIP_WITHOUT_BOCHS();
  bochstest::Bochs scratch(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  // mov ah,40h; mov bx,1; mov cx,2; mov dx,msg; int 21h;
  // mov ax,4CC8h; int 21h; msg: "hi"
  const char kCode[] =
      "\xB4\x40\xBB\x01\x00\xB9\x02\x00\xBA\x12\x01\xCD\x21\xB8\xC8\x4C\xCD\x21"
      "hi";
  bochstest::Bochs bochs(Program(scratch, std::string(kCode, sizeof kCode - 1)),
                         BRIMLET_QEMU_LOADER);
  bochstest::RunResult result;
  ASSERT_TRUE(bochs.Run("", result));
  EXPECT_EQ(result.output, "hi");
  EXPECT_EQ(result.exitCode, 200);
}

std::string RunFails(bochstest::Bochs& bochs) {
  bochstest::RunResult result;
  ::testing::AssertionResult outcome = bochs.Run("", result);
  EXPECT_FALSE(outcome);
  return outcome.message();
}

TEST(BochsHarness, FailsWhenNoResultCanBeRead) {
  SKIP_WITHOUT_BOCHS();
  {
    SCOPED_TRACE("a program that never ends");
    bochstest::Bochs scratch(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    // jmp $
    bochstest::Bochs hang(Program(scratch, "\xEB\xFE"), BRIMLET_QEMU_LOADER);
    hang.SetTimeoutSeconds(2);
    EXPECT_THAT(RunFails(hang), HasSubstr("did not finish within 2 s"));
  }
  {
    SCOPED_TRACE("a program that stops the machine");
    bochstest::Bochs scratch(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    // cli; lidt [zero limit]; int 3: a triple fault, which Bochs is told
    // to take for a panic rather than a reset.
    bochstest::Bochs fault(
        Program(scratch,
                std::string("\xFA\x0F\x01\x1E\x08\x01\xCC\x90\x00\x00\x00\x00\x00\x00", 14)),
        BRIMLET_QEMU_LOADER);
    EXPECT_THAT(RunFails(fault), HasSubstr("no results on the parallel port"));
  }
  {
    SCOPED_TRACE("a program that ends without the loader");
    bochstest::Bochs scratch(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    // The shutdown string on port 8900h, as the loader ends a run, but
    // before any result went home: mov dx,8900h; mov si,msg; lodsb;
    // test al,al; jz $; out dx,al; jmp short lodsb; msg: "Shutdown"
    const char kCode[] =
        "\xBA\x00\x89\xBE\x10\x01\xAC\x84\xC0\x74\xFE\xEE\xEB\xF8\x90\x90"
        "Shutdown";
    bochstest::Bochs early(Program(scratch, std::string(kCode, sizeof kCode)), BRIMLET_QEMU_LOADER);
    EXPECT_THAT(RunFails(early), HasSubstr("no results on the parallel port"));
  }
  {
    SCOPED_TRACE("no Bochs");
    setenv("BRIMLET_BOCHS", "/nonexistent/bochs", 1);
    bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    const std::string message = RunFails(bochs);
    unsetenv("BRIMLET_BOCHS");
    EXPECT_THAT(message, HasSubstr("could not start \"/nonexistent/bochs\""));
  }
}

}  // namespace
