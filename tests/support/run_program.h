// Runs the built host program as a user would and collects what it did.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_run {

struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

struct Options {
  std::filesystem::path cwd;                  // default: a fresh temp folder
  std::map<std::string, std::string> env;     // added to a clean environment
};

Result RunBrimlet(const std::vector<std::string>& args, const Options& options = {});

// A fresh folder under the system temp folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testing_run
