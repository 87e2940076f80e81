// The files of a run: each has one role (a disk's image, the machine file,
// the trace, the mapfile, the dump's output, standard output), and none is
// given a second before anything is created or written; standard
// descriptors that were closed never take a disk's place; an output is one
// run's at a time; the mapfile names only sectors that are in the output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/disk_bytes.h"
#include "support/run_program.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;
using testing_shell::Sh;

constexpr int kSectors = 2048;  // 1 MiB: 2 cylinders of 16 heads and 63 sectors

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

class RunFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = testing_disk::PatternSectors(0, kSectors);
    dir_.Write("d.img", image_);
    dir_.Write("pc.toml", "[[bios_disk]]\nimage = \"d.img\"\n");
    dir_.Write("old.bin", "old dump");
  }
  Result Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env["BRIMLET_MACHINE"] = (dir_ / "pc.toml").string();
    return RunBrimlet(args, {dir_.path(), env});
  }
  // The program as sh starts it here, with disk 1 the image.
  std::string Program() const { return "BRIMLET_MACHINE=pc.toml " + Quoted(BRIMLET_BINARY); }
  std::string Sector(int lba) const { return image_.substr(512 * size_t(lba), 512); }

  TempDir dir_;
  std::string image_;
};

// ---- standard descriptors -------------------------------------------------

// With standard input, output or error closed, the program's messages go
// nowhere: never into the disk image, which would otherwise be the first
// file opened and take the closed number.
TEST_F(RunFilesTest, ClosedStandardDescriptorsNeverTakeADisk) {
  std::string forced = image_;
  forced.replace(512, 512, std::string(512, '\xF6'));
  const struct {
    std::string args;
    const std::string* image;  // the disk afterwards
  } runs[] = {
      {"1 0 0 1 '!f6' 2 12345678", &image_},             // refused: the hash
      {"1 0 0 2 '!f6' 2 00000000 force", &forced},       // written
      {"tolvask 1 0 0 1 2 +old.bin noheader", &image_},  // appended to old.bin
  };
  for (const char* closed : {">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(closed) + " " + run.args);
      dir_.Write("d.img", image_);
      dir_.Write("old.bin", "old dump");
      const auto sh = Sh(dir_, Program() + " " + run.args + " " + closed);
      EXPECT_TRUE(dir_.Read("d.img") == *run.image) << "the disk changed: " << sh.out;
      if (run.args.starts_with("tolvask")) {
        EXPECT_TRUE(dir_.Read("old.bin") == "old dump" + image_.substr(0, 1024));
      }
    }
  }
}

// ---- one role a file --------------------------------------------------------

