// The process-wide cache of message vocabularies.
//
// The cache gathers the built-in vocabulary and one vocabulary per installed plug-in (the file
// D/D.voc inside each folder D directly under the plug-ins folder) into one message, once per
// process, and hands callers vocabulary maps over that message.
#pragma once

#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXThreads.h"
#include "ORXMessage/ORXMessage.h"
#include "ORXMessage/ORXVocMap.h"

namespace ORX {

// Safe for concurrent use.
class ORX_LIBLOCAL_API ORXVocCacheLocal : private boost::noncopyable {
 public:
  // Creates the message and loads every vocabulary into it. Throws when the message cannot be
  // made ready.
  ORXVocCacheLocal();
  // Releases the message, then the lock.
  ~ORXVocCacheLocal();

  // A new map over all loaded vocabularies, owned by the caller.
  std::shared_ptr<ORXVocMap> getVocabulary();
  // A new map restricted to the vocabulary `name`, owned by the caller; empty when the map
  // cannot be restricted to that name (no vocabulary of that name was loaded).
  std::shared_ptr<ORXVocMap> getVocabulary(const std::string& name);

  // Reads the vocabulary file at `path` and registers it under `name` and the file's version.
  // A file that cannot be read, or whose version is empty, is skipped, with a level 1 log record
  // that gives the reason; a missing file (a plug-in without a vocabulary) is skipped silently.
  void loadVocabularyFromFile(const std::string& path, const std::string& name)
      ORX_EXCLUDES(m_lock);

  // The vocabulary in the file at `path` as the cache would register it, owned by the caller;
  // null when the cache would skip the file, with the reason in `reason` and, when `error` is
  // given, an errno value in *error (ENOENT for a missing file; 0 when the file was read but has
  // no version). Reads nothing else and changes no cache. Safe for concurrent use.
  static boost::intrusive_ptr<ORXVocPrototype> readVocabularyFile(const std::string& path,
                                                                  std::string& reason,
                                                                  int* error = nullptr);

  // The message the vocabularies are registered in. Owned by the cache; valid while it lives.
  ORXMessage* getMessage();

 private:
  // Registers the built-in vocabulary, then scans the plug-ins folder. Always 0.
  int getVocMap() ORX_EXCLUDES(m_lock);
  // loadVocabularyFromFile under the lock its caller holds.
  void loadLocked(const std::string& path, const std::string& name) ORX_REQUIRES(m_lock);

  // The process's fork handlers hold the lock across fork().
  friend struct VocCacheForkHandlers;

  ORXLock m_lock;
  std::unique_ptr<ORXMessage, ORXMessage::Releaser> m_message ORX_GUARDED_BY(m_lock);
};

// The process's vocabulary cache, made by the first call. A call that races with the first one
// waits for it; when the first construction throws, the exception reaches its caller and the
// next call tries again. Safe for concurrent use, and in a child forked at any moment, before
// exec: fork() waits for a first call in progress and for the cache's lock, so the child never
// inherits either held.
ORX_LIBLOCAL_API std::shared_ptr<ORXVocCacheLocal> vocCacheLocal();

}  // namespace ORX
