/*
 * Reads and writes files in binary mode and ties a temporary folder's life to a TempDir object.
 * ReadFile and ReadBytes go through ReadWholeFile but drop its flag, so a missing file looks like
 * an empty one. MakeTempFolder signals failure with an empty path, which the TempDir constructor
 * turns into an exception.
 */
#include "support/files.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_files {

std::string ReadWholeFile(const std::filesystem::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadFile(const std::filesystem::path& path) {
  bool ok = false;
  return ReadWholeFile(path, ok);
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  const std::string bytes = ReadFile(path);
  return {bytes.begin(), bytes.end()};
}

std::string ReadRange(const std::filesystem::path& path, uint64_t offset, uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  // Cuts the buffer to what was read: offset 8 and length 5 in a 10-byte file give 2 bytes.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

bool WriteWholeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string CrLfToLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before LF is dropped, so a lone or final CR stays and CR CR LF becomes CR
    // LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::filesystem::path MakeTempFolder(const std::string& prefix, std::string* problem) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so pattern then holds the real folder name.
  if (error || mkdtemp(pattern.data()) == nullptr) {
    // errno is saved before the message is built, since those calls may change it.
    const int why = error ? error.value() : errno;
    if (problem) {
      *problem = "cannot make a folder under " + base.string() + ": " + std::strerror(why);
    }
    return {};
  }
  return pattern;
}

TempDir::TempDir(const std::string& prefix) {
  std::string problem;
  path_ = MakeTempFolder(prefix, &problem);
  // Throwing here means the destructor never runs with an empty path.
  if (path_.empty()) throw std::runtime_error(problem);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, std::string_view bytes) const {
  WriteWholeFile(path_ / name, bytes);
}

std::string TempDir::Read(const std::string& name) const { return ReadFile(path_ / name); }

}  // namespace testing_files