// A file of the run named again in another role: refused before anything
// is created or written, with both roles named, then the tool's own message.
TEST_F(RunFilesTest, AFileNamedInASecondRoleIsNotWritten) {
  fs::create_symlink("new.bin", dir_ / "link.bin");  // not there yet
  const struct {
    std::string what;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string err;
    std::string out;
  } cases[] = {
      {"map = new output",
       {{"BRIMLET_MAPFILE", "new.bin"}},
       {"tolvask", "1", "0", "0", "1", "2", "new.bin"},
       "brimlet: new.bin is the mapfile and the dump's output; it is not written\n",
       "The output file cannot be opened.\n"},
      {"map = output by a link to a file not made yet",
       {{"BRIMLET_MAPFILE", "link.bin"}},
       {"tolvask", "1", "0", "0", "1", "2", "new.bin"},
       "brimlet: new.bin is the mapfile and the dump's output; it is not written\n",
       "The output file cannot be opened.\n"},
      {"map = appended output",
       {{"BRIMLET_MAPFILE", "old.bin"}},
       {"tolvask", "1", "0", "0", "1", "2", "+old.bin"},
       "brimlet: old.bin is the mapfile and the dump's output; it is not written\n",
       "The output file cannot be opened.\n"},
      {"trace = appended output",
       {{"BRIMLET_TRACE", "./old.bin"}},
       {"tolvask", "1", "0", "0", "1", "2", "+old.bin"},
       "brimlet: old.bin is the trace and the dump's output; it is not written\n",
       "The output file cannot be opened.\n"},
      {"map = machine file",
       {{"BRIMLET_MAPFILE", "pc.toml"}},
       {"tolvask", "1", "0", "0", "1", "2", "new.bin"},
       "brimlet: pc.toml is the machine file and the mapfile; it is not written\n",
       ""},
      {"map = trace",
       {{"BRIMLET_TRACE", "t.txt"}, {"BRIMLET_MAPFILE", "t.txt"}},
       {"tolvask", "1", "0", "0", "1", "2", "new.bin"},
       "brimlet: t.txt is the trace and the mapfile; it is not written\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Run(c.args, c.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(dir_.Read("old.bin"), "old dump");
    EXPECT_EQ(dir_.Read("pc.toml"), "[[bios_disk]]\nimage = \"d.img\"\n");
    EXPECT_FALSE(fs::exists(dir_ / "new.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "t.txt"));
    EXPECT_TRUE(dir_.Read("d.img") == image_);
  }
}

// Standard output appended to the dump's output or to a disk image would
// put the program's messages among the sectors.
TEST_F(RunFilesTest, StandardOutputIsNoFileOfTheRun) {
  auto sh = Sh(dir_, Program() + " tolvask 1 0 0 1 2 +old.bin noheader >>old.bin 2>err.txt");
  EXPECT_EQ(sh.exitCode, 1);
  EXPECT_EQ(dir_.Read("err.txt"),
            "brimlet: old.bin is standard output and the dump's output; it is not written\n");
  EXPECT_EQ(dir_.Read("old.bin"),
            "old dump"
            "The output file cannot be opened.\n");
  sh = Sh(dir_, Program() + " 1 0 0 2 '!f6' 2 00000000 force >>d.img 2>err.txt");
  EXPECT_EQ(sh.exitCode, 1);
  EXPECT_EQ(dir_.Read("err.txt"),
            "brimlet: " + (dir_ / "d.img").string() +
                " is standard output and the image of disk 1; it is not written\n");
  EXPECT_TRUE(dir_.Read("d.img") == image_);
}

// A loop device as the disk: its backing file is its image, and so is the
// backing file of the whole disk for one of its partitions.
TEST_F(RunFilesTest, ALoopDevicesBackingFileIsItsImage) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  auto sh = Sh(dir_,
               "printf 'start=63, type=6\\n' | sfdisk -q d.img >/dev/null 2>&1 && "
               "losetup -f -P --show d.img");
  if (sh.exitCode != 0) GTEST_SKIP() << "no loop device here: " << sh.out;
  const std::string loop = sh.out.substr(0, sh.out.find('\n'));
  struct Detach {
    std::string device;
    ~Detach() { std::system(("losetup -d " + device).c_str()); }
  } detach{loop};
  const std::string image = dir_.Read("d.img");
  std::vector<std::pair<std::string, std::string>> disks = {{loop, "disk 1"}};
  if (fs::exists(loop + "p1")) {
    disks.push_back({loop + "p1", "disk 1"});
  } else {
    std::printf("note: %sp1 did not appear; the partition case is left out\n", loop.c_str());
  }
  for (const auto& [device, name] : disks) {
    dir_.Write("pc.toml", "[[bios_disk]]\nimage = \"" + device + "\"\n");
    const struct {
      std::map<std::string, std::string> env;
      std::string output;
      std::string role;
    } cases[] = {
        {{{"BRIMLET_MAPFILE", "d.img"}}, "a.bin", "the mapfile"},
        {{{"BRIMLET_TRACE", "d.img"}}, "a.bin", "the trace"},
        {{}, "+d.img", "the dump's output"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(device + ": " + c.role);
      const Result r = Run({"tolvask", "1", "0", "0", "1", "2", c.output, "noheader"}, c.env);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "brimlet: d.img is the image of " + name + " and " + c.role +
                           "; it is not written\n");
      EXPECT_TRUE(dir_.Read("d.img") == image) << "the backing file changed";
      EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
    }
  }
}

// ---- one run a file ---------------------------------------------------------

// A dump appended to a file another run is writing waits for that run, and
// appends after what it wrote.
TEST_F(RunFilesTest, AnAppendWaitsForTheRunThatHoldsTheFile) {
  const auto sh = Sh(dir_,
                     "flock -x old.bin sh -c ': >locked; sleep 1; printf first >>old.bin' & "
                     "while [ ! -e locked ]; do sleep 0.01; done; " +
                         Program() +
                         " tolvask 1 0 0 1 2 +old.bin noheader >out.txt 2>err.txt; "
                         "echo $? >rc.txt; wait");
  if (dir_.Read("rc.txt").empty()) GTEST_SKIP() << "no flock(1) here: " << sh.out;
  EXPECT_EQ(dir_.Read("rc.txt"), "0\n");
  EXPECT_EQ(dir_.Read("out.txt"), "OK\n");
  EXPECT_EQ(dir_.Read("err.txt"),
            "brimlet: old.bin is in use by another run; waiting for it to finish\n");
  EXPECT_TRUE(dir_.Read("old.bin") == "old dumpfirst" + image_.substr(0, 1024));
}

// A signal while the run waits for a disk another run holds ends the wait at
// once, as programs end on that signal, and no output file is made.
TEST_F(RunFilesTest, ASignalEndsTheWaitForADisk) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    int lock = ::open((dir_ / "d.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0) << "cannot lock the image";
    const std::string err = (dir_ / "err.txt").string();
    fs::remove(err);  // what the run before said is not this run's word
    testing_run::ProgramCall call({"tolvask", "1", "0", "0", "1", "2", "a.bin"},
                                  {{"BRIMLET_MACHINE", (dir_ / "pc.toml").string()}});
    const std::string cwd = dir_.path().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
      ::dup2(fd, 2);
      call.Exec();
    }
    // Until it says that it waits.
    for (int i = 0; i < 500 && dir_.Read("err.txt").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, sig);
    // A run that keeps waiting is let go after a while, to fail below.
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (i == 299) {
        ::close(lock);
        lock = -1;
        ::waitpid(pid, &status, 0);
      }
    }
    if (lock >= 0) ::close(lock);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    const std::string image = (dir_ / "d.img").string();
    EXPECT_EQ(dir_.Read("err.txt"),
              "brimlet: " + image + " is in use by another run; waiting for it to finish\n" +
                  "brimlet: interrupted while waiting for " + image + "; nothing was written\n");
    EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
  }
}

