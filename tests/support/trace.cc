/*
 * Turns the text of a trace into events and answers questions about them. Trace's constructor
 * gives each line to ParseLine, which splits it into tokens, reads the numbers and accepts the
 * event only if FormatLine writes the same line back. The queries then filter the stored events in
 * their order, and AtaCommands replays the byte writes through AtaCommandLog, which remembers the
 * selected device between writes. Parser and formatter must therefore change together.
 */
#include "support/trace.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <sstream>

namespace testing_trace {
namespace {

// Splits at every single space: "IN 1F7 50" has tokens at 0, 3 and 7. Two spaces in a row yield an
// empty token, which no field accepts. The views point into `line`, which must outlive them.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = std::min(line.find(' ', at), line.size());
    tokens.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return tokens;
}

// The whole token must be digits that fit T: "1FF" is out of range for a uint8_t, and "0x10" stops
// at the x. Without the check of the end pointer, trailing text would be ignored.
template <typename T>
bool Number(std::string_view text, int base, T& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "NAME=hex" into `value`.
bool Field(std::string_view token, std::string_view name, uint16_t& value) {
  return token.size() > name.size() + 1 && token.substr(0, name.size()) == name &&
         token[name.size()] == '=' && Number(token.substr(name.size() + 1), 16, value);
}

// The size is checked first, so the indexing that follows stays within the tokens.
bool Registers8(const std::vector<std::string_view>& t, size_t at, Registers& r) {
  return t.size() >= at + 8 && Field(t[at], "AX", r.ax) && Field(t[at + 1], "BX", r.bx) &&
         Field(t[at + 2], "CX", r.cx) && Field(t[at + 3], "DX", r.dx) &&
         Field(t[at + 4], "SI", r.si) && Field(t[at + 5], "DI", r.di) &&
         Field(t[at + 6], "DS", r.ds) && Field(t[at + 7], "ES", r.es);
}

std::optional<Event> ParseInt(const std::vector<std::string_view>& t) {
  Event e;
  e.kind = Kind::kInt;
  uint16_t carry = 0;
  // Sixteen tokens make a call without a packet: INT, the vector, eight registers at 2 to 9, the
  // arrow at 10, four results at 11 to 14 and CF at 15. A packet adds a seventeenth at 16.
  if (t.size() < 16 || t.size() > 17 || !Number(t[1], 16, e.vector) || !Registers8(t, 2, e.in) ||
      t[10] != "->" || !Field(t[11], "AX", e.out.ax) || !Field(t[12], "BX", e.out.bx) ||
      !Field(t[13], "CX", e.out.cx) || !Field(t[14], "DX", e.out.dx) ||
      !Field(t[15], "CF", carry) || carry > 1) {
    return std::nullopt;
  }
  e.carry = carry == 1;
  if (t.size() == 17) {
    const std::string_view dap = t[16];
    const size_t colon = dap.find(':');
    Packet p;
    // The packet's numbers are decimal, unlike the registers. In "DAP=8:0" the colon is at 5, so
    // the count is the one character at 4. The prefix test comes first and ensures that the colon
    // is at 4 or later, so colon - 4 cannot wrap.
    if (!dap.starts_with("DAP=") || colon == std::string_view::npos ||
        !Number(dap.substr(4, colon - 4), 10, p.count) ||
        !Number(dap.substr(colon + 1), 10, p.sector)) {
      return std::nullopt;
    }
    e.packet = p;
  }
  return e;
}

// The parser and NameOf share this table, so a port kind is spelled the same in both directions.
constexpr struct {
  Kind kind;
  std::string_view name;
} kPortKinds[] = {
    {Kind::kIn, "IN"},     {Kind::kOut, "OUT"},   {Kind::kInW, "INW"},
    {Kind::kOutW, "OUTW"}, {Kind::kInsW, "INSW"},
};

std::string_view NameOf(Kind kind) {
  for (const auto& k : kPortKinds) {
    if (k.kind == kind) return k.name;
  }
  return "INT";
}

}  // namespace

bool IsBiosRead(const Event& e) { return e.IsCall(0x13, 0x42) || e.IsCall(0x13, 0x02); }
bool IsBiosWrite(const Event& e) { return e.IsCall(0x13, 0x43) || e.IsCall(0x13, 0x03); }
bool IsBiosTransfer(const Event& e) { return IsBiosRead(e) || IsBiosWrite(e); }
bool IsLockCall(const Event& e) { return e.IsInt(0x21) && e.in.ax == 0x440D; }

void AtaCommandLog::Write(uint32_t port, uint32_t value) {
  // Clearing the low three bits gives the block's base: 1F7h becomes 1F0h. The control port 3F6h
  // becomes 3F0h and is dropped below.
  const uint16_t base = static_cast<uint16_t>(port & ~7u);
  if (base != 0x1F0 && base != 0x170) return;
  const int channel = base == 0x1F0 ? 0 : 1;
  if ((port & 7) == 6) driveHead_[channel] = static_cast<uint8_t>(value);
  // Bit 4 of the drive/head byte picks the device. After F0h to 1F6h, a write of 20h to 1F7h is
  // logged as command 20h for device 1. The byte is kept for later commands on that channel, and
  // the other channel has its own.
  if ((port & 7) == 7) {
    commands_.push_back(AtaCommand{base, (driveHead_[channel] & 0x10) != 0 ? 1 : 0,
                                   static_cast<uint8_t>(value), driveHead_[channel]});
  }
}

std::optional<Event> ParseLine(std::string_view line) {
  const std::vector<std::string_view> t = Tokens(line);
  if (t.empty()) return std::nullopt;
  std::optional<Event> e;
  if (t[0] == "INT") {
    e = ParseInt(t);
  } else {
    for (const auto& k : kPortKinds) {
      Event port;
      port.kind = k.kind;
      // An INSW value is a count of words in decimal; the other kinds carry hex data. The names in
      // the table differ, so at most one entry matches.
      if (t[0] == k.name && t.size() == 3 && Number(t[1], 16, port.port) &&
          Number(t[2], k.kind == Kind::kInsW ? 10 : 16, port.value)) {
        e = port;
      }
    }
  }
  // Only the host's own spelling: upper-case hex digits, every field at
  // its width.
  if (!e || FormatLine(*e) != line) return std::nullopt;
  e->text = std::string(line);
  return e;
}

std::string FormatLine(const Event& e) {
  char text[256];
  if (e.kind == Kind::kInt) {
    // Stays empty without a packet, so the line then ends after CF. The longest packet text is 36
    // characters: 5 for " DAP=", 10 for the count, the colon and 20 for the sector.
    char dap[48] = "";
    if (e.packet) {
      std::snprintf(dap, sizeof dap, " DAP=%u:%llu", e.packet->count,
                    static_cast<unsigned long long>(e.packet->sector));
    }
    std::snprintf(text, sizeof text,
                  "INT %02X AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X DS=%04X ES=%04X"
                  " -> AX=%04X BX=%04X CX=%04X DX=%04X CF=%d%s",
                  e.vector, e.in.ax, e.in.bx, e.in.cx, e.in.dx, e.in.si, e.in.di, e.in.ds, e.in.es,
                  e.out.ax, e.out.bx, e.out.cx, e.out.dx, e.carry ? 1 : 0, dap);
    return text;
  }
  const char* format = e.kind == Kind::kInsW                           ? "%s %03X %u"
                       : e.kind == Kind::kInW || e.kind == Kind::kOutW ? "%s %03X %04X"
                                                                       : "%s %03X %02X";
  std::snprintf(text, sizeof text, format, std::string(NameOf(e.kind)).c_str(), e.port, e.value);
  return text;
}

Trace::Trace(std::string_view text) : text_(text) {
  std::istringstream in(text_);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Skipped lines count too, so the number in a failure message matches the line in the trace
    // text.
    ++number;
    // The command line of the run that follows.
    if (line.rfind("# brimlet", 0) == 0) continue;
    if (std::optional<Event> e = ParseLine(line)) {
      events_.push_back(std::move(*e));
    } else {
      // This failure is not fatal: parsing goes on, and one run reports every bad line. A blank
      // line is reported as well.
      ADD_FAILURE() << "trace line " << number << " is not one the host writes: " << line;
    }
  }
}

