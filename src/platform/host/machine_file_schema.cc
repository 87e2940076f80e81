/*
 * Turns the parsed TOML tree into a pc::MachineConfig, driven by constant arrays that describe the
 * keys of each section. ReadMachine hands each top-level entry to the reader of its section;
 * ReadSection looks up the key's description, has ReadValue check the node into a Value, and only
 * then calls the description's store function. Disks and drives take two more steps in ReadDisk:
 * the image is located and measured, then the geometry left out is derived from it, so the order
 * of those calls matters. The first problem fills MachineFileError and comes back as false through
 * every caller, which can leave the config partly written.
 */
#include "platform/host/machine_file_schema.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host/machine_file_images.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Does two jobs as a `max`: no int64_t exceeds it, so the range check never refuses on it, and
// RangeText recognises it and leaves the upper bound out of the message.
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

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
  kGeometryModel,   // "" or "qemu"
  kSectorList,      // array of sector numbers, none negative
};

// A value that passed its key's check.
struct Value {
  // Only the members that the key's kind uses are set; the others keep these defaults.
  // StoreWindows relies on that: an empty "windows" text leaves major and minor at 0.
  int64_t number = 0;
  bool flag = false;
  std::string text;
  uint8_t major = 0;  // for the version kinds
  uint8_t minor = 0;
  std::vector<uint64_t> sectors;
};

// One row of a section's key table. `min` and `max` bound a kInteger, and `max` is the longest
// length of a kPrintable; the other kinds ignore both. `store` runs only on a value that ReadValue
// accepted, so it checks nothing itself.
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
// Takes a pointer to member apart: from &DosConfig::tickMs it yields DosConfig and the type of
// tickMs, so a row in a key table has to name only the member.
template <typename Class, typename Field>
struct MemberOf<Field Class::*> {
  using ClassType = Class;
  using FieldType = Field;
};
// Gives the store functions below their first parameter. StoreNumber<&DosConfig::tickMs> thus has
// exactly the type of Key<DosConfig>::store, and a row that names a member of another section's
// config does not compile.
template <auto member>
using ClassOf = typename MemberOf<decltype(member)>::ClassType;

template <auto member>
void StoreNumber(ClassOf<member>& config, const Value& value) {
  using Field = typename MemberOf<decltype(member)>::FieldType;
  // The cast narrows without a check, so a row's `min` and `max` must lie within the field's type.
  // With a `max` of 300 on an 8-bit field, 300 would be stored as 44.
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
  // The empty text is the switch: "" stores windows = false and version 0.0, while "3.10" stores
  // true, 3 and 10.
  dos.windows = !value.text.empty();
  dos.windowsMajor = value.major;
  dos.windowsMinor = value.minor;
}
void StoreStuck(pc::AtaDriveConfig& drive, const Value& value) {
  // CheckText lets only "always", "read" and "" through, so the last arm stands for "".
  drive.stuck = value.text == "always" ? pc::AtaStuck::kAlways
                : value.text == "read" ? pc::AtaStuck::kRead
                                       : pc::AtaStuck::kNone;
}

// Shared by both disk configs. For an ATA drive, DeriveGeometry reads this flag to choose between
// QEMU's guess and the default geometry, so it has to be stored before that call.
template <typename Config>
void StoreGeometryModel(Config& config, const Value& value) {
  config.qemuGeometry = value.text == "qemu";
}

using pc::AtaDriveConfig;
using pc::BiosDiskConfig;
using pc::DosConfig;

// A key absent from the file never reaches its store function, so its field keeps the default that
// the config type gives it. The order of the rows shows only in the list of known keys in the
// message about an unknown one.
const Key<DosConfig> kDosKeys[] = {
    {"version", Kind::kDosVersion, 0, 0, StoreDosVersion},
    {"windows", Kind::kWindowsVersion, 0, 0, StoreWindows},
    {"tick_ms", Kind::kInteger, 1, std::numeric_limits<uint32_t>::max(),
     StoreNumber<&DosConfig::tickMs>},
    {"map_bytes", Kind::kInteger, 0, 0xFFFF, StoreNumber<&DosConfig::mapBytes>},
};

