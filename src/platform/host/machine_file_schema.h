// The machine file's schema: its sections and keys, the kind and range of
// every value, and the defaults of what an entry leaves out. Works on a
// table that toml++ parsed (through machine_file_guard.h).
#pragma once

#include <filesystem>

#include "platform/host/machine_file.h"
#include "platform/host/machine_file_toml.h"
#include "platform/host/pc/machine_config.h"

namespace host {

// Reads every section of `root` into `config`, image paths taken from
// `folder` and measured. False, with `error.line` and `error.problem` set,
// at the first problem in file order: an unknown section or key, a value of
// the wrong kind or out of range, an image that cannot be used.
bool ReadMachine(const toml::table& root, const std::filesystem::path& folder,
                 pc::MachineConfig& config, MachineFileError& error);

}  // namespace host
