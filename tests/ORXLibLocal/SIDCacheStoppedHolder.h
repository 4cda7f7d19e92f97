// A process that holds a SID cache file's lock and is stopped (SIGSTOP, as a debugger, a cgroup
// freezer or an operator's Ctrl-Z would leave it): at rest, or inside a change (the write
// sequence even and the dirty mark set, as a writer leaves them between its first and its last
// store). Include it in one source of a test binary: it registers the child role.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ORXCommon/internal/ORXSysCall.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "support/ORXTestSupport.h"

namespace ORX::test {

enum class HolderState { kAtRest, kInsideChange };

// Args: the cache file, "rest" or "change". Stops itself once it holds the lock; the test kills it.
ORX_TEST_CHILD(sid_cache_stopped_holder) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes it along, stopped or not
  LogicPtr cache = openCache(args.at(0));
  CHILD_CHECK(cache);
  Logic::LockGuard guard(*cache);
  CHILD_CHECK(guard.isLocked());
  if (args.at(1) == "change") {
    char* header = static_cast<char*>(cache->currentStorage()->getMemory());
    uint32_t sequence;
    std::memcpy(&sequence, header + cachefile::kSequenceOffset, sizeof sequence);
    CHILD_CHECK((sequence & 1) == 1);
    ++sequence;
    std::memcpy(header + cachefile::kSequenceOffset, &sequence, sizeof sequence);
    header[24] = 1;  // the dirty mark
  }
  ::raise(SIGSTOP);
  return 0;
}

// Starts the holder over `path` and returns once it is stopped holding the lock. One thread.
class StoppedCacheHolder {
 public:
  StoppedCacheHolder(const std::string& path, HolderState state) {
    m_pid = spawnChild("sid_cache_stopped_holder",
                       {path, state == HolderState::kAtRest ? "rest" : "change"});
    int status = 0;
    retryOnEintr([&] { return ::waitpid(m_pid, &status, WUNTRACED); });
    if (!WIFSTOPPED(status)) m_pid = -1;  // it ended: a failed child check
  }
  ~StoppedCacheHolder() { release(); }
  StoppedCacheHolder(const StoppedCacheHolder&) = delete;
  StoppedCacheHolder& operator=(const StoppedCacheHolder&) = delete;

  bool holding() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }
  // Kills it (SIGKILL), which drops the lock.
  void release() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    waitChild(m_pid);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

}  // namespace ORX::test