// 0 sectors and 256 heads are outside what a BIOS may report, and allowed
// so that tests can model a BIOS that reports them anyway.
const Key<BiosDiskConfig> kBiosDiskKeys[] = {
    {"image", Kind::kImage, 0, 0, StoreText<&BiosDiskConfig::image>},
    {"cylinders", Kind::kInteger, 1, pc::kBiosMaxCylinders,
     StoreNumber<&BiosDiskConfig::cylinders>},
    {"heads", Kind::kInteger, 1, 256, StoreNumber<&BiosDiskConfig::heads>},
    {"sectors", Kind::kInteger, 0, pc::kBiosSectorsPerTrack, StoreNumber<&BiosDiskConfig::sectors>},
    {"extensions", Kind::kBool, 0, 0, StoreFlag<&BiosDiskConfig::extensions>},
    {"total_sectors", Kind::kInteger, 0, kNoLimit, StoreNumber<&BiosDiskConfig::totalSectors>},
    {"bad_sectors", Kind::kSectorList, 0, 0, StoreSectors<&BiosDiskConfig::badSectors>},
    {"read_only", Kind::kBool, 0, 0, StoreFlag<&BiosDiskConfig::readOnly>},
    {"geometry", Kind::kGeometryModel, 0, 0, StoreGeometryModel<BiosDiskConfig>},
};

// Geometry words are raw IDENTIFY words: 0 and odd values are allowed so
// that tests can model drives that report them.
const Key<AtaDriveConfig> kAtaDriveKeys[] = {
    {"image", Kind::kImage, 0, 0, StoreText<&AtaDriveConfig::image>},
    {"cylinders", Kind::kInteger, 0, 65535, StoreNumber<&AtaDriveConfig::cylinders>},
    {"heads", Kind::kInteger, 0, 65535, StoreNumber<&AtaDriveConfig::heads>},
    {"sectors", Kind::kInteger, 0, 65535, StoreNumber<&AtaDriveConfig::sectors>},
    {"lba_sectors", Kind::kInteger, 0, std::numeric_limits<uint32_t>::max(),
     StoreNumber<&AtaDriveConfig::lbaSectors>},
    {"multiple", Kind::kInteger, 0, 255, StoreNumber<&AtaDriveConfig::multiple>},
    {"max_multiple", Kind::kInteger, 0, 255, StoreNumber<&AtaDriveConfig::maxMultiple>},
    {"serial", Kind::kPrintable, 0, 20, StoreText<&AtaDriveConfig::serial>},
    {"model", Kind::kPrintable, 0, 40, StoreText<&AtaDriveConfig::model>},
    {"bad_sectors", Kind::kSectorList, 0, 0, StoreSectors<&AtaDriveConfig::badSectors>},
    {"stuck", Kind::kStuck, 0, 0, StoreStuck},
    {"read_only", Kind::kBool, 0, 0, StoreFlag<&AtaDriveConfig::readOnly>},
    {"legacy_commands", Kind::kBool, 0, 0, StoreFlag<&AtaDriveConfig::legacyCommands>},
    {"geometry", Kind::kGeometryModel, 0, 0, StoreGeometryModel<AtaDriveConfig>},
};

// ---- checking values --------------------------------------------------------

bool Fail(MachineFileError& error, int64_t line, std::string problem) {
  // Leaves error.file alone. The constant false lets callers report and leave in a single return
  // statement.
  error.line = line;
  error.problem = std::move(problem);
  return false;
}

// Parsed nodes carry 1-based lines, which is what MachineFileError::line expects.
int64_t LineOf(const toml::source_region& source) { return source.begin.line; }

std::string Quoted(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(text);
  quoted += '"';
  return quoted;
}

// "M.mm": a major number 0-255 and a minor of exactly two digits, as DOS
// and Windows report their versions (7.10 is major 7, minor 10).
bool ParseVersion(std::string_view text, uint8_t& major, uint8_t& minor) {
  const size_t dot = text.find('.');
  // Exactly two characters must follow the first dot, so "7.1" (dot at 1, size 3 instead of 4) is
  // refused and not read as minor 1 or 10. This test also keeps the two reads after the dot in
  // bounds and holds the major number to three digits, so majorValue cannot pass 999.
  if (dot == std::string_view::npos || dot == 0 || dot > 3 || text.size() != dot + 3) {
    return false;
  }
  int majorValue = 0;
  for (char c : text.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
    majorValue = majorValue * 10 + (c - '0');
  }
  const char tens = text[dot + 1];
  const char ones = text[dot + 2];
  // A second dot, as in "7.1.", passes the length test and is caught here as a non-digit.
  if (majorValue > 255 || tens < '0' || tens > '9' || ones < '0' || ones > '9') {
    return false;
  }
  // The outputs are written only after every test has passed, so a refused text leaves them
  // unchanged.
  major = static_cast<uint8_t>(majorValue);
  minor = static_cast<uint8_t>((tens - '0') * 10 + (ones - '0'));
  return true;
}

