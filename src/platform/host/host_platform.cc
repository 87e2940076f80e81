// The seam on Linux: the program's interrupts and ports reach the emulated
// PC, and are traced; the command line, the environment and the end of the
// program are the host's. Files, console, clock and signals have files of
// their own (host_files.cc, host_console.cc, host_clock.cc,
// host_signals.cc).
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/dump_report.h"
#include "platform/host/file_gate.h"
#include "platform/host/host.h"
#include "platform/host/host_internal.h"
#include "platform/host/pc/machine.h"
#include "platform/host/shell_quote.h"
#include "platform/host/trace.h"
#include "platform/platform.h"

namespace host {
namespace {

std::string commandLine;

constexpr uint8_t kDiskInterrupt = 0x13;
constexpr uint8_t kExtendedRead = 0x42;
constexpr uint8_t kExtendedWrite = 0x43;
// The disk address packet: its size, and where its count and sector stand.
constexpr uint16_t kPacketBytes = 16;
constexpr int kPacketCountAt = 2;   // word
constexpr int kPacketSectorAt = 8;  // low dword of the qword

// The packet of an extended read or write, for the trace.
std::optional<PacketNote> PacketOf(uint8_t number, const platform::RegisterSet& regs) {
  const uint8_t function = static_cast<uint8_t>(regs.ax >> 8);
  if (number != kDiskInterrupt || (function != kExtendedRead && function != kExtendedWrite)) {
    return std::nullopt;
  }
  const uint8_t* dap = pc::CurrentMachine().memory().Resolve({regs.ds, regs.si}, kPacketBytes);
  if (!dap) return std::nullopt;
  const uint8_t* count = dap + kPacketCountAt;
  const uint8_t* sector = dap + kPacketSectorAt;
  PacketNote note{};
  note.count = static_cast<uint16_t>(count[0] | count[1] << 8);
  note.sector = static_cast<uint32_t>(sector[0] | sector[1] << 8 | sector[2] << 16) |
                static_cast<uint32_t>(sector[3]) << 24;
  return note;
}

}  // namespace

void (*pendingMachineLoad)() = nullptr;

void SetCommandLine(std::string line) { commandLine = std::move(line); }

void SetArguments(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += platform::kArgumentSeparator;
    line += args[i];
  }
  SetCommandLine(std::move(line));
}

void LoadMachineOnFirstUse(void (*load)()) { pendingMachineLoad = load; }

void NewRun() {
  gate::Reset();
  reservedOutput.clear();
  reservedOutputRefused = false;
  ForgetDump();
  programStops = false;
}

}  // namespace host

