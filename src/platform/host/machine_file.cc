#include "platform/host/machine_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSectorSize = 512;
constexpr const char* kDefaultMachineFile = "brimlet.toml";
constexpr const char* kMachineVariable = "BRIMLET_MACHINE";
constexpr const char* kDiskVariable = "BRIMLET_DISK";
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
// A machine file is a few dozen lines; anything this big was named by mistake.
constexpr size_t kMaxMachineFileBytes = 1 << 20;

constexpr const char* kAtaPositionNames[pc::kAtaPositions] = {
    "primary_master", "primary_slave", "secondary_master", "secondary_slave"};

// ---- key descriptions -------------------------------------------------------

// What a key may hold. The text kinds carry their own shape check.
enum class Kind {
  kInteger,         // whole number from `min` to `max`
  kBool,            // true or false
  kImage,           // non-empty path text
  kDosVersion,      // "M.mm"
  kWindowsVersion,  // "" or "M.mm"
  kPrintable,       // printable ASCII, at most `max` characters
  kStuck,           // "", "always" or "read"
  kSectorList,      // array of sector numbers, none negative
};

// A value that passed its key's check.
struct Value {
  int64_t number = 0;
  bool flag = false;
  std::string text;
  uint8_t major = 0;  // for the version kinds
  uint8_t minor = 0;
  std::vector<uint64_t> sectors;
};

template <typename Config>
struct Key {
  const char* name;
  Kind kind;
  int64_t min;
  int64_t max;
  void (*store)(Config&, const Value&);
};

// Stores a checked value into the config field it belongs to.
template <typename Member>
struct MemberOf;
template <typename Class, typename Field>
struct MemberOf<Field Class::*> {
  using ClassType = Class;
  using FieldType = Field;
};
template <auto member>
using ClassOf = typename MemberOf<decltype(member)>::ClassType;

template <auto member>
void StoreNumber(ClassOf<member>& config, const Value& value) {
  using Field = typename MemberOf<decltype(member)>::FieldType;
  config.*member = static_cast<Field>(value.number);
}
template <auto member>
void StoreFlag(ClassOf<member>& config, const Value& value) {
  config.*member = value.flag;
}
template <auto member>
void StoreText(ClassOf<member>& config, const Value& value) {
  config.*member = value.text;
}
template <auto member>
void StoreSectors(ClassOf<member>& config, const Value& value) {
  config.*member = value.sectors;
}

void StoreDosVersion(pc::DosConfig& dos, const Value& value) {
  dos.major = value.major;
  dos.minor = value.minor;
}
void StoreWindows(pc::DosConfig& dos, const Value& value) {
  dos.windows = !value.text.empty();
  dos.windowsMajor = value.major;
  dos.windowsMinor = value.minor;
}
void StoreStuck(pc::AtaDriveConfig& drive, const Value& value) {
  drive.stuck = value.text == "always" ? pc::AtaStuck::kAlways
                : value.text == "read" ? pc::AtaStuck::kRead
                                       : pc::AtaStuck::kNone;
}

using pc::AtaDriveConfig;
using pc::BiosDiskConfig;
using pc::DosConfig;

const Key<DosConfig> kDosKeys[] = {
    {"version", Kind::kDosVersion, 0, 0, StoreDosVersion},
    {"windows", Kind::kWindowsVersion, 0, 0, StoreWindows},
    {"tick_ms", Kind::kInteger, 1, std::numeric_limits<uint32_t>::max(),
     StoreNumber<&DosConfig::tickMs>},
};

// 0 sectors and 256 heads are outside what a BIOS may report, and allowed
// so that tests can model a BIOS that reports them anyway.
const Key<BiosDiskConfig> kBiosDiskKeys[] = {
    {"image", Kind::kImage, 0, 0, StoreText<&BiosDiskConfig::image>},
    {"cylinders", Kind::kInteger, 1, 1024,
     StoreNumber<&BiosDiskConfig::cylinders>},
    {"heads", Kind::kInteger, 1, 256, StoreNumber<&BiosDiskConfig::heads>},
    {"sectors", Kind::kInteger, 0, 63, StoreNumber<&BiosDiskConfig::sectors>},
    {"extensions", Kind::kBool, 0, 0, StoreFlag<&BiosDiskConfig::extensions>},
    {"total_sectors", Kind::kInteger, 0, kNoLimit,
     StoreNumber<&BiosDiskConfig::totalSectors>},
    {"bad_sectors", Kind::kSectorList, 0, 0,
     StoreSectors<&BiosDiskConfig::badSectors>},
    {"read_only", Kind::kBool, 0, 0, StoreFlag<&BiosDiskConfig::readOnly>},
};