bool IsPrintableAscii(std::string_view text) {
  // Bytes of a character beyond ASCII fail either way: as negative values where char is signed, as
  // values above 0x7E where it is not. Empty text passes.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string RangeText(int64_t min, int64_t max) {
  if (max == kNoLimit) return "at least " + std::to_string(min);
  return "from " + std::to_string(min) + " to " + std::to_string(max);
}

// Shape check of the text kinds. False, with the problem in `problem`,
// when the text does not fit.
bool CheckText(Kind kind, int64_t max, const std::string& name, Value& value,
               std::string& problem) {
  auto refuse = [&problem](std::string why) {
    problem = std::move(why);
    return false;
  };
  const std::string& text = value.text;
  switch (kind) {
    case Kind::kImage:
      if (text.empty()) return refuse(name + " must name an image file or device");
      // The system takes a path up to its first NUL: another file.
      if (text.find('\0') != std::string::npos) {
        return refuse(name + " must not hold a NUL character");
      }
      return true;
    case Kind::kDosVersion:
      // The check is also the conversion: ParseVersion leaves the numbers in `value` for the store
      // function.
      if (ParseVersion(text, value.major, value.minor)) return true;
      return refuse(name + " must be \"M.mm\" (major 0-255, minor 00-99), not " + Quoted(text));
    case Kind::kWindowsVersion:
      // Empty text is accepted before ParseVersion could refuse it, and means no Windows.
      if (text.empty() || ParseVersion(text, value.major, value.minor)) {
        return true;
      }
      return refuse(name + " must be \"\" or \"M.mm\" (major 0-255, minor 00-99), not " +
                    Quoted(text));
    case Kind::kPrintable:
      // size() counts bytes, which equals characters here because the ASCII test comes first.
      if (IsPrintableAscii(text) && static_cast<int64_t>(text.size()) <= max) {
        return true;
      }
      return refuse(name + " must be printable ASCII of at most " + std::to_string(max) +
                    " characters");
    case Kind::kStuck:
      if (text.empty() || text == "always" || text == "read") return true;
      return refuse(name + " must be \"\", \"always\" or \"read\", not " + Quoted(text));
    case Kind::kGeometryModel:
      if (text.empty() || text == "qemu") return true;
      return refuse(name + " must be \"\" or \"qemu\", not " + Quoted(text));
    // ReadValue handles the remaining kinds itself. A new text kind needs its own case above, or
    // its text is accepted unchecked.
    default:
      return true;
  }
}

// Checks one key's value against its description; `name` is its dotted
// path as the messages show it.
template <typename Config>
bool ReadValue(const toml::node& node, int64_t line, const Key<Config>& key,
               const std::string& name, Value& value, MachineFileError& error) {
  switch (key.kind) {
    case Kind::kInteger: {
      // The type must match exactly: 16.0 and "16" are refused, not converted. as_integer() below
      // gives a null pointer for any other type, so this test has to come first.
      if (!node.is_integer()) {
        return Fail(error, line, name + " must be an integer");
      }
      value.number = node.as_integer()->get();
      // Both bounds are inclusive, and this is the check that StoreNumber's cast depends on.
      if (value.number < key.min || value.number > key.max) {
        return Fail(error, line,
                    name + " must be " + RangeText(key.min, key.max) + ", not " +
                        std::to_string(value.number));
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
        // The null test comes first because as_integer() yields null for an element of another
        // type, such as a string.
        if (sector == nullptr || sector->get() < 0) {
          // Reports the element's own line, not the key's, because an array may run over several
          // lines.
          return Fail(error, LineOf(element.source()),
                      name + " must hold sector numbers (integers, 0 or more)");
        }
        // Order and duplicates are kept, and the numbers are not compared with the size of the
        // disk, which is measured only later.
        value.sectors.push_back(static_cast<uint64_t>(sector->get()));
      }
      return true;
    }
    // Every kind without a case above is taken for text, so a new kind that is not text must get
    // its own case.
    default: {
      if (!node.is_string()) return Fail(error, line, name + " must be text");
      value.text = node.as_string()->get();
      if (std::string problem; !CheckText(key.kind, key.max, name, value, problem)) {
        return Fail(error, line, std::move(problem));
      }
      return true;
    }
  }
}

