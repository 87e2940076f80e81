#include "platform/host/trace.h"

#include <cstdio>

namespace host {
namespace {

std::FILE* traceFile = nullptr;

}  // namespace

bool OpenTrace(const std::string& path) {
  CloseTrace();
  if (path.empty()) return true;
  traceFile = std::fopen(path.c_str(), "a");
  return traceFile != nullptr;
}

void CloseTrace() {
  if (traceFile) std::fclose(traceFile);
  traceFile = nullptr;
}

bool TraceOn() { return traceFile != nullptr; }

void TraceInterrupt(uint8_t number, const platform::RegisterSet& in,
                    const platform::RegisterSet& out, std::optional<PacketNote> packet) {
  if (!traceFile) return;
  std::fprintf(traceFile,
               "INT %02X AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X DS=%04X ES=%04X"
               " -> AX=%04X BX=%04X CX=%04X DX=%04X CF=%d",
               number, in.ax, in.bx, in.cx, in.dx, in.si, in.di, in.ds, in.es, out.ax, out.bx,
               out.cx, out.dx, out.flags & platform::kCarryFlag ? 1 : 0);
  if (packet) std::fprintf(traceFile, " DAP=%u:%u", packet->count, packet->sector);
  std::fputc('\n', traceFile);
}

void TracePortIn8(uint16_t port, uint8_t value) {
  if (traceFile) std::fprintf(traceFile, "IN %03X %02X\n", port, value);
}
void TracePortOut8(uint16_t port, uint8_t value) {
  if (traceFile) std::fprintf(traceFile, "OUT %03X %02X\n", port, value);
}
void TracePortIn16(uint16_t port, uint16_t value) {
  if (traceFile) std::fprintf(traceFile, "INW %03X %04X\n", port, value);
}
void TracePortOut16(uint16_t port, uint16_t value) {
  if (traceFile) std::fprintf(traceFile, "OUTW %03X %04X\n", port, value);
}
void TracePortIn16Repeated(uint16_t port, uint16_t words) {
  if (traceFile) std::fprintf(traceFile, "INSW %03X %u\n", port, words);
}

}  // namespace host
