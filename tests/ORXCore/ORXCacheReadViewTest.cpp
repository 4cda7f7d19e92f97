// A read view that lets go of its file: it reads the state its lock held, from a private copy,
// while writers lock and change the file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCore/internal/ORXCacheReadView.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

// Whether another open of `path` gets its exclusive lock at once.
bool lockableAtOnce(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(ORXCacheReadViewTest, ADetachedViewReadsTheFileAsItWasWithoutItsLock) {
  // Empty, smaller than a page, and neither a whole number of pages nor of megabytes.
  for (const size_t size : {size_t{0}, size_t{1000}, (size_t{3} << 20) + 7}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string path = dir.file("cache");
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    {
      const UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(out);
      ASSERT_EQ(::write(out.get(), bytes.data(), size), static_cast<ssize_t>(size));
    }
    const std::set<std::string> before = namesIn(dir.path());
    ORXCacheReadView view;
    ASSERT_EQ(view.open(path, true), 0);
    EXPECT_FALSE(lockableAtOnce(path)) << "the open view holds the shared lock";
    ASSERT_EQ(view.detach(), 0);
    EXPECT_TRUE(view.detached());
    EXPECT_TRUE(lockableAtOnce(path)) << "a detached view holds no lock";
    EXPECT_EQ(namesIn(dir.path()), before) << "the copy has no name";
    // A writer changes the file: the view still reads the state it copied.
    {
      const UniqueFd out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(out);
      const std::string other(size + 100, 'x');
      ASSERT_EQ(::pwrite(out.get(), other.data(), other.size(), 0),
                static_cast<ssize_t>(other.size()));
    }
    ASSERT_EQ(view.size(), size);
    EXPECT_TRUE(size == 0 || std::memcmp(view.data(), bytes.data(), size) == 0);
    view.releaseResident();  // pages dropped are read again from the copy
    EXPECT_TRUE(size == 0 || std::memcmp(view.data(), bytes.data(), size) == 0);
    view.close();
    EXPECT_FALSE(view.detached());
  }
}

// A place that cannot hold the copy (here the file's folder, gone meanwhile) is passed over for
// the next one, $TMPDIR, where the copy gets no name either.
TEST(ORXCacheReadViewTest, AFolderThatCannotHoldTheCopyIsPassedOver) {
  TempDir dir, tmp;
  const std::string folder = dir.file("gone");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/cache";
  const std::string bytes(100000, 'c');
  {
    const UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ORXCacheReadView view;
  ASSERT_EQ(view.open(path, true), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  const ScopedEnv tmpdir("TMPDIR", tmp.path());
  const std::set<std::string> before = namesIn(tmp.path());
  ASSERT_EQ(view.detach(), 0) << getErrorMessage();
  EXPECT_EQ(namesIn(tmp.path()), before);
  ASSERT_EQ(view.size(), bytes.size());
  EXPECT_EQ(std::memcmp(view.data(), bytes.data(), bytes.size()), 0);
}

}  // namespace
}  // namespace ORX
