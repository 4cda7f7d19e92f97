// A cancellable local request that runs a program and relays its output lines as progress.
//
// The request runs on main's thread. Its task id names a process-wide event, so any process
// that knows the id may cancel it (`orxlocal task cancel ID` does so); here the progress handler
// cancels it itself after the third line, standing in for that other process.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <ORXLibLocal/ORXLibLocal.h>

namespace {

// Receives the request's reports. Called on the program runner's thread for progress.
class Handler : public ORX::ORXRequestHandlerPrototype {
 public:
  explicit Handler(std::string taskId) : m_taskId(std::move(taskId)) {}

  void commandProgress(const ORX::ORXRequestProgressData& progress) override {
    std::printf("progress: %s\n", progress.getText().c_str());
    if (++m_lines == 3) ORX::ORXRequestContextLocalPrototype::tryCancelTask(m_taskId);
  }
  void commandFailed(const ORX::ORXRequestErrorData& error) override {
    std::printf("failed: %d %s\n", error.code, error.message.c_str());
  }

 private:
  std::string m_taskId;
  int m_lines = 0;
};

class RunProgram : public ORX::ORXRequestLocal {
 public:
  RunProgram() : ORX::ORXRequestLocal(nullptr) {}

  // 0 when the program was cancelled, as this example expects; 1 otherwise.
  int run(const std::string& taskId) {
    ORX::ORXRequestContextLocalPtr context = getContextLocal();
    context->setTaskId(taskId);
    context->setMainHandler(new Handler(taskId));
    beginCommand();  // makes the task's event: from now on it can be cancelled

    ORX::GenExec exec;
    setProgressOutputHandler(exec);  // each output line becomes a progress report
    if (exec.start({"/bin/sh", "-c",
                    "for i in 1 2 3 4 5 6 7 8 9; do echo step $i; sleep 0.2; done"}) != 0) {
      std::string reason = ORX::getErrorMessage();
      resetProgressOutputHandler(exec);
      endCommand(ORX::ORXRequestErrorData(1, reason));
      return 1;
    }
    int exitCode = 0;
    bool cancelled = false;
    while (exec.wait(&exitCode, 10) == ETIMEDOUT) {
      if (context->isCancelled()) {  // one load of the event's word; cheap to poll
        cancelled = true;
        exec.kill(SIGTERM);
        exec.wait(&exitCode);
        break;
      }
    }
    resetProgressOutputHandler(exec);  // no progress report after this returns
    if (cancelled) {
      std::printf("cancelled\n");
      endCommand(ORX::ORXRequestErrorData(ECANCELED, "cancelled"));
      return 0;
    }
    endCommand(ORX::ORXRequestErrorData());
    return 1;
  }
};

}  // namespace

int main() {
  std::string taskId = "example-task-" + std::to_string(::getpid());
  RunProgram request;
  return request.run(taskId);
}
