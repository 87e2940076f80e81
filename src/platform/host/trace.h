// The trace: with BRIMLET_TRACE=path, one line per platform call crossing
// into the emulated PC, appended to that file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace host {

// Opens (appending) or closes the trace; an empty path switches it off.
// False when the file cannot be opened.
bool OpenTrace(const std::string& path);
void CloseTrace();
// Also appends every trace line to `capture` while set (tests).
void CaptureTrace(std::string* capture);
bool TraceOn();

struct PacketNote {
  uint16_t count;
  uint32_t sector;
};

void TraceInterrupt(uint8_t number, const platform::RegisterSet& in,
                    const platform::RegisterSet& out, std::optional<PacketNote> packet);
void TracePortIn8(uint16_t port, uint8_t value);
void TracePortOut8(uint16_t port, uint8_t value);
void TracePortIn16(uint16_t port, uint16_t value);
void TracePortOut16(uint16_t port, uint16_t value);
void TracePortIn16Repeated(uint16_t port, uint16_t words);

}  // namespace host
