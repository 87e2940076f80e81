// Whole command lines through the whole program, against an emulated PC
// with two BIOS disks and an IDE drive.
//
// Input: one byte that picks the machine and its environment (bits below),
// then the command line, its arguments apart at blanks and a NUL standing
// for a blank inside one (Bench::RunProgram); "/" becomes "_", so that no
// file name reaches outside the scratch folder.
//
// Beyond what the sanitizers catch, every run must end with one of the
// program's exit codes (0 to 3), print only lines of printable ASCII, and
// change a disk image only when it said "OK".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_bench.h"
#include "platform/host/pc/machine.h"
#include "platform/host/pc/machine_config.h"

namespace {

namespace pc = host::pc;

// The first byte.
constexpr uint8_t kWindows = 0x01;       // a Windows 98 DOS box
constexpr uint8_t kOverride = 0x02;      // SKARNVEL=the override word: IDE positions there anyway
constexpr uint8_t kNoExtensions = 0x04;  // SKARNVELEXT13H=disable
constexpr uint8_t kWindowsNt = 0x08;     // DOS 5.50
constexpr uint8_t kReadOnly = 0x10;      // every write to disk 2 fails
constexpr uint8_t kStuck = 0x20;         // the IDE drive never finishes a read

constexpr uint32_t kSector = 512;

// Disk 1: 8 cylinders, 4 heads, 16 sectors. A FAT16 boot sector at sector
// 0 with its second FAT at 2 (1 reserved sector, FATs of 1 sector), and a
// FAT32 one at cylinder 1 (sector 64) with its second FAT at 64 + 1 + 257.
// Sector 1 is zero (hash 00000000); the others hold a pattern.
std::string FirstImage() {
  std::string image(512 * kSector, '\0');
  for (uint32_t s = 3; s < 512; ++s) {
    for (uint32_t i = 0; i < kSector; ++i) {
      image[s * kSector + i] = static_cast<char>((s * 7 + i * 13) & 0xFF);
    }
  }
  auto put = [&](uint32_t sector, uint32_t offset, std::string_view bytes) {
    image.replace(sector * kSector + offset, bytes.size(), bytes);
  };
  put(0, 0, "\xEB\x3C\x90MSDOS5.0");
  put(0, 54, "FAT16   ");
  put(0, 510, "\x55\xAA");
  put(2, 0, "\xF8\xFF\xFF\xFF");
  put(64, 0, "\xEB\x58\x90MSDOS5.0");
  put(64, 82, "FAT32   ");
  put(64, 510, "\x55\xAA");
  put(64 + 1 + 257, 0, std::string("\xF8\xFF\xFF\x0F", 4));
  return image;
}

// Disk 2: 4 cylinders, 4 heads, 16 sectors, no enhanced services.
std::string SecondImage() {
  std::string image(256 * kSector, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 >> 3);
  return image;
}

struct Setup {
  fuzz::Bench bench{"brimlet-fuzz-cmdline"};
  std::string first;
  std::string second;

  Setup() {
    first = bench.AddImage("disk1.img", FirstImage());
    second = bench.AddImage("disk2.img", SecondImage());
    bench.AddScratchFile("ZERO.BIN", std::string(kSector, '\0'));
    bench.AddScratchFile("F6.BIN", std::string(kSector, '\xF6'));
    bench.AddScratchFile("SHORT.BIN", std::string(kSector - 1, 'x'));
    bench.AddScratchFile("OLD.BIN", std::string(1000, 'o'));
    bench.AddScratchFolder("DIR");
  }

  pc::MachineConfig Machine(uint8_t bits) const {
    pc::MachineConfig config;
    if (bits & kWindows) {
      config.dos.windows = true;
      config.dos.windowsMajor = 4;
      config.dos.windowsMinor = 10;
    }
    if (bits & kWindowsNt) {
      config.dos.major = 5;
      config.dos.minor = 50;
    }
    // Ticks of a millisecond: a stuck drive times out at once.
    config.dos.tickMs = 1;

    pc::BiosDiskConfig one;
    one.image = first;
    one.imageBytes = 512 * kSector;
    one.cylinders = 8;
    one.heads = 4;
    one.sectors = 16;
    one.totalSectors = 512;
    one.badSectors = {100};
    config.biosDisks.push_back(one);

    pc::BiosDiskConfig two;
    two.image = second;
    two.imageBytes = 256 * kSector;
    two.cylinders = 4;
    two.heads = 4;
    two.sectors = 16;
    two.extensions = false;
    two.totalSectors = 256;
    two.badSectors = {3, 9};
    two.readOnly = (bits & kReadOnly) != 0;
    config.biosDisks.push_back(two);

    pc::AtaDriveConfig drive;
    drive.image = first;
    drive.imageBytes = 512 * kSector;
    drive.cylinders = 8;
    drive.heads = 4;
    drive.sectors = 16;
    drive.lbaSectors = 512;
    drive.badSectors = {200};
    drive.stuck = (bits & kStuck) ? pc::AtaStuck::kRead : pc::AtaStuck::kNone;
    config.ata[pc::kPrimaryMaster] = drive;
    return config;
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void SetVariable(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& setup = TheSetup();
  const uint8_t bits = size > 0 ? data[0] : 0;
  std::string line;
  for (size_t i = 1; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    line += c == '/' ? '_' : c;
  }

  SetVariable("SKARNVEL", (bits & kOverride) ? BRIMLET_ATA_OVERRIDE_WORD : nullptr);
  SetVariable("SKARNVELEXT13H", (bits & kNoExtensions) ? "disable" : nullptr);
  host::pc::InstallMachine(setup.Machine(bits));
  const fuzz::Bench::Run run = setup.bench.RunProgram(line);
  // Let go of the images before they are compared and put back.
  host::pc::InstallMachine({});

  fuzz::Require(run.code >= 0 && run.code <= 3, "exit code outside 0 to 3",
                std::to_string(run.code));
  fuzz::Require(fuzz::PrintableLines(run.out), "output that is no printable lines", run.out);
  const std::string changed = setup.bench.RestoreImages();
  const bool saidOk = run.out == "OK\n" || run.out.ends_with("\nOK\n");
  fuzz::Require(changed.empty() || saidOk, "a disk changed without an OK", changed);
  return 0;
}
