// orxlocal task run|cancel|status: local requests driven from the command line.
//
//   orxlocal task run TASK_ID -- PROGRAM [ARG...]
//       Runs PROGRAM inside a local request with that task id; prints "progress: <line>" for
//       each line of its output; exits 0 when it succeeded, 1 when it failed or could not start,
//       3 after printing "cancelled" when the task was cancelled (or the tool interrupted).
//   orxlocal task cancel TASK_ID
//       Exits 0 when a running task was signalled, 1 when none has that id.
//   orxlocal task status TASK_ID
//       Prints "cancelled" or "not cancelled"; exits 0.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Commands.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXLog.h"
#include "ORXLibLocal/ORXRequestLocal.h"

namespace ORX::tool {
namespace {

constexpr int kExitCancelled = 3;
// How long a cancelled program may take to end after SIGTERM before it gets SIGKILL.
constexpr int kTermGraceMs = 2000;
// How often the running task looks at its cancellation event.
constexpr int kPollMs = 5;

volatile sig_atomic_t g_interrupted = 0;
extern "C" void onInterrupt(int) {
  g_interrupted = 1;
}

void writeLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Prints each progress report; remembers a failure. Safe for concurrent use.
class PrintingHandler : public ORXRequestHandlerPrototype {
 public:
  void commandProgress(const ORXRequestProgressData& progress) override {
    std::lock_guard lock(m_mutex);
    writeLine("progress: " + progress.getText());
  }
  void commandFailed(const ORXRequestErrorData& error) override {
    std::lock_guard lock(m_mutex);
    m_failure = error;
  }
  ORXRequestErrorData failure() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
  }

 private:
  mutable std::mutex m_mutex;
  ORXRequestErrorData m_failure;  // guarded by m_mutex
};

// One run of a program as a local request. One thread at a time.
class TaskRunRequest : public ORXRequestLocal {
 public:
  TaskRunRequest() : ORXRequestLocal(nullptr) {}

  // The process's exit code.
  int run(const std::string& taskId, const std::vector<std::string>& program) {
    boost::intrusive_ptr<PrintingHandler> handler(new PrintingHandler());
    ORXRequestContextLocalPtr context = getContextLocal();
    context->setTaskId(taskId);
    context->setMainHandler(handler);
    beginCommand();

    GenExec exec;
    setProgressOutputHandler(exec);
    if (int rc = exec.start(program); rc != 0) {
      std::string reason = getErrorMessage();
      resetProgressOutputHandler(exec);
      endCommand(ORXRequestErrorData(rc, reason));
      std::fprintf(stderr, "orxlocal: task %s failed: %s\n", taskId.c_str(), reason.c_str());
      return 1;
    }

    // Without an event (refused, logged by beginCommand) the task runs on uncancellable.
    bool cancellable = context->isCancellable();
    bool cancelled = false;
    int exitCode = 0;
    int waited = 0;
    while ((waited = exec.wait(&exitCode, kPollMs)) == ETIMEDOUT) {
      if ((cancellable && context->isCancelled()) || g_interrupted) {
        cancelled = true;
        exec.kill(SIGTERM);
        if (exec.wait(&exitCode, kTermGraceMs) != 0) {
          exec.kill(SIGKILL);
          exec.wait(&exitCode);
        }
        break;
      }
    }
    // Every output line has been relayed once wait() returned.
    resetProgressOutputHandler(exec);

    if (cancelled) {
      writeLine("cancelled");
      endCommand(ORXRequestErrorData(ECANCELED, "the task was cancelled"));
      return kExitCancelled;
    }
    ORXRequestErrorData result;
    if (waited != 0) {
      result = ORXRequestErrorData(waited, getErrorMessage());
    } else if (exitCode != 0) {
      result = ORXRequestErrorData(
          exitCode, formatString("program '%s' exited with code %d", program[0].c_str(), exitCode));
    }
    if (endCommand(result) == 0) return 0;
    std::fprintf(stderr, "orxlocal: task %s failed: %s\n", taskId.c_str(),
                 handler->failure().message.c_str());
    return 1;
  }
};

void installInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace

ORX_TOOL_COMMANDS(task) {
  CLI::App* task = app.add_subcommand("task", "Run, cancel and inspect local requests");
  task->require_subcommand(1);

  struct Arguments {
    std::string taskId;
    std::vector<std::string> program;
  };
  auto args = std::make_shared<Arguments>();

  CLI::App* run = task->add_subcommand(
      "run", "Run PROGRAM as a local request with TASK_ID, relaying its output as progress");
  run->add_option("task_id", args->taskId, "Task id of the request")->required();
  run->add_option("program", args->program, "-- PROGRAM [ARG...]")->required();
  run->callback([args] {
    installInterruptHandlers();
    TaskRunRequest request;
    setExitCode(request.run(args->taskId, args->program));
  });

  CLI::App* cancel = task->add_subcommand("cancel", "Cancel the running request TASK_ID");
  cancel->add_option("task_id", args->taskId, "Task id of the request")->required();
  cancel->callback([args] {
    setExitCode(ORXRequestContextLocalPrototype::tryCancelTask(args->taskId) ? 0 : 1);
  });

  CLI::App* status =
      task->add_subcommand("status", "Tell whether the request TASK_ID was cancelled");
  status->add_option("task_id", args->taskId, "Task id of the request")->required();
  status->callback([args] {
    writeLine(ORXRequestContextLocalPrototype::isTaskCancelled(args->taskId) ? "cancelled"
                                                                             : "not cancelled");
    setExitCode(0);
  });
}

}  // namespace ORX::tool
