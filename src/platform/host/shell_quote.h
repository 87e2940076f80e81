// A word as a shell reads it back: where the host shows a path or an
// argument to be typed again (a hint, the trace), a blank, a quote or a
// leading dash must not split it or change it.
#pragma once

#include <string>
#include <string_view>

namespace host {

// As it is when it holds only characters no shell treats specially; in
// single quotes otherwise; in $'...' with escapes when it holds a control
// character, so that the word stays on one line.
inline std::string ShellQuoted(std::string_view word) {
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:=+,@%-").find(static_cast<char>(c)) != std::string_view::npos;
  };
  bool allPlain = !word.empty() && word[0] != '=';
  bool control = false;
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    allPlain = allPlain && plain(u);
    control = control || u < 0x20 || u == 0x7F;
  }
  if (allPlain) return std::string(word);
  std::string out;
  if (!control) {
    out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  out = "$'";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace host
