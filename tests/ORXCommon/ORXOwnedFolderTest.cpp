// An owned folder is made private, and one that would lie in a folder others can change is
// refused before anything is made. (The refusals of the folder itself are tested through the
// events folder, its user, in ORXNamedEventTest.)
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXOwnedFolder.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

TEST(ORXOwnedFolderTest, AMissingFolderIsMadePrivate) {
  test::TempDir dir;
  const std::string path = dir.file("mine");
  ORXOwnedFolderPtr folder;
  ASSERT_EQ(ORXOwnedFolder::open(path, ::geteuid(), "test folder", true, folder), 0)
      << getErrorMessage();
  struct stat st {};
  ASSERT_EQ(::fstat(folder->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(folder->dev(), st.st_dev);
  EXPECT_EQ(folder->ino(), st.st_ino);
  EXPECT_EQ(folder->path(), path);
  EXPECT_TRUE(ORXOwnedFolder::isPrivate(path, ::geteuid()));
}

TEST(ORXOwnedFolderTest, AParentOthersCanWriteIsRefusedBeforeAnythingIsMade) {
  test::TempDir dir;
  const std::string parent = dir.file("shared");
  ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
  const std::string path = parent + "/mine";
  ORXOwnedFolderPtr folder;
  EXPECT_EQ(ORXOwnedFolder::open(path, ::geteuid(), "test folder", true, folder), EPERM);
  EXPECT_EQ(folder, nullptr);
  const std::string message = getErrorMessage();
  EXPECT_EQ(message.rfind("test folder '" + path + "' would lie in '" + parent + "'", 0), 0u)
      << message;
  struct stat st {};
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "nothing made";
  // Without the parent check, the same folder is made.
  EXPECT_EQ(ORXOwnedFolder::open(path, ::geteuid(), "test folder", false, folder), 0)
      << getErrorMessage();
}

}  // namespace
}  // namespace ORX
