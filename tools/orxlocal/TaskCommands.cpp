// orxlocal task run|cancel|status|list: local requests driven from the command line.
//
//   orxlocal task run TASK_ID -- PROGRAM [ARG...]
//       Runs PROGRAM inside a local request with that task id; prints "progress: <line>" for
//       each line of its output; exits 0 when it succeeded; 1 after printing "failed: exit
//       status N" or "failed: killed by signal N" when it failed (1 alone when it could not
//       start); 3 after printing "cancelled" when the task was cancelled (or the tool
//       interrupted). The program gets SIGKILL when the tool itself dies. When its output can no
//       longer be written (a closed pipe), the program's process group is ended and the event
//       removed as on SIGINT, and the tool then ends by SIGPIPE.
//   orxlocal task cancel TASK_ID
//       Exits 0 when a running task was signalled, 1 when none has that id or it could not be
//       signalled (the reason on stderr).
//   orxlocal task status TASK_ID
//       Prints "cancelled" or "not cancelled" for a running task and exits 0; prints "not
//       running" and exits 4 when no running request has that id; exits 1 when the events
//       folder cannot be read (the reason on stderr).
//   orxlocal task list [--json]
//       Prints the running tasks, "running|cancelled <task id>" a line.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXLog.h"
#include "ORXCore/ORXNamedEvent.h"
#include "ORXLibLocal/ORXRequestLocal.h"
#include "Output.h"