// Geometry words are raw IDENTIFY words: 0 and odd values are allowed so
// that tests can model drives that report them.
const Key<AtaDriveConfig> kAtaDriveKeys[] = {
    {"image", Kind::kImage, 0, 0, StoreText<&AtaDriveConfig::image>},
    {"cylinders", Kind::kInteger, 0, 65535,
     StoreNumber<&AtaDriveConfig::cylinders>},
    {"heads", Kind::kInteger, 0, 65535, StoreNumber<&AtaDriveConfig::heads>},
    {"sectors", Kind::kInteger, 0, 65535,
     StoreNumber<&AtaDriveConfig::sectors>},
    {"lba_sectors", Kind::kInteger, 0, std::numeric_limits<uint32_t>::max(),
     StoreNumber<&AtaDriveConfig::lbaSectors>},
    {"multiple", Kind::kInteger, 0, 255,
     StoreNumber<&AtaDriveConfig::multiple>},
    {"max_multiple", Kind::kInteger, 0, 255,
     StoreNumber<&AtaDriveConfig::maxMultiple>},
    {"serial", Kind::kPrintable, 0, 20, StoreText<&AtaDriveConfig::serial>},
    {"model", Kind::kPrintable, 0, 40, StoreText<&AtaDriveConfig::model>},
    {"bad_sectors", Kind::kSectorList, 0, 0,
     StoreSectors<&AtaDriveConfig::badSectors>},
    {"stuck", Kind::kStuck, 0, 0, StoreStuck},
    {"read_only", Kind::kBool, 0, 0, StoreFlag<&AtaDriveConfig::readOnly>},
};

// ---- checking values --------------------------------------------------------

bool Fail(MachineFileError& error, int64_t line, std::string problem) {
  error.line = line;
  error.problem = std::move(problem);
  return false;
}

int64_t LineOf(const toml::source_region& source) { return source.begin.line; }

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// "M.mm": a major number 0-255 and a minor of exactly two digits, as DOS
// and Windows report their versions (7.10 is major 7, minor 10).
bool ParseVersion(std::string_view text, uint8_t& major, uint8_t& minor) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 3 ||
      text.size() != dot + 3) {
    return false;
  }
  int majorValue = 0;
  for (char c : text.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
    majorValue = majorValue * 10 + (c - '0');
  }
  const char tens = text[dot + 1];
  const char ones = text[dot + 2];
  if (majorValue > 255 || tens < '0' || tens > '9' || ones < '0' ||
      ones > '9') {
    return false;
  }
  major = static_cast<uint8_t>(majorValue);
  minor = static_cast<uint8_t>((tens - '0') * 10 + (ones - '0'));
  return true;
}

bool IsPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string RangeText(int64_t min, int64_t max) {
  if (max == kNoLimit) return "at least " + std::to_string(min);
  return "from " + std::to_string(min) + " to " + std::to_string(max);
}

// Shape check of the text kinds; the problem, or empty when the text fits.
std::string CheckText(Kind kind, int64_t max, const std::string& name,
                      Value& value) {
  const std::string& text = value.text;
  switch (kind) {
    case Kind::kImage:
      if (text.empty()) return name + " must name an image file or device";
      return "";
    case Kind::kDosVersion:
      if (ParseVersion(text, value.major, value.minor)) return "";
      return name + " must be \"M.mm\" (major 0-255, minor 00-99), not " +
             Quoted(text);
    case Kind::kWindowsVersion:
      if (text.empty() || ParseVersion(text, value.major, value.minor)) {
        return "";
      }
      return name +
             " must be \"\" or \"M.mm\" (major 0-255, minor 00-99), not " +
             Quoted(text);
    case Kind::kPrintable:
      if (IsPrintableAscii(text) && static_cast<int64_t>(text.size()) <= max) {
        return "";
      }
      return name + " must be printable ASCII of at most " +
             std::to_string(max) + " characters";
    case Kind::kStuck:
      if (text.empty() || text == "always" || text == "read") return "";
      return name + " must be \"\", \"always\" or \"read\", not " +
             Quoted(text);
    default:
      return "";
  }
}

