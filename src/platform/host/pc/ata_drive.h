// One emulated ATA drive: the task file, the commands it knows and the PIO
// data phases, with no knowledge of the ports it sits behind (the channels
// in ata_channels.h attach it).
//
// Written from the ATA documentation with register constants of its own,
// in ata_registers.h. Every command completes at once: status never shows
// BSY to a poll, unless the drive is configured stuck.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/host/pc/ata_registers.h"
#include "platform/host/pc/bad_sectors.h"
#include "platform/host/pc/disk_image.h"
#include "platform/host/pc/machine_config.h"

namespace host::pc {

// A read block of good sectors that the image's window holds whole is
// handed over from the window itself; the drive takes its own copy of what
// is left of it only when the image is about to change the window.
class AtaDrive : private WindowBorrower {
 public:
  // `image` holds the drive's sectors, and is never null (the program ends
  // at once if it is); a BIOS disk on the same file shares it, so that
  // each sees the other's writes.
  AtaDrive(const AtaDriveConfig& config, std::shared_ptr<DiskImage> image);
  ~AtaDrive();
  AtaDrive(const AtaDrive&) = delete;
  AtaDrive& operator=(const AtaDrive&) = delete;

  // Registers 1-6 (ata::kReg*). Registers 1-5 keep the value written
  // before the last one (the 48-bit commands take the pair, the earlier
  // value as the high-order byte); `hob` (the device control register's
  // HOB bit) reads that earlier value of 2-5. Reads while busy give the
  // status, as the task file of a busy drive does; writes while busy are
  // lost.
  uint8_t ReadRegister(uint8_t reg, bool hob = false);
  void WriteRegister(uint8_t reg, uint8_t value);
  uint8_t Status() const { return busy_ ? ata::kStatusBsy : status_; }
  void Command(uint8_t code);

  // The data register. Outside a data phase reads give ata::kNoData and
  // writes are lost.
  uint16_t ReadData();
  void WriteData(uint16_t word);
  // `words` reads of the data register at once, into `out` low byte first:
  // whole runs of the buffer are copied, and the drive moves between
  // sectors and blocks exactly as it would word by word. Returns the words
  // that came from a data phase; the rest of `out` is filled with kNoData.
  uint16_t ReadData(uint8_t* out, uint16_t words) {
    // The common case, inline: all of it from the block being read.
    const uint32_t bytes = 2 * uint32_t{words};
    if (phase_ != Phase::kDataIn || bytes > bufferEnd_ - bufferPos_) [[unlikely]] {
      return ReadDataAcross(out, words);
    }
    std::memcpy(out, data_ + bufferPos_, bytes);
    bufferPos_ += bytes;
    if (bufferPos_ == bufferEnd_) EndOfBlock();
    return words;
  }

  // Power-on state of the task file; a command in progress is abandoned.
  void Reset();

 private:
  // The commands the drive knows: each one's code, what the dispatch checks
  // before it runs (flags) and its handler. Anything else ends with ABRT.
  struct CommandEntry;
  static const CommandEntry kCommands[];

  enum class Phase : uint8_t { kIdle, kDataIn, kDataOut };

  // Command handlers. The EXT forms share them: TakeAddress reads the
  // register pairs for them.
  void Identify();
  void ReadSectors();
  void ReadMultiple();
  void WriteSectors();
  // The drive has the 48-bit feature set: it reaches past what 28-bit
  // addresses can name.
  bool HasLba48() const;

  // Data phases. A block is what one DRQ moves: one sector, or `multiple`
  // sectors in READ MULTIPLE.
  void LoadReadBlock();
  // The block of `n` sectors at nextLba_ checked and taken from the image,
  // the way that holds for any block; nullptr when it failed.
  const uint8_t* CheckAndLoadBlock(uint32_t n);
  void RequestWriteSector();
  void StoreWrittenSector();
  void EndOfBlock();
  // ReadData across blocks, or outside a data phase.
  uint16_t ReadDataAcross(uint8_t* out, uint16_t words);
  // The block comes from `data`: buffer_, or the image's window.
  void StartDataPhase(Phase phase, uint32_t bytes, const uint8_t* data);
  // The rest of a block lent from the window, into buffer_.
  void WindowChanging() override;

  // Takes the start address and count of a transfer from the task file,
  // and how far the command's addressing mode reaches; false (the command
  // failed) when the address cannot exist.
  bool TakeAddress();
  // 0 when sector `lba` can be reached in the command's addressing mode,
  // else the error bits.
  uint8_t AddressError(uint64_t lba) const { return lba < addressLimit_ ? 0 : ata::kErrorIdnf; }
  // The task file shows sector `lba` and the sectors not yet transferred
  // (for an EXT command in the register pairs). A transfer moves it with
  // every block, and hardly anyone looks between two: the registers are
  // worked out when they are next read or written, or the next command
  // comes.
  void ShowPosition(uint64_t lba) {
    shownLba_ = lba;
    shownRemaining_ = remaining_;
    positionDue_ = true;
  }
  void SettlePosition() {
    if (positionDue_) PutPosition();
  }
  void PutPosition();

  void Finish();
  void Fail(uint8_t error, uint64_t lba);
  void Fail(uint8_t error);

  // Settings.
  AtaDriveConfig settings_;
  BadSectors badSectors_;
  std::shared_ptr<DiskImage> image_;

  // Task file.
  uint8_t error_ = 0;
  uint8_t features_ = 0;
  uint8_t sectorCount_ = 0;
  uint8_t sectorNumber_ = 0;
  uint8_t cylinderLow_ = 0;
  uint8_t cylinderHigh_ = 0;
  // The values written before those above, by register number 1-5
  // (previous_[0] unused): the high-order bytes of the EXT commands.
  uint8_t previous_[6] = {};
  uint8_t driveHead_ = 0;
  uint8_t status_ = 0;
  bool busy_ = false;  // stuck: BSY for good
  // Where ShowPosition was told the transfer stands, not yet in the
  // registers above while positionDue_.
  bool positionDue_ = false;
  uint64_t shownLba_ = 0;
  uint32_t shownRemaining_ = 0;

  // The command in progress.
  Phase phase_ = Phase::kIdle;
  bool lbaMode_ = false;
  bool ext_ = false;                   // an EXT command: 48-bit address
  uint64_t nextLba_ = 0;               // next sector to load or store
  uint32_t remaining_ = 0;             // sectors not yet loaded or stored
  uint32_t readBlock_ = 1;             // sectors per DRQ block of a read
  uint64_t addressLimit_ = 0;          // first sector the command cannot reach
  std::unique_ptr<uint8_t[]> buffer_;  // one block
  const uint8_t* data_ = nullptr;      // the block being read: buffer_, or lent by the window
  uint32_t bufferPos_ = 0;             // bytes moved of the block
  uint32_t bufferEnd_ = 0;             // bytes in the block
};

}  // namespace host::pc
