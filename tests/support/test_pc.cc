#include "support/test_pc.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "disk/read.h"
#include "platform/host/pc/machine.h"
#include "platform/host/trace.h"

namespace testing_pc {

void PcTest::SetUp() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "brimlet-unit-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  folder_ = pattern;
  Install(host::pc::MachineConfig{});
}

void PcTest::TearDown() {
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
  // A new machine is a new program run: its read cache starts empty.
  disk::ResetReadCache();
  output_.clear();
  trace_.clear();
  host::CaptureConsole(&output_);
  host::CaptureTrace(&trace_);
}

std::vector<std::string> PcTest::TraceLines(const std::string& text) const {
  std::vector<std::string> lines;
  std::istringstream in(trace_);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string PcTest::SectorPattern(uint32_t sector) {
  std::string bytes(512, '\0');
  for (uint32_t i = 0; i < 512; ++i) bytes[i] = static_cast<char>((sector * 7 + i * 13) & 0xFF);
  bytes[0] = static_cast<char>(sector & 0xFF);
  bytes[1] = static_cast<char>(sector >> 8 & 0xFF);
  bytes[2] = static_cast<char>(sector >> 16 & 0xFF);
  return bytes;
}

std::string PcTest::MakeImage(const std::string& name, uint32_t sectors) {
  const auto path = folder_ / name;
  std::ofstream out(path, std::ios::binary);
  for (uint32_t s = 0; s < sectors; ++s) out << SectorPattern(s);
  return path.string();
}

std::string PcTest::ReadImage(const std::string& name) const {
  std::ifstream in(folder_ / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
  disk.totalSectors = disk.imageBytes / 512;
  return disk;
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