namespace ORX::tool {
namespace {

// How long a cancelled program may take to end after SIGTERM before it gets SIGKILL.
constexpr int kTermGraceMs = 2000;
// How often the running task looks at its cancellation event.
constexpr int kPollMs = 5;

volatile sig_atomic_t g_interrupted = 0;
extern "C" void onInterrupt(int) {
  g_interrupted = 1;
}

void writeLine(const std::string& text) {
  writeOut(text + "\n");
  flushOut();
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
    // Without an event (refused) the task runs on, uncancellable: the operator is told why here,
    // since the library's own record of it is not shown by default.
    const bool cancellable = context->isCancellable();
    if (!cancellable) {
      // beginCommand leaves no reason behind; a refused events folder is the usual one.
      std::vector<ORXNamedEvent::Listed> live;
      const int rc = ORXNamedEvent::listLive(live);
      const std::string why =
          rc != 0 && rc != ENOENT ? getErrorMessage() : "its event could not be made";
      clearErrorMessage();
      std::fprintf(stderr, "orxlocal task run: task %s cannot be cancelled: %s\n",
                   escapeControlChars(taskId).c_str(), escapeControlChars(why).c_str());
    }

    GenExec exec;
    // Nobody would end the program once the tool is gone, killed or not.
    exec.setParentDeathSignal(SIGKILL);
    setProgressOutputHandler(exec);
    if (int rc = exec.start(program); rc != 0) {
      std::string reason = getErrorMessage();
      resetProgressOutputHandler(exec);
      endCommand(ORXRequestErrorData(rc, reason));
      std::fprintf(stderr, "orxlocal: task %s failed: %s\n", escapeControlChars(taskId).c_str(),
                   escapeControlChars(reason).c_str());
      return 1;
    }

    bool cancelled = false;
    int exitCode = 0;
    int waited = 0;
    while ((waited = exec.wait(&exitCode, kPollMs)) == ETIMEDOUT) {
      // Nobody reads the relayed output any more (a closed pipe): the run ends as on SIGINT.
      if ((cancellable && context->isCancelled()) || g_interrupted || outputBroken()) {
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
    } else if (int signal = 0; exec.endedBySignal(&signal)) {
      writeLine("failed: killed by signal " + std::to_string(signal));
      result = ORXRequestErrorData(exitCode, formatString("program '%s' was killed by signal %d",
                                                          program[0].c_str(), signal));
    } else if (exitCode != 0) {
      writeLine("failed: exit status " + std::to_string(exitCode));
      result = ORXRequestErrorData(
          exitCode, formatString("program '%s' exited with code %d", program[0].c_str(), exitCode));
    }
    if (endCommand(result) == 0) return 0;
    std::fprintf(stderr, "orxlocal: task %s failed: %s\n", escapeControlChars(taskId).c_str(),
                 escapeControlChars(handler->failure().message).c_str());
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

// Task ids may hold any bytes; a text line shows control bytes and '\\' as C escapes.
std::string printable(const std::string& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : id) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int cancelTask(const CLI::App* command, const std::string& taskId) {
  if (ORXRequestContextLocalPrototype::tryCancelTask(taskId)) return kExitOk;
  // Why not: asked again without signalling, since the cancel keeps its reasons to itself.
  const ORXNamedEvent::State state = ORXNamedEvent::pollExisting(taskId);
  const int error = errno;
  if (state == ORXNamedEvent::State::absent && error == ENOENT)
    return fail(command, "no task with id '%s' is running", printable(taskId).c_str());
  if (state != ORXNamedEvent::State::absent)
    return fail(command, "task '%s' is running but could not be signalled",
                printable(taskId).c_str());
  return fail(command, "task '%s' could not be signalled: %s", printable(taskId).c_str(),
              getErrorMessage());
}

int listTasks(const CLI::App* command, bool asJson) {
  std::vector<ORXNamedEvent::Listed> tasks;
  if (int rc = ORXNamedEvent::listLive(tasks); rc != 0 && rc != ENOENT)
    return fail(command, "%s", getErrorMessage());
  if (asJson) {
    JsonWriter json;
    json.beginObject().key("folder").value(ORXNamedEvent::folder()).key("tasks").beginArray();
    for (const ORXNamedEvent::Listed& task : tasks)
      json.beginObject().key("id").value(task.name).key("cancelled").value(task.set).endObject();
    json.endArray().endObject().print();
    return kExitOk;
  }
  for (const ORXNamedEvent::Listed& task : tasks)
    writeLine((task.set ? "cancelled " : "running ") + printable(task.name));
  return kExitOk;
}

}  // namespace

ORX_TOOL_COMMANDS(task) {
  CLI::App* task = app.add_subcommand("task", "Run, cancel and inspect local requests");
  task->require_subcommand(1);
  describe(task, "orxlocal task list");

  struct Arguments {
    std::string taskId;
    std::vector<std::string> program;
    bool json = false;
  };
  auto args = std::make_shared<Arguments>();

  CLI::App* run = task->add_subcommand(
      "run", "Run PROGRAM as a local request with TASK_ID, relaying its output as progress");
  // A request with an empty task id has no event, so nothing could cancel it.
  run->add_option("task_id", args->taskId, "Task id of the request")
      ->required()
      ->check(CLI::Validator(
          [](const std::string& id) {
            return id.empty() ? std::string(
                                    "an empty task id names no event, so the task could "
                                    "not be cancelled")
                              : std::string();
          },
          "TASK_ID"));
  run->add_option("program", args->program, "The program and its arguments, after --")
      ->required()
      ->type_name(kProgramType);
  run->callback([args] {
    installInterruptHandlers();
    TaskRunRequest request;
    setExitCode(request.run(args->taskId, args->program));
  });
  describe(run, "orxlocal task run backup-42 -- tar -czf /tmp/etc.tgz /etc", {kExitCancelled});

  CLI::App* cancel = task->add_subcommand("cancel", "Cancel the running request TASK_ID");
  cancel->add_option("task_id", args->taskId, "Task id of the request")->required();
  cancel->callback([cancel, args] { setExitCode(cancelTask(cancel, args->taskId)); });
  describe(cancel, "orxlocal task cancel backup-42");

  CLI::App* status =
      task->add_subcommand("status", "Tell whether the request TASK_ID was cancelled");
  status->add_option("task_id", args->taskId, "Task id of the request")->required();
  status->callback([status, args] {
    switch (ORXNamedEvent::pollExisting(args->taskId)) {
      case ORXNamedEvent::State::set:
        writeLine("cancelled");
        return setExitCode(kExitOk);
      case ORXNamedEvent::State::notSet:
        writeLine("not cancelled");
        return setExitCode(kExitOk);
      case ORXNamedEvent::State::absent:
        break;
    }
    // A task whose process ended is no task any more, cancelled or not.
    if (errno != ENOENT) return setExitCode(fail(status, "%s", getErrorMessage()));
    writeLine("not running");
    setExitCode(kExitNoTask);
  });
  describe(status, "orxlocal task status backup-42", {kExitNoTask});

  CLI::App* list = task->add_subcommand("list", "List the running tasks by their full task id");
  addJsonFlag(list, args->json);
  list->callback([list, args] { setExitCode(listTasks(list, args->json)); });
  describe(list, "orxlocal task list --json");
}

}  // namespace ORX::tool
