/*
 * Gives each unit test a temp folder and an emulated PC, with console output and trace captured in
 * the fixture's strings. SetUp installs a default machine; a test that needs disks makes images in
 * the folder, describes them with BiosDisk and calls Install again, which starts a fresh run with
 * empty captures.
 */
#include "support/test_pc.h"

#include <fstream>
#include <utility>

#include "app/program_state.h"
#include "platform/host/pc/machine.h"
#include "platform/host/trace.h"
#include "support/files.h"

namespace testing_pc {

void PcTest::SetUp() {
  std::string problem;
  folder_ = testing_files::MakeTempFolder("brimlet-unit", &problem);
  ASSERT_FALSE(folder_.empty()) << problem;
  Install(host::pc::MachineConfig{});
}

void PcTest::TearDown() {
  // The host holds pointers to this fixture's strings, so they are withdrawn before the fixture is
  // destroyed. Files are closed before their folder is removed.
  host::CaptureConsole(nullptr);
  host::CaptureTrace(nullptr);
  host::SetTickSource(nullptr);
  host::CloseAllFiles();
  host::pc::InstallMachine(host::pc::MachineConfig{});
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void PcTest::Install(host::pc::MachineConfig config) {
  host::pc::InstallMachine(std::move(config));
  // A new machine is a new program run: nothing kept from the one before.
  app::ResetProgramState();
  host::NewRun();
  output_.clear();
  trace_.clear();
  host::CaptureConsole(&output_);
  host::CaptureTrace(&trace_);
}

std::string PcTest::MakeImage(const std::string& name, uint32_t sectors) {
  const auto path = folder_ / name;
  testing_files::WriteWholeFile(path, testing_disk::PatternSectors(0, sectors));
  return path.string();
}

std::string PcTest::MakeSparseImage(const std::string& name, uint64_t sectors,
                                    const std::vector<uint64_t>& filled) {
  const auto path = folder_ / name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const uint64_t s : filled) {
      out.seekp(static_cast<std::streamoff>(s * testing_disk::kSectorBytes));
      out << testing_disk::SectorPattern(s);
    }
  }
  std::filesystem::resize_file(path, sectors * testing_disk::kSectorBytes);
  return path.string();
}

std::string PcTest::ReadImage(const std::string& name) const {
  return testing_files::ReadFile(folder_ / name);
}

host::pc::BiosDiskConfig PcTest::BiosDisk(const std::string& image, uint32_t cylinders,
                                          uint32_t heads, uint32_t sectors, bool extensions) {
  host::pc::BiosDiskConfig disk;
  disk.image = image;
  disk.imageBytes = std::filesystem::file_size(image);
  disk.cylinders = cylinders;
  disk.heads = heads;
  disk.sectors = sectors;
  disk.extensions = extensions;
  // Taken from the file's length, not from the geometry, and rounded down: 1,000 bytes count as 1
  // sector.
  disk.totalSectors = disk.imageBytes / 512;
  return disk;
}

std::optional<int> ExitCodeOf(const std::function<void()>& body) {
  try {
    // Only ProgramExit is turned into a result; another exception passes through to the caller.
    body();
  } catch (const host::ProgramExit& exit) {
    return exit.code;
  }
  return std::nullopt;
}

}  // namespace testing_pc
