// The machine-file loader's guard around toml++: the bytes of a machine
// file are checked before the parser sees them, and the parser runs with its
// own checks kept (machine_file_toml.h), so that text it cannot be trusted
// with is refused on its line like any other parse error.
#pragma once

#include <string>
#include <string_view>

#include "platform/host/machine_file.h"
#include "platform/host/machine_file_toml.h"

namespace host {

// Parses `text`, the machine file named `path`, into `root`. False, with
// `error.line` and `error.problem` set, when the text is not UTF-8, holds a
// character beyond ASCII outside a string or comment, is no TOML, or makes
// toml++ fail one of its own checks; `root` is then not to be used.
bool ParseMachineText(std::string_view text, const std::string& path, toml::table& root,
                      MachineFileError& error);

}  // namespace host
