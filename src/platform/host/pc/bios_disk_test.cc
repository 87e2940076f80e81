/*
 * Calls BiosDisks through Interrupt13 as a program in the emulated PC would, then checks the
 * registers, buffers, request packets and image files it leaves behind. The fixture makes image
 * files whose content follows the sector number, so data from a wrong sector shows up in a
 * comparison. Install builds an image pool and the BIOS on top of it, and has to run before the
 * first call. Buffers and packets get their real-mode addresses from the same ProgramMemory that
 * the BIOS searches. Image files are read back directly, while the BIOS still exists, to see what
 * reached them.
 */
#include "platform/host/pc/bios_disk.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/pc/machine.h"
#include "support/disk_bytes.h"
#include "support/files.h"
namespace host::pc {
namespace {

using platform::kCarryFlag;
using platform::RegisterSet;
constexpr uint8_t kUntouched = 0xEE;  // what buffers hold before a call

using testing_disk::kSectorBytes;
using testing_disk::SameBytes;
using testing_disk::SectorPattern;
using testing_files::ReadBytes;

uint8_t Ah(const RegisterSet& r) { return static_cast<uint8_t>(r.ax >> 8); }
uint8_t Al(const RegisterSet& r) { return static_cast<uint8_t>(r.ax); }
bool Carry(const RegisterSet& r) { return (r.flags & kCarryFlag) != 0; }
// Reads a little-endian number, taking the highest byte first so that each shift makes room for
// the next lower one: 1E 00 gives 001Eh. The result has 32 bits, so `bytes` must be 4 at most;
// longer fields are put together from two calls.
uint32_t Get(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The total is multiplied in 64 bits and follows from the geometry, such as 300 * 2 * 4 = 2400.
// Tests that need a total the geometry does not give overwrite it afterwards.
BiosDiskConfig Disk(std::string image, uint32_t cylinders, uint32_t heads, uint32_t sectors) {
  BiosDiskConfig config;
  config.image = std::move(image);
  config.cylinders = cylinders;
  config.heads = heads;
  config.sectors = sectors;
  config.totalSectors = uint64_t{cylinders} * heads * sectors;
  return config;
}

// A buffer the program hands the BIOS, filled with kUntouched.
struct Buffer {
  // The address stays 0:0 until NewBuffer registers the bytes. After that `bytes` must not be
  // resized, as the address stands for the storage it had then.
  explicit Buffer(size_t size) : bytes(size, kUntouched) {}
  std::vector<uint8_t> bytes;
  platform::FarAddress address{};
  uint8_t* data() { return bytes.data(); }
};

// The notes the BIOS writes, caught in memory.
class Notes {
 public:
  // The stream keeps the addresses of text_ and size_ and updates them on a flush or close, so a
  // Notes object has to stay where it was made.
  Notes() : file_(open_memstream(&text_, &size_)) {}
  // The text belongs to the caller of open_memstream, and may be freed only after the stream that
  // writes to it is closed.
  ~Notes() {
    Close();
    free(text_);
  }
  FILE* file() const { return file_; }
  // Everything written so far; no more can be written after.
  std::string Text() {
    // Closing flushes the stream, which is what makes text_ and size_ valid to read.
    Close();
    return text_ ? std::string(text_, size_) : std::string();
  }

 private:
  // Clearing file_ makes a second close harmless: the destructor closes again after Text has done
  // so.
  void Close() {
    if (file_) fclose(file_);
    file_ = nullptr;
  }
  // Declared before file_, because members are initialized in this order: the null and the zero
  // must be in place before open_memstream gets the two addresses, or they would overwrite what it
  // stored.
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// Shared ground of the tests: a temporary directory, the emulated memory, the buffers in it and
// the BIOS under test. The call helpers start from zeroed registers, so a carry seen after them
// was set by the BIOS.
class BiosDiskTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place and so needs the string's own writable bytes. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "bios_disk_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // The BIOS goes before the directory that holds its images.
  void TearDown() override {
    bios_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The counter gives each image a name of its own, so one test can make several. EXPECT is used
  // because ASSERT cannot stand in a function that returns a value.
  std::string MakeImage(uint64_t sectors) {
    const std::string path = dir_ + "/disk" + std::to_string(images_++) + ".img";
    EXPECT_TRUE(testing_files::WriteWholeFile(path, testing_disk::PatternSectors(0, sectors)));
    return path;
  }

  // The disks with their images from a pool of their own, as a machine
  // gives them.
  void Install(std::vector<BiosDiskConfig> disks, FILE* notes = nullptr) {
    // The pool gets a copy of the disks, since the originals are moved into BiosDisks further
    // down.
    MachineConfig config;
    config.biosDisks = disks;
    // An earlier BIOS draws its images from the pool that the next line replaces, so it has to go
    // first.
    bios_.reset();
    pool_ = std::make_unique<ImagePool>(config);
    bios_ = std::make_unique<BiosDisks>(std::move(disks), notes, pool_->Source());
  }

  // Each Buffer is allocated on its own, so references and registered addresses hold while
  // buffers_ grows. The size is registered in 16 bits: 65535 is the largest that survives the
  // cast, and 65536 would become 0.
  Buffer& NewBuffer(size_t size) {
    buffers_.push_back(std::make_unique<Buffer>(size));
    Buffer& b = *buffers_.back();
    b.address = memory_.AddressOf(b.data(), static_cast<uint16_t>(size));
    return b;
  }

  // Works on a copy of the registers, so a test can change one field of its request and send it
  // again.
  RegisterSet Call(RegisterSet regs) {
    bios_->Interrupt13(regs, memory_);
    return regs;
  }

  // 02h or 03h at cylinder/head/sector, ES:BX = `buffer`.
  RegisterSet Classic(uint8_t function, uint8_t drive, uint32_t cylinder, uint32_t head,
                      uint32_t sector, uint8_t count, platform::FarAddress buffer) {
    // CH takes the low eight cylinder bits, CL bits 6-7 the next two and CL bits 0-5 the sector.
    // Cylinder 299 (12Bh) with sector 4 gives CX = 2B44h. The sector is not masked, so a value
    // above 63 would spill into the cylinder bits.
    RegisterSet r{};
    r.ax = static_cast<uint16_t>(function << 8 | count);
    r.cx = static_cast<uint16_t>((cylinder & 0xFF) << 8 | (cylinder >> 8 & 3) << 6 | sector);
    r.dx = static_cast<uint16_t>(head << 8 | drive);
    r.es = buffer.segment;
    r.bx = buffer.offset;
    return Call(r);
  }

  // A disk address packet for `count` sectors at `sector` into `target`.
  Buffer& Packet(uint16_t count, uint64_t sector, platform::FarAddress target) {
    // NewBuffer fills the packet with kUntouched, so it is cleared first; byte 1 is not set below.
    // The fields are little-endian: sector 1606 (0646h) puts 46h in byte 8 and 06h in byte 9.
    Buffer& p = NewBuffer(16);
    std::memset(p.data(), 0, 16);
    p.bytes[0] = 0x10;
    p.bytes[2] = static_cast<uint8_t>(count);
    p.bytes[3] = static_cast<uint8_t>(count >> 8);
    p.bytes[4] = static_cast<uint8_t>(target.offset);
    p.bytes[5] = static_cast<uint8_t>(target.offset >> 8);
    p.bytes[6] = static_cast<uint8_t>(target.segment);
    p.bytes[7] = static_cast<uint8_t>(target.segment >> 8);
    for (int i = 0; i < 8; ++i) p.bytes[8 + i] = static_cast<uint8_t>(sector >> (8 * i));
    return p;
  }

  // 42h-44h with DS:SI = `packet`.
  RegisterSet Extended(uint8_t function, uint8_t al, uint8_t drive, Buffer& packet) {
    // AL matters to the tests of 43h, which accepts some values and refuses others; the other
    // callers pass 0.
    RegisterSet r{};
    r.ax = static_cast<uint16_t>(function << 8 | al);
    r.dx = drive;
    r.ds = packet.address.segment;
    r.si = packet.address.offset;
    return Call(r);
  }

  // The BIOS writes the number of sectors transferred over the requested count. A packet used
  // again after a partial transfer therefore asks for that smaller number.
  static uint16_t PacketCount(Buffer& packet) {
    return static_cast<uint16_t>(Get(packet.data() + 2, 2));
  }

  std::string dir_;
  int images_ = 0;
  ProgramMemory memory_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  // Declared ahead of bios_, so it is destroyed after the BIOS that takes images from it.
  std::unique_ptr<ImagePool> pool_;
  std::unique_ptr<BiosDisks> bios_;
};

// ---------------------------------------------------------------------------
// 08h

struct GeometryCase {
  uint32_t cylinders, heads, sectors;
  // Expected CX, packed as in Classic but holding the last cylinder and the sectors per track; dh
  // is the last head.
  uint16_t cx;
  uint8_t dh;
};
// GoogleTest finds this by argument type, so it has to stay in the namespace of the struct. It
// shows the case readably in place of its raw bytes.
void PrintTo(const GeometryCase& c, std::ostream* os) {
  *os << c.cylinders << "/" << c.heads << "/" << c.sectors;
}

class Function08Test : public BiosDiskTest, public ::testing::WithParamInterface<GeometryCase> {};

// 08h never opens the image: the one named here does not exist.
TEST_P(Function08Test, ReportsTheGeometry) {
  const GeometryCase& c = GetParam();
  // The case under test is the second disk, drive 81h; an answer taken from the first one would
  // have the wrong geometry.
  Install({Disk(dir_ + "/none.img", 10, 2, 4),
           Disk(dir_ + "/none.img", c.cylinders, c.heads, c.sectors)});
  RegisterSet in{};
  in.ax = 0x0800;
  // BH and BL differ so that the test sees BL cleared and BH kept. Carry goes in set, to show that
  // success clears it.
  in.bx = 0x12FF;
  in.dx = 0x0081;
  in.flags = kCarryFlag;
  const RegisterSet out = Call(in);
  EXPECT_FALSE(Carry(out));
  EXPECT_EQ(out.ax, 0x0000);
  EXPECT_EQ(out.bx, 0x1200);
  EXPECT_EQ(out.cx, c.cx);
  EXPECT_EQ(out.dx, c.dh << 8 | 2);  // DL: two hard disks
}

// The highest cylinder and head are reported, not their number. 300 cylinders end at 299 (12Bh):
// CH = 2Bh and CL = 40h | 63 = 7Fh, with 16 heads giving DH = 0Fh. 1024 cylinders fill all ten
// bits, and 0 sectors per track leave the low bits of CL at 0.
INSTANTIATE_TEST_SUITE_P(Geometries, Function08Test,
                         ::testing::Values(GeometryCase{1024, 255, 63, 0xFFFF, 0xFE},
                                           GeometryCase{1024, 256, 63, 0xFFFF, 0xFF},
                                           GeometryCase{300, 16, 63, 0x2B7F, 0x0F},
                                           GeometryCase{10, 16, 0, 0x0900, 0x0F},
                                           GeometryCase{1, 1, 1, 0x0001, 0x00}));

TEST_F(BiosDiskTest, Function08WithoutTheDrive) {
  Install({Disk(dir_ + "/none.img", 10, 2, 4)});
  // 81h is the first value past the only disk and FFh the last that DL can hold. The failure still
  // reports the number of disks in DL.
  for (int drive : {0x81, 0xFF}) {
    RegisterSet in{};
    in.ax = 0x0800;
    in.dx = static_cast<uint16_t>(drive);
    const RegisterSet out = Call(in);
    EXPECT_TRUE(Carry(out)) << drive;
    EXPECT_EQ(Ah(out), 0x07) << drive;
    EXPECT_EQ(out.dx & 0xFF, 1) << drive;
  }
}

// The note comes once, on the first request, and the answers are those of
// a BIOS without hard disks.
TEST_F(BiosDiskTest, PcWithoutDisks) {
  Notes notes;
  ASSERT_NE(notes.file(), nullptr);
  Install({}, notes.file());
  for (int i = 0; i < 3; ++i) {
    RegisterSet in{};
    in.ax = 0x0800;
    in.dx = 0x0080;
    const RegisterSet out = Call(in);
    EXPECT_TRUE(Carry(out));
    EXPECT_EQ(Ah(out), 0x07);
    EXPECT_EQ(out.dx & 0xFF, 0);
  }
  // Text closes the stream, so it has to follow the last call that could write a note.
  const std::string note = notes.Text();
  EXPECT_NE(note.find("no hard disks"), std::string::npos) << note;
  EXPECT_NE(note.find("[[bios_disk]]"), std::string::npos) << note;
  EXPECT_NE(note.find("BRIMLET_MACHINE"), std::string::npos) << note;
  EXPECT_NE(note.find("BRIMLET_DISK="), std::string::npos) << note;
  // The first and the last match are the same, so the words occur once. The first check above has
  // ruled out that both are npos.
  EXPECT_EQ(note.find("no hard disks"), note.rfind("no hard disks")) << note;
}

// An extended read, the one function a dump makes, gets the note too when
// it is the first request, and fails as every function does here.
TEST_F(BiosDiskTest, PcWithoutDisksNotesAnExtendedRead) {
  Notes notes;
  ASSERT_NE(notes.file(), nullptr);
  Install({}, notes.file());
  Buffer& target = NewBuffer(kSectorBytes);
  Buffer& packet = Packet(1, 0, target.address);
  for (int i = 0; i < 2; ++i) {
    const RegisterSet out = Extended(0x42, 0, 0x80, packet);
    EXPECT_TRUE(Carry(out));
    // The extended read fails with 01h here, while 08h answers 07h on the same PC.
    EXPECT_EQ(Ah(out), 0x01);
  }
  EXPECT_EQ(target.bytes[0], kUntouched);
  const std::string note = notes.Text();
  EXPECT_NE(note.find("no hard disks"), std::string::npos) << note;
  EXPECT_EQ(note.find("no hard disks"), note.rfind("no hard disks")) << note;
}

// Only DL 80h and up, as far as there are disks, names one; every other
// value fails the read and leaves the packet and the buffer as they were.
TEST_F(BiosDiskTest, ExtendedReadFromNoSuchDrive) {
  Install({Disk(MakeImage(80), 10, 2, 4), Disk(MakeImage(80), 10, 2, 4)});
  Buffer& target = NewBuffer(kSectorBytes);
  Buffer& packet = Packet(1, 3, target.address);
  // With two disks, 7Fh and 82h are the values just outside the valid range.
  for (const uint8_t drive :
       {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7F}, uint8_t{0x82}, uint8_t{0xFF}}) {
    const RegisterSet out = Extended(0x42, 0, drive, packet);
    EXPECT_TRUE(Carry(out)) << int{drive};
    EXPECT_EQ(Ah(out), 0x01) << int{drive};
    EXPECT_EQ(PacketCount(packet), 1) << int{drive};
    EXPECT_EQ(target.bytes[0], kUntouched) << int{drive};
  }
  // The same packet now succeeds on the last valid drive, which shows that the failures above came
  // from the drive number alone.
  const RegisterSet out = Extended(0x42, 0, 0x81, packet);
  EXPECT_FALSE(Carry(out));
  EXPECT_EQ(target.bytes[0], static_cast<uint8_t>(SectorPattern(3)[0]));
}

// ---------------------------------------------------------------------------
// 41h and the functions it announces

TEST_F(BiosDiskTest, Function41AnswersOnlyForDisksWithExtensions) {
  BiosDiskConfig plain = Disk(dir_ + "/none.img", 10, 2, 4);
  plain.extensions = false;
  Install({Disk(dir_ + "/none.img", 10, 2, 4), plain});

  RegisterSet in{};
  in.ax = 0x4100;
  in.bx = 0x55AA;
  in.dx = 0x0080;
  RegisterSet out = Call(in);
  EXPECT_FALSE(Carry(out));
  EXPECT_EQ(out.bx, 0xAA55);
  EXPECT_EQ(Ah(out), 0x30);
  EXPECT_EQ(out.cx & 0x0001, 0x0001);

  struct Case {
    uint8_t drive;
    uint16_t bx;
  };
  // One cause of failure at a time: a disk without extensions, a drive that does not exist, and a
  // wrong signature in BX. BX has to come back unchanged, as AA55h would announce extensions.
  for (const Case c : {Case{0x81, 0x55AA}, Case{0x82, 0x55AA}, Case{0x80, 0x1234}}) {
    in.dx = c.drive;
    in.bx = c.bx;
    out = Call(in);
    EXPECT_TRUE(Carry(out)) << int{c.drive};
    EXPECT_EQ(Ah(out), 0x01) << int{c.drive};
    EXPECT_EQ(out.bx, c.bx) << int{c.drive};
  }

  // Without extensions the enhanced functions are unknown.
  Buffer& target = NewBuffer(kSectorBytes);
  Buffer& packet = Packet(1, 0, target.address);
  // The image of this disk does not exist either, yet the answer is 01h and not the AAh of a
  // missing image: the request is refused before the image matters.
  out = Extended(0x42, 0, 0x81, packet);
  EXPECT_TRUE(Carry(out));
  EXPECT_EQ(Ah(out), 0x01);
  Buffer& params = NewBuffer(30);
  // 30 is a size that 48h accepts on a disk with extensions, so only their absence can cause the
  // failure below.
  params.bytes[0] = 30;
  params.bytes[1] = 0;
  in = RegisterSet{};
  in.ax = 0x4800;
  in.dx = 0x0081;
  in.ds = params.address.segment;
  in.si = params.address.offset;
  out = Call(in);
  EXPECT_TRUE(Carry(out));
  EXPECT_EQ(Ah(out), 0x01);
  EXPECT_EQ(params.bytes[2], kUntouched);
}

TEST_F(BiosDiskTest, UnknownFunctions) {
  Install({Disk(MakeImage(80), 10, 2, 4)});
  // The drive exists and has extensions, which leaves the function number as the reason to fail.
  // 45h lies between 44h and 47h, which are both answered.
  for (int ax : {0x0500, 0x0C00, 0x4500, 0x4E00, 0xFF00}) {
    RegisterSet in{};
    in.ax = static_cast<uint16_t>(ax);
    in.dx = 0x0080;
    const RegisterSet out = Call(in);
    EXPECT_TRUE(Carry(out)) << std::hex << ax;
    EXPECT_EQ(Ah(out), 0x01) << std::hex << ax;
  }
}

// ---------------------------------------------------------------------------
// 02h and 03h

struct ChsCase {
  uint32_t cylinder, head, sector;
  uint8_t count;
  // Equals (cylinder * heads + head) * sectors + sector - 1, as sectors count from 1 and the rest
  // from 0.
  uint64_t linear;  // the first sector that should arrive
};
void PrintTo(const ChsCase& c, std::ostream* os) {
  *os << "C/H/S " << c.cylinder << "/" << c.head << "/" << c.sector << " count " << int{c.count};
}

class ClassicReadTest : public BiosDiskTest, public ::testing::WithParamInterface<ChsCase> {};

// 300 cylinders, 2 heads, 4 sectors: cylinders 256 and up need CL bits 6-7.
TEST_P(ClassicReadTest, ReadsTheSectorsAtChs) {
  const ChsCase& c = GetParam();
  const std::string path = MakeImage(2400);
  Install({Disk(path, 300, 2, 4)});
  Buffer& buffer = NewBuffer(c.count * kSectorBytes);
  const RegisterSet out =
      Classic(0x02, 0x80, c.cylinder, c.head, c.sector, c.count, buffer.address);
  EXPECT_FALSE(Carry(out));
  EXPECT_EQ(Ah(out), 0x00);
  EXPECT_EQ(Al(out), c.count);
  const std::vector<uint8_t> file = ReadBytes(path);
  EXPECT_TRUE(
      SameBytes(buffer.data(), file.data() + c.linear * kSectorBytes, c.count * kSectorBytes));
}

// With 8 sectors to a cylinder, 299/1/4 is (299 * 2 + 1) * 4 + 3 = 2399. Four sectors from 0/1/3
// are 6 to 9, the last two on cylinder 1. Cylinder 256 has CH = 0, so losing the upper bits in CL
// would read sector 0 in place of 2048. Fifteen sectors from 2385 end exactly with the image.
INSTANTIATE_TEST_SUITE_P(Addresses, ClassicReadTest,
                         ::testing::Values(ChsCase{299, 1, 4, 1, 2399},  // the last sector
                                           ChsCase{0, 0, 1, 1, 0},
                                           ChsCase{0, 1, 3, 4, 6},  // across track and cylinder
                                           ChsCase{256, 0, 1, 2, 2048},
                                           ChsCase{298, 0, 2, 15, 2385}));

// SeaBIOS's 08h keeps the last cylinder back, its 02h reads it all the same;
// a disk of one cylinder keeps it.
TEST_F(BiosDiskTest, AsSeaBiosFunction08ReportsOneCylinderFewer) {
  const std::string path = MakeImage(2400);
  BiosDiskConfig mirrored = Disk(path, 300, 2, 4);
  mirrored.qemuGeometry = true;
  BiosDiskConfig single = Disk(path, 1, 2, 4);
  single.qemuGeometry = true;
  Install({mirrored, single});
  // With one cylinder fewer the last of 300 is 298 (12Ah), so CX = 2A44h in place of 2B44h. The
  // disk of one cylinder still reports cylinder 0.
  for (const auto& [drive, cx] : {std::pair<uint16_t, uint16_t>{0x80, 0x2A44}, {0x81, 0x0004}}) {
    RegisterSet in{};
    in.ax = 0x0800;
    in.dx = drive;
    const RegisterSet out = Call(in);
    EXPECT_FALSE(Carry(out));
    EXPECT_EQ(out.cx, cx) << "drive " << drive;
  }
  Buffer& buffer = NewBuffer(kSectorBytes);
  const RegisterSet out = Classic(0x02, 0x80, 299, 1, 4, 1, buffer.address);
  EXPECT_FALSE(Carry(out));
  const std::vector<uint8_t> file = ReadBytes(path);
  EXPECT_TRUE(SameBytes(buffer.data(), file.data() + 2399 * kSectorBytes, kSectorBytes));
}

struct ChsErrorCase {
  const char* what;
  uint8_t drive;
  uint32_t cylinder, head, sector;
  uint8_t count;
  uint8_t ah;
};
void PrintTo(const ChsErrorCase& c, std::ostream* os) { *os << c.what; }

class ClassicErrorTest : public BiosDiskTest, public ::testing::WithParamInterface<ChsErrorCase> {};

TEST_P(ClassicErrorTest, FailsAndTransfersNothing) {
  const ChsErrorCase& c = GetParam();
  const std::string path = MakeImage(2400);
  Install({Disk(path, 300, 2, 4)});
  const std::vector<uint8_t> before = ReadBytes(path);
  for (const uint8_t function : {uint8_t{0x02}, uint8_t{0x03}}) {
    // The largest size NewBuffer can register. It holds 127 sectors, so in the cases with a count
    // of 1 the buffer cannot be the reason for the failure.
    Buffer& buffer = NewBuffer(128 * kSectorBytes - 1);
    const RegisterSet out =
        Classic(function, c.drive, c.cylinder, c.head, c.sector, c.count, buffer.address);
    EXPECT_TRUE(Carry(out)) << c.what;
    EXPECT_EQ(Ah(out), c.ah) << c.what;
    // AL held the requested count on entry, so 0 shows that the BIOS wrote it back.
    EXPECT_EQ(Al(out), 0) << c.what;
    EXPECT_EQ(buffer.bytes, std::vector<uint8_t>(buffer.bytes.size(), kUntouched)) << c.what;
  }
  EXPECT_EQ(ReadBytes(path), before) << c.what;
}

// Valid here are cylinders 0 to 299, heads 0 and 1, sectors 1 to 4 and counts 1 to 127. Each case
// breaks one of them, by one step. A bad position gives 04h, a bad count or drive 01h.
INSTANTIATE_TEST_SUITE_P(
    Requests, ClassicErrorTest,
    ::testing::Values(ChsErrorCase{"sector 0", 0x80, 0, 0, 0, 1, 0x04},
                      ChsErrorCase{"sector past the track", 0x80, 0, 0, 5, 1, 0x04},
                      ChsErrorCase{"head past the last", 0x80, 0, 2, 1, 1, 0x04},
                      ChsErrorCase{"cylinder past the last", 0x80, 300, 0, 1, 1, 0x04},
                      ChsErrorCase{"count 0", 0x80, 0, 0, 1, 0, 0x01},
                      ChsErrorCase{"count 128", 0x80, 0, 0, 1, 128, 0x01},
                      ChsErrorCase{"no such drive", 0x81, 0, 0, 1, 1, 0x01}));

TEST_F(BiosDiskTest, ClassicWriteThenRead) {
  const std::string path = MakeImage(2400);
  Install({Disk(path, 300, 2, 4)});
  const std::vector<uint8_t> before = ReadBytes(path);
  Buffer& data = NewBuffer(2 * kSectorBytes);
  for (size_t i = 0; i < data.bytes.size(); ++i) data.bytes[i] = static_cast<uint8_t>(i * 13 + 1);

  // Cylinder 1, head 0, sector 4: sectors 11 and 12 (across a track).
  RegisterSet out = Classic(0x03, 0x80, 1, 0, 4, 2, data.address);
  EXPECT_FALSE(Carry(out));
  EXPECT_EQ(out.ax, 0x0002);

  std::vector<uint8_t> expected = before;
  std::copy(data.bytes.begin(), data.bytes.end(), expected.begin() + 11 * kSectorBytes);
  // Comparing the whole file also shows that the sectors around the two written ones kept their
  // content.
  EXPECT_EQ(ReadBytes(path), expected);

  Buffer& back = NewBuffer(4 * kSectorBytes);
  // Reads sectors 10 to 13, one more on either side of the written pair.
  out = Classic(0x02, 0x80, 1, 0, 3, 4, back.address);
  EXPECT_EQ(out.ax, 0x0004);
  EXPECT_TRUE(SameBytes(back.data(), expected.data() + 10 * kSectorBytes, 4 * kSectorBytes));
}

// ---------------------------------------------------------------------------
// 42h, 43h, 44h, 47h

TEST_F(BiosDiskTest, ExtendedWriteThenRead) {
  const std::string path = MakeImage(2400);
  Install({Disk(path, 300, 2, 4)});
  Buffer& data = NewBuffer(3 * kSectorBytes);
  for (size_t i = 0; i < data.bytes.size(); ++i) data.bytes[i] = static_cast<uint8_t>(i * 29 + 3);

  // The three writes start at 100, 101 and 102 and overlap, so together they cover sectors 100 to
  // 104. The last one alone is certain to be whole, which is why the file is checked from 102.
  for (const uint8_t al : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    Buffer& packet = Packet(3, 100 + al, data.address);
    const RegisterSet out = Extended(0x43, al, 0x80, packet);
    EXPECT_FALSE(Carry(out)) << int{al};
    EXPECT_EQ(Ah(out), 0x00);
    EXPECT_EQ(PacketCount(packet), 3);
  }
  Buffer& bad = Packet(3, 200, data.address);
  // AL = 3 is refused before anything is written: the count comes back as 0 and sector 200 keeps
  // its pattern.
  RegisterSet out = Extended(0x43, 3, 0x80, bad);
  EXPECT_TRUE(Carry(out));
  EXPECT_EQ(Ah(out), 0x01);
  EXPECT_EQ(PacketCount(bad), 0);

  const std::vector<uint8_t> file = ReadBytes(path);
  EXPECT_TRUE(SameBytes(file.data() + 102 * kSectorBytes, data.data(), 3 * kSectorBytes));
  EXPECT_EQ(file[200 * kSectorBytes], static_cast<uint8_t>(SectorPattern(200)[0]));

  Buffer& back = NewBuffer(7 * kSectorBytes);
  // Sectors 99 to 105: the five written ones with an untouched neighbour at each end.
  Buffer& packet = Packet(7, 99, back.address);
  out = Extended(0x42, 0, 0x80, packet);
  EXPECT_FALSE(Carry(out));
  EXPECT_EQ(Ah(out), 0x00);
  EXPECT_EQ(PacketCount(packet), 7);
  EXPECT_TRUE(SameBytes(back.data(), file.data() + 99 * kSectorBytes, 7 * kSectorBytes));

  Buffer& verify = Packet(7, 99, {0, 0});  // 44h has no buffer
  EXPECT_FALSE(Carry(Extended(0x44, 0, 0x80, verify)));
  EXPECT_FALSE(Carry(Extended(0x47, 0, 0x80, verify)));
}

// A long forward read in 4 KiB requests, with a write into the part the
// image has read ahead, sees the file as it is.
TEST_F(BiosDiskTest, SequentialExtendedReadSeesEarlierWrites) {
  // 6149 sectors are 768 requests of 8 and a last one of 5, so the loop also ends on a short
  // request.
  const uint64_t sectors = 3 * 2048 + 5;
  const std::string path = MakeImage(sectors);
  Install({Disk(path, 1024, 16, 63)});
  Buffer& block = NewBuffer(8 * kSectorBytes);
  Buffer& data = NewBuffer(3 * kSectorBytes);
  for (size_t i = 0; i < data.bytes.size(); ++i) data.bytes[i] = static_cast<uint8_t>(i ^ 0x5C);
  std::vector<uint8_t> disk = ReadBytes(path);

  std::vector<uint8_t> seen;
  for (uint64_t at = 0; at < sectors; at += 8) {
    // The write covers 1606 to 1608. The read at 1600 must return the first two of these sectors,
    // and the read at 1608 the third, so new data is expected on both sides of a request boundary.
    if (at == 1600) {
      Buffer& write = Packet(3, 1606, data.address);  // just ahead, inside the window
      ASSERT_FALSE(Carry(Extended(0x43, 0, 0x80, write)));
      // `disk` follows the writes and is what both the file and the data read must equal at the
      // end.
      std::copy(data.bytes.begin(), data.bytes.end(), disk.begin() + 1606 * kSectorBytes);
    }
    const uint16_t count = static_cast<uint16_t>(std::min<uint64_t>(8, sectors - at));
    Buffer& packet = Packet(count, at, block.address);
    const RegisterSet out = Extended(0x42, 0, 0x80, packet);
    ASSERT_FALSE(Carry(out)) << at;
    // The last request fills only 5 of the 8 sectors; the rest of the block is left over from the
    // request before.
    seen.insert(seen.end(), block.bytes.begin(), block.bytes.begin() + count * kSectorBytes);
  }
  EXPECT_EQ(ReadBytes(path), disk);
  ASSERT_EQ(seen.size(), disk.size());
  EXPECT_TRUE(SameBytes(seen.data(), disk.data(), disk.size()));
}

// Two drives on one image (the second read-only): a write through one is
// seen by the other, whose window already held the sector.
TEST_F(BiosDiskTest, DrivesOnOneImageSeeEachOthersWrites) {
  const std::string path = MakeImage(2400);
  BiosDiskConfig second = Disk(path, 300, 2, 4);
  second.readOnly = true;
  Install({Disk(path, 300, 2, 4), second});
  Buffer& buffer = NewBuffer(kSectorBytes);
  // Reads the sector through the second drive before it is changed; without this there would be no
  // old copy to return by mistake.
  ASSERT_FALSE(Carry(Classic(0x02, 0x81, 0, 0, 2, 1, buffer.address)));
  Buffer& data = NewBuffer(kSectorBytes);
  std::memset(data.data(), 0x6B, kSectorBytes);
  ASSERT_FALSE(Carry(Classic(0x03, 0x80, 0, 0, 2, 1, data.address)));
  // `buffer` still holds the old content, so if this write got through, the read below would not
  // find the new data.
  EXPECT_EQ(Ah(Classic(0x03, 0x81, 0, 0, 2, 1, buffer.address)), 0x03);
  ASSERT_FALSE(Carry(Classic(0x02, 0x81, 0, 0, 2, 1, buffer.address)));
  EXPECT_EQ(buffer.bytes, data.bytes);
}

// ---------------------------------------------------------------------------
// 48h

struct ParamsCase {
  uint64_t total;
  uint32_t heads, sectors;
  uint32_t cylinders;
  uint16_t flags;
};
void PrintTo(const ParamsCase& c, std::ostream* os) {
  *os << c.total << " sectors, " << c.heads << " heads, " << c.sectors << " sectors per track";
}

class Function48Test : public BiosDiskTest, public ::testing::WithParamInterface<ParamsCase> {};

// 48h never opens the image either.
TEST_P(Function48Test, ReportsTheWholeDisk) {
  const ParamsCase& c = GetParam();
  // The 1024 cylinders are a decoy: the expected number comes from the total, not from this field.
  BiosDiskConfig config = Disk(dir_ + "/none.img", 1024, c.heads, c.sectors);
  config.totalSectors = c.total;
  Install({config});
  Buffer& params = NewBuffer(0x42);
  params.bytes[0] = 0x42;
  params.bytes[1] = 0x00;
  RegisterSet in{};
  in.ax = 0x4800;
  in.dx = 0x0080;
  in.ds = params.address.segment;
  in.si = params.address.offset;
  in.flags = kCarryFlag;
  const RegisterSet out = Call(in);
  const uint8_t* p = params.data();
  EXPECT_FALSE(Carry(out));
  EXPECT_EQ(Ah(out), 0x00);
  EXPECT_EQ(Get(p + 0, 2), 0x1Eu);
  EXPECT_EQ(Get(p + 2, 2), c.flags);
  EXPECT_EQ(Get(p + 4, 4), c.cylinders);
  EXPECT_EQ(Get(p + 8, 4), c.heads);
  EXPECT_EQ(Get(p + 12, 4), c.sectors);
  // Get returns 32 bits, so the upper half has to be widened before it is shifted.
  EXPECT_EQ(Get(p + 16, 4) | uint64_t{Get(p + 20, 4)} << 32, c.total);
  EXPECT_EQ(Get(p + 24, 2), 512u);
  EXPECT_EQ(Get(p + 26, 4), 0xFFFFFFFFu);
  // The caller offered 66 bytes, but the result is 30 long, as its first word now says, and the
  // byte after it stays as it was.
  EXPECT_EQ(params.bytes[30], kUntouched);
}

// Cylinders are the total divided by heads * sectors, rounded down: 234441648 / 16065 gives 14593.
// Without sectors per track there is nothing to divide by, and cylinders and flags are 0. A total
// of 2^40 with one head and one sector exceeds 32 bits and is held at FFFFFFFFh.
INSTANTIATE_TEST_SUITE_P(Disks, Function48Test,
                         ::testing::Values(ParamsCase{234441648, 255, 63, 14593, 0x0002},
                                           ParamsCase{1024 * 16 * 63, 16, 63, 1024, 0x0002},
                                           ParamsCase{1000, 16, 0, 0, 0x0000},
                                           ParamsCase{uint64_t{1} << 40, 1, 1, 0xFFFFFFFF,
                                                      0x0002}));

TEST_F(BiosDiskTest, Function48BufferSizes) {
  Install({Disk(dir_ + "/none.img", 1024, 255, 63)});
  struct Case {
    uint16_t size;  // in the first word, and registered
    bool ok;
    uint16_t written;
  };
  // 26 bytes (1Ah) is the smallest size accepted and 30 (1Eh) gets the full result. A size between
  // them, such as 29, gets the 26-byte form, and 25 fails with its size word unchanged.
  for (const Case c : {Case{0x1A, true, 0x1A}, Case{0x1D, true, 0x1A}, Case{0x1E, true, 0x1E},
                       Case{0x19, false, 0x19}}) {
    Buffer& params = NewBuffer(c.size);
    params.bytes[0] = static_cast<uint8_t>(c.size);
    params.bytes[1] = 0;
    RegisterSet in{};
    in.ax = 0x4800;
    in.dx = 0x0080;
    in.ds = params.address.segment;
    in.si = params.address.offset;
    const RegisterSet out = Call(in);
    EXPECT_EQ(Carry(out), !c.ok) << c.size;
    EXPECT_EQ(Ah(out), c.ok ? 0x00 : 0x01) << c.size;
    EXPECT_EQ(Get(params.data(), 2), c.written) << c.size;
    if (c.ok) {
      // Bytes 24 and 25 are the last of the 26-byte form, so they must be filled at each accepted
      // size.
      EXPECT_EQ(Get(params.data() + 24, 2), 512u) << c.size;
    }
  }
}

// ---------------------------------------------------------------------------
// Failures of the medium, the end of the image, write protection

TEST_F(BiosDiskTest, BadSectorStopsReadsButNotWrites) {
  const std::string path = MakeImage(2400);
  BiosDiskConfig config = Disk(path, 300, 2, 4);
  // The list is out of order on purpose of the case: 103 has to be found although 2000 stands
  // before it.
  config.badSectors = {2000, 103};
  Install({config});
  const std::vector<uint8_t> file = ReadBytes(path);

  Buffer& buffer = NewBuffer(8 * kSectorBytes);
  // Of sectors 100 to 107 the three before 103 arrive. The count becomes 3 and the buffer is
  // untouched from its fourth sector on.
  Buffer& packet = Packet(8, 100, buffer.address);
  RegisterSet out = Extended(0x42, 0, 0x80, packet);
  EXPECT_TRUE(Carry(out));
  EXPECT_EQ(Ah(out), 0x10);
  EXPECT_EQ(PacketCount(packet), 3);
  EXPECT_TRUE(SameBytes(buffer.data(), file.data() + 100 * kSectorBytes, 3 * kSectorBytes));
  EXPECT_EQ(buffer.bytes[3 * kSectorBytes], kUntouched);

  // Sector 103 is cylinder 12, head 1, sector 4; two sectors from 102.
  Buffer& classic = NewBuffer(2 * kSectorBytes);
  out = Classic(0x02, 0x80, 12, 1, 3, 2, classic.address);
  EXPECT_TRUE(Carry(out));
  // AH = 10h and AL = 1: sector 102 arrived, 103 did not.
  EXPECT_EQ(out.ax, 0x1001);
  EXPECT_TRUE(SameBytes(classic.data(), file.data() + 102 * kSectorBytes, kSectorBytes));

  Buffer& verify = Packet(8, 100, {0, 0});
  out = Extended(0x44, 0, 0x80, verify);
  EXPECT_EQ(Ah(out), 0x10);
  EXPECT_EQ(PacketCount(verify), 3);

  Buffer& data = NewBuffer(2 * kSectorBytes);
  std::memset(data.data(), 0x77, data.bytes.size());
  // Writes the same two sectors, the bad one included, and succeeds. This comes after the reads
  // because it changes what they compare with.
  out = Classic(0x03, 0x80, 12, 1, 3, 2, data.address);
  EXPECT_FALSE(Carry(out));
  EXPECT_EQ(out.ax, 0x0002);
  EXPECT_TRUE(
      SameBytes(ReadBytes(path).data() + 102 * kSectorBytes, data.data(), 2 * kSectorBytes));
}

// The geometry claims more than the image holds.
TEST_F(BiosDiskTest, PastTheEndOfTheImage) {
  const std::string path = MakeImage(2400);
  // 400 * 2 * 4 claims 3200 sectors while the file has 2400, so the address passes the geometry
  // check and fails only at the end of the image.
  Install({Disk(path, 400, 2, 4)});
  const std::vector<uint8_t> file = ReadBytes(path);

  Buffer& buffer = NewBuffer(5 * kSectorBytes);
  RegisterSet out = Classic(0x02, 0x80, 299, 1, 2, 5, buffer.address);  // sectors 2397-2401
  EXPECT_TRUE(Carry(out));
  // Sectors 2397 to 2399 exist, so AL = 3 beside the error 04h.
  EXPECT_EQ(out.ax, 0x0403);
  EXPECT_TRUE(SameBytes(buffer.data(), file.data() + 2397 * kSectorBytes, 3 * kSectorBytes));
  EXPECT_EQ(buffer.bytes[3 * kSectorBytes], kUntouched);

  struct Case {
    uint8_t function;
    uint64_t sector;
    uint16_t transferred;
  };
  // A request across the end transfers what is there: 2 sectors from 2398, 1 from 2399. The sector
  // ~0 guards against overflow, since adding the count of 4 would wrap around to 3 and look like a
  // valid end.
  for (const Case c : {Case{0x42, 2398, 2}, Case{0x42, 5000, 0}, Case{0x42, ~uint64_t{0}, 0},
                       Case{0x44, 2399, 1}, Case{0x43, 2399, 1}}) {
    Buffer& target = NewBuffer(4 * kSectorBytes);
    Buffer& packet = Packet(4, c.sector, target.address);
    out = Extended(c.function, 0, 0x80, packet);
    EXPECT_TRUE(Carry(out)) << c.sector;
    EXPECT_EQ(Ah(out), 0x04) << c.sector;
    EXPECT_EQ(PacketCount(packet), c.transferred) << c.sector;
  }
  // 2400 is the first sector past the image, though still inside the claimed geometry; the seek
  // fails by the image.
  Buffer& packet = Packet(1, 2400, {0, 0});
  EXPECT_EQ(Ah(Extended(0x47, 0, 0x80, packet)), 0x04);

  const std::vector<uint8_t> after = ReadBytes(path);
  ASSERT_EQ(after.size(), file.size());  // the write did not grow the image
  // The write at 2399 took its data from a fresh buffer, so its one transferred sector holds the
  // fill value.
  EXPECT_EQ(after[2399 * kSectorBytes], kUntouched);
}

TEST_F(BiosDiskTest, ReadOnlyDiskChangesNothing) {
  const std::string path = MakeImage(2400);
  BiosDiskConfig config = Disk(path, 300, 2, 4);
  config.readOnly = true;
  Install({config});
  const std::vector<uint8_t> before = ReadBytes(path);
  Buffer& data = NewBuffer(4 * kSectorBytes);
  std::memset(data.data(), 0x42, data.bytes.size());

  RegisterSet out = Classic(0x03, 0x80, 0, 0, 1, 4, data.address);
  EXPECT_TRUE(Carry(out));
  // AH = 03h with AL = 0: the write is refused as a whole.
  EXPECT_EQ(out.ax, 0x0300);
  Buffer& packet = Packet(4, 2000, data.address);
  out = Extended(0x43, 0, 0x80, packet);
  EXPECT_TRUE(Carry(out));
  EXPECT_EQ(Ah(out), 0x03);
  EXPECT_EQ(PacketCount(packet), 0);
  EXPECT_EQ(ReadBytes(path), before);

  // The buffer still holds the bytes meant for writing, so finding the old content in it proves
  // that a real read took place.
  out = Classic(0x02, 0x80, 0, 0, 1, 4, data.address);
  EXPECT_FALSE(Carry(out));
  EXPECT_TRUE(SameBytes(data.data(), before.data(), 4 * kSectorBytes));
}

// Addresses the program never handed over, buffers too small for the
// count, and an image that is not there: failures, never a crash.
TEST_F(BiosDiskTest, RequestsThatCannotBeServed) {
  const std::string path = MakeImage(2400);
  Install({Disk(path, 300, 2, 4), Disk(dir_ + "/none.img", 300, 2, 4)});
  const std::vector<uint8_t> before = ReadBytes(path);
  // An address that was not obtained from memory_, so the BIOS has no buffer to find there.
  const platform::FarAddress nowhere{0x9000, 0x0000};
  Buffer& small = NewBuffer(kSectorBytes);

  RegisterSet out = Classic(0x02, 0x80, 0, 0, 1, 1, nowhere);
  EXPECT_EQ(out.ax, 0x0100);
  EXPECT_TRUE(Carry(out));
  out = Classic(0x03, 0x80, 0, 0, 1, 2, small.address);
  EXPECT_EQ(out.ax, 0x0100);
  EXPECT_TRUE(Carry(out));
  out = Classic(0x02, 0x80, 0, 0, 1, 2, small.address);
  EXPECT_EQ(out.ax, 0x0100);
  // One of the two sectors would have fit, but the buffer is checked for the whole count before
  // anything is copied.
  EXPECT_EQ(small.bytes, std::vector<uint8_t>(kSectorBytes, kUntouched));

  Buffer& toNowhere = Packet(1, 0, nowhere);
  out = Extended(0x42, 0, 0x80, toNowhere);
  EXPECT_EQ(Ah(out), 0x01);
  EXPECT_TRUE(Carry(out));
  // The packet itself can be reached, so its count is set to 0 even though its target cannot.
  EXPECT_EQ(PacketCount(toNowhere), 0);
  Buffer& tooMany = Packet(128, 0, small.address);
  EXPECT_EQ(Ah(Extended(0x42, 0, 0x80, tooMany)), 0x01);
  Buffer& shortPacket = Packet(1, 0, small.address);
  // One byte less than the 16 that the packet occupies.
  shortPacket.bytes[0] = 0x0F;
  EXPECT_EQ(Ah(Extended(0x42, 0, 0x80, shortPacket)), 0x01);

  RegisterSet in{};
  in.dx = 0x0080;
  in.ds = nowhere.segment;
  in.si = nowhere.offset;
  // Here DS:SI itself leads nowhere, so there is no request block to read or to write a count
  // into.
  for (int ax : {0x4200, 0x4300, 0x4800}) {
    in.ax = static_cast<uint16_t>(ax);
    out = Call(in);
    EXPECT_TRUE(Carry(out)) << std::hex << ax;
    EXPECT_EQ(Ah(out), 0x01) << std::hex << ax;
  }
  EXPECT_EQ(ReadBytes(path), before);

  // Install accepted this disk without its file; the failure comes with the first transfer. The
  // drive, the address and the buffer are all valid, so AAh stands for the image alone.
  out = Classic(0x02, 0x81, 0, 0, 1, 1, small.address);  // its image is missing
  EXPECT_TRUE(Carry(out));
  EXPECT_EQ(out.ax, 0xAA00);
}

}  // namespace
}  // namespace host::pc
