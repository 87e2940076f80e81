// Running inside a Windows 95/98 DOS box: the word that lets the IDE
// positions open there, and the physical-volume lock a direct disk write
// wants.
#pragma once

#include <cstdint>
#include <string_view>

namespace disk {

// The value SKARNVEL must hold for the ATA positions to open under Windows:
// the build's BRIMLET_ATA_OVERRIDE_WORD (CMakeLists.txt has its default).
#ifndef BRIMLET_ATA_OVERRIDE_WORD
#error "BRIMLET_ATA_OVERRIDE_WORD is defined by the build"
#endif
inline constexpr std::string_view kAtaOverrideWord = BRIMLET_ATA_OVERRIDE_WORD;

// True when the ATA ports may be driven directly: outside Windows (an empty
// `windowsText`), or with SKARNVEL set to kAtaOverrideWord exactly (case
// counts). False otherwise; nothing is printed.
bool AtaPortsAllowed(std::string_view windowsText);

// The physical-volume lock. A tool takes it before it reads the sectors its
// checks look at and holds it through the write, so that no other program
// can change them in between; it is given back on every way out. Held from
// construction until Release() or the end of the scope, and only under
// Windows (a non-empty `windowsText`) and only for BIOS disks: the lock
// names BIOS drives, and an IDE position is written past the BIOS (its
// numbers 1 to 4 would name floppy drives).
//
// Locking is int 21h 440Dh, CX 084Bh (lock level 1, permissions 1, BL the
// BIOS drive); its answer is not looked at: without the lock Windows
// refuses the write itself, which the write's own result then reports.
// Unlocking is CX 086Bh.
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