// Checks one key's value against its description; `name` is its dotted
// path as the messages show it.
template <typename Config>
bool ReadValue(const toml::node& node, int64_t line, const Key<Config>& key,
               const std::string& name, Value& value, MachineFileError& error) {
  switch (key.kind) {
    case Kind::kInteger: {
      if (!node.is_integer()) {
        return Fail(error, line, name + " must be an integer");
      }
      value.number = node.as_integer()->get();
      if (value.number < key.min || value.number > key.max) {
        return Fail(error, line,
                    name + " must be " + RangeText(key.min, key.max) +
                        ", not " + std::to_string(value.number));
      }
      return true;
    }
    case Kind::kBool:
      if (!node.is_boolean()) {
        return Fail(error, line, name + " must be true or false");
      }
      value.flag = node.as_boolean()->get();
      return true;
    case Kind::kSectorList: {
      const toml::array* list = node.as_array();
      if (list == nullptr) {
        return Fail(error, line, name + " must be an array of sector numbers");
      }
      for (const toml::node& element : *list) {
        const toml::value<int64_t>* sector = element.as_integer();
        if (sector == nullptr || sector->get() < 0) {
          return Fail(error, LineOf(element.source()),
                      name + " must hold sector numbers (integers, 0 or more)");
        }
        value.sectors.push_back(static_cast<uint64_t>(sector->get()));
      }
      return true;
    }
    default: {
      if (!node.is_string()) return Fail(error, line, name + " must be text");
      value.text = node.as_string()->get();
      std::string problem = CheckText(key.kind, key.max, name, value);
      if (!problem.empty()) return Fail(error, line, std::move(problem));
      return true;
    }
  }
}

// A table's entries in the order they stand in the file, so that the first
// problem reported is the first one a reader meets.
std::vector<std::pair<const toml::key*, const toml::node*>> InFileOrder(
    const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(
      entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const toml::source_position& pa = a.first->source().begin;
        const toml::source_position& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
      });
  return entries;
}

template <typename Config, size_t count>
std::string KnownKeys(const Key<Config> (&keys)[count]) {
  std::string names;
  for (const Key<Config>& key : keys) {
    names += names.empty() ? "" : ", ";
    names += key.name;
  }
  return names;
}

// Reads every entry of `table` through its section's key descriptions.
// `path` prefixes the key names in messages ("bios_disk" gives
// "bios_disk.heads"); `header` is how the section is written in the file.
template <typename Config, size_t count>
bool ReadSection(const toml::table& table, const std::string& path,
                 const std::string& header, const Key<Config> (&keys)[count],
                 Config& config, MachineFileError& error) {
  for (const auto& [name, node] : InFileOrder(table)) {
    const int64_t line = LineOf(name->source());
    const Key<Config>* key =
        std::find_if(std::begin(keys), std::end(keys),
                     [&, name = name](const auto& k) { return name->str() == k.name; });
    if (key == std::end(keys)) {
      return Fail(error, line,
                  "unknown key " + Quoted(name->str()) + " in " + header +
                      " (known: " + KnownKeys(keys) + ")");
    }
    Value value;
    if (!ReadValue(*node, line, *key, path + "." + key->name, value, error)) {
      return false;
    }
    key->store(config, value);
  }
  return true;
}

// ---- images -----------------------------------------------------------------

// Size in bytes of an image file or block device, or what is wrong with it,
// worded to follow the image's name. The image is opened for reading only,
// to prove it can be read.
std::string MeasureImage(const std::string& path, uint64_t& bytes) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0)
    return std::string(": ") + std::strerror(errno);
  if (S_ISDIR(info.st_mode)) {
    return " is a folder, not an image file or block device";
  }
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
    return " is neither an image file nor a block device";
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(": ") + std::strerror(errno);
  std::string problem;
  if (S_ISREG(info.st_mode)) {
    bytes = static_cast<uint64_t>(info.st_size);
  } else if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    problem =
        std::string(": cannot get the device size: ") + std::strerror(errno);
  }
  close(fd);
  if (!problem.empty()) return problem;
  if (bytes < kSectorSize) {
    return " holds " + std::to_string(bytes) +
           " bytes, less than one 512-byte sector";
  }
  if (bytes % kSectorSize != 0) {
    return " holds " + std::to_string(bytes) +
           " bytes, not a whole number of 512-byte sectors";
  }
  return "";
}

// Makes the disk's image path absolute, from the machine file's folder, and
// measures the image.
bool FindImage(const toml::table& table, const std::string& path,
               const std::string& header, const fs::path& folder,
               std::string& image, uint64_t& bytes, MachineFileError& error) {
  const toml::node* node = table.get("image");
  if (node == nullptr) {
    return Fail(error, LineOf(table.source()), header + " needs an image");
  }
  const int64_t line = LineOf(node->source());
  image = fs::absolute(folder / image).lexically_normal().string();
  std::string problem = MeasureImage(image, bytes);
  if (!problem.empty()) {
    return Fail(error, line, path + ".image " + image + problem);
  }
  return true;
}

