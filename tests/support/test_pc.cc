#include "support/test_pc.h"

#include <utility>

#include "platform/host/pc/machine.h"

namespace testing_pc {

void PcTest::Install(host::pc::MachineConfig config) {
  host::pc::InstallMachine(std::move(config));
  output_.clear();
  host::CaptureConsole(&output_);
}

std::optional<int> ExitCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const host::ProgramExit& exit) {
    return exit.code;
  }
  return std::nullopt;
}

}  // namespace testing_pc
