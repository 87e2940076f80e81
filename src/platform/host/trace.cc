#include "platform/host/trace.h"

#include <cstdarg>
#include <cstdio>

namespace host {
namespace {

std::FILE* traceFile = nullptr;
std::string* traceCapture = nullptr;

[[gnu::format(printf, 1, 2)]] void Line(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (traceFile) {
    std::fputs(line, traceFile);
    std::fputc('\n', traceFile);
  }
  if (traceCapture) traceCapture->append(line).push_back('\n');
}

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

void CaptureTrace(std::string* capture) { traceCapture = capture; }

bool TraceOn() { return traceFile != nullptr || traceCapture != nullptr; }

void TraceInterrupt(uint8_t number, const platform::RegisterSet& in,
                    const platform::RegisterSet& out, std::optional<PacketNote> packet) {
  if (!TraceOn()) return;
  char dap[32] = "";
  if (packet) std::snprintf(dap, sizeof dap, " DAP=%u:%u", packet->count, packet->sector);
  Line("INT %02X AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X DS=%04X ES=%04X"
       " -> AX=%04X BX=%04X CX=%04X DX=%04X CF=%d%s",
       number, in.ax, in.bx, in.cx, in.dx, in.si, in.di, in.ds, in.es, out.ax, out.bx, out.cx,
       out.dx, out.flags & platform::kCarryFlag ? 1 : 0, dap);
}

void TracePortIn8(uint16_t port, uint8_t value) {
  if (TraceOn()) Line("IN %03X %02X", port, value);
}
void TracePortOut8(uint16_t port, uint8_t value) {
  if (TraceOn()) Line("OUT %03X %02X", port, value);
}
void TracePortIn16(uint16_t port, uint16_t value) {
  if (TraceOn()) Line("INW %03X %04X", port, value);
}
void TracePortOut16(uint16_t port, uint16_t value) {
  if (TraceOn()) Line("OUTW %03X %04X", port, value);
}
void TracePortIn16Repeated(uint16_t port, uint16_t words) {
  if (TraceOn()) Line("INSW %03X %u", port, words);
}

}  // namespace host