// ---- sections ---------------------------------------------------------------

bool ReadBiosDisk(const toml::table& table, const fs::path& folder,
                  pc::BiosDiskConfig& disk, MachineFileError& error) {
  const std::string path = "bios_disk";
  const std::string header = "[[bios_disk]]";
  if (!ReadSection(table, path, header, kBiosDiskKeys, disk, error) ||
      !FindImage(table, path, header, folder, disk.image, disk.imageBytes,
                 error)) {
    return false;
  }
  const uint64_t sectorCount = disk.imageBytes / kSectorSize;
  const pc::Geometry geometry = pc::DefaultBiosGeometry(sectorCount);
  if (!table.contains("cylinders")) disk.cylinders = geometry.cylinders;
  if (!table.contains("heads")) disk.heads = geometry.heads;
  if (!table.contains("sectors")) disk.sectors = geometry.sectors;
  if (disk.totalSectors == 0) disk.totalSectors = sectorCount;
  return true;
}

bool ReadAtaDrive(const toml::table& table, const std::string& position,
                  const fs::path& folder, pc::AtaDriveConfig& drive,
                  MachineFileError& error) {
  const std::string path = "ata." + position;
  const std::string header = "[" + path + "]";
  if (!ReadSection(table, path, header, kAtaDriveKeys, drive, error) ||
      !FindImage(table, path, header, folder, drive.image, drive.imageBytes,
                 error)) {
    return false;
  }
  const uint64_t sectorCount = drive.imageBytes / kSectorSize;
  const pc::Geometry geometry = pc::DefaultAtaGeometry(sectorCount);
  if (!table.contains("cylinders")) drive.cylinders = geometry.cylinders;
  if (!table.contains("heads")) drive.heads = geometry.heads;
  if (!table.contains("sectors")) drive.sectors = geometry.sectors;
  // Words 60-61 count what 28-bit addresses reach: at most 0FFFFFFFh, as a
  // drive of any larger size reports them (its full size is in words
  // 100-103).
  if (drive.lbaSectors == 0) {
    drive.lbaSectors = static_cast<uint32_t>(std::min<uint64_t>(sectorCount, 0x0FFFFFFF));
  }
  return true;
}

bool ReadBiosDisks(const toml::node& node, int64_t line, const fs::path& folder,
                   pc::MachineConfig& config, MachineFileError& error) {
  const toml::array* disks = node.as_array();
  if (disks == nullptr) {
    return Fail(error, line,
                "bios_disk must be an array of tables, written [[bios_disk]]");
  }
  for (const toml::node& element : *disks) {
    const int64_t elementLine = LineOf(element.source());
    const toml::table* table = element.as_table();
    if (table == nullptr) {
      return Fail(
          error, elementLine,
          "bios_disk must be an array of tables, written [[bios_disk]]");
    }
    if (config.biosDisks.size() == pc::kMaxBiosDisks) {
      return Fail(error, elementLine,
                  "too many [[bios_disk]] tables: at most " +
                      std::to_string(pc::kMaxBiosDisks) +
                      " (drives 80h to 87h)");
    }
    pc::BiosDiskConfig disk;
    if (!ReadBiosDisk(*table, folder, disk, error)) return false;
    config.biosDisks.push_back(std::move(disk));
  }
  return true;
}

bool ReadAta(const toml::node& section, int64_t line, const fs::path& folder,
             pc::MachineConfig& config, MachineFileError& error) {
  const toml::table* ata = section.as_table();
  if (ata == nullptr) return Fail(error, line, "ata must be a table");
  for (const auto& [name, node] : InFileOrder(*ata)) {
    const int64_t driveLine = LineOf(name->source());
    const auto* position =
        std::find_if(std::begin(kAtaPositionNames), std::end(kAtaPositionNames),
                     [&, name = name](const char* known) { return name->str() == known; });
    if (position == std::end(kAtaPositionNames)) {
      return Fail(error, driveLine,
                  "unknown ATA position " + Quoted(name->str()) +
                      " (known: primary_master, primary_slave, "
                      "secondary_master, secondary_slave)");
    }
    const toml::table* table = node->as_table();
    if (table == nullptr) {
      return Fail(error, driveLine,
                  "ata." + std::string(*position) + " must be a table");
    }
    pc::AtaDriveConfig drive;
    if (!ReadAtaDrive(*table, *position, folder, drive, error)) return false;
    config.ata[position - std::begin(kAtaPositionNames)] = std::move(drive);
  }
  return true;
}

