#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

// Small writes are gathered and large ones go straight to the file; in
// whatever order they come, the file ends as the writes left it, also where
// they overlap, and a read in between sees every write before it.
TEST(HostFilesTest, GatheredAndLargeWritesKeepTheirOrder) {
  const std::string path = ::testing::TempDir() + "host_files_test." + std::to_string(::getpid());
  ::unlink(path.c_str());
  const platform::FileHandle file = platform::FileOpen(path, platform::FileMode::kCreate);
  ASSERT_NE(file, platform::kNoFile);
  std::vector<uint8_t> expected(50000, 0);
  struct Step {
    uint32_t offset;
    uint16_t count;
    uint8_t seed;
  };
  const Step steps[] = {
      {0, 512, 1},                        // gathered
      {512, 512, 2},                      // gathered, upwards
      {0, 40000, 3},                      // large, over both: they must not land after it
      {40000, 512, 4},                    // gathered again after the large one
      {1024, 512, 5},                     // gathered, inside what the large one wrote
      {9000, 36000, 6},                   // large, over the last two
      {45000, 512, 7},  {44488, 512, 8},  // downwards
  };
  for (const Step& s : steps) {
    const std::vector<uint8_t> data = Bytes(s.count, s.seed);
    ASSERT_TRUE(platform::FileWrite(file, s.offset, data.data(), s.count));
    std::copy(data.begin(), data.end(), expected.begin() + s.offset);
    // Read back the first 512 bytes of this step's place.
    std::vector<uint8_t> back(512);
    uint16_t done = 0;
    ASSERT_TRUE(platform::FileRead(file, s.offset, back.data(), 512, done));
    ASSERT_EQ(done, 512);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), expected.begin() + s.offset))
        << "after the write at " << s.offset;
  }
  // The last steps are read back only once the file is closed.
  const Step tail[] = {{2048, 512, 9}, {0, 33000, 10}, {33000, 512, 11}};
  for (const Step& s : tail) {
    const std::vector<uint8_t> data = Bytes(s.count, s.seed);
    ASSERT_TRUE(platform::FileWrite(file, s.offset, data.data(), s.count));
    std::copy(data.begin(), data.end(), expected.begin() + s.offset);
  }
  ASSERT_TRUE(platform::FileClose(file));
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  ::unlink(path.c_str());
  ASSERT_EQ(got.size(), 45512u);
  expected.resize(got.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