// A table's entries in the order they stand in the file, so that the first
// problem reported is the first one a reader meets.
std::vector<std::pair<const toml::key*, const toml::node*>> InFileOrder(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  // toml::table iterates in the order of its key names, hence the sort below. The pairs point into
  // `table`, which must outlive the result and stay unchanged while it is used.
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position& pa = a.first->source().begin;
    const toml::source_position& pb = b.first->source().begin;
    // The column decides between keys on one line, as in dos = { windows = "", version = "7.10" },
    // where windows comes first although version sorts before it by name.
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
bool ReadSection(const toml::table& table, const std::string& path, const std::string& header,
                 const Key<Config> (&keys)[count], Config& config, MachineFileError& error) {
  for (const auto& [name, node] : InFileOrder(table)) {
    const int64_t line = LineOf(name->source());
    // `name = name` gives the lambda a variable of its own, since C++ before C++20 does not allow
    // capturing a structured binding.
    const Key<Config>* key =
        std::find_if(std::begin(keys), std::end(keys),
                     [&, name = name](const auto& k) { return name->str() == k.name; });
    // Unknown keys are refused, not skipped, so a misspelt one cannot silently leave a default in
    // force.
    if (key == std::end(keys)) {
      return Fail(error, line,
                  "unknown key " + Quoted(name->str()) + " in " + header +
                      " (known: " + KnownKeys(keys) + ")");
    }
    // A fresh Value for each key, so that no sector list or version number carries over from the
    // key before.
    Value value;
    if (!ReadValue(*node, line, *key, path + "." + key->name, value, error)) {
      return false;
    }
    key->store(config, value);
  }
  return true;
}

// ---- images -----------------------------------------------------------------

// Makes the disk's image path absolute, from the machine file's folder, and
// measures the image.
bool FindImage(const toml::table& table, const std::string& path, const std::string& header,
               const fs::path& folder, std::string& image, uint64_t& bytes,
               MachineFileError& error) {
  // The table is asked only whether the key is there and on which line. The text itself is already
  // in `image`, stored by ReadSection, which therefore has to run first.
  const toml::node* node = table.get("image");
  if (node == nullptr) {
    // With no key to point at, the error names the line of the table.
    return Fail(error, LineOf(table.source()), header + " needs an image");
  }
  const int64_t line = LineOf(node->source());
  // Replaces the text as written with the full path: from folder /pc, "../img/c.img" becomes
  // /img/c.img. An absolute image path ignores the folder.
  image = ImagePath(folder, image);
  if (std::string problem; !MeasureImage(image, bytes, problem)) {
    // `problem` brings its own separator (": ..." or " is a folder, ..."), so nothing is put
    // between it and the image path.
    return Fail(error, line, path + ".image " + image + problem);
  }
  return true;
}

// The geometry keys `table` gives.
GivenGeometry GivenIn(const toml::table& table) {
  // Presence counts, not the value: `sectors = 0` is given and stays 0. That differs from
  // total_sectors and lba_sectors, where 0 asks DeriveGeometry to fill in the count.
  return {table.contains("cylinders"), table.contains("heads"), table.contains("sectors")};
}

// ---- sections ---------------------------------------------------------------

// A BIOS disk or an ATA drive: its keys, its image, and what it leaves out
// derived from the image. `path` and `header` as for ReadSection.
template <typename Config, size_t count>
bool ReadDisk(const toml::table& table, const std::string& path, const std::string& header,
              const Key<Config> (&keys)[count], const fs::path& folder, Config& disk,
              MachineFileError& error) {
  // The || keeps the order: FindImage works on the image text that ReadSection stored, and is not
  // reached when a key was refused.
  if (!ReadSection(table, path, header, keys, disk, error) ||
      !FindImage(table, path, header, folder, disk.image, disk.imageBytes, error)) {
    return false;
  }
  // The type of `disk` picks the overload. It needs the absolute path and the size from FindImage.
  // For example, a BIOS disk of 10321920 bytes without a partition table has 20160 sectors, which
  // gives 20 cylinders, 16 heads and 63 sectors. A number the file gives replaces only its own
  // field; the other two are not recomputed around it.
  DeriveGeometry(disk, GivenIn(table));
  return true;
}

bool ReadBiosDisk(const toml::table& table, const fs::path& folder, pc::BiosDiskConfig& disk,
                  MachineFileError& error) {
  // The path carries no index, so with several [[bios_disk]] tables only the line number in the
  // error tells which one is meant.
  return ReadDisk(table, "bios_disk", "[[bios_disk]]", kBiosDiskKeys, folder, disk, error);
}

bool ReadAtaDrive(const toml::table& table, const std::string& position, const fs::path& folder,
                  pc::AtaDriveConfig& drive, MachineFileError& error) {
  const std::string path = "ata." + position;
  return ReadDisk(table, path, "[" + path + "]", kAtaDriveKeys, folder, drive, error);
}

bool ReadBiosDisks(const toml::node& node, int64_t line, const fs::path& folder,
                   pc::MachineConfig& config, MachineFileError& error) {
  const toml::array* disks = node.as_array();
  // A single-bracket [bios_disk] is a table and not an array, so it is refused here with the right
  // spelling in the message.
  if (disks == nullptr) {
    return Fail(error, line, "bios_disk must be an array of tables, written [[bios_disk]]");
  }
  for (const toml::node& element : *disks) {
    const int64_t elementLine = LineOf(element.source());
    const toml::table* table = element.as_table();
    // Catches arrays of something else, such as bios_disk = [1, 2], which pass the array test
    // above.
    if (table == nullptr) {
      return Fail(error, elementLine,
                  "bios_disk must be an array of tables, written [[bios_disk]]");
    }
    // Tested before the table is read, so a disk over the limit is refused on its own line without
    // its image being looked at.
    if (config.biosDisks.size() == pc::kMaxBiosDisks) {
      return Fail(error, elementLine,
                  "too many [[bios_disk]] tables: at most " + std::to_string(pc::kMaxBiosDisks) +
                      " (drives 80h to 87h)");
    }
    pc::BiosDiskConfig disk;
    if (!ReadBiosDisk(*table, folder, disk, error)) return false;
    // Appended only once complete, and in file order, so the order of the tables decides the order
    // of the disks.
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
    // Positions are matched by exact name against the same array that supplies the slot number
    // below.
    const auto* position = std::find_if(
        std::begin(pc::kAtaPositionNames), std::end(pc::kAtaPositionNames),
        [&, name = name](const pc::AtaPositionName& known) { return name->str() == known.table; });
    if (position == std::end(pc::kAtaPositionNames)) {
      std::string known;
      for (const pc::AtaPositionName& each : pc::kAtaPositionNames) {
        known += known.empty() ? "" : ", ";
        known += each.table;
      }
      return Fail(error, driveLine,
                  "unknown ATA position " + Quoted(name->str()) + " (known: " + known + ")");
    }
    const toml::table* table = node->as_table();
    if (table == nullptr) {
      return Fail(error, driveLine, "ata." + std::string(position->table) + " must be a table");
    }
    pc::AtaDriveConfig drive;
    if (!ReadAtaDrive(*table, position->table, folder, drive, error)) return false;
    // The slot is the name's index in kAtaPositionNames, not the order in the file, so that array
    // and config.ata must list the positions in the same order. Slots the file does not mention
    // are left as they came in.
    config.ata[position - std::begin(pc::kAtaPositionNames)] = std::move(drive);
  }
  return true;
}

}  // namespace

