#include "frame/os_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host/trace.h"
#include "support/test_pc.h"

namespace frame {
namespace {

class OsCheckTest : public testing_pc::PcTest {
 protected:
  void Run(uint8_t major, uint8_t minor, bool windows = false, uint8_t wMajor = 0,
           uint8_t wMinor = 0) {
    host::pc::MachineConfig config;
    config.dos.major = major;
    config.dos.minor = minor;
    config.dos.windows = windows;
    config.dos.windowsMajor = wMajor;
    config.dos.windowsMinor = wMinor;
    Install(config);
    // The marker tells a text that was left alone from one that was set to empty: plain DOS must
    // give an empty windowsText, a refusal must leave "unset".
    dosText = SystemText("unset");
    windowsText = SystemText("unset");
    result = CheckOperatingSystem(dosText, windowsText);
  }
  SystemText dosText;
  SystemText windowsText;
  bool result = false;
};

TEST_F(OsCheckTest, DescribesDosAndWindows) {
  const struct {
    uint8_t major, minor;
    bool windows;
    uint8_t wMajor, wMinor;
    const char* dos;
    const char* win;
  } cases[] = {
      {7, 10, false, 0, 0, "DOS 7.10", ""},
      {7, 10, true, 4, 10, "DOS 7.10", "WINDOWS 4.10"},
      {7, 0, true, 4, 0, "DOS 7.00", "WINDOWS 4.00"},
      {6, 22, false, 0, 0, "DOS 6.22", ""},
      {5, 0, false, 0, 0, "DOS 5.00", ""},
      // A DOS older than 5 leaves BX as it was passed: 0.
      {0, 0, false, 0, 0, "DOS 0.00", ""},
  };
  for (const auto& c : cases) {
    Run(c.major, c.minor, c.windows, c.wMajor, c.wMinor);
    EXPECT_TRUE(result);
    EXPECT_EQ(dosText.view(), c.dos);
    EXPECT_EQ(windowsText.view(), c.win);
    EXPECT_EQ(Output(), "");
  }
}

TEST_F(OsCheckTest, WindowsNtIsRefusedBeforeWindowsIsAskedFor) {
  char path[] = "/tmp/brimlet-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string problem;
  ASSERT_TRUE(host::OpenTrace(path, problem)) << problem;
  Run(5, 50, true, 4, 10);
  EXPECT_TRUE(host::CloseTrace(problem)) << problem;

  EXPECT_FALSE(result);
  EXPECT_EQ(Output(), "The program cannot be run in Windows NT.\n");
  EXPECT_EQ(dosText.view(), "unset");
  EXPECT_EQ(windowsText.view(), "unset");
  std::ifstream in(path);
  std::stringstream trace;
  trace << in.rdbuf();
  std::remove(path);
  // After the line naming the run (no arguments here).
  EXPECT_EQ(trace.str(),
            "# brimlet\n"
            "INT 21 AX=3306 BX=0000 CX=0000 DX=0000 SI=0000 DI=0000 DS=0000 ES=0000"
            " -> AX=3306 BX=3205 CX=0000 DX=0000 CF=0\n");
}

}  // namespace
}  // namespace frame
