/*
 * Runs the built program in a forked child whose output goes to files, then returns its exit code
 * and both texts. The command line and environment are laid out before the fork; the parent waits,
 * with or without a deadline, and reads the files only after the child is reaped. The other
 * functions split command lines and deal with the text the host adds on standard error.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_run {

Result RunBrimlet(const std::vector<std::string>& args, const Options& options) {
  TempDir scratch;
  const std::filesystem::path cwd = options.cwd.empty() ? scratch.path() : options.cwd;
  // The captures stay in the scratch folder even when options.cwd names another, so they do not
  // turn up among the files a test checks there. With files instead of pipes, the child cannot
  // block on a full pipe while the parent waits.
  const auto outPath = scratch / ".stdout";
  const auto errPath = scratch / ".stderr";

  ProgramCall call(args, options.env);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // _exit skips the exit handlers and the buffered output that the child copied from the test
    // process.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    call.Exec();
  }
  int status = 0;
  Result r;
  if (options.timeout.count() > 0) {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // Reaps the killed child, so that no zombie is left and nothing writes to the captures
        // while they are read.
        waitpid(pid, &status, 0);
        r.timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    waitpid(pid, &status, 0);
  }
  if (!r.timedOut) {
    // A death by signal is reported as a shell does it: SIGSEGV, 11, gives 139.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = testing_files::ReadFile(outPath);
  r.err = testing_files::ReadFile(errPath);
  return r;
}

ProgramCall::ProgramCall(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env)
    : args_{BRIMLET_BINARY}, env_{"PATH=/usr/bin:/bin"} {
  args_.insert(args_.end(), args.begin(), args.end());
  for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
  // Pointers are taken only once args_ and env_ are complete, since a push_back that reallocates
  // would move the strings and leave them dangling.
  for (auto& a : args_) argv_.push_back(a.data());
  for (auto& e : env_) envp_.push_back(e.data());
  argv_.push_back(nullptr);
  envp_.push_back(nullptr);
}

void ProgramCall::Exec() {
  execve(BRIMLET_BINARY, argv_.data(), envp_.data());
  _exit(127);
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string UsageHint() {
  const std::filesystem::path page =
      std::filesystem::path(BRIMLET_BINARY).parent_path() / "man" / "brimlet.1";
  // The build's paths hold nothing a shell would need quoted.
  return "brimlet: " + std::string(BRIMLET_BINARY) +
         " --help lists the tools; the manual: man -l " + page.string() + "\n";
}

bool OnlyHostNotes(const std::string& err) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("brimlet: ") && !line.starts_with("  ")) return false;
    // Bytes beyond ASCII may be the user's own, quoted back; control
    // characters never are (they are quoted as escapes).
    for (const char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) return false;
    }
  }
  // getline drops the newline, so a last line cut short would pass the loop; it is caught here.
  // Empty text passes.
  return err.empty() || err.back() == '\n';
}

}  // namespace testing_run