// ---- the mapfile --------------------------------------------------------------

struct MapBlock {
  int64_t first;
  int64_t count;
  char status;
};

// The blocks of a mapfile, in sectors; its status line's position in bytes.
std::vector<MapBlock> Blocks(const std::string& map, uint64_t* position = nullptr) {
  std::vector<MapBlock> blocks;
  const std::regex block(R"(^0x([0-9A-F]+)  0x([0-9A-F]+)  ([-+?*/])$)");
  const std::regex status(R"(^0x([0-9A-F]+)     ([-+?*/FG])               1$)");
  size_t at = 0;
  while (at < map.size()) {
    const size_t end = map.find('\n', at);
    const std::string line = map.substr(at, end - at);
    at = end == std::string::npos ? map.size() : end + 1;
    std::smatch m;
    if (std::regex_match(line, m, block)) {
      blocks.push_back({static_cast<int64_t>(std::stoull(m[1], nullptr, 16) / 512),
                        static_cast<int64_t>(std::stoull(m[2], nullptr, 16) / 512), m[3].str()[0]});
    } else if (position && std::regex_match(line, m, status)) {
      *position = std::stoull(m[1], nullptr, 16);
    }
  }
  return blocks;
}

// Every sector the map marks read is in the output, at its place, as the
// disk holds it; returns how many it marks read.
int64_t CheckReadSectorsAreStored(const std::string& map, const std::string& output, int64_t first,
                                  size_t base, const std::string& image) {
  int64_t read = 0;
  for (const MapBlock& b : Blocks(map)) {
    if (b.status != '+') continue;
    for (int64_t s = b.first; s < b.first + b.count; ++s, ++read) {
      const size_t at = base + 512 * size_t(s - first);
      EXPECT_TRUE(output.size() >= at + 512 && output.compare(at, 512, image, 512 * s, 512) == 0)
          << "sector " << s << " is marked read but is not in the output";
    }
  }
  return read;
}

// With a map the output is made at its full size before anything is read:
// one that a file-size limit cannot take ends the dump there, with its own
// message and 1 (not killed by SIGXFSZ), and leaves neither output nor map.
TEST_F(RunFilesTest, AnOutputPastTheSizeLimitEndsTheMappedDumpAtOnce) {
  for (const char* direction : {"", " backwards"}) {
    SCOPED_TRACE(direction);
    const auto sh = Sh(dir_, "ulimit -f 100; BRIMLET_MAPFILE=m.txt " + Program() +
                                 " tolvask 1 0 0 1 600 a.bin" + direction + " 2>&1; echo rc=$?");
    EXPECT_EQ(sh.out, "Error writing the output file.\nrc=1\n");
    EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "m.txt"));
  }
}

