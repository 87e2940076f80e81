// Files and folders for every suite: whole-file reads and writes, line-end
// clean-up, and the temporary folder each test works in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_files {

// The file's bytes; `ok` is false (and the text empty) when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path, bool& ok);
// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// The same as bytes, as the emulated PC's tests hold a disk.
std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);
// `length` bytes from `offset` on, fewer where the file ends.
std::string ReadRange(const std::filesystem::path& path, uint64_t offset, uint64_t length);
bool WriteWholeFile(const std::filesystem::path& path, std::string_view bytes);

// DOS ends its lines with CR LF; the tests compare with LF.
std::string CrLfToLf(std::string_view text);

// A new folder `prefix-XXXXXX` under the system temp folder; empty, with
// the reason in `problem`, when it cannot be made.
std::filesystem::path MakeTempFolder(const std::string& prefix, std::string* problem = nullptr);

// A fresh folder under the system temp folder, removed by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "brimlet-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  void Write(const std::string& name, std::string_view bytes) const;
  std::string Read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testing_files
