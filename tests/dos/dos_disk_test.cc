// The disk layer (OpenDisk, ReadSector with its cache, ReadSectorDirect,
// WriteSector) in DOSBox, whose int 13h has only the classic calls, and on
// the host's emulated PC with the same images and the extensions switched
// off. DISKPROB.COM and disk_probe (disk_probe.cc) run the same command
// lines; what they print must be what the images hold, and the same on both
// byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "dos/dosbox_harness.h"
#include "support/disk_bytes.h"
#include "support/files.h"

namespace {

using testing_disk::ChangedSectors;
using testing_disk::kSectorBytes;
using testing_disk::SectorHash;
using testing_files::ReadFile;
using testing_files::WriteWholeFile;

namespace fs = std::filesystem;

struct Image {
  std::string name;  // 8.3: DOSBox mounts it by this name
  int cylinders;
  int heads;
  int sectors;
  std::string bytes;

  int Total() const { return cylinders * heads * sectors; }
  std::string_view SectorAt(int n) const {
    return std::string_view(bytes).substr(static_cast<size_t>(n) * kSectorBytes, kSectorBytes);
  }
};

// Every sector its own: its number and the disk's tag in front, the rest
// from a generator that runs on through the whole image.
Image MakeImage(std::string name, int cylinders, int heads, int sectors, uint8_t tag) {
  Image image{std::move(name), cylinders, heads, sectors, {}};
  image.bytes.assign(static_cast<size_t>(image.Total()) * kSectorBytes, '\0');
  uint32_t state = 0x2545F491u ^ tag;
  for (int s = 0; s < image.Total(); ++s) {
    char* p = &image.bytes[static_cast<size_t>(s) * kSectorBytes];
    p[0] = static_cast<char>(s & 0xFF);
    p[1] = static_cast<char>(s >> 8);
    p[2] = static_cast<char>(tag);
    for (size_t i = 3; i < kSectorBytes; ++i) {
      state = state * 1664525u + 1013904223u;
      p[i] = static_cast<char>(state >> 24);
    }
  }
  return image;
}

// One command line for the probe and what it must print, built side by
// side from the images. `disks` is what the machine holds (disk 1 first)
// and is changed by Write, as the image files must be.
class Script {
 public:
  explicit Script(std::vector<Image>& disks) : disks_(disks) {}

  Script& Open(int d) {
    Add("OPEN " + std::to_string(d));
    if (d > static_cast<int>(disks_.size())) {
      output += "Disk not found.\n";
      output += "OPEN " + std::to_string(d) +
                " 0 diskNumber=0 cylinders=0 heads=0 sectors=0 totalSectors=0"
                " hasExtensions=0 biosCylinders=0 biosHeads=0 biosSectors=0\n";
      return *this;
    }
    const Image& image = disks_[d - 1];
    const std::string c = std::to_string(image.cylinders);
    const std::string h = std::to_string(image.heads);
    const std::string s = std::to_string(image.sectors);
    // The classic path: no extensions, and the working geometry is the
    // BIOS's own from function 08h.
    output += "OPEN " + std::to_string(d) + " -1 diskNumber=" + std::to_string(127 + d) +
              " cylinders=" + c + " heads=" + h + " sectors=" + s +
              " totalSectors=" + std::to_string(image.Total()) +
              " hasExtensions=0 biosCylinders=" + c + " biosHeads=" + h + " biosSectors=" + s +
              "\n";
    return *this;
  }

  Script& Read(int d, int first, int count) {
    Add("READ " + std::to_string(d) + " " + std::to_string(first) + " " + std::to_string(count));
    for (int n = first; n < first + count; ++n) SectorLine("READ", d, n);
    return *this;
  }

  Script& Back(int d, int first, int count) {
    Add("BACK " + std::to_string(d) + " " + std::to_string(first) + " " + std::to_string(count));
    for (int n = first + count - 1; n >= first; --n) SectorLine("BACK", d, n);
    return *this;
  }

  Script& Write(int d, int n, uint8_t fill) {
    Add("WRITE " + std::to_string(d) + " " + std::to_string(n) + " " + std::to_string(fill));
    Image& image = disks_[d - 1];
    const bool onDisk = n >= 0 && n < image.Total();
    output += "WRITE " + std::to_string(d) + " " + std::to_string(n) + (onDisk ? " -1\n" : " 0\n");
    if (onDisk) {
      image.bytes.replace(static_cast<size_t>(n) * kSectorBytes, kSectorBytes,
                          std::string(kSectorBytes, static_cast<char>(fill)));
    }
    SectorLine("READ", d, n);
    return *this;
  }

  std::string arguments;
  std::string output;

 private:
  void Add(const std::string& command) {
    if (!arguments.empty()) arguments += ' ';
    arguments += command;
  }
  // Off the disk the call fails and the probe's cleared buffer shows.
  void SectorLine(const std::string& command, int d, int n) {
    const Image& image = disks_[d - 1];
    const bool onDisk = n >= 0 && n < image.Total();
    output += command + " " + std::to_string(d) + " " + std::to_string(n) +
              (onDisk ? " -1 " + SectorHash(image.SectorAt(n))
                      : " 0 " + SectorHash(std::string(kSectorBytes, '\0'))) +
              "\n";
  }

