#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

#include "ORXCommon/ORXUniqueFd.h"

namespace ORX {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A fresh descriptor of /dev/null. The test runs on one thread, so a number closed here is not
// reused behind its back before it is checked.
int openNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFdTest, DestructionClosesTheDescriptor) {
  const int fd = openNull();
  { UniqueFd owner(fd); }
  EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueFdTest, MoveHandsOverTheOnlyOwnership) {
  const int fd = openNull();
  UniqueFd first(fd);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), fd);

  const int other = openNull();
  UniqueFd third(other);
  third = std::move(second);  // closes what it held, takes over fd
  EXPECT_FALSE(isOpen(other));
  EXPECT_EQ(third.get(), fd);
  EXPECT_TRUE(isOpen(fd));
}

TEST(UniqueFdTest, ReleaseKeepsTheDescriptorOpenForTheCaller) {
  const int fd = openNull();
  int released = -1;
  {
    UniqueFd owner(fd);
    released = owner.release();
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_EQ(released, fd);
  EXPECT_TRUE(isOpen(fd));
  ::close(fd);
}

TEST(UniqueFdTest, ResetClosesTheOldDescriptorAndKeepsTheNew) {
  const int first = openNull();
  const int second = openNull();
  UniqueFd owner(first);
  owner.reset(second);
  EXPECT_FALSE(isOpen(first));
  EXPECT_EQ(owner.get(), second);
  owner.reset(second);  // the same descriptor again: kept, not closed
  EXPECT_TRUE(isOpen(second));
  owner.reset();
  EXPECT_FALSE(isOpen(second));
  EXPECT_FALSE(owner);
}

}  // namespace
}  // namespace ORX
