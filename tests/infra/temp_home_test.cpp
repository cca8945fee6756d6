#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace orrivel::testing {
namespace {

// Two writers replace one file over and over while a reader reads it: every read is one of the
// two contents whole (a file truncated and then written would show empty or cut short), the
// writers' temporaries never meet, and none is left behind.
TEST(ReplaceFile, AReaderMeetsOneWholeFileWhileTwoWritersReplaceIt) {
  TempHome home;
  const auto file = home.path() / "shared" / "net.json";
  const std::string first(256 * 1024, 'a'), second(256 * 1024, 'b');
  replace_file(file, first);

  std::atomic<int> writing{2};
  std::vector<std::thread> writers;
  for (const std::string* text : {&first, &second})
    writers.emplace_back([&, text] {
      for (int i = 0; i < 200; ++i) replace_file(file, *text);
      --writing;
    });
  int reads = 0, torn = 0;
  while (writing > 0) {
    const std::string got = read_file(file);
    ++reads;
    if (got != first && got != second) ++torn;
  }
  for (auto& w : writers) w.join();

  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"net.json"});
}

}  // namespace
}  // namespace orrivel::testing