namespace platform {

namespace {

// CallInterrupt with its trace line, out of line: the untraced call stays a
// few checks and a jump.
[[gnu::noinline]] void TracedInterrupt(host::pc::Machine& machine, uint8_t number,
                                       RegisterSet& regs) {
  const RegisterSet in = regs;
  // Read before the call: a write may be what the packet points at.
  const auto packet = host::PacketOf(number, regs);
  machine.Interrupt(number, regs);
  host::TraceInterrupt(number, in, regs, packet);
}

}  // namespace

void CallInterrupt(uint8_t number, RegisterSet& regs) {
  host::EndIfSignalled();
  host::NeedMachine();
  host::pc::Machine& machine = host::pc::CurrentMachine();
  if (host::TraceOn()) [[unlikely]] {
    TracedInterrupt(machine, number, regs);
    return;
  }
  machine.Interrupt(number, regs);
}

namespace {

// FarAddressOf while the machine may still have to be loaded or made.
[[gnu::noinline]] FarAddress FarAddressOfFirst(const void* p, uint16_t size) {
  host::NeedMachine();
  return host::pc::CurrentMachine().memory().AddressOf(p, size);
}

}  // namespace

FarAddress FarAddressOf(const void* p, uint16_t size) {
  // Once the machine is there, a few compares and no call: the program asks
  // twice for every request it makes.
  if (host::pendingMachineLoad == nullptr && host::pc::internal::installed) {
    return host::pc::internal::installed->memory().AddressOf(p, size);
  }
  return FarAddressOfFirst(p, size);
}

uint8_t PortIn8(uint16_t port) {
  host::EndIfSignalled();
  host::NeedMachine();
  host::pc::Machine& machine = host::pc::CurrentMachine();
  // Untraced, the access is the last call, and a jump.
  if (!host::TraceOn()) [[likely]]
    return machine.PortIn8(port);
  const uint8_t value = machine.PortIn8(port);
  host::TracePortIn8(port, value);
  return value;
}
void PortOut8(uint16_t port, uint8_t value) {
  host::EndIfSignalled();
  host::NeedMachine();
  host::pc::Machine& machine = host::pc::CurrentMachine();
  if (!host::TraceOn()) [[likely]]
    return machine.PortOut8(port, value);
  machine.PortOut8(port, value);
  host::TracePortOut8(port, value);
}
uint16_t PortIn16(uint16_t port) {
  host::EndIfSignalled();
  host::NeedMachine();
  const uint16_t value = host::pc::CurrentMachine().PortIn16(port);
  if (host::TraceOn()) host::TracePortIn16(port, value);
  return value;
}
void PortOut16(uint16_t port, uint16_t value) {
  host::EndIfSignalled();
  host::NeedMachine();
  host::pc::CurrentMachine().PortOut16(port, value);
  if (host::TraceOn()) host::TracePortOut16(port, value);
}
void PortIn16Repeated(uint16_t port, void* buffer, uint16_t words) {
  host::EndIfSignalled();
  host::NeedMachine();
  // One block move, as rep insw is one instruction.
  host::pc::CurrentMachine().PortIn16Repeated(port, buffer, words);
  if (host::TraceOn()) host::TracePortIn16Repeated(port, words);
}

std::string_view CommandLine() { return host::commandLine; }

std::string_view ShownCommandLine() {
  static std::string shown;
  shown = "brimlet";
  const std::string_view line = host::commandLine;
  for (size_t from = 0; !line.empty() && from <= line.size();) {
    const size_t end = std::min(line.find(kArgumentSeparator, from), line.size());
    shown += ' ';
    shown += host::ShellQuoted(line.substr(from, end - from));
    from = end + 1;
  }
  return shown;
}

// Any path the system takes; the command line's own limit comes first.
uint16_t MaxFileNameLength() { return PATH_MAX - 1; }

void Exit(uint8_t code) {
  host::CloseAllFiles();
  host::ClearProgress();
  std::fflush(stdout);
  // A signal that came after the last platform call still decides how the
  // program ends, also one the program took in hand itself.
  host::programStops = false;
  host::EndIfSignalled();
  throw host::ProgramExit{code};
}

// The map store: as much as a DOS segment holds, of which the machine file
// may give the map less.
namespace {
uint8_t mapStore[0xFFFF];
}  // namespace

uint16_t MapStoreSize() {
  host::NeedMachine();
  return host::pc::CurrentMachine().config().dos.mapBytes;
}

uint8_t MapStoreGet(uint16_t offset) { return mapStore[offset]; }

void MapStorePut(uint16_t offset, const uint8_t* bytes, uint16_t count) {
  std::memcpy(mapStore + offset, bytes, count);
}

void MapStoreMove(uint16_t to, uint16_t from, uint16_t count) {
  std::memmove(mapStore + to, mapStore + from, count);
}

bool GetEnvironment(std::string_view name, char* out, uint16_t capacity, uint16_t& length) {
  length = 0;
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return false;
  const size_t n = std::strlen(value);
  std::memcpy(out, value, std::min<size_t>(n, capacity));
  if (n > capacity) {
    length = static_cast<uint16_t>(capacity + 1);
    return false;
  }
  length = static_cast<uint16_t>(n);
  return true;
}

std::string_view BiosDiskIdentity(int16_t diskNumber) {
  namespace fs = std::filesystem;
  static std::string identity;
  identity.clear();
  host::NeedMachine();
  const auto& disks = host::pc::CurrentMachine().config().biosDisks;
  const int index = diskNumber - 0x80;
  if (index < 0 || static_cast<size_t>(index) >= disks.size()) return {};
  const std::string& image = disks[static_cast<size_t>(index)].image;
  std::error_code ec;
  struct stat info {};
  if (::stat(image.c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
    // A device's by-id name stays when the kernel numbers it anew
    // (/dev/sdb one day, /dev/sdc the next); the first in order, as the
    // same device has several.
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator("/dev/disk/by-id", ec)) {
      struct stat target {};
      if (::stat(e.path().c_str(), &target) == 0 && S_ISBLK(target.st_mode) &&
          target.st_rdev == info.st_rdev) {
        names.push_back(e.path().string());
      }
    }
    identity = names.empty() ? image : *std::min_element(names.begin(), names.end());
    return identity;
  }
  // An image by its one absolute name: "../d.img" and a link to it are
  // the same file.
  const fs::path canonical = fs::weakly_canonical(image, ec);
  identity = ec ? image : canonical.string();
  return identity;
}

}  // namespace platform
