// The machine file: the TOML description of the emulated PC (its DOS, its
// BIOS hard disks and its ATA drives), read and checked in full before any
// disk is touched.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/pc/machine_config.h"

namespace host {

// Why a machine file was refused.
struct MachineFileError {
  std::string file;  // the machine file as it was named
  int64_t line = 0;  // 1-based; 0 when the problem is not on a line
  std::string problem;

  // "FILE:LINE: PROBLEM", or "FILE: PROBLEM" without a line.
  std::string Message() const;
};

// Reads and checks the machine file at `path` into `config`. Image paths
// come back absolute, their sizes measured, and the geometry the file leaves
// out filled with the defaults. Images are only looked at, never opened for
// writing. False, with `error` saying why, when the file is refused;
// `config` is then not to be used.
bool LoadMachineFile(const std::string& path, pc::MachineConfig& config, MachineFileError& error);

// The machine this run uses, into `config`: with BRIMLET_DISK=image, a
// plain DOS PC with that image as BIOS disk 1; else the file named by
// BRIMLET_MACHINE, else brimlet.toml in the current directory, else a PC
// without hard disks (an empty config). False, with `error` saying why, as
// LoadMachineFile; a BRIMLET_MACHINE naming a missing file is an error.
bool LoadMachine(pc::MachineConfig& config, MachineFileError& error);

}  // namespace host
