/*
 * Checks the settings singleton in process, then the library's C interface from outside. The first
 * cases cover the default values, the path set through the C call, and the point in the teardown
 * at which the settings go. The later ones run nm and cc through the shell and judge them by the
 * ok flag and the captured output.
 */
#include "main/SettingsManager.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "RuntimeTestSupport.h"
#include "main/SVService.h"

namespace {

TEST(SettingsManagerTest, LibraryDefaults) {
  CSettingsManager* settings = CSettingsManager::Singleton::Instance();
  EXPECT_EQ(settings->m_MaxDownloads, 10);
  EXPECT_EQ(settings->m_MaxUploads, 10);
  EXPECT_EQ(settings->m_LocalPort, 52228);
  EXPECT_EQ(settings->m_AppDataDir, "");
}

TEST(SettingsManagerTest, SetAppDataDirCopiesThePath) {
  std::string path = "/some/where/Drovana";
  SMSetAppDataDir(path.c_str());
  // Overwrites the caller's string, so a setter that had kept only the pointer would fail the next
  // check.
  path.assign("changed");
  EXPECT_EQ(CSettingsManager::Singleton::Instance()->m_AppDataDir, "/some/where/Drovana");
  SMSetAppDataDir(nullptr);  // tolerated: no folder
  EXPECT_EQ(CSettingsManager::Singleton::Instance()->m_AppDataDir, "");
}

// Readers with longevities below 190 still find the settings at teardown;
// services above 190 outlive them.
struct Reader180 {
  // Both flags start opposite to what the test expects, so a destructor that never runs fails it
  // too.
  ~Reader180() { settingsAlive = CSettingsManager::Singleton::IsCreated(); }
  static inline bool settingsAlive = false;
};
struct Service200 {
  ~Service200() { settingsAlive = CSettingsManager::Singleton::IsCreated(); }
  static inline bool settingsAlive = true;
};

TEST(SettingsManagerTest, TornDownAtLongevity190) {
  sti::CSingleton<Service200, sti::CMutex, 200u>::Instance();
  CSettingsManager::Singleton::Instance();
  sti::CSingleton<Reader180, sti::CMutex, 180u>::Instance();
  // Lower longevity goes first: 180 sees the settings alive, 190 is the settings, 200 finds them
  // gone.
  Finalize();
  EXPECT_TRUE(Reader180::settingsAlive);
  EXPECT_FALSE(Service200::settingsAlive);
  EXPECT_FALSE(CSettingsManager::Singleton::IsCreated());
}

TEST(CInterfaceTest, ExportsAreVisibleInTheSharedLibrary) {
  bool ok = false;
  std::string symbols =
      codectest::capture(std::string("nm -D --defined-only '") + DROVANA_LIBRARY_PATH + "' 2>&1", &ok);
  ASSERT_TRUE(ok) << symbols;
  // T marks a global code symbol; the closing newline rejects longer names that merely begin the
  // same way.
  for (const char* name : {" T SMSetAppDataDir\n", " T Finalize\n"}) {
    EXPECT_NE(symbols.find(name), std::string::npos) << name;
  }
  // C++ internals stay hidden.
  EXPECT_EQ(symbols.find("CSettingsManager"), std::string::npos);
  // Mangled C++ names still contain the plain identifier, so no demangling is needed.
  EXPECT_EQ(symbols.find("SingletonManager"), std::string::npos);
}

TEST(CInterfaceTest, PublicHeaderCompilesAsC) {
  bool ok = false;
  codectest::capture("command -v cc 2>&1", &ok);
  if (!ok) GTEST_SKIP() << "no C compiler";
  testsupport::TempDir dir;
  std::string source = dir.file("uses_header.c");
  // The double include proves that the header tolerates repetition, and the calls that both
  // functions are declared for C.
  testsupport::writeFile(source,
                         "#include \"main/SVService.h\"\n"
                         "#include \"main/SVService.h\"\n"
                         "int main(void) { SMSetAppDataDir(\"x\"); Finalize(); return 0; }\n");
  std::string root = DROVANA_SOURCE_DIR;
  // Only syntax and types are checked, so nothing is linked; any warning counts as failure.
  std::string output =
      codectest::capture("cc -std=c99 -pedantic-errors -Wall -Werror -fsyntax-only -I'" + root +
                             "/DrovanaLib' -I'" + root + "/DrovanaLib/include' '" + source + "' 2>&1",
                         &ok);
  EXPECT_TRUE(ok) << output;
}

}  // namespace