bool ReadMachine(const toml::table& root, const fs::path& folder,
                 pc::MachineConfig& config, MachineFileError& error) {
  for (const auto& [name, node] : InFileOrder(root)) {
    const int64_t line = LineOf(name->source());
    if (name->str() == "dos") {
      const toml::table* dos = node->as_table();
      if (dos == nullptr) return Fail(error, line, "dos must be a table");
      if (!ReadSection(*dos, "dos", "[dos]", kDosKeys, config.dos, error)) {
        return false;
      }
    } else if (name->str() == "bios_disk") {
      if (!ReadBiosDisks(*node, line, folder, config, error)) return false;
    } else if (name->str() == "ata") {
      if (!ReadAta(*node, line, folder, config, error)) return false;
    } else {
      return Fail(error, line,
                  "unknown key " + Quoted(name->str()) +
                      " (known: dos, bios_disk, ata)");
    }
  }
  return true;
}

// The whole machine file, or a problem (with errno's words when the file
// itself cannot be read).
bool ReadWholeFile(const std::string& path, std::string& text,
                   std::string& problem) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problem =
        std::string("cannot read the machine file: ") + std::strerror(errno);
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    problem = "is a folder, not a machine file";
    return false;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      problem =
          std::string("cannot read the machine file: ") + std::strerror(errno);
      close(fd);
      return false;
    }
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > kMaxMachineFileBytes) {
      problem = "is larger than 1 MiB, too big for a machine file";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// toml++ 3.3.0 reaches __builtin_unreachable when it asks whether some
// characters beyond ASCII are blanks (its issues 190 and 295): anything may
// happen then. It asks where blanks may stand: outside strings and
// comments, and in a multi-line "..." string right after a backslash and
// in the blanks a line-ending backslash skips. Nothing beyond ASCII belongs
// there in a machine file, so the first such character is refused before
// the parser sees the text. Its line, or 0 when there is none.
//
// A quote opens a string only where a key or a value begins: at the start
// of a line or after "=", "[", "," or "{", and in a key after "." (blanks
// aside); so the scan keeps track of keys, values and the arrays and
// inline tables that values open. Up to the parser's first error it sees
// the strings the parser sees, and nothing after that is parsed.
int64_t LineOfStrayNonAscii(std::string_view text) {
  enum class In { kTable, kComment, kBasic, kLiteral, kLongBasic, kLongLiteral };
  In in = In::kTable;
  char before = '\n';           // the last character in kTable that is no blank
  bool inKey = true;            // before the "=" of a key = value
  std::vector<char> nesting;    // "[" and "{" that values opened
  bool escaped = false;         // the character after a backslash, in "..." and """..."""
  bool skippingBlanks = false;  // after a backslash that ends its line, in """..."""
  int64_t line = 1;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool stray = static_cast<unsigned char>(c) >= 0x80;
    const bool tripled = i + 2 < text.size() && text[i + 1] == c && text[i + 2] == c;
    if (c == '\n') ++line;
    if (escaped) {
      if (in == In::kLongBasic && stray) return line;
      skippingBlanks = in == In::kLongBasic && blank(c);
      escaped = false;
      continue;
    }
    if (skippingBlanks) {
      if (stray) return line;
      if (blank(c)) continue;
      skippingBlanks = false;
    }
    switch (in) {
      case In::kTable: {
        if (stray) return line;
        const bool opens = before == '\n' || before == '=' || before == '[' ||
                           before == ',' || before == '{' || (before == '.' && inKey);
        const char open = nesting.empty() ? '\0' : nesting.back();
        if (c == '=') inKey = false;
        if ((c == '[' || c == '{') && !inKey) nesting.push_back(c);
        if (c == '{') inKey = true;
        if ((c == ']' && open == '[') || (c == '}' && open == '{')) nesting.pop_back();
        if (c == '}') inKey = false;
        if (c == ',' && open == '{') inKey = true;
        if (c == '\n' && nesting.empty()) inKey = true;
        if (c == '#') {
          in = In::kComment;
        } else if ((c == '"' || c == '\'') && opens) {
          in = c == '"' ? (tripled ? In::kLongBasic : In::kBasic)
                        : (tripled ? In::kLongLiteral : In::kLiteral);
          if (tripled) i += 2;
        }
        if (c == '\n' || !blank(c)) before = c;
        break;
      }
      case In::kComment:
        if (c == '\n') {
          in = In::kTable;
          before = '\n';
          if (nesting.empty()) inKey = true;
        }
        break;
      case In::kBasic:
        if (c == '\\') escaped = true;
        if (c == '"' || c == '\n') {
          in = In::kTable;
          before = c;
        }
        break;
      case In::kLiteral:
        if (c == '\'' || c == '\n') {
          in = In::kTable;
          before = c;
        }
        break;
      case In::kLongBasic:
        if (c == '\\') escaped = true;
        if (c == '"' && tripled) {
          in = In::kTable;
          before = c;
          i += 2;
        }
        break;
      case In::kLongLiteral:
        if (c == '\'' && tripled) {
          in = In::kTable;
          before = c;
          i += 2;
        }
        break;
    }
  }
  return 0;
}

