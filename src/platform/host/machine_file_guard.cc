#include "platform/host/machine_file_guard.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace host::toml_checks {

// The first character a table had no case for, since the parse began.
char32_t unclassified = 0;

void Failed(const char* check, const char* file, int line) {
  throw LibraryFault{check, file, line};
}

bool Unclassified(char32_t c) noexcept {
#ifdef BRIMLET_TOML_TABLES_ABORT
  std::fprintf(stderr, "toml++ table has no case for U+%04X\n", static_cast<unsigned>(c));
  std::abort();
#else
  if (unclassified == 0) unclassified = c;
  return false;
#endif
}

}  // namespace host::toml_checks

namespace host {
namespace {

// The line of the first byte that is no part of well-formed UTF-8
// (overlong forms, surrogates and code points past U+10FFFF included), or
// 0 when the whole text is UTF-8. TOML is UTF-8 throughout; checked here,
// the parser's decoder never meets anything else.
int64_t LineOfBadUtf8(std::string_view text) {
  int64_t line = 1;
  for (size_t i = 0; i < text.size();) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead == '\n') ++line;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80;  // the range of the byte after the lead
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return line;
    }
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return line;
    for (size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return line;
    }
    i += length;
  }
  return 0;
}

// toml++ 3.3.0 reaches TOML_UNREACHABLE when it asks whether some
// characters beyond ASCII are blanks (see machine_file_toml.h, and its
// issues 190 and 295). It asks that of every character it
// looks at outside strings and comments, of the character after a
// backslash in a multi-line "..." string, and of the blanks a line-ending
// backslash skips. Nothing beyond ASCII belongs in those places in a
// machine file, so the first such character is refused before the parser
// sees the text. Its line, or 0 when there is none. A UTF-8 byte order mark
// at the very start is let through: the parser skips it.
//
// A quote opens a string only where a key or a value begins: at the start
// of a line or after "=", "[", "," or "{", and in a key after "." (blanks
// aside); so the scan keeps track of keys, values and the arrays and
// inline tables that values open. A value that begins with anything else
// (a number, a date, true) is one bare word up to a blank, "]", "}", ","
// or "#": the parser reads that far ahead to learn what kind of value it
// is, so nothing in the word opens a string, not even a quote after an
// "=". Where the scan and the parser part ways in a file that is no TOML,
// the parser stops at the first character it cannot take, before it looks
// at anything the scan took for a string.
int64_t LineOfStrayNonAscii(std::string_view text) {
  enum class In { kTable, kComment, kBasic, kLiteral, kLongBasic, kLongLiteral };
  In in = In::kTable;
  char before = '\n';           // the last character in kTable that is no blank
  bool inKey = true;            // before the "=" of a key = value
  bool inWord = false;          // in a bare value, up to its end
  std::vector<char> nesting;    // "[" and "{" that values opened
  bool escaped = false;         // the character after a backslash, in "..." and """..."""
  bool skippingBlanks = false;  // after a backslash that ends its line, in """..."""
  int64_t line = 1;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (size_t i = start; i < text.size(); ++i) {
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
        if (inWord) {
          if (!blank(c) && c != ']' && c != '}' && c != ',' && c != '#') {
            before = c;
            break;
          }
          inWord = false;
        }
        const bool opens = before == '\n' || before == '=' || before == '[' || before == ',' ||
                           before == '{' || (before == '.' && inKey);
        const char open = nesting.empty() ? '\0' : nesting.back();
        const bool structural = blank(c) || c == '[' || c == '{' || c == ']' || c == '}' ||
                                c == ',' || c == '#' || c == '"' || c == '\'';
        // In a value, anything but a string, an array or an inline table
        // where a value begins is a bare word.
        if (!inKey && !blank(c) &&
            (!structural || (!opens && c != ']' && c != '}' && c != ',' && c != '#'))) {
          inWord = true;
          before = c;
          break;
        }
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

// The line on which toml++ fails one of its own checks, as found when the
// whole text failed one: the first line that, added to those before it,
// makes the text fail a check, found by halving. Every try is a parse of
// its own, from a fresh parser; none is looked at but for how it ended.
int64_t LineOfLibraryFault(std::string_view text, std::string_view path) {
  std::vector<size_t> ends;  // where each line ends, its line feed included
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') ends.push_back(i + 1);
  }
  if (ends.empty() || ends.back() != text.size()) ends.push_back(text.size());
  auto faults = [&](size_t lines) {
    try {
      (void)toml::parse(text.substr(0, ends[lines - 1]), path);
    } catch (const toml::parse_error&) {
      return false;
    } catch (const toml_checks::LibraryFault&) {
      return true;
    }
    return false;
  };
  size_t good = 0;  // lines known to parse without a fault
  size_t bad = ends.size();
  while (bad - good > 1) {
    const size_t middle = good + (bad - good) / 2;
    (faults(middle) ? bad : good) = middle;
  }
  return static_cast<int64_t>(bad);
}

// The line of the first `c` in the text, encoded as UTF-8; 0 when none.
int64_t LineOfCodePoint(std::string_view text, char32_t c) {
  std::string bytes;
  if (c < 0x800) {
    bytes = {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
  } else if (c < 0x10000) {
    bytes = {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
             static_cast<char>(0x80 | (c & 0x3F))};
  } else {
    bytes = {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
             static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  const size_t at = text.find(bytes);
  if (at == std::string_view::npos) return 0;
  return 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
}

// For a parse that failed on line `line`: when that line gives a key a
// bare word (image = fat.img), which the parser reports as a boolean or a
// number it could not read: what to write instead. Empty otherwise.
std::string UnquotedString(std::string_view text, int64_t line) {
  size_t start = 0;
  for (int64_t n = 1; n < line; ++n) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) return {};
    ++start;
  }
  std::string_view row = text.substr(start, text.find('\n', start) - start);
  const size_t equals = row.find('=');
  if (equals == std::string_view::npos) return {};
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
      s.remove_suffix(1);
    }
    return s;
  };
  const std::string_view key = trim(row.substr(0, equals));
  std::string_view value = row.substr(equals + 1);
  value = trim(value.substr(0, value.find('#')));
  if (key.empty() || value.empty()) return {};
  if (std::string_view("\"'[{+-0123456789").find(value[0]) != std::string_view::npos) return {};
  for (const std::string_view word : {"true", "false", "inf", "nan"}) {
    if (value == word) return {};
  }
  return std::string(value) + " is no TOML value: a string is written in quotes (" +
         std::string(key) + " = \"" + std::string(value) + "\"), a truth value as true or false";
}

}  // namespace

