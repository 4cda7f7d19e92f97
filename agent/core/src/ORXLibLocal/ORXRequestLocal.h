// Local requests: commands that run inside the agent process, cancellable from any process by
// their task id, with progress relayed from the programs they run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/GenExec.h"
#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXAccessProvider.h"
#include "ORXCore/ORXHandle.h"
#include "ORXCore/ORXRequest.h"
#include "ORXMessage/ORXMsgWriter.h"

namespace ORX {

class ORXRequestLocal;

// The context of a local request: a cancellation event named by the task id, the answer, and
// the final report to the main handler.
//
// isTaskCancelled and cancelTask are safe for concurrent use from any thread of any process;
// the output relay runs on the program runner's thread and touches no state of this class;
// everything else belongs to the thread that runs the command (or to whoever completes an
// asynchronous request after that thread let go of it).
class ORX_LIBLOCAL_API ORXRequestContextLocalPrototype : public ORXRequestContextPrototype {
 public:
  ORXRequestContextLocalPrototype();

  // The answer; ownership stays with the context.
  ORXMsgWriter* getMsgWriter() const { return m_msgWriter; }

  // Polls the cancellation event of the current command; never blocks. Without a usable event
  // it logs that at level 3 and answers false.
  bool isCancelled() const override;
  // Whether the current command holds a usable cancellation event, so isCancelled() can answer.
  bool isCancellable() const;

  // Whether the running request with this task id was cancelled; false when none runs.
  static bool isTaskCancelled(const std::string& taskId);
  // Signals the running request with this task id; logs at level 1 when none runs.
  static void cancelTask(const std::string& taskId);
  // cancelTask that tells whether a running request was signalled. A miss is the caller's to
  // report: it is logged at level 4 only.
  static bool tryCancelTask(const std::string& taskId);

  // Reports the final result to the main handler, then clears the context.
  void handle(const ORXRequestErrorData& error);

  using ORXRequestContextPrototype::reportProgress;

 protected:
  ~ORXRequestContextLocalPrototype() override;

  // Deletes the answer, then clears the base context.
  void clearContext() override;

  // Makes every output line of `exec`'s program a progress report of this context, until
  // stopReportCmdOutput. The runner holds this context without a reference: stop the relay
  // before the context can go away.
  void startReportCmdOutput(GenExec& exec);
  void stopReportCmdOutput(GenExec& exec);

 private:
  friend class ORXRequestLocal;

  // Reports `text` as progress; always 0.
  int reportProgress(const char* text);
  // The function of the delegate handed to GenExec; `object` is the context or null.
  static int relayOutput(void* object, const char* text);

  ORXMsgWriter* m_msgWriter;                 // owned; the answer of the request
  std::shared_ptr<ORXHandle> m_cancelEvent;  // the event of the current command
};

using ORXRequestContextLocalPtr = boost::intrusive_ptr<ORXRequestContextLocalPrototype>;

// Base of requests carried out inside the agent process. Commands bracket their work between
// beginCommand and endCommand; brackets nest, and only the outermost one creates the
// cancellation event, tells the main handler and reports the result.
//
// One thread at a time: a request and its nesting counter belong to the thread that runs its
// commands. Copies share the access provider and the progress handler.
class ORX_LIBLOCAL_API ORXRequestLocal : public virtual ORXRequest {
 public:
  explicit ORXRequestLocal(ORXAccessProviderPtr access);
  ORXRequestLocal(const ORXRequestLocal& other) = default;
  ORXRequestLocal& operator=(const ORXRequestLocal& other) = default;
  ~ORXRequestLocal() override;

  void beginCommand();
  // endCommandWithAnswer(nullptr, error).
  int endCommand(const ORXRequestErrorData& error);
  // Ends a command. Ownership of `answer` (may be null) passes to the request: the outermost
  // bracket gives it to the context, a nested one deletes it. Returns the request's error code.
  int endCommandWithAnswer(ORXMsgWriter* answer, const ORXRequestErrorData& error);

 protected:
  ORXAccessProviderPtr access() const { return m_access; }
  ORXRequestContextPtr createContext() const override;
  // The current context as a local context; null when the request has none.
  ORXRequestContextLocalPtr getContextLocal() const;

  // The progress handler of the current bracket (made on first use when the context has a
  // main handler; null otherwise).
  boost::intrusive_ptr<ORXRequestSyncHandlerPrototype> getProgressHandler();
  // Switch the relay of `exec`'s output to progress reports on and off. Switch it off before
  // the outermost endCommand.
  void setProgressOutputHandler(GenExec& exec) const;
  void resetProgressOutputHandler(GenExec& exec) const;

 private:
  ORXAccessProviderPtr m_access;
  boost::intrusive_ptr<ORXRequestSyncHandlerPrototype> m_progressHandler;
  int32_t m_commandDepth;
};

}  // namespace ORX