std::vector<Event> Trace::Select(const Predicate& match) const {
  std::vector<Event> selected;
  for (const Event& e : events_) {
    if (match(e)) selected.push_back(e);
  }
  return selected;
}

int Trace::Count(const Predicate& match) const { return static_cast<int>(Select(match).size()); }

int Trace::First(const Predicate& match) const {
  for (size_t i = 0; i < events_.size(); ++i) {
    if (match(events_[i])) return static_cast<int>(i);
  }
  return -1;
}

int Trace::Last(const Predicate& match) const {
  // The index is tested before it is decremented, so the unsigned value never wraps inside the
  // loop, and an empty trace gives -1.
  for (size_t i = events_.size(); i-- > 0;) {
    if (match(events_[i])) return static_cast<int>(i);
  }
  return -1;
}

std::vector<Event> Trace::Ints(uint8_t number) const {
  return Select([number](const Event& e) { return e.IsInt(number); });
}

std::vector<uint8_t> Trace::Int13Functions() const {
  std::vector<uint8_t> functions;
  // AH is the high byte of AX on entry: 4200h gives 42h.
  for (const Event& e : Ints(0x13)) functions.push_back(static_cast<uint8_t>(e.in.ax >> 8));
  return functions;
}

std::vector<Event> Trace::PortEvents(Kind kind, uint16_t port) const {
  return Select([=](const Event& e) { return e.kind == kind && e.port == port; });
}

std::vector<AtaCommand> Trace::AtaCommands() const {
  AtaCommandLog log;
  for (const Event& e : events_) {
    // Only byte writes can select a device or start a command here; word writes are left out. The
    // events go in trace order, because each command depends on the drive/head write before it.
    if (e.kind == Kind::kOut) log.Write(e.port, e.value);
  }
  return log.commands();
}

int Trace::CountAtaCommand(uint16_t commandPort, uint8_t command) const {
  int n = 0;
  for (const AtaCommand& c : AtaCommands()) {
    // `commandPort` is the command register itself, 1F7h or 177h; a channel's base port would
    // match nothing. Both devices of the channel are counted together.
    n += c.base + 7 == commandPort && c.command == command ? 1 : 0;
  }
  return n;
}

std::ostream& operator<<(std::ostream& out, const Trace& trace) { return out << trace.text(); }
// Prints the stored line, which ParseLine fills in; an Event built by hand prints nothing unless
// its text is set.
std::ostream& operator<<(std::ostream& out, const Event& event) { return out << event.text; }
std::ostream& operator<<(std::ostream& out, const Packet& packet) {
  return out << "DAP=" << packet.count << ':' << packet.sector;
}

}  // namespace testing_trace