// The map of a dump stopped by a signal is what it did, ? for the rest.
TEST_F(RunFilesTest, AStoppedDumpMapsWhatItDid) {
  // Ticks of 1 ms: the map is brought up to date every 30 ms, and the
  // dump is stopped once it calls sectors read.
  dir_.Write("pc.toml", "[dos]\ntick_ms = 1\n[[bios_disk]]\nimage = \"big.img\"\n");
  ASSERT_EQ(Sh(dir_, "truncate -s 1G big.img").exitCode, 0);
  const auto sh = Sh(dir_, "BRIMLET_MAPFILE=m.txt " + Program() +
                               " tolvask 1 0 0 1 2000000 a.bin noheader 2>err.txt & "
                               "until grep -q '  +$' m.txt 2>/dev/null; do sleep 0.01; done; "
                               "kill -TERM $!; "
                               "wait $!; echo rc=$?");
  EXPECT_TRUE(sh.out.ends_with("rc=143\n")) << sh.out;
  const std::string map = dir_.Read("m.txt"), out = dir_.Read("a.bin");
  EXPECT_NE(map.find("# Stopped after "), std::string::npos) << map;
  const std::vector<MapBlock> blocks = Blocks(map);
  ASSERT_EQ(blocks.size(), 2u) << map;
  EXPECT_EQ(blocks[0].status, '+');
  EXPECT_EQ(blocks[1].status, '?');
  EXPECT_EQ(blocks[0].first + blocks[0].count, blocks[1].first);
  EXPECT_EQ(blocks[1].first + blocks[1].count, 2000000);
  EXPECT_LE(static_cast<size_t>(blocks[0].count) * 512, out.size());
}

// Where the map cannot go: a missing folder is found before the dump reads
// anything; a file system that fills up during the dump keeps the old map
// and fails the run with the true reason.
TEST_F(RunFilesTest, AMapThatCannotBeWrittenIsSaidAtOnceOrKeepsTheOldOne) {
  Result r =
      Run({"tolvask", "1", "0", "0", "1", "2", "a.bin"}, {{"BRIMLET_MAPFILE", "nowhere/m.txt"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "brimlet: nowhere/m.txt: the mapfile cannot be written (No such file or directory)\n");
  EXPECT_FALSE(fs::exists(dir_ / "a.bin"));

  fs::create_directory(dir_ / "small");
  if (Sh(dir_, "mount -t tmpfs -o size=256k tmpfs small").exitCode != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { std::system(("umount " + at.string()).c_str()); }
  } unmount{dir_ / "small"};
  r = Run({"tolvask", "1", "0", "0", "1", "1000", "small/a.bin", "noheader"},
          {{"BRIMLET_MAPFILE", "small/m.txt"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Error writing the output file.\n");
  EXPECT_EQ(r.err,
            "brimlet: small/m.txt: the mapfile could not be written (No space left on device); "
            "the old one is kept\n");
  // The map kept is the last one written, true of the output.
  const std::string map = dir_.Read("small/m.txt");
  EXPECT_NE(map.find("#      pos        size  status\n"), std::string::npos) << map;
  CheckReadSectorsAreStored(map, dir_.Read("small/a.bin"), 0, 0, image_);
  EXPECT_EQ(fs::directory_iterator(dir_ / "small") == fs::directory_iterator(), false);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "small")) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u) << "the map's new file was left behind";
}

// A closed pipe on standard output fails the result line, not the run's
// other outcomes: the unreadable sectors and the map still come out.
TEST_F(RunFilesTest, AClosedPipeLosesNeitherTheMapNorTheList) {
  dir_.Write("pc.toml", "[[bios_disk]]\nimage = \"d.img\"\nbad_sectors = [3]\n");
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::close(pipeEnds[0]);
  const std::string err = (dir_ / "err.txt").string();
  testing_run::ProgramCall call(
      {"tolvask", "1", "0", "0", "1", "8", "a.bin"},
      {{"BRIMLET_MACHINE", (dir_ / "pc.toml").string()}, {"BRIMLET_MAPFILE", "m.txt"}});
  const std::string cwd = dir_.path().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
    ::dup2(pipeEnds[1], 1);
    ::dup2(fd, 2);
    call.Exec();
  }
  ::close(pipeEnds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(dir_.Read("err.txt"), "brimlet: 1 sector could not be read: 3\n");
  EXPECT_NE(dir_.Read("m.txt").find("0x00000600  0x00000200  -\n"), std::string::npos);
}

// A backward dump of one sector stands at that sector, as every backward
// dump stands at the last sector it took.
TEST_F(RunFilesTest, AOneSectorBackwardDumpStandsAtItsSector) {
  const Result r = Run({"tolvask", "1", "0", "0", "5", "1", "a.bin", "backwards"},
                       {{"BRIMLET_MAPFILE", "m.txt"}});
  EXPECT_EQ(r.out, "OK\n");
  uint64_t position = 0;
  const std::vector<MapBlock> blocks = Blocks(dir_.Read("m.txt"), &position);
  EXPECT_EQ(position, 4u * 512);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].first, 4);
}

}  // namespace
