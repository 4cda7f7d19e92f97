/*
 * Checks when a per-thread holder makes and deletes its instances, seen through a class that
 * counts both. A thread's first get() makes its instance, and destroyInstance() or the end of the
 * thread deletes it. Destroying the holder deletes no instance, so the tests that call get() on
 * the main thread call destroyInstance() before the holder goes. The counters are static, so the
 * fixture zeroes them before each of its tests.
 */
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "ORXCommon/ORXTLS.h"

namespace ORX {
namespace {

// Counts constructions and destructions; can be told to fail its next construction.
class Counted {
 public:
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<bool> failNext{false};

  Counted() {
    // The exchange clears the flag as it reads it, so one construction fails and the next
    // succeeds. The throw comes before the count, so a failed construction leaves made unchanged.
    if (failNext.exchange(false)) throw std::runtime_error("refused");
    ++made;
  }
  virtual ~Counted() { ++destroyed; }
};

class ORXTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Counted::made = 0;
    Counted::destroyed = 0;
  }
};

TEST_F(ORXTLSTest, OneInstancePerThread) {
  ORXTLS<Counted> holder;
  Counted* mine = &holder.get();
  EXPECT_EQ(&holder.get(), mine);
  Counted* theirs = nullptr;
  std::thread([&] {
    theirs = &holder.get();
    EXPECT_EQ(&holder.get(), theirs);
  }).join();
  // The other instance is already deleted, so only its address is compared. The first one was
  // alive throughout, so the two addresses cannot coincide.
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(Counted::made, 2);
  EXPECT_EQ(Counted::destroyed, 1) << "the other thread's instance ends with it";
  holder.destroyInstance();
  EXPECT_EQ(Counted::destroyed, 2);
}

TEST_F(ORXTLSTest, DestroyInstanceThenThreadEndDeletesOnce) {
  ORXTLS<Counted> holder;
  std::thread([&] {
    holder.get();
    holder.destroyInstance();
    EXPECT_EQ(Counted::destroyed, 1);
    holder.get();  // a fresh instance after the destruction
    EXPECT_EQ(Counted::made, 2);
    holder.destroyInstance();
  }).join();  // the platform's cleanup now finds an empty slot
  EXPECT_EQ(Counted::made, 2);
  EXPECT_EQ(Counted::destroyed, 2);

  std::thread([&] { holder.destroyInstance(); }).join();  // never called get()
  EXPECT_EQ(Counted::destroyed, 2);
  ORXTLS<Counted>::cleanupInstance(nullptr);
  EXPECT_EQ(Counted::destroyed, 2);
}

TEST_F(ORXTLSTest, FailedConstructionLeavesTheSlotEmpty) {
  ORXTLS<Counted> holder;
  Counted::failNext = true;
  EXPECT_THROW(holder.get(), std::runtime_error);
  EXPECT_EQ(Counted::made, 0);
  Counted& made = holder.get();  // tries again
  EXPECT_EQ(&holder.get(), &made);
  EXPECT_EQ(Counted::made, 1);
  holder.destroyInstance();
}

TEST_F(ORXTLSTest, DestroyingTheHolderDeletesOnlyTheKey) {
  auto holder = std::make_unique<ORXTLS<Counted>>();
  // Step 1 says the other thread has its instance, step 2 that the holder is gone. The thread must
  // outlive the holder, or its end would run the cleanup.
  std::atomic<int> step{0};
  Counted* theirs = nullptr;
  std::thread other([&] {
    theirs = &holder->get();
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  holder.reset();
  EXPECT_EQ(Counted::destroyed, 0);
  step = 2;
  other.join();
  EXPECT_EQ(Counted::destroyed, 0) << "a deleted key runs no cleanup";
  // With the key deleted, this pointer is the only way left to free the instance.
  delete theirs;
}

// The keys run out in the child process only, so other tests still get theirs.
TEST(ORXTLSDeathTest, EmptySlotAfterCreationEndsTheProcess) {
  // With every key of the process taken, the holder gets no slot and get() cannot store.
  EXPECT_DEATH(
      {
        pthread_key_t key;
        while (pthread_key_create(&key, nullptr) == 0) {
        }
        ORXTLS<Counted> holder;
        holder.get();
      },
      "ORXLibLocal: fatal abort at agent/core/src/ORXCommon/ORXTLS:59 in "
      "ORX::ORXTLS<class ORX::\\(anonymous namespace\\)::Counted>::get");
}

}  // namespace
}  // namespace ORX
