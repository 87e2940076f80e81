// The DOS services the program asks of DOS itself, not of its files: the
// true version, Windows detection and the physical-volume lock and unlock.
#pragma once

#include "platform/host/pc/machine_config.h"
#include "platform/platform.h"

namespace host::pc {

// int 21h and int 2Fh as the configured DOS answers them.
void DosInterrupt21(const DosConfig& dos, platform::RegisterSet& regs);
void MultiplexInterrupt2F(const DosConfig& dos, platform::RegisterSet& regs);

}  // namespace host::pc
