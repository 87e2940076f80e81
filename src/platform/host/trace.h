// The trace: with BRIMLET_TRACE=path, one line per platform call crossing
// into the emulated PC, appended to that file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace host {

// Opens the trace for appending; an empty path switches it off. The trace
// is a regular file, made when missing, or /dev/null: a FIFO or a device
// could keep the program waiting for ever or be changed by it. False, with
// the reason in `problem` ("is a FIFO, not a trace file"), when the path
// names anything else or cannot be opened.
bool OpenTrace(const std::string& path, std::string& problem);
// Closes the trace. False when a line could not be written (a full disk) or
// the file could not be closed, with "PATH: the trace is incomplete: ..."
// in `problem`. Lines after the first that failed are dropped.
bool CloseTrace(std::string& problem);
// Also appends every trace line to `capture` while set (tests).
void CaptureTrace(std::string* capture);
// Whether a trace is written or captured: asked before every traced call,
// so it is a plain flag the three above keep.
extern bool traceOn;
inline bool TraceOn() { return traceOn; }

struct PacketNote {
  uint16_t count;
  uint32_t sector;
};

// One trace line each. The seam asks TraceOn() before it gathers what a
// line needs; without a trace a line goes nowhere.
void TraceInterrupt(uint8_t number, const platform::RegisterSet& in,
                    const platform::RegisterSet& out, std::optional<PacketNote> packet);
void TracePortIn8(uint16_t port, uint8_t value);
void TracePortOut8(uint16_t port, uint8_t value);
void TracePortIn16(uint16_t port, uint16_t value);
void TracePortOut16(uint16_t port, uint16_t value);
void TracePortIn16Repeated(uint16_t port, uint16_t words);

}  // namespace host
