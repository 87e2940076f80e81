// Built with the flags of the build and -static-pie, then run: what brimlet
// needs of its runtime before and after main must work when linked so.
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Started {
  Started() : text("started") {}
  std::string text;
};

Started started;
thread_local int perThread = 7;

}  // namespace

int main(int argc, char**) {
  std::vector<std::string> words(static_cast<unsigned>(argc) + 1, started.text);
  std::printf("%s %d\n", words.back().c_str(), perThread);
  return words.back() == "started" && perThread == 7 ? 0 : 1;
}
