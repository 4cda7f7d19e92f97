// Calls interrupted by a signal are made again; every other result comes back as it is.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <thread>

#include "ORXCommon/ORXRaceAnnotations.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX {
namespace {

// A call that is interrupted `interruptions` times, then ends with `result` and `error`.
struct Scripted {
  int interruptions;
  int result;
  int error;
  int calls = 0;

  int operator()() {
    ++calls;
    if (calls <= interruptions) {
      errno = EINTR;
      return -1;
    }
    errno = error;
    return result;
  }
};

struct Case {
  const char* name;
  int interruptions;
  int result;
  int error;
};

TEST(ORXSysCallTest, RetriesOnlyWhileTheCallIsInterrupted) {
  const Case cases[] = {
      {"SucceedsAtOnce", 0, 7, 0},
      {"SucceedsAfterThreeSignals", 3, 0, 0},
      {"FailsWithItsOwnError", 0, -1, EBADF},
      {"FailsAfterASignal", 1, -1, EAGAIN},
      {"AnotherNegativeResultIsNoSignal", 0, -2, EINTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted call{c.interruptions, c.result, c.error};
    errno = 0;
    EXPECT_EQ(retryOnEintr(call), c.result);
    EXPECT_EQ(call.calls, c.interruptions + 1);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

TEST(ORXSysCallTest, CodeReturningCallsAreRetriedWhileTheyReturnEintr) {
  int calls = 0;
  EXPECT_EQ(retryOnEintrCode([&] { return ++calls < 3 ? EINTR : 0; }), 0);
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_EQ(retryOnEintrCode([&] { return ++calls, ENOSPC; }), ENOSPC);
  EXPECT_EQ(calls, 1);
}

std::atomic<int> g_handled{0};
void countSignal(int) {
  g_handled.fetch_add(1, std::memory_order_relaxed);
}

// A read blocked on an empty pipe, hit by signals whose handler does not restart calls: each
// one that lands inside the read makes it fail with EINTR, and the retry reads on until the
// byte comes.
TEST(ORXSysCallTest, ABlockedReadOutlastsSignals) {
#ifdef ORX_TSAN
  GTEST_SKIP() << "ThreadSanitizer holds a signal back until the blocked call returns";
#endif
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  ssize_t got = 0;
  int error = 0;
  char byte = 0;
  std::thread reader([&] {
    started.store(true);
    got = retryOnEintr([&] { return ::read(readEnd.get(), &byte, 1); });
    error = errno;
    done.store(true);
  });
  while (!started.load()) std::this_thread::yield();
  g_handled.store(0);
  // One signal at a time, the next once the last was handled.
  for (int sent = 0; g_handled.load() < 20 && !done.load();) {
    if (g_handled.load() == sent) {
      if (::pthread_kill(reader.native_handle(), SIGUSR1) != 0) break;
      ++sent;
    }
    std::this_thread::yield();
  }
  const char one = 'x';
  EXPECT_EQ(::write(writeEnd.get(), &one, 1), 1);
  writeEnd.reset();  // the read ends in any case
  reader.join();

  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(got, 1) << "errno " << error << " after " << g_handled.load() << " signals";
  EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace ORX
