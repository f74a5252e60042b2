#include "shell/atomic_write.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vantorel::shell {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AtomicWrite, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  char pattern[] = "/tmp/vantorel-save-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path target = dir / "web.log";
  std::ofstream(target) << "old";
  const std::string text = std::string("line \xC3\xA9\n", 8) + std::string(3 << 20, 'x');
  EXPECT_EQ(write_file_atomically(target.string(), text), std::nullopt);
  EXPECT_EQ(read(target), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A folder that cannot be written keeps nothing and says why.
  const fs::path missing = dir / "no-such-folder" / "x.log";
  auto error = write_file_atomically(missing.string(), "x");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "Could not save " + missing.string() + ": No such file or directory.");
  // A target that is a folder: the rename fails and the temporary file goes.
  fs::create_directory(dir / "folder");
  EXPECT_TRUE(write_file_atomically((dir / "folder").string(), "x").has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantorel::shell
