// Both emulator harnesses, QEMU's and Bochs's, must fail a test whenever
// they cannot read a result back, never pass it, and must hand back the
// whole exit code and the console: exit code 200 is more than QEMU's
// debug-exit port carries, and under Bochs both travel in the results
// rather than through ports. One typed test holds that contract; each
// harness's own ways to fail follow it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bochs/bochs_harness.h"
#include "bochs/bochs_test_support.h"
#include "qemu/qemu_harness.h"

// What a test needs to know of each harness: its class, the port its
// results come home on, the variable that names the emulator, and what
// keeps it from running here. (Named, not anonymous: CTest shows each case
// with its type's name.)
namespace emulators {

struct Qemu {
  using Pc = qemutest::Qemu;
  static constexpr const char* kResultsPort = "serial port";
  static constexpr const char* kEmulatorVariable = "BRIMLET_QEMU";
  // Nothing: the qemu suite needs QEMU, and fails where it is missing.
  static std::string Missing() { return ""; }
};

struct Bochs {
  using Pc = bochstest::Bochs;
  static constexpr const char* kResultsPort = "parallel port";
  static constexpr const char* kEmulatorVariable = "BRIMLET_BOCHS";
  static std::string Missing() { return bochstest::Missing(); }
};

}  // namespace emulators

namespace {

using ::testing::HasSubstr;

// A run that must fail: the reason it gives.
template <class Pc>
std::string RunFails(Pc& pc) {
  loadertest::RunResult result;
  ::testing::AssertionResult outcome = pc.Run("", result);
  EXPECT_FALSE(outcome);
  return outcome.message();
}

template <class Harness>
class EmulatorHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = Harness::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  // A .COM program made of `code`, written into the scratch session's
  // folder as `name`.
  std::filesystem::path Program(const std::string& name, const std::string& code) {
    const auto path = scratch_.Folder() / name;
    EXPECT_TRUE(loadertest::WriteFile(path, code));
    return path;
  }

 private:
  typename Harness::Pc scratch_{BRIMLET_COM, BRIMLET_QEMU_LOADER};
};

TYPED_TEST_SUITE_P(EmulatorHarness);

TYPED_TEST_P(EmulatorHarness, HandsBackTheWholeExitCodeAndTheConsole) {
  // mov ah,40h; mov bx,1; mov cx,2; mov dx,msg; int 21h;
  // mov ax,4CC8h; int 21h; msg: "hi"
  const char kCode[] =
      "\xB4\x40\xBB\x01\x00\xB9\x02\x00\xBA\x12\x01\xCD\x21\xB8\xC8\x4C\xCD\x21"
      "hi";
  typename TypeParam::Pc pc(this->Program("TINY.COM", std::string(kCode, sizeof kCode - 1)),
                            BRIMLET_QEMU_LOADER);
  loadertest::RunResult result;
  ASSERT_TRUE(pc.Run("", result));
  EXPECT_EQ(result.output, "hi");
  EXPECT_EQ(result.exitCode, 200);
}

