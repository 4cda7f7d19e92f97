// Cancellation through named events: the command's poll, and cancel and test from another
// process than the one that made the event.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "ORXCore/ORXNamedEvent.h"
#include "ORXLibLocal/ORXRequestLocal.h"

namespace ORX::bench {
namespace {

void useScratchEvents() {
  ::setenv("ORX_EVENT_DIR", (scratchDir() + "/events").c_str(), 1);
}

// A local request whose context carries `taskId`.
class BenchRequest : public ORXRequestLocal {
 public:
  explicit BenchRequest(std::string taskId)
      : ORXRequestLocal(ORXAccessProviderPtr()), m_taskId(std::move(taskId)) {}
  using ORXRequestLocal::getContextLocal;

 protected:
  ORXRequestContextPtr createContext() const override {
    ORXRequestContextPtr context = ORXRequestLocal::createContext();
    context->setTaskId(m_taskId);
    return context;
  }

 private:
  std::string m_taskId;
};

void isCancelledPoll(benchmark::State& state) {
  useScratchEvents();
  BenchRequest request("bench-poll-" + std::to_string(::getpid()));
  request.beginCommand();
  ORXRequestContextLocalPtr context = request.getContextLocal();
  for (auto _ : state) benchmark::DoNotOptimize(context->isCancelled());
  request.endCommand(ORXRequestErrorData(0, ""));
}
BENCHMARK(isCancelledPoll)->Name("events.isCancelled_poll/orx");

// The outermost beginCommand (which makes the event) and its endCommand (which closes it and,
// as the last handle, removes it).
void beginEndCommand(benchmark::State& state) {
  useScratchEvents();
  std::string task = "bench-begin-" + std::to_string(::getpid());
  for (auto _ : state) {
    BenchRequest request(task);
    request.beginCommand();
    request.endCommand(ORXRequestErrorData(0, ""));
  }
}
BENCHMARK(beginEndCommand)->Name("events.begin_end_command/orx");

// The outermost beginCommand alone (the event's creation); its endCommand is not timed.
void beginCommandOnly(benchmark::State& state) {
  useScratchEvents();
  std::string task = "bench-begin-only-" + std::to_string(::getpid());
  for (auto _ : state) {
    BenchRequest request(task);
    auto start = std::chrono::steady_clock::now();
    request.beginCommand();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    request.endCommand(ORXRequestErrorData(0, ""));
  }
}
BENCHMARK(beginCommandOnly)->Name("events.begin_command/orx")->UseManualTime();

// A child process holds the event of a running command while this process cancels or tests it.
class EventHolder {
 public:
  explicit EventHolder(const std::string& task) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(fds[1]);
      auto event = ORXNamedEvent::create(task);
      char c;
      while (::read(fds[0], &c, 1) < 0) {
      }
      ::_exit(event ? 0 : 1);
    }
    ::close(fds[0]);
    m_release = fds[1];
    // Wait until the child's event exists.
    for (int i = 0; i < 100000 && !ORXNamedEvent::open(task); ++i) ::usleep(100);
  }
  ~EventHolder() {
    ::close(m_release);
    ::waitpid(m_pid, nullptr, 0);
  }

 private:
  pid_t m_pid;
  int m_release;
};

void cancelTaskOtherProcess(benchmark::State& state) {
  useScratchEvents();
  std::string task = "bench-cancel-" + std::to_string(::getpid());
  EventHolder holder(task);
  for (auto _ : state) ORXRequestContextLocalPrototype::cancelTask(task);
}
BENCHMARK(cancelTaskOtherProcess)->Name("events.cancelTask_other_process/orx");

void isTaskCancelledOtherProcess(benchmark::State& state) {
  useScratchEvents();
  std::string task = "bench-test-" + std::to_string(::getpid());
  EventHolder holder(task);
  for (auto _ : state)
    benchmark::DoNotOptimize(ORXRequestContextLocalPrototype::isTaskCancelled(task));
}
BENCHMARK(isTaskCancelledOtherProcess)->Name("events.isTaskCancelled_other_process/orx");

}  // namespace
}  // namespace ORX::bench