// Messages quote what the file holds (toml++ what it saw, line end and
// all; the loader a value or a path), and TOML escapes can put any control
// character there: written out, they keep the message on its one line.
std::string OneLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      constexpr char kHex[] = "0123456789ABCDEF";
      line += "\\x";
      line += kHex[(c >> 4) & 0xF];
      line += kHex[c & 0xF];
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace

std::string MachineFileError::Message() const {
  if (line > 0) return OneLine(file + ":" + std::to_string(line) + ": " + problem);
  return OneLine(file + ": " + problem);
}

std::optional<pc::MachineConfig> LoadMachineFile(const std::string& path,
                                                 MachineFileError& error) {
  error = MachineFileError{path, 0, ""};
  std::string text;
  if (!ReadWholeFile(path, text, error.problem)) return std::nullopt;

  if (const int64_t line = LineOfStrayNonAscii(text); line != 0) {
    Fail(error, line, "a character beyond ASCII outside a string or comment");
    return std::nullopt;
  }
  toml::table root;
  try {
    root = toml::parse(std::string_view(text), std::string_view(path));
  } catch (const toml::parse_error& parseError) {
    Fail(error, LineOf(parseError.source()),
         std::string(parseError.description()));
    return std::nullopt;
  }

  pc::MachineConfig config;
  config.sourceFile = path;
  if (!ReadMachine(root, fs::path(path).parent_path(), config, error)) {
    return std::nullopt;
  }
  return config;
}

// BRIMLET_DISK=image: a plain DOS PC with that image as BIOS disk 1, for
// a quick look at an image without writing a machine file.
std::optional<pc::MachineConfig> QuickMachine(const std::string& image,
                                              MachineFileError& error) {
  error.file = kDiskVariable;
  error.line = 0;
  pc::BiosDiskConfig disk;
  disk.image = fs::absolute(image).lexically_normal().string();
  const std::string problem = MeasureImage(disk.image, disk.imageBytes);
  if (!problem.empty()) {
    error.problem = disk.image + problem;
    return std::nullopt;
  }
  const uint64_t sectorCount = disk.imageBytes / kSectorSize;
  const pc::Geometry geometry = pc::DefaultBiosGeometry(sectorCount);
  disk.cylinders = geometry.cylinders;
  disk.heads = geometry.heads;
  disk.sectors = geometry.sectors;
  disk.totalSectors = sectorCount;
  pc::MachineConfig config;
  config.biosDisks.push_back(std::move(disk));
  return config;
}

std::optional<pc::MachineConfig> LoadMachine(MachineFileError& error) {
  const char* named = std::getenv(kMachineVariable);
  const char* quick = std::getenv(kDiskVariable);
  if (quick != nullptr && *quick != '\0') {
    if (named != nullptr && *named != '\0') {
      error.file = kDiskVariable;
      error.line = 0;
      error.problem = std::string("set either ") + kDiskVariable + " or " + kMachineVariable +
                      ", not both";
      return std::nullopt;
    }
    return QuickMachine(quick, error);
  }
  if (named != nullptr && *named != '\0') {
    std::optional<pc::MachineConfig> config = LoadMachineFile(named, error);
    // The file itself could not be read: say where its name came from.
    if (!config && error.line == 0) {
      error.problem += std::string(" (named by ") + kMachineVariable + ")";
    }
    return config;
  }
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(kDefaultMachineFile, ignored))) {
    return pc::MachineConfig{};
  }
  return LoadMachineFile(kDefaultMachineFile, error);
}

}  // namespace host
