// The physical-volume lock that a Windows 95/98 DOS box wants around a
// direct disk write. A tool takes it before it reads the sectors its checks
// look at and holds it through the write, so that no other program can
// change them in between; it is given back on every way out.
#pragma once

#include <cstdint>
#include <string_view>

namespace disk {

// int 21h 440Dh, CX 084Bh: lock level 1, permissions 1, BL the BIOS drive.
// The answer is not looked at: without the lock Windows refuses the write
// itself, which the write's own result then reports.
void LockPhysicalVolume(int16_t diskNumber);

// int 21h 440Dh, CX 086Bh: BL the BIOS drive.
void UnlockPhysicalVolume(int16_t diskNumber);

// Holds the lock from construction until Release() or the end of the
// scope. Only under Windows (a non-empty `windowsText`) and only for BIOS
// disks: the lock names BIOS drives, and an IDE position is written past
// the BIOS (its numbers 1 to 4 would name floppy drives).
class VolumeLock {
 public:
  VolumeLock(int16_t diskNumber, std::string_view windowsText);
  ~VolumeLock() { Release(); }
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;

  // Unlocks now if the lock is held; later calls do nothing.
  void Release();

 private:
  int16_t diskNumber_;
  bool held_;
};

}  // namespace disk
