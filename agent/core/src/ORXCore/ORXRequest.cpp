/*
 * Passes a command's progress and outcome from the thread running it to its handler, an optional
 * sink and anyone waiting for the end. Progress sent through a synchronous handler goes to the
 * attached context, which forwards it to the sink and then to its main handler. The final
 * notification stores the result, wakes the waiters and drops the handler's context. Shared
 * pointers are copied or swapped under a mutex, while callbacks and releases of old references
 * happen after unlocking, so they can re-enter these objects.
 */
#include "ORXCore/ORXRequest.h"

namespace ORX {

void ORXTimeoutHandlerPrototype::timeoutEvent(long, unsigned int) {}

ORXRequestContextPrototype::ORXRequestContextPrototype(std::string taskId)
    : m_taskId(std::move(taskId)) {}

ORXRequestContextPrototype::~ORXRequestContextPrototype() = default;

ORXRequestHandlerPtr ORXRequestContextPrototype::getMainHandler() const {
  ORXMutexLock lock(m_mutex);
  return m_mainHandler;
}

void ORXRequestContextPrototype::setMainHandler(ORXRequestHandlerPtr handler) {
  ORXRequestHandlerPtr old;
  {
    ORXMutexLock lock(m_mutex);
    old = std::exchange(m_mainHandler, std::move(handler));
  }
  // `old` is released outside the lock: its destructor may call back into this context.
}

bool ORXRequestContextPrototype::isCancelled() const {
  return false;
}

void ORXRequestContextPrototype::reportProgress(const ORXRequestProgressData& progress) {
  ProgressSink sink;
  ORXRequestHandlerPtr handler;
  {
    ORXMutexLock lock(m_mutex);
    sink = m_progressSink;
    handler = m_mainHandler;
  }
  if (sink) sink(progress);
  if (handler) handler->commandProgress(progress);
}

// A report that copied the old sink before this swap may still call it after this returns, so what
// the old sink uses must outlive such a call.
ORXRequestContextPrototype::ProgressSink ORXRequestContextPrototype::setProgressSink(
    ProgressSink sink) {
  ORXMutexLock lock(m_mutex);
  return std::exchange(m_progressSink, std::move(sink));
}

ORXRequestErrorData ORXRequestContextPrototype::getLastError() const {
  ORXMutexLock lock(m_mutex);
  return m_lastError;
}

void ORXRequestContextPrototype::setLastError(const ORXRequestErrorData& error) {
  ORXMutexLock lock(m_mutex);
  m_lastError = error;
}

void ORXRequestContextPrototype::clearContext() {
  ORXRequestHandlerPtr handler;
  ProgressSink sink;
  {
    ORXMutexLock lock(m_mutex);
    handler = std::move(m_mainHandler);
    m_mainHandler = nullptr;
    sink = std::move(m_progressSink);
    // A moved-from std::function has an unspecified value, so the explicit null is what makes the
    // sink empty.
    m_progressSink = nullptr;
    m_lastError = ORXRequestErrorData();
  }
  // Released last and outside the lock: the handler may hold the last other reference to this
  // context, so nothing of the context is touched after this point.
}

void ORXRequestHandlerPrototype::commandStarted() {}
void ORXRequestHandlerPrototype::commandSucceeded() {}
void ORXRequestHandlerPrototype::commandFailed(const ORXRequestErrorData&) {}
void ORXRequestHandlerPrototype::commandProgress(const ORXRequestProgressData&) {}

ORXRequestHandlerPrototype::~ORXRequestHandlerPrototype() = default;

void ORXRequestHandlerPrototype::attachContext(ORXRequestContextPtr context) {
  // Declared before the lock's scope so the old context is released after unlocking; that release
  // may run its destructor.
  ORXRequestContextPtr old;
  {
    ORXMutexLock lock(m_mutex);
    old = std::exchange(m_context, std::move(context));
  }
}

void ORXRequestHandlerPrototype::detachContext() {
  attachContext(nullptr);
}

ORXRequestContextPtr ORXRequestHandlerPrototype::getContext() const {
  ORXMutexLock lock(m_mutex);
  return m_context;
}

int ORXRequestSyncHandlerPrototype::reportProgress(const ORXRequestProgressData& progress) {
  // This local reference keeps the context alive through the report even if another thread
  // detaches it meanwhile.
  ORXRequestContextPtr context = getContext();
  if (!context) return -1;
  context->reportProgress(progress);
  return 0;
}

void ORXRequestSyncHandlerPrototype::commandSucceeded() {
  finish(ORXRequestErrorData());
}

void ORXRequestSyncHandlerPrototype::commandFailed(const ORXRequestErrorData& error) {
  finish(error);
}

// A second call overwrites the first result. Detaching comes last because dropping the context may
// drop the last reference to this handler.
void ORXRequestSyncHandlerPrototype::finish(const ORXRequestErrorData& result) {
  {
    ORXMutexLock lock(m_resultMutex);
    m_result = result;
    m_done = true;
  }
  m_finished.notifyAll();
  detachContext();
}

bool ORXRequestSyncHandlerPrototype::waitForResult(std::chrono::milliseconds timeout,
                                                   ORXRequestErrorData* result) const {
  // One fixed deadline keeps early wakeups from extending the wait: with 500 ms, a wakeup after
  // 200 ms leaves 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ORXMutexLock lock(m_resultMutex);
  while (!m_done && m_finished.waitUntil(m_resultMutex, deadline)) {
  }
  if (!m_done) return false;
  if (result != nullptr) *result = m_result;
  return true;
}

bool ORXRequestSyncHandlerPrototype::isFinished() const {
  ORXMutexLock lock(m_resultMutex);
  return m_done;
}

ORXRequest::~ORXRequest() = default;

ORXRequestContextPtr ORXRequest::createContext() const {
  return ORXRequestContextPtr(new ORXRequestContextPrototype());
}

ORXRequestContextPtr ORXRequest::getContext() const {
  // A request copied before this first runs has the flag unset too, so it makes a context of its
  // own instead of sharing one.
  if (!m_contextMade) {
    m_context = createContext();
    m_contextMade = true;
  }
  return m_context;
}

void ORXRequest::setContext(ORXRequestContextPtr context) {
  m_context = std::move(context);
  m_contextMade = true;
}

}  // namespace ORX
