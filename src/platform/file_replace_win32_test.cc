/*
 * Runs the file replacement and the user-folder lookup against the real Windows system. The first
 * test works in a folder under the system's temporary directory named after the process id, so
 * parallel runs do not collide, and removes it at the end.
 */
#include "platform/file_replace.h"

#include <windows.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/user_folders.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

TEST(FileReplaceWin32, ReplacesAnExistingFileAndLeavesNoTemporary) {
  fs::path dir = fs::temp_directory_path() / ("vantorel-replace-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  fs::path target = dir / "servers.json", temporary = dir / "servers.json.tmp";
  ASSERT_FALSE(replace_file(target, temporary, "old"));
  ASSERT_FALSE(replace_file(target, temporary, "new contents"));
  std::stringstream text;
  // The unnamed stream closes at the end of this statement, so the file is not held open when the
  // folder is deleted.
  text << std::ifstream(target, std::ios::binary).rdbuf();
  EXPECT_EQ(text.str(), "new contents");
  EXPECT_FALSE(fs::exists(temporary));
  auto error = replace_file(dir / "missing" / "x", dir / "missing" / "x.tmp", "x");
  ASSERT_TRUE(error);
  // rfind from position 0 tests for a prefix: the missing folder must already fail the first step,
  // the open.
  EXPECT_EQ(error->rfind("cannot open ", 0), 0u) << *error;
  fs::remove_all(dir);
}

TEST(UserFoldersWin32, SettingsLiveUnderRoamingApplicationData) {
  auto dir = configuration_directory();
  ASSERT_EQ(dir.index(), 0u);
  std::wstring path = std::get<fs::path>(dir).wstring();
  EXPECT_NE(path.find(L"\\AppData\\Roaming\\org.vantorel.desktop"), std::wstring::npos);
  auto home = home_folder();
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->is_absolute());
}

}  // namespace
}  // namespace vantorel
