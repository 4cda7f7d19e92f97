// Requests, their contexts and their handlers.
//
// A request (ORXRequest) runs commands on a context (ORXRequestContextPrototype) that it makes
// through its virtual createContext. The context carries the task id, the last error, whether
// the request completes asynchronously, and the main handler (ORXRequestHandlerPrototype) that is
// told when the command starts, progresses and ends.
//
// Ownership: contexts and handlers are reference counted and held only by intrusive pointers.
// A context holds its main handler and a handler holds the context it was attached to; the
// context's clearContext() drops the main handler, which ends that cycle once the result has
// been reported.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXMutex.h"
#include "ORXCore/ORXRefCounter.h"
#include "ORXCore/ORXRequestData.h"

namespace ORX {

class ORXRequestContextPrototype;
class ORXRequestHandlerPrototype;
using ORXRequestContextPtr = boost::intrusive_ptr<ORXRequestContextPrototype>;
using ORXRequestHandlerPtr = boost::intrusive_ptr<ORXRequestHandlerPrototype>;

// Receives timer events. Safe for concurrent use as far as its derived classes are.
class ORX_CORE_API ORXTimeoutHandlerPrototype : public virtual ORXRefCounter {
 protected:
  ~ORXTimeoutHandlerPrototype() override = default;
  // A timer `id` fired after `elapsed` milliseconds. The default ignores it.
  virtual void timeoutEvent(long id, unsigned int elapsed);
};

// The context of one request. reportProgress, getMainHandler, setMainHandler, getLastError and
// setLastError are safe for concurrent use (the program runner's thread reports progress while
// the command thread works); the rest belongs to the thread that runs the command, or to whoever
// completes an asynchronous request after that thread let go of it.
class ORX_CORE_API ORXRequestContextPrototype : private ORXTimeoutHandlerPrototype,
                                                public virtual ORXRefCounter {
 public:
  // Receives every progress report of the context. Called on the reporting thread; must be safe
  // for concurrent use with the command thread.
  using ProgressSink = std::function<void(const ORXRequestProgressData&)>;

  explicit ORXRequestContextPrototype(std::string taskId = std::string());

  // The main handler (may be null); a copy of the context's pointer.
  virtual ORXRequestHandlerPtr getMainHandler() const;
  virtual void setMainHandler(ORXRequestHandlerPtr handler);
  // Whether the request was cancelled. The base context cannot be cancelled: false.
  virtual bool isCancelled() const;

  // Delivers `progress` to the progress sink, if one is set, then to the main handler's
  // commandProgress, if there is a main handler, on the calling thread. Neither is called under
  // the context's lock, so they may call back into the context.
  void reportProgress(const ORXRequestProgressData& progress);
  // Installs `sink` (empty removes it) and returns the previous one.
  ProgressSink setProgressSink(ProgressSink sink);

  ORXRequestErrorData getLastError() const;
  void setLastError(const ORXRequestErrorData& error);

  // The task id, empty when the request has none.
  const std::string& getTaskId() const { return m_taskId; }
  void setTaskId(std::string taskId) { m_taskId = std::move(taskId); }

  // Whether the request completes asynchronously: its successful end is reported later, by
  // whoever completes it, instead of by the command that ends it.
  bool isAsync() const { return m_async; }
  void setAsync(bool async) { m_async = async; }

 protected:
  ~ORXRequestContextPrototype() override;

  // Ends the request's state: drops the main handler and the progress sink and resets the last
  // error. Derived contexts release their own state first, then call this.
  virtual void clearContext();

 private:
  std::string m_taskId;
  bool m_async = false;

  mutable ORXMutex m_mutex;
  ORXRequestHandlerPtr m_mainHandler ORX_GUARDED_BY(m_mutex);
  ProgressSink m_progressSink ORX_GUARDED_BY(m_mutex);
  ORXRequestErrorData m_lastError ORX_GUARDED_BY(m_mutex);
};

// A request's handler: told when the command starts, progresses and ends. The default of every
// notification does nothing. Safe for concurrent use: progress may arrive on another thread.
class ORX_CORE_API ORXRequestHandlerPrototype : public virtual ORXRefCounter {
 public:
  ORXRequestHandlerPrototype() = default;

  virtual void commandStarted();
  virtual void commandSucceeded();
  virtual void commandFailed(const ORXRequestErrorData& error);
  virtual void commandProgress(const ORXRequestProgressData& progress);

  // Attaches the handler to `context`, which it holds (one reference) until detachContext or
  // its destruction; replaces an earlier one.
  virtual void attachContext(ORXRequestContextPtr context);
  void detachContext();
  ORXRequestContextPtr getContext() const;

 protected:
  ~ORXRequestHandlerPrototype() override;

 private:
  mutable ORXMutex m_mutex;
  ORXRequestContextPtr m_context ORX_GUARDED_BY(m_mutex);
};

// A synchronous handler: whoever holds it can wait for the end of the command it handles, and a
// command can send progress through it to the context it is attached to. Safe for concurrent use.
class ORX_CORE_API ORXRequestSyncHandlerPrototype : public ORXRequestHandlerPrototype {
 public:
  ORXRequestSyncHandlerPrototype() = default;

  // Reports `progress` through the attached context (ORXRequestContextPrototype::reportProgress).
  // 0 when sent, -1 when the handler is attached to no context.
  int reportProgress(const ORXRequestProgressData& progress);

  // Record the result, wake the waiters and detach from the context.
  void commandSucceeded() override;
  void commandFailed(const ORXRequestErrorData& error) override;

  // Waits at most `timeout` for the end of the command. true, with the result in *result when
  // it is not null, once it ended; false on timeout.
  bool waitForResult(std::chrono::milliseconds timeout, ORXRequestErrorData* result) const;
  bool isFinished() const;

 protected:
  ~ORXRequestSyncHandlerPrototype() override = default;

 private:
  void finish(const ORXRequestErrorData& result);

  mutable ORXMutex m_resultMutex;
  mutable ORXCondVar m_finished;  // m_done became true
  bool m_done ORX_GUARDED_BY(m_resultMutex) = false;
  ORXRequestErrorData m_result ORX_GUARDED_BY(m_resultMutex);
};

// Base of requests. One thread at a time: a request belongs to the thread that runs its
// commands. Copies share the current context.
class ORX_CORE_API ORXRequest {
 public:
  ORXRequest() = default;
  ORXRequest(const ORXRequest& other) = default;
  ORXRequest& operator=(const ORXRequest& other) = default;
  virtual ~ORXRequest();

 protected:
  // Makes a new context for this request; the returned pointer holds the first reference.
  virtual ORXRequestContextPtr createContext() const;

  // The request's current context. The first call makes it with createContext(); once made (or
  // set), it is never made again, so after setContext(nullptr) this is null.
  ORXRequestContextPtr getContext() const;
  // Replaces the current context; null detaches it.
  void setContext(ORXRequestContextPtr context);

 private:
  mutable ORXRequestContextPtr m_context;
  mutable bool m_contextMade = false;
};

}  // namespace ORX
