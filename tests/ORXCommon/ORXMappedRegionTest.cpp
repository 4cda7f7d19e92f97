// A mapping has one owner: it moves whole, and it is unmapped exactly when its owner lets go.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ORXCommon/ORXMappedRegion.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

// Whether the page at `address` is mapped in this process: msync fails with ENOMEM on memory
// that is not.
bool isMapped(void* address) {
  return ::msync(address, 1, MS_ASYNC) == 0 || errno != ENOMEM;
}

class ORXMappedRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_fd.reset(::open(m_dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(m_fd);
    ASSERT_EQ(::ftruncate(m_fd.get(), 8192), 0);
  }

  ORXMappedRegion mapped(size_t size = 4096) {
    ORXMappedRegion region;
    EXPECT_EQ(region.mapShared(m_fd.get(), size, PROT_READ | PROT_WRITE), 0);
    return region;
  }

  test::TempDir m_dir;
  UniqueFd m_fd;
};

TEST_F(ORXMappedRegionTest, MapsTheFileShared) {
  ORXMappedRegion region = mapped();
  ASSERT_TRUE(region);
  EXPECT_EQ(region.size(), 4096u);
  std::memcpy(region.address(), "abc", 3);
  char bytes[3] = {};
  ASSERT_EQ(::pread(m_fd.get(), bytes, 3, 0), 3);
  EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
}

TEST_F(ORXMappedRegionTest, DestructionAndResetUnmap) {
  void* address;
  {
    ORXMappedRegion region = mapped();
    address = region.address();
    EXPECT_TRUE(isMapped(address));
  }
  EXPECT_FALSE(isMapped(address));

  ORXMappedRegion region = mapped();
  address = region.address();
  region.reset();
  EXPECT_FALSE(region);
  EXPECT_EQ(region.size(), 0u);
  EXPECT_FALSE(isMapped(address));
}

TEST_F(ORXMappedRegionTest, MoveHandsOverTheOnlyOwnership) {
  ORXMappedRegion first = mapped();
  void* const address = first.address();
  ORXMappedRegion second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.address(), address);
  EXPECT_EQ(second.size(), 4096u);

  ORXMappedRegion third = mapped(8192);
  void* const replaced = third.address();
  third = std::move(second);  // unmaps what it held, takes over the other
  EXPECT_FALSE(isMapped(replaced));
  EXPECT_EQ(third.address(), address);
  EXPECT_EQ(third.size(), 4096u);
  EXPECT_TRUE(isMapped(address));

  ORXMappedRegion& same = third;
  third = std::move(same);  // a move onto itself keeps the mapping
  EXPECT_EQ(third.address(), address);
  EXPECT_TRUE(isMapped(address));
}

TEST_F(ORXMappedRegionTest, AFailedMapKeepsWhatWasHeld) {
  ORXMappedRegion region = mapped();
  void* const address = region.address();
  EXPECT_EQ(region.mapShared(-1, 4096, PROT_READ), EBADF);
  EXPECT_EQ(region.address(), address);
  EXPECT_TRUE(isMapped(address));
}

}  // namespace
}  // namespace ORX
