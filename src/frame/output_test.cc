/*
 * Checks which endings OutLine turns into a line end and which characters it passes on as they
 * are.
 */
#include "frame/output.h"

#include <gtest/gtest.h>

#include "support/test_pc.h"

namespace frame {
namespace {

class OutLineTest : public testing_pc::PcTest {};

TEST_F(OutLineTest, OnlyAFinalCarriageReturnLineFeedEndsTheLine) {
  const struct {
    std::string_view text;
    const char* shown;
  } cases[] = {
      {"Disk not found.\r\n", "Disk not found.\n"},
      {"Disk not found.", "Disk not found."},
      {"\r\n", "\n"},
      {"\n", "\n"},  // one character: printed as it is, not a line end
      {"\r", "\r"},
      {"a\r\nb", "a\r\nb"},
      {"a\n\r", "a\n\r"},
  };
  for (const auto& c : cases) {
    // The output adds up over calls, so each case starts from nothing.
    ClearOutput();
    OutLine(c.text);
    EXPECT_EQ(Output(), c.shown);
  }
}

// The last call has no text before its CR LF and so adds an empty line.
TEST_F(OutLineTest, TextWithoutLineEndLeavesTheCursorOnTheLine) {
  OutLine("Disk ");
  OutLine("not found.\r\n");
  OutLine("\r\n");
  EXPECT_EQ(Output(), "Disk not found.\n\n");
}

}  // namespace
}  // namespace frame
