#include "ORXLibLocal/ORXRequestLocal.h"

#include <cassert>
#include <cerrno>
#include <utility>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXLog.h"
#include "ORXCore/ORXNamedEvent.h"

namespace ORX {
namespace {

constexpr const char* kModule = "ORXLibLocal";
constexpr const char* kSource = "agent/core/src/ORXLibLocal/ORXRequestLocal";

constexpr int kLineIsCancelled = 72;
constexpr int kLineCancelTask = 100;
constexpr int kLineTryCancelTask = 106;
constexpr int kLineBeginCommand = 138;
constexpr int kLineGetProgressHandler = 205;

constexpr const char* kFnIsCancelled = "ORX::ORXRequestContextLocalPrototype::isCancelled";
constexpr const char* kFnCancelTask = "ORX::ORXRequestContextLocalPrototype::cancelTask";
constexpr const char* kFnTryCancelTask = "ORX::ORXRequestContextLocalPrototype::tryCancelTask";
constexpr const char* kFnBeginCommand = "ORX::ORXRequestLocal::beginCommand";
constexpr const char* kFnGetProgressHandler = "ORX::ORXRequestLocal::getProgressHandler";

}  // namespace

// ---- ORXRequestContextLocalPrototype

ORXRequestContextLocalPrototype::ORXRequestContextLocalPrototype() : m_msgWriter(nullptr) {}

ORXRequestContextLocalPrototype::~ORXRequestContextLocalPrototype() {
  // An answer never handed out (an asynchronous request nobody completed) is still ours.
  delete m_msgWriter;
}

// Out of line, so the poll in isCancelled needs no stack frame.
[[gnu::cold, gnu::noinline]] static bool logIsCancelledWithoutEvent() {
  Log2(kModule, kSource, kLineIsCancelled, kFnIsCancelled, kFnIsCancelled)
      .put(3, "[%s] isCancelled called without event created", kFnIsCancelled);
  return false;
}

bool ORXRequestContextLocalPrototype::isCancelled() const {
  if (m_cancelEvent && m_cancelEvent->isValid())
    return pollHandle(m_cancelEvent->getHandle()) == ORXWaitResult::signalled;
  return logIsCancelledWithoutEvent();
}

bool ORXRequestContextLocalPrototype::isCancellable() const {
  return m_cancelEvent && m_cancelEvent->isValid();
}

bool ORXRequestContextLocalPrototype::isTaskCancelled(const std::string& taskId) {
  PreservedErrorMessage preserved;
  return ORXNamedEvent::pollExisting(taskId) == ORXNamedEvent::State::set;
}

static bool signalTask(const std::string& taskId) {
  return ORXNamedEvent::signalExisting(taskId) == ORXNamedEvent::State::set;
}

void ORXRequestContextLocalPrototype::cancelTask(const std::string& taskId) {
  PreservedErrorMessage preserved;
  if (signalTask(taskId)) return;
  Log2(kModule, kSource, kLineCancelTask, kFnCancelTask, kFnCancelTask)
      .put(1, "[%s] Trying to cancel uncancellable request %s", kFnCancelTask, taskId.c_str());
}

// A caller that asks whether the cancel landed handles the miss itself, often by asking again
// in a loop: the miss is only traced, so a poll does not fill the log with errors.
bool ORXRequestContextLocalPrototype::tryCancelTask(const std::string& taskId) {
  PreservedErrorMessage preserved;
  if (signalTask(taskId)) return true;
  Log2(kModule, kSource, kLineTryCancelTask, kFnTryCancelTask, kFnTryCancelTask)
      .put(4, "[%s] Trying to cancel uncancellable request %s", kFnTryCancelTask, taskId.c_str());
  return false;
}

void ORXRequestContextLocalPrototype::handle(const ORXRequestErrorData& error) {
  // The main handler may hold the last other reference; clearContext() drops it.
  ORXRequestContextPtr keepAlive(this);
  if (ORXRequestHandlerPtr handler = getMainHandler()) {
    ORXRequestErrorData chosen = error.code != 0 ? error : getLastError();
    if (chosen.code == 0) {
      handler->commandSucceeded();
    } else if (chosen.message.empty()) {
      handler->commandFailed(ORXRequestErrorData(chosen.code, getErrorMessage()));
    } else {
      handler->commandFailed(chosen);
    }
  }
  clearContext();
}

void ORXRequestContextLocalPrototype::clearContext() {
  delete std::exchange(m_msgWriter, nullptr);
  ORXRequestContextPrototype::clearContext();
}

void ORXRequestContextLocalPrototype::startReportCmdOutput(GenExec& exec) {
  exec.startCallback(GenExec::Callback(this, &ORXRequestContextLocalPrototype::relayOutput));
}

void ORXRequestContextLocalPrototype::stopReportCmdOutput(GenExec& exec) {
  exec.stopCallback();
}

int ORXRequestContextLocalPrototype::relayOutput(void* object, const char* text) {
  if (object == nullptr) return 0;
  return static_cast<ORXRequestContextLocalPrototype*>(object)->reportProgress(text);
}

int ORXRequestContextLocalPrototype::reportProgress(const char* text) {
  try {
    ORXRequestContextPrototype::reportProgress(
        ORXRequestProgressData(std::string(text != nullptr ? text : "")));
  } catch (...) {
    // The relay never fails: whatever happens to the report, the runner goes on.
  }
  return 0;
}

// ---- ORXRequestLocal

ORXRequestLocal::ORXRequestLocal(ORXAccessProviderPtr access)
    : m_access(std::move(access)), m_progressHandler(nullptr), m_commandDepth(0) {}

// Members go in reverse order: the progress handler, then the access provider, then the base.
ORXRequestLocal::~ORXRequestLocal() = default;

ORXRequestContextPtr ORXRequestLocal::createContext() const {
  return ORXRequestContextPtr(new ORXRequestContextLocalPrototype());
}

ORXRequestContextLocalPtr ORXRequestLocal::getContextLocal() const {
  ORXRequestContextPtr context = getContext();
  // A local request's contexts are made by its createContext.
  assert(!context || dynamic_cast<ORXRequestContextLocalPrototype*>(context.get()) != nullptr);
  return ORXRequestContextLocalPtr(static_cast<ORXRequestContextLocalPrototype*>(context.get()));
}

void ORXRequestLocal::beginCommand() {
  int32_t previous = m_commandDepth++;
  if (previous != 0) return;

  ORXRequestContextLocalPtr context = getContextLocal();
  if (context) {
    if (ORXRequestHandlerPtr handler = context->getMainHandler()) {
      handler->attachContext(context);
      handler->commandStarted();
    }
  }
  clearErrorMessage();
  // A request whose context was detached has nothing to name an event after.
  if (!context) return;

  std::string taskId = context->getTaskId();
  if (taskId.empty()) return;
  // Making the new event and closing the old one both may wait for the events folder: one
  // bound for the two, so a stuck folder holds the command back once.
  ORXEventWaitBound bound;
  std::unique_ptr<ORXNamedEvent> event = ORXNamedEvent::create(taskId);
  int lastError = errno;
  // The reason says what failed and what was waited for (the events folder, and for how long);
  // the bare error code would only say "timed out".
  const std::string reason = event ? std::string() : std::string(getErrorMessage());
  // Whatever making the event left on this thread (a failure's reason, or the note that a stale
  // file was cleared on the way to success) belongs to the log at most: the command's own error
  // message starts empty.
  clearErrorMessage();
  context->m_cancelEvent = std::make_shared<ORXHandle>(event.release());
  if (!context->m_cancelEvent->isValid()) {
    Log2(kModule, kSource, kLineBeginCommand, kFnBeginCommand, kFnBeginCommand)
        .put(1, "[%s] Failed to create Event with id '%s': %s", kFnBeginCommand, taskId.c_str(),
             reason.empty() ? formatWin32Error(lastError).c_str() : reason.c_str());
  }
}

int ORXRequestLocal::endCommand(const ORXRequestErrorData& error) {
  return endCommandWithAnswer(nullptr, error);
}

int ORXRequestLocal::endCommandWithAnswer(ORXMsgWriter* answer, const ORXRequestErrorData& error) {
  int result = error.code;
  --m_commandDepth;
  if (m_commandDepth == 0) {
    ORXRequestContextLocalPtr context = getContextLocal();
    if (context) {
      if (error.code == 0) result = context->getLastError().code;
      ORXMsgWriter* old = std::exchange(context->m_msgWriter, answer);
      if (old != answer) delete old;
      bool reportNow = error.code != 0 || !context->isAsync();
      if (reportNow) context->handle(error);
      setContext(nullptr);
    } else {
      delete answer;
    }
  } else {
    delete answer;
  }
  m_progressHandler = nullptr;
  return result;
}

boost::intrusive_ptr<ORXRequestSyncHandlerPrototype> ORXRequestLocal::getProgressHandler() {
  if (m_progressHandler) return m_progressHandler;
  ORXRequestContextLocalPtr context = getContextLocal();
  if (!context) {
    ORX::abort(kModule, kSource, kLineGetProgressHandler, kFnGetProgressHandler,
               kFnGetProgressHandler);
  }
  if (context->getMainHandler()) {
    m_progressHandler = new ORXRequestSyncHandlerPrototype();
    m_progressHandler->attachContext(context);
  }
  return m_progressHandler;
}

void ORXRequestLocal::setProgressOutputHandler(GenExec& exec) const {
  if (ORXRequestContextLocalPtr context = getContextLocal()) context->startReportCmdOutput(exec);
}

void ORXRequestLocal::resetProgressOutputHandler(GenExec& exec) const {
  if (ORXRequestContextLocalPtr context = getContextLocal()) context->stopReportCmdOutput(exec);
}

}  // namespace ORX
