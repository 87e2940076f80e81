// The harness must fail a test whenever it cannot read a result back,
// never pass it.
#include "dos/dosbox_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using ::testing::HasSubstr;

// Runs one line without arguments, expects a failure and returns its message for the caller to
// check. A run that succeeds is reported here.
std::string RunFails(dostest::DosBox& dos) {
  dostest::ProgramResult result;
  ::testing::AssertionResult outcome = dos.Run("", result);
  EXPECT_FALSE(outcome);
  return outcome.message();
}

TEST(DosHarness, FailsWhenNoResultCanBeRead) {
  {
    SCOPED_TRACE("a program that never ends");
    dostest::DosBox dos(BRIMLET_PROBE_COM);
    // jmp $: the smallest .COM that hangs.
    dos.PutFile("HANG.COM", "\xEB\xFE");
    // The first session serves only to write the file; this one copies it to its own D: in the
    // constructor.
    dostest::DosBox hang(dos.Folder() / "HANG.COM");
    hang.SetTimeoutSeconds(1);
    EXPECT_THAT(RunFails(hang), HasSubstr("did not finish within 1 s"));
  }
  {
    SCOPED_TRACE("no program");
    dostest::DosBox dos("/nonexistent/PROGRAM.COM");
    EXPECT_THAT(RunFails(dos), HasSubstr("no program at /nonexistent"));
  }
  {
    SCOPED_TRACE("no DOSBox");
    // FindDosBox() reads the variable inside Run(), so it must stay set until RunFails() is back.
    setenv("BRIMLET_DOSBOX", "/nonexistent/dosbox", 1);
    dostest::DosBox dos(BRIMLET_PROBE_COM);
    std::string message = RunFails(dos);
    unsetenv("BRIMLET_DOSBOX");
    EXPECT_THAT(message, HasSubstr("could not start \"/nonexistent/dosbox\""));
  }
  {
    SCOPED_TRACE("an image DOSBox would take for a floppy");
    dostest::DosBox dos(BRIMLET_PROBE_COM);
    // Exactly at the limit, which Run() still refuses.
    dos.PutFile("SMALL.IMG", std::string(2880 * 1024, '\0'));
    dos.AttachDisk(0x80, "SMALL.IMG", 5, 16, 63);
    EXPECT_THAT(RunFails(dos), HasSubstr("above 2880 KiB"));
  }
}

}  // namespace
