#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXFolders.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

TEST(ORXFoldersTest, AgentFolderFromEnvironmentIsMadeAndEndsWithSlash) {
  test::TempDir dir;
  test::ScopedEnv env("ORX_AGENT_DIR", dir.file("a/b"));
  EXPECT_EQ(getTEKAgentDir(), dir.file("a/b/"));
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::string(ORXInstanceFolders().plugins()), dir.file("a/b/plugins"));
  EXPECT_EQ(ORXInstanceFolders().uploads().leaf("perfdata").str(), dir.file("a/b/uploads/perfdata"));
  test::ScopedEnv uploads("ORX_UPLOADS_DIR", "/elsewhere/up");
  EXPECT_EQ(ORXInstanceFolders().uploads().str(), "/elsewhere/up");
}

TEST(ORXFilesTest, OpenDirListsEntriesAndTellsFoldersApart) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  ::close(::open(dir.file("file").c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(::symlink("sub", dir.file("link").c_str()), 0);
  OpenDir walk(dir.path(), true);
  ASSERT_TRUE(walk);
  std::set<std::string> dirs, others;
  int dots = 0;
  while (walk.read()) {
    if (walk.isDots()) {
      ++dots;
      continue;
    }
    (walk.isDir() ? dirs : others).insert(walk.name());
  }
  EXPECT_EQ(dots, 2);
  EXPECT_EQ(dirs, std::set<std::string>{"sub"});
  EXPECT_EQ(others, (std::set<std::string>{"file", "link"}));
  EXPECT_FALSE(OpenDir(dir.file("missing"), true));
}

TEST(ORXFilesTest, TemporaryNamesAreReservedAndDistinct) {
  test::TempDir dir;
  std::string a, b;
  ASSERT_EQ(TemporaryFile::generateTmpName(a, dir.file("tekagent.sid.cache")), 0);
  ASSERT_EQ(TemporaryFile::generateTmpName(b, dir.file("tekagent.sid.cache")), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(dir.file("tekagent.sid.cache."), 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(removeFile(a), 0);
  EXPECT_NE(removeFile(a), 0);
  std::string c;
  EXPECT_NE(TemporaryFile::generateTmpName(c, dir.file("no/such/folder/x")), 0);
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace ORX
