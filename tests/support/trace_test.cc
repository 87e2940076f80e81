// The trace parser every trace assertion stands on: each line kind the host
// writes comes back as its numbers, and anything else is refused.
#include "support/trace.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace testing_trace {
namespace {

// Covers an enhanced read with a packet, a failed classic write without one, and each port kind.
TEST(TraceParser, EveryKindOfLine) {
  const std::optional<Event> read = ParseLine(
      "INT 13 AX=4200 BX=0000 CX=0000 DX=0080 SI=0100 DI=0000 DS=1000 ES=0000"
      " -> AX=0000 BX=0000 CX=0000 DX=0080 CF=0 DAP=8:268435556");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->IsCall(0x13, 0x42));
  EXPECT_TRUE(IsBiosRead(*read));
  EXPECT_FALSE(IsBiosWrite(*read));
  EXPECT_EQ(read->in.dx, 0x0080);
  EXPECT_EQ(read->in.si, 0x0100);
  EXPECT_EQ(read->in.ds, 0x1000);
  EXPECT_FALSE(read->carry);
  ASSERT_TRUE(read->packet);
  // The packet's numbers are decimal; 268435556 is 2^28 + 100, more than 28 bits can hold.
  EXPECT_EQ(read->packet->count, 8u);
  EXPECT_EQ(read->packet->sector, 268435556u);

  // AH = 03h is the classic write, which has no packet: the line ends at CF, with 16 tokens.
  const std::optional<Event> failed = ParseLine(
      "INT 13 AX=0301 BX=2000 CX=0001 DX=0080 SI=0000 DI=0000 DS=0000 ES=1000"
      " -> AX=0300 BX=2000 CX=0001 DX=0080 CF=1");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(IsBiosWrite(*failed));
  EXPECT_EQ(failed->out.ax, 0x0300);
  EXPECT_TRUE(failed->carry);
  EXPECT_FALSE(failed->packet);

  // The INSW row shows the decimal count: read as hex, 2048 would come back as 8264.
  const struct {
    const char* line;
    Kind kind;
    uint16_t port;
    uint32_t value;
  } ports[] = {
      {"IN 1F7 50", Kind::kIn, 0x1F7, 0x50},       {"OUT 176 F0", Kind::kOut, 0x176, 0xF0},
      {"INW 1F0 4C0A", Kind::kInW, 0x1F0, 0x4C0A}, {"OUTW 170 0000", Kind::kOutW, 0x170, 0},
      {"INSW 1F0 2048", Kind::kInsW, 0x1F0, 2048},
  };
  for (const auto& p : ports) {
    SCOPED_TRACE(p.line);
    const std::optional<Event> e = ParseLine(p.line);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, p.kind);
    EXPECT_EQ(e->port, p.port);
    EXPECT_EQ(e->value, p.value);
    EXPECT_EQ(e->text, p.line);
  }
}

// The cases fail at different points: a wrong number of tokens, an unknown name, a bad number, or
// a carry above 1. "OUT 1f7 31" and "OUT 1F7 031" do parse as numbers and are refused because
// FormatLine writes "OUT 1F7 31". The last case swaps DS and ES, which are read by position.
TEST(TraceParser, OnlyTheHostsOwnSpelling) {
  for (const char* line : {
           "",
           "OUT 1F7",
           "OUT 1F7 31 00",
           "OUT 1f7 31",
           "OUT 1F7 031",
           "IN 1F7 5",
           "INW 1F0 4C",
           "INSW 1F0 100h",
           "OUTB 1F7 31",
           "INT 13 AX=4200 BX=0000 CX=0000 DX=0080 SI=0100 DI=0000 DS=1000 ES=0000"
           " -> AX=0000 BX=0000 CX=0000 DX=0080 CF=2",
           "INT 13 AX=4200 BX=0000 CX=0000 DX=0080 SI=0100 DI=0000 DS=1000 ES=0000"
           " -> AX=0000 BX=0000 CX=0000 DX=0080",
           "INT 13 AX=4200 BX=0000 CX=0000 DX=0080 SI=0100 DI=0000 DS=1000 ES=0000"
           " -> AX=0000 BX=0000 CX=0000 DX=0080 CF=0 DAP=8",
           "INT 13 AX=4200 BX=0000 CX=0000 DX=0080 SI=0100 DI=0000 ES=0000 DS=1000"
           " -> AX=0000 BX=0000 CX=0000 DX=0080 CF=0",
       }) {
    EXPECT_FALSE(ParseLine(line)) << line;
  }
  // Expects exactly one failure: the good first line adds none, and the message counts lines from
  // 1.
  EXPECT_NONFATAL_FAILURE(Trace("OUT 1F7 31\nout 1f7 31\n"), "trace line 2");
}

TEST(TraceParser, AtaCommandsGoToTheDeviceLastSelected) {
  // E0h has bit 4 clear, so ECh goes to device 0; F0h on the other channel selects device 1 for
  // 20h. B0h then moves the first channel to device 1 before 31h. The writes to 1F2h and 3F6h and
  // the IN line add no command.
  const Trace trace(
      "OUT 1F6 E0\nOUT 1F7 EC\nOUT 176 F0\nOUT 177 20\nOUT 1F2 01\nOUT 1F6 B0\nOUT 1F7 31\n"
      "OUT 3F6 04\nIN 1F7 50\n");
  const std::vector<AtaCommand> commands = trace.AtaCommands();
  // Stops the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(commands.size(), 3u) << trace;
  EXPECT_EQ(commands[0].base, 0x1F0);
  EXPECT_EQ(commands[0].device, 0);
  EXPECT_EQ(commands[0].command, 0xEC);
  EXPECT_EQ(commands[0].driveHead, 0xE0);
  EXPECT_EQ(commands[1].base, 0x170);
  EXPECT_EQ(commands[1].device, 1);
  EXPECT_EQ(commands[1].command, 0x20);
  EXPECT_EQ(commands[2].device, 1);
  EXPECT_EQ(commands[2].command, 0x31);
  EXPECT_EQ(trace.CountAtaCommand(0x1F7, 0x31), 1);
  // The same command byte on the other channel must not be counted; 177h received 20h.
  EXPECT_EQ(trace.CountAtaCommand(0x177, 0x31), 0);
  EXPECT_EQ(trace.PortEvents(Kind::kIn, 0x1F7).size(), 1u);
}

}  // namespace
}  // namespace testing_trace
