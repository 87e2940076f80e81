#include "disk/open_disk.h"

#include "disk/ata_identify.h"
#include "disk/bios_probe.h"
#include "disk/windows.h"
#include "frame/output.h"

namespace disk {
namespace {

// Fills the record from the BIOS or the drive.
void ProbeDisk(int16_t diskNumber, DiskInfo& disk) {
  if (IsBiosDisk(diskNumber)) {
    ProbeBiosDisk(diskNumber, disk);
  } else {
    ProbeAtaDisk(diskNumber, disk);
  }
}

}  // namespace

bool CheckDiskNumber(int16_t diskNumber, std::string_view windowsText) {
  if (diskNumber == kNoDisk) {
    frame::OutLine("Invalid disk number.\r\n");
    return false;
  }
  if (!IsBiosDisk(diskNumber) && !AtaPortsAllowed(windowsText)) {
    frame::OutLine("The option can be used in DOS mode.\r\n");
    return false;
  }
  // An IDE position is asked through its own ports; what the BIOS knows of
  // its hard disks says nothing about it (a drive the BIOS did not set up,
  // or a PC without BIOS hard disks at all).
  if (!IsBiosDisk(diskNumber)) return true;
  // No parameters for the first hard disk: there is none, so neither is
  // this one.
  int16_t lastBiosDisk = 0;
  if (!BiosLastDisk(lastBiosDisk) || diskNumber > lastBiosDisk) {
    frame::OutLine("Disk not found.\r\n");
    return false;
  }
  return true;
}

bool CheckGeometry(const DiskInfo& disk) {
  bool ok = true;
  if (disk.cylinders == 0) {
    frame::OutLine("The number of cylinders cannot be detected.\r\n");
    ok = false;
  } else if (disk.cylinders == -1) {
    frame::OutLine("Disk not found.\r\n");
    ok = false;
  }
  if (disk.heads > kMaxHeads) {
    frame::OutLine("Max 255 heads.\r\n");
    ok = false;
  }
  if (disk.sectors > kMaxSectors) {
    frame::OutLine("Max 63 sectors.\r\n");
    ok = false;
  }
  return ok;
}

bool OpenDisk(int16_t diskNumber, std::string_view windowsText, DiskInfo& disk) {
  if (!CheckDiskNumber(diskNumber, windowsText)) return false;
  ProbeDisk(diskNumber, disk);
  return CheckGeometry(disk);
}

}  // namespace disk