bool ParseMachineText(std::string_view text, const std::string& path, toml::table& root,
                      MachineFileError& error) {
  const auto refuse = [&error](int64_t line, std::string problem) {
    error.line = line;
    error.problem = std::move(problem);
    return false;
  };
  if (const int64_t line = LineOfBadUtf8(text); line != 0) {
    return refuse(line, "not UTF-8: a byte that starts no character or ends one too soon");
  }
  constexpr const char* kStray = "a character beyond ASCII outside a string or comment";
  if (const int64_t line = LineOfStrayNonAscii(text); line != 0) return refuse(line, kStray);
  // After a failed check of the library, nothing the parse made is used:
  // `root` is only ever a whole, checked parse.
  toml_checks::unclassified = 0;
  try {
    root = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& parseError) {
    if (toml_checks::unclassified == 0) {
      const int64_t line = parseError.source().begin.line;
      const std::string quoted = UnquotedString(text, line);
      return refuse(line, quoted.empty() ? std::string(parseError.description()) : quoted);
    }
  } catch (const toml_checks::LibraryFault& fault) {
    const std::string where =
        std::filesystem::path(fault.file).filename().string() + ":" + std::to_string(fault.line);
    return refuse(
        LineOfLibraryFault(text, path),
        "no TOML that the parser can read (toml++ failed its own check at " + where + ")");
  }
  if (toml_checks::unclassified != 0) {
    return refuse(LineOfCodePoint(text, toml_checks::unclassified), kStray);
  }
  return true;
}

}  // namespace host