// `config` should come in fresh: BIOS disks are appended to those already there, which also count
// towards the limit. An empty root is accepted and changes nothing.
bool ReadMachine(const toml::table& root, const fs::path& folder, pc::MachineConfig& config,
                 MachineFileError& error) {
  // Sections are read in file order too, so of two faulty sections the one that stands first is
  // reported.
  for (const auto& [name, node] : InFileOrder(root)) {
    const int64_t line = LineOf(name->source());
    if (name->str() == "dos") {
      const toml::table* dos = node->as_table();
      if (dos == nullptr) return Fail(error, line, "dos must be a table");
      // Writes straight into config.dos, unlike the disks, which are built in a local first; a
      // refusal halfway leaves the earlier keys stored.
      if (!ReadSection(*dos, "dos", "[dos]", kDosKeys, config.dos, error)) {
        return false;
      }
    } else if (name->str() == "bios_disk") {
      if (!ReadBiosDisks(*node, line, folder, config, error)) return false;
    } else if (name->str() == "ata") {
      if (!ReadAta(*node, line, folder, config, error)) return false;
    } else {
      // A misspelt section such as [[bios_disks]] is refused here, where ignoring it would start a
      // PC without that disk.
      return Fail(error, line,
                  "unknown key " + Quoted(name->str()) + " (known: dos, bios_disk, ata)");
    }
  }
  return true;
}

}  // namespace host