TYPED_TEST_P(EmulatorHarness, FailsWhenNoResultCanBeRead) {
  using Pc = typename TypeParam::Pc;
  {
    SCOPED_TRACE("a program that never ends");
    // jmp $
    Pc hang(this->Program("HANG.COM", "\xEB\xFE"), BRIMLET_QEMU_LOADER);
    hang.SetTimeoutSeconds(2);
    EXPECT_THAT(RunFails(hang), HasSubstr("did not finish within 2 s"));
  }
  {
    SCOPED_TRACE("a program that stops the machine");
    // cli; lidt [zero limit]; int 3: a triple fault, which QEMU's
    // -no-reboot turns into its end and Bochs is told to take for a panic
    // rather than a reset.
    Pc fault(
        this->Program("FAULT.COM",
                      std::string("\xFA\x0F\x01\x1E\x08\x01\xCC\x90\x00\x00\x00\x00\x00\x00", 14)),
        BRIMLET_QEMU_LOADER);
    EXPECT_THAT(RunFails(fault),
                HasSubstr(std::string("no results on the ") + TypeParam::kResultsPort));
  }
  {
    SCOPED_TRACE("no emulator");
    setenv(TypeParam::kEmulatorVariable, "/nonexistent/emulator", 1);
    Pc pc(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    const std::string message = RunFails(pc);
    unsetenv(TypeParam::kEmulatorVariable);
    EXPECT_THAT(message, HasSubstr("could not start \"/nonexistent/emulator\""));
  }
}

TYPED_TEST_P(EmulatorHarness, MeasuresTheStackOfAProgramWithAMap) {
  // A program that pushes `bytes` of its stack and ends, with a map beside
  // it that puts .bss's end at 1000h and gives it a stack reserve of 4 KiB:
  // mov cx,bytes/2; l: push cx; loop l; mov ax,4C00h; int 21h
  const auto deep = [this](const std::string& name, int bytes) {
    std::string code("\xB9\x00\x00\x51\xE2\xFD\xB8\x00\x4C\xCD\x21", 11);
    code[1] = static_cast<char>((bytes / 2) & 0xFF);
    code[2] = static_cast<char>((bytes / 2) >> 8);
    this->Program(name + ".map",
                  "                0x00001000                __bss_end = .\n"
                  "                0x00002000                __stack_floor = "
                  "(__bss_end + STACK_RESERVE)\n");
    return this->Program(name + ".COM", code);
  };
  {
    SCOPED_TRACE("1 KiB, within half the reserve");
    typename TypeParam::Pc pc(deep("SHALLOW", 1024), BRIMLET_QEMU_LOADER);
    loadertest::RunResult result;
    ASSERT_TRUE(pc.Run("", result));
    // Its pushes and the int 21h that ends it, whose frame DOS (and the
    // loader) keeps on the caller's stack.
    EXPECT_GE(result.stackDepth, 1024 + 6);
    EXPECT_LE(result.stackDepth, 1024 + 64);
  }
  {
    SCOPED_TRACE("3000 bytes, more than half the reserve");
    typename TypeParam::Pc pc(deep("DEEP", 3000), BRIMLET_QEMU_LOADER);
    EXPECT_THAT(RunFails(pc), HasSubstr("stack went 30"));
  }
}

REGISTER_TYPED_TEST_SUITE_P(EmulatorHarness, HandsBackTheWholeExitCodeAndTheConsole,
                            FailsWhenNoResultCanBeRead, MeasuresTheStackOfAProgramWithAMap);

// QemuHarness/... and BochsHarness/...: by these names the build gives
// each the label of its emulator's suite.
INSTANTIATE_TYPED_TEST_SUITE_P(QemuHarness, EmulatorHarness, emulators::Qemu);
INSTANTIATE_TYPED_TEST_SUITE_P(BochsHarness, EmulatorHarness, emulators::Bochs);

// QEMU's own: a session set up for what the board cannot show fails.
TEST(QemuHarness, FailsABlockSizeThePcBoardWouldNotShow) {
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  qemu.SetMultiple(qemutest::kPrimaryMaster, 4);
  EXPECT_THAT(RunFails(qemu), HasSubstr("not set up"));
}

// Bochs's own: it ends through its shutdown port, which a program can
// write before any result went home.
TEST(BochsHarness, FailsAProgramThatEndsWithoutTheLoader) {
  SKIP_WITHOUT_BOCHS();
  bochstest::Bochs scratch(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  // The shutdown string on port 8900h, as the loader ends a run:
  // mov dx,8900h; mov si,msg; lodsb; test al,al; jz $; out dx,al;
  // jmp short lodsb; msg: "Shutdown"
  const char kCode[] =
      "\xBA\x00\x89\xBE\x10\x01\xAC\x84\xC0\x74\xFE\xEE\xEB\xF8\x90\x90"
      "Shutdown";
  const auto program = scratch.Folder() / "EARLY.COM";
  ASSERT_TRUE(bochstest::WriteFile(program, std::string(kCode, sizeof kCode)));
  bochstest::Bochs early(program, BRIMLET_QEMU_LOADER);
  EXPECT_THAT(RunFails(early), HasSubstr("no results on the parallel port"));
}

}  // namespace
