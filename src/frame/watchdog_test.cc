/*
 * Drives the watchdog through its on, off and poll calls and checks the counter, the exit code and
 * the message. WatchdogTest replaces the tick source with a variable, so that ticks pass exactly
 * when a test says so. WatchdogClockTest uses the real clock with ticks of one or two
 * milliseconds.
 */
#include "frame/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "support/test_pc.h"

namespace frame {
namespace {

uint32_t fakeTicks = 0;
uint32_t FakeTicks() { return fakeTicks; }

class WatchdogTest : public testing_pc::PcTest {
 protected:
  void SetUp() override {
    PcTest::SetUp();
    fakeTicks = 1000;
    host::SetTickSource(&FakeTicks);
    // The watchdog's state is shared by the whole program, so it is cleared before each test.
    WatchdogArm();
  }
};

// The counter must go past 5 to end the program, so five polls return normally and the sixth exits
// with 3.
TEST_F(WatchdogTest, TheSixthTickEndsTheProgram) {
  WatchdogOn();
  for (int tick = 1; tick <= 5; ++tick) {
    ++fakeTicks;
    EXPECT_EQ(testing_pc::ExitCodeOf([] { WatchdogPoll(); }), std::nullopt);
    EXPECT_EQ(WatchdogCounter(), tick);
  }
  platform::ConsoleWrite("Reading");
  ++fakeTicks;
  EXPECT_EQ(testing_pc::ExitCodeOf([] { WatchdogPoll(); }), 3);
  // The line end after "Reading" comes from the watchdog, which closes the current line before its
  // message.
  EXPECT_EQ(Output(), "Reading\nDisk timeout.\n");
}

// One poll steps through the missed ticks one by one, so six at once are enough to exit.
TEST_F(WatchdogTest, SeveralTicksBetweenTwoSafePointsAllCount) {
  WatchdogOn();
  fakeTicks += 6;
  EXPECT_EQ(testing_pc::ExitCodeOf([] { WatchdogPoll(); }), 3);
}

TEST_F(WatchdogTest, TicksWhileOffAreDroppedAndOnStartsAfresh) {
  WatchdogOn();
  fakeTicks += 4;
  WatchdogPoll();
  WatchdogOff();
  fakeTicks += 100;
  EXPECT_EQ(testing_pc::ExitCodeOf([] { WatchdogPoll(); }), std::nullopt);
  EXPECT_EQ(WatchdogCounter(), 4);  // kept while off
  WatchdogOn();
  EXPECT_EQ(WatchdogCounter(), 0);
  // Five ticks are allowed again: neither the 4 counted earlier nor the 100 passed while off
  // remain.
  fakeTicks += 5;
  EXPECT_EQ(testing_pc::ExitCodeOf([] { WatchdogPoll(); }), std::nullopt);
  EXPECT_EQ(Output(), "");
}

TEST_F(WatchdogTest, ArmingLeavesDeliveryOff) {
  WatchdogOn();
  fakeTicks += 3;
  WatchdogPoll();
  WatchdogArm();  // from scratch, even while it was delivering
  EXPECT_EQ(WatchdogCounter(), 0);
  fakeTicks += 10;
  EXPECT_EQ(testing_pc::ExitCodeOf([] { WatchdogPoll(); }), std::nullopt);
}

// The same behaviour on the host's real clock, with the machine's short tick.
class WatchdogClockTest : public testing_pc::PcTest {};

TEST_F(WatchdogClockTest, ShortTicksOfTheMachineEndTheProgram) {
  host::pc::MachineConfig config;
  config.dos.tickMs = 2;
  Install(config);
  WatchdogArm();
  WatchdogOn();
  std::optional<int> code;
  // Each safe point is a pass of a busy wait; the tick ends it.
  for (int pass = 0; pass < 1000000 && !code; ++pass) {
    code = testing_pc::ExitCodeOf([] { WatchdogPoll(); });
    if (!code) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(code, 3);
  EXPECT_EQ(Output(), "\nDisk timeout.\n");
}

TEST_F(WatchdogClockTest, APauseAfterOffPrintsNothing) {
  host::pc::MachineConfig config;
  config.dos.tickMs = 1;
  Install(config);
  WatchdogArm();
  WatchdogOn();
  WatchdogOff();
  // About thirty ticks pass here, far more than the five allowed, but delivery is off.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(testing_pc::ExitCodeOf([] { WatchdogPoll(); }), std::nullopt);
  EXPECT_EQ(Output(), "");
}

}  // namespace
}  // namespace frame
