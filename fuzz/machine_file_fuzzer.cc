// Machine files, as a careless or hostile hand writes them, through the
// loader; a file it accepts is then put to work with two one-sector dumps,
// from BIOS disk 1 and from the primary master.
//
// The loader must refuse with a message naming the file, or give a machine
// inside its documented limits. The machine runs only when each image it
// names lies in the bench folder (the fuzzer may name any file on the
// system, and a machine opens its images for writing); its ticks are made
// a millisecond long so that a stuck drive times out at once. A dump must
// end with one of the program's exit codes and leave every image as it was.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_bench.h"
#include "platform/host/machine_file.h"
#include "platform/host/pc/machine.h"
#include "platform/host/pc/machine_config.h"

namespace {

namespace fs = std::filesystem;
namespace pc = host::pc;

struct Setup {
  fuzz::Bench bench{"brimlet-fuzz-machine"};
  std::string machineFile;

  Setup() {
    std::string disk(64 * 512, '\0');
    for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<char>(i * 7 >> 2);
    bench.AddImage("disk.img", disk);
    bench.AddImage("one.img", std::string(512, '\x11'));
    bench.AddImage("odd.img", std::string(1000, '\x22'));
    bench.AddImage("empty.img", "");
    fs::create_directory(bench.folder() / "dir.img");
    machineFile = (bench.folder() / "machine.toml").string();
  }

  bool InBench(const std::string& image) const {
    return fs::path(image).parent_path() == bench.folder();
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void CheckLimits(const pc::MachineConfig& config) {
  using fuzz::Require;
  Require(config.biosDisks.size() <= pc::kMaxBiosDisks, "more BIOS disks than drives 80h-87h");
  for (const pc::BiosDiskConfig& disk : config.biosDisks) {
    Require(fs::path(disk.image).is_absolute(), "an image path that is not absolute", disk.image);
    Require(disk.imageBytes >= 512 && disk.imageBytes % 512 == 0,
            "an image that is no whole number of sectors", disk.image);
    Require(disk.heads >= 1 && disk.heads <= 256 && disk.sectors <= 63 && disk.cylinders <= 1024,
            "a BIOS geometry out of range", disk.image);
    Require(disk.totalSectors > 0, "a BIOS disk of no sectors", disk.image);
  }
  for (const auto& drive : config.ata) {
    if (!drive) continue;
    Require(drive->imageBytes >= 512 && drive->imageBytes % 512 == 0,
            "an image that is no whole number of sectors", drive->image);
    Require(drive->cylinders <= 65535 && drive->heads <= 65535 && drive->sectors <= 65535,
            "an IDENTIFY geometry word out of range", drive->image);
    Require(drive->serial.size() <= 20 && drive->model.size() <= 40, "an IDENTIFY text too long",
            drive->image);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& setup = TheSetup();
  {
    std::ofstream out(setup.machineFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  host::MachineFileError error;
  pc::MachineConfig config;
  if (!host::LoadMachineFile(setup.machineFile, config, error)) {
    const std::string message = error.Message();
    fuzz::Require(message.starts_with(setup.machineFile + ":") && !error.problem.empty(),
                  "a refusal that does not name the file", message);
    fuzz::Require(
        std::none_of(message.begin(), message.end(), [](char c) { return c >= 0 && c < 0x20; }),
        "a refusal that is not one line of text", message);
    return 0;
  }
  CheckLimits(config);

  bool inBench = !config.biosDisks.empty();
  for (const auto& disk : config.biosDisks) inBench = inBench && setup.InBench(disk.image);
  for (const auto& drive : config.ata) inBench = inBench && (!drive || setup.InBench(drive->image));
  if (!inBench) return 0;

  config.dos.tickMs = 1;
  for (const char* line : {"TOLVASK 1 0 0 1 1 A.BIN NOHEADER", "TOLVASK PM 0 0 1 1 B.BIN"}) {
    host::pc::InstallMachine(config);
    const fuzz::Bench::Run run = setup.bench.RunProgram(line);
    host::pc::InstallMachine({});
    fuzz::Require(run.code >= 0 && run.code <= 3, "exit code outside 0 to 3",
                  std::to_string(run.code));
    fuzz::Require(fuzz::PrintableLines(run.out), "output that is no printable lines", run.out);
    const std::string changed = setup.bench.RestoreImages();
    fuzz::Require(changed.empty(), "a dump changed a disk image", changed);
  }
  return 0;
}
