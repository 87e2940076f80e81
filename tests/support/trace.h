// The host's trace (BRIMLET_TRACE, or the unit fixture's capture), parsed:
// one Event a line, with the registers, ports and values as numbers, so that
// tests ask what crossed into the PC and never count characters of a line.
//
//   INT 13 AX=4200 BX=0000 CX=0000 DX=0080 SI=0100 DI=0000 DS=1000 ES=0000
//       -> AX=0000 BX=0000 CX=0000 DX=0080 CF=0 DAP=8:0     (one line)
//   IN 1F7 50    OUT 1F2 01    INW 1F0 4C0A    OUTW 1F0 0000    INSW 1F0 256
//
// A line that is not of these forms, exactly as the host writes them, fails
// the test that parsed it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace testing_trace {

// What one line records.
enum class Kind {
  kInt,   // a software interrupt: registers in and out, carry
  kIn,    // IN port byte
  kOut,   // OUT port byte
  kInW,   // INW port word
  kOutW,  // OUTW port word
  kInsW,  // INSW port count: a run of word reads from one port
};

struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, ds = 0, es = 0;
};

// The disk address packet of int 13h functions 42h and 43h.
struct Packet {
  uint32_t count = 0;
  uint64_t sector = 0;
  bool operator==(const Packet&) const = default;
};

struct Event {
  Kind kind = Kind::kInt;
  // kInt
  uint8_t vector = 0;
  Registers in;
  Registers out;  // AX to DX: the trace shows no more
  bool carry = false;
  std::optional<Packet> packet;
  // The port kinds
  uint16_t port = 0;
  uint32_t value = 0;  // the byte or word moved; for kInsW the count of words

  std::string text;  // the line as written, for messages

  bool IsInt(uint8_t number) const { return kind == Kind::kInt && vector == number; }
  // Interrupt `number` with function `ah` (the high byte of AX in).
  bool IsCall(uint8_t number, uint8_t ah) const { return IsInt(number) && in.ax >> 8 == ah; }
};

// Disk reads and writes of int 13h: the enhanced (42h, 43h) and the
// classic (02h, 03h) function.
bool IsBiosRead(const Event& e);
bool IsBiosWrite(const Event& e);
bool IsBiosTransfer(const Event& e);
// A generic block-device IOCTL of int 21h (AX=440Dh): how the program locks
// and unlocks a drive under Windows.
bool IsLockCall(const Event& e);

// One ATA command as the channel saw it: the channel's base port, the device
// (0 master, 1 slave), the command byte, and the drive/head register as last
// written before it (bit 6: LBA addressing).
struct AtaCommand {
  uint16_t base;
  int device;
  uint8_t command;
  uint8_t driveHead;
};

// Turns byte writes to the two legacy channels (1F0h-1F7h, 170h-177h) into
// their commands: a write to a command register (base + 7) is a command for
// the device the last write to the drive/head register (base + 6) selected.
// Every trace of port writes, the host's and the emulators' logs, goes
// through it.
class AtaCommandLog {
 public:
  void Write(uint32_t port, uint32_t value);
  const std::vector<AtaCommand>& commands() const { return commands_; }

 private:
  uint8_t driveHead_[2] = {0, 0};  // by channel: primary, secondary
  std::vector<AtaCommand> commands_;
};

using Predicate = std::function<bool(const Event&)>;

class Trace {
 public:
  Trace() = default;
  explicit Trace(std::string_view text);

  const std::vector<Event>& events() const { return events_; }
  const std::string& text() const { return text_; }
  bool empty() const { return events_.empty(); }

  std::vector<Event> Select(const Predicate& match) const;
  int Count(const Predicate& match) const;
  // Where the first and the last matching event stand; -1 when none does.
  int First(const Predicate& match) const;
  int Last(const Predicate& match) const;

  // The calls of interrupt `number`, in order.
  std::vector<Event> Ints(uint8_t number) const;
  // The functions (AH) of every int 13h call, in order.
  std::vector<uint8_t> Int13Functions() const;
  // The lines of one port kind at `port`.
  std::vector<Event> PortEvents(Kind kind, uint16_t port) const;
  // The ATA commands the program sent through the ports.
  std::vector<AtaCommand> AtaCommands() const;
  // How many times command `command` was written to `commandPort`.
  int CountAtaCommand(uint16_t commandPort, uint8_t command) const;

 private:
  std::string text_;
  std::vector<Event> events_;
};

// A line of the trace back to its text, as the host writes it; nothing
// when `line` is not one.
std::optional<Event> ParseLine(std::string_view line);
std::string FormatLine(const Event& e);

// The trace's text, for failure messages.
std::ostream& operator<<(std::ostream& out, const Trace& trace);
std::ostream& operator<<(std::ostream& out, const Event& event);
std::ostream& operator<<(std::ostream& out, const Packet& packet);

}  // namespace testing_trace
