#include "app/entry.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_pc.h"

namespace app {
namespace {

class DispatchTest : public testing_pc::PcTest {
 protected:
  int16_t Run(const char* text) {
    static frame::CommandText line;
    line.Set(text);
    frame::WordList words;
    const int16_t count = frame::SplitWords(line, words);
    return Dispatch(words, count);
  }
  bool Shows(const char* line) const { return Output().find(line) != std::string::npos; }
};

TEST_F(DispatchTest, FirstWordChoosesTheTool) {
  const struct {
    const char* line;
    int16_t code;
    const char* shown;
  } cases[] = {
      {"", 2, "Brimlet, version 1.6."},
      {"tolvask", 2, "Tolvask, version BM 1.6."},
      {"TOLVASK 1 2", 2, "Usage: Brimlet Tolvask <disknumber>"},
      {"kelvashe", 2, "Kelvashe, version 1.6   "},
      {"TOLVASKX", 2, "Brimlet, version 1.6."},
      {"KELVASHEX", 2, "Brimlet, version 1.6."},
      {"GETHASH", 2, "Brimlet, version 1.6."},
      {"GETHASH A B", 2, "Brimlet, version 1.6."},
      // More than 20 words: a count of 0 even though word 1 is a keyword.
      {"tolvask 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", 2, "Tolvask, version BM 1.6."},
      {"kelvashe 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", 2, "Kelvashe, version 1.6"},
  };
  for (const auto& c : cases) {
    ClearOutput();
    EXPECT_EQ(Run(c.line), c.code) << c.line;
    EXPECT_TRUE(Shows(c.shown)) << c.line << "\n" << Output();
  }
}

TEST_F(DispatchTest, KeywordIsRemovedBeforeTheToolCountsItsWords) {
  // Under Windows NT a tool that accepted its word count refuses with the
  // system message; one that did not shows its usage text first.
  host::pc::MachineConfig nt;
  nt.dos.major = 5;
  nt.dos.minor = 50;
  Install(nt);
  // Seven words with the keyword, six once it is dropped: the tool must accept the six to get as
  // far as the refusal.
  EXPECT_EQ(Run("tolvask 1 0 0 1 1 boot.bin"), 1);
  EXPECT_EQ(Output(), "The program cannot be run in Windows NT.\n");
  ClearOutput();
  EXPECT_EQ(Run("1 0 0 1 !zero 1024 00000000"), 1);
  EXPECT_EQ(Output(), "The program cannot be run in Windows NT.\n");
  ClearOutput();
  EXPECT_EQ(Run("kelvashe 1 0 1 1 1024 255 63 63 100000 1 256 4 512"), 1);
  EXPECT_EQ(Output(), "The program cannot be run in Windows NT.\n");
}

TEST_F(DispatchTest, ProgramEndsWithTheToolsExitCode) {
  // No disk to open: the editor refuses.
  host::SetArguments({"kelvashe", "1", "0", "1", "1", "1024", "255", "63", "63", "100000", "1",
                      "256", "4", "512"});
  EXPECT_EQ(testing_pc::ExitCodeOf([] { ProgramEntry(); }), 1) << Output();
  host::SetArguments({});
  EXPECT_EQ(testing_pc::ExitCodeOf([] { ProgramEntry(); }), 2);
  host::SetCommandLine(std::string(frame::kMaxCommandLine + 1, 'a'));
  ClearOutput();
  EXPECT_EQ(testing_pc::ExitCodeOf([] { ProgramEntry(); }), 1);
  EXPECT_EQ(Output(), "Command line too long.\n");
}

}  // namespace
}  // namespace app