  std::vector<Image>& disks_;
};

// The host's folder: a copy of the images and the machine file. Kept, as
// the DOSBox session is, when the test has failed.
class HostFolder {
 public:
  HostFolder() { path = testing_files::MakeTempFolder("brimlet-host"); }
  ~HostFolder() {
    if (path.empty()) return;
    if (::testing::Test::HasFailure() || std::getenv("BRIMLET_KEEP_DOS") != nullptr) {
      std::fprintf(stderr, "host folder kept in %s\n", path.c_str());
      return;
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

TEST(DosDisk, ClassicCallsReadAndWriteTheImageAsTheHostDoes) {
  // Disk 2 has another geometry, so that a conversion made in disk 1's
  // would land elsewhere, and cylinders above 255, whose top two bits
  // travel in CL. Both are larger than the largest floppy image.
  const std::vector<Image> original = {
      MakeImage("DISK1.IMG", 20, 16, 63, 0xA1),
      MakeImage("DISK2.IMG", 300, 2, 10, 0xB2),
  };
  std::vector<Image> disks = original;

  std::vector<Script> lines;
  auto line = [&]() -> Script& { return lines.emplace_back(disks); };
  // Both disks, and the third that the BIOS does not count.
  line().Open(1).Open(2).Open(3);
  // Forward through the cache: the block 1004-1011 crosses from cylinder 0
  // into cylinder 1 at 1008, the block 1068-1075 from track 16 to 17 at 1071.
  line().Open(1).Read(1, 1004, 72);
  // The end of the disk: a read-ahead would pass it, so the last sectors
  // come one by one, and the sector after the last is refused (DOSBox
  // itself would hand over junk).
  line().Open(1).Read(1, 20150, 11).Back(1, 20158, 3);
  // Backwards without the cache, across the track boundary at 1071.
  line().Open(1).Back(1, 1060, 16);
  // Disk 2: its sector 0, from cylinder 255 into 256 at 5120 both ways,
  // and its last sector, in cylinder 299.
  line().Open(2).Read(2, 0, 3).Read(2, 5116, 8).Back(2, 5116, 8).Read(2, 5999, 1);
  // The same sector numbers on both disks: the cache holds one disk's.
  line().Open(1).Open(2).Read(1, 500, 2).Read(2, 500, 2).Read(1, 502, 1);
  // A write into the cached block must be what the next read sees; a write
  // past the end is refused (DOSBox would grow the image); 5555 on disk 2
  // is cylinder 277, head 1, sector 6.
  line().Open(1).Read(1, 100, 4).Write(1, 102, 7).Write(1, 20160, 9).Open(2).Write(2, 5555, 200);

  dostest::DosBox dos(BRIMLET_DISK_PROBE_COM);
  for (size_t d = 0; d < original.size(); ++d) {
    const Image& image = original[d];
    dos.PutFile(image.name, image.bytes);
    dos.AttachDisk(static_cast<uint8_t>(0x80 + d), image.name,
                   static_cast<uint16_t>(image.cylinders), static_cast<uint16_t>(image.heads),
                   static_cast<uint16_t>(image.sectors));
  }
  std::vector<std::string> arguments;
  for (const Script& s : lines) arguments.push_back(s.arguments);
  std::vector<dostest::ProgramResult> results;
  ASSERT_TRUE(dos.Run(arguments, results));

  HostFolder host;
  ASSERT_FALSE(host.path.empty());
  std::string machine;
  for (const Image& image : original) {
    WriteWholeFile(host.path / image.name, image.bytes);
    machine += "[[bios_disk]]\nimage = \"" + image.name +
               "\"\ncylinders = " + std::to_string(image.cylinders) +
               "\nheads = " + std::to_string(image.heads) +
               "\nsectors = " + std::to_string(image.sectors) + "\nextensions = false\n\n";
  }
  WriteWholeFile(host.path / "machine.toml", machine);

  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("DISKPROB " + lines[i].arguments);
    EXPECT_EQ(results[i].output, lines[i].output);
    EXPECT_EQ(results[i].exitCode, 0);
    const dostest::HostResult onHost =
        dostest::RunHost(BRIMLET_DISK_PROBE, lines[i].arguments, host.path,
                         {{"BRIMLET_MACHINE", (host.path / "machine.toml").string()}});
    EXPECT_EQ(onHost.output, results[i].output) << onHost.errorOutput;
    EXPECT_EQ(onHost.exitCode, 0) << onHost.errorOutput;
  }

  // Each image changed in the written sector alone, which holds the bytes.
  struct Written {
    int sector;
    uint8_t fill;
  };
  const Written written[] = {{102, 7}, {5555, 200}};
  for (size_t d = 0; d < original.size(); ++d) {
    const std::pair<std::string, std::string> after[] = {
        {"DOSBox", dos.ReadFile(original[d].name)},
        {"host", ReadFile(host.path / original[d].name)}};
    for (const auto& [who, bytes] : after) {
      SCOPED_TRACE(who + " " + original[d].name);
      EXPECT_EQ(bytes.size(), original[d].bytes.size());
      EXPECT_EQ(ChangedSectors(original[d].bytes, bytes), std::vector<int64_t>{written[d].sector});
      EXPECT_EQ(bytes.substr(static_cast<size_t>(written[d].sector) * kSectorBytes, kSectorBytes),
                std::string(kSectorBytes, static_cast<char>(written[d].fill)));
    }
  }
}

}  // namespace
