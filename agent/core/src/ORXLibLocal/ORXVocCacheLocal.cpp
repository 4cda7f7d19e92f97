#include "ORXLibLocal/ORXVocCacheLocal.h"

#include <cerrno>
#include <set>
#include <stdexcept>

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXFolders.h"
#include "ORXCommon/ORXLog.h"
#include "ORXCommon/ORXMutex.h"
#include "ORXCore/ORXEnv.h"

namespace ORX {
namespace {

constexpr const char* kModule = "ORXLibLocal";
constexpr const char* kSource = "agent/core/src/ORXLibLocal/ORXVocCacheLocal";
constexpr const char* kFnLoad = "ORX::ORXVocCacheLocal::loadVocabularyFromFile";

// The cache reports nothing: what the platform leaves in the thread's error message while the
// cache reads folders and files is put back as the caller had it.
class KeepErrorMessage : private boost::noncopyable {
 public:
  KeepErrorMessage() : m_saved(getErrorMessage()) {}
  ~KeepErrorMessage() {
    if (m_saved.empty()) {
      clearErrorMessage();
    } else {
      setErrorMessage("%s", m_saved.c_str());
    }
  }

 private:
  std::string m_saved;
};

}  // namespace

ORXVocCacheLocal::ORXVocCacheLocal() : m_message(ORXMsgFactory::createNew()) {
  if (m_message->setUp(0) != 0) throw std::runtime_error(getErrorMessage());
  getVocMap();
}

ORXVocCacheLocal::~ORXVocCacheLocal() = default;

int ORXVocCacheLocal::getVocMap() {
  ORXLockGuard guard(m_lock);
  KeepErrorMessage keep;

  if (boost::intrusive_ptr<ORXVocPrototype> builtin = ORXVocPrototype::getVoc()) {
    std::string version = builtin->readVersion();
    if (!version.empty())
      ORXVocMap::insert(m_message.get(), ORXVocID(ORXEnv::type.c_str(), version), builtin);
  }

  const std::string root = ORXInstanceFolders().plugins();
  OpenDir dir(root, true);
  if (!dir) return 0;
  while (dir.read()) {
    if (!dir.isDir() || dir.isDots()) continue;
    const std::string& name = dir.name();
    loadLocked(root + "/" + name + "/" + name + ".voc", name);
  }
  return 0;
}

boost::intrusive_ptr<ORXVocPrototype> ORXVocCacheLocal::readVocabularyFile(const std::string& path,
                                                                           std::string& reason,
                                                                           int* error) {
  KeepErrorMessage keep;
  boost::intrusive_ptr<ORXVocPrototype> voc(new ORXVocLocalPrototype);
  if (int rc = voc->readFromFile(path); rc != 0) {
    reason = getErrorMessage();
    if (error != nullptr) *error = rc;
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  if (voc->readVersion().empty()) {
    reason = "vocabulary file '" + path + "' has no version (missing or empty version attribute)";
    return nullptr;
  }
  reason.clear();
  return voc;
}

void ORXVocCacheLocal::loadVocabularyFromFile(const std::string& path, const std::string& name) {
  ORXLockGuard guard(m_lock);
  loadLocked(path, name);
}

void ORXVocCacheLocal::loadLocked(const std::string& path, const std::string& name) {
  std::string reason;
  int error = 0;
  boost::intrusive_ptr<ORXVocPrototype> voc = readVocabularyFile(path, reason, &error);
  // A plug-in need not bring a vocabulary; only a file that is there and unusable is reported.
  if (!voc && error != ENOENT) {
    Log2(kModule, kSource, __LINE__, kFnLoad, kFnLoad)
        .put(1, "Skipping vocabulary '%s': %s", name.c_str(), reason.c_str());
  }
  if (!voc) return;
  ORXVocMap::insert(m_message.get(), ORXVocID(name, voc->readVersion()), voc);
}

std::shared_ptr<ORXVocMap> ORXVocCacheLocal::getVocabulary() {
  ORXLockGuard guard(m_lock);
  return std::make_shared<ORXVocMap>(m_message->getMessage(0), ORXVocMap::VocIDSet());
}

std::shared_ptr<ORXVocMap> ORXVocCacheLocal::getVocabulary(const std::string& name) {
  std::shared_ptr<ORXVocMap> map = getVocabulary();
  if (map && map->setRestrictVocSet(std::set<std::string>{name}) != 0) map.reset();
  return map;
}

ORXMessage* ORXVocCacheLocal::getMessage() {
  ORXLockGuard guard(m_lock);
  return m_message->getMessage(0);
}

namespace {

// The process's cache and the lock its first making runs under. Both are constant-initialised
// (no guard variable of a function-local static, which a child forked in the middle of the first
// call would find held for ever), and the lock is held across fork() by the handlers below.
ORXMutex g_cacheMutex;
std::shared_ptr<ORXVocCacheLocal> g_cache ORX_GUARDED_BY(g_cacheMutex);

}  // namespace

// Around fork(): the making lock first (fork() waits for a first call in progress), then the
// cache's own lock (for a getVocabulary() running on another thread); released in both
// processes afterwards, so neither is ever copied held into a child.
struct VocCacheForkHandlers {
  static inline ORXVocCacheLocal* s_held = nullptr;

  // The analysis cannot follow a lock taken in one handler and released in another.
  static void prepare() ORX_NO_THREAD_SAFETY_ANALYSIS {
    g_cacheMutex.lock();
    s_held = g_cache.get();
    if (s_held != nullptr) s_held->m_lock.lock();
  }
  static void release() ORX_NO_THREAD_SAFETY_ANALYSIS {
    if (s_held != nullptr) s_held->m_lock.unlock();
    s_held = nullptr;
    g_cacheMutex.unlock();
  }
};

// Registered when the library loads, before the application can have threads: registered by
// a first call on one thread while another forks, they could miss that fork's prepare step.
namespace {
const bool g_forkHandlersRegistered =
    registerForkHandlers(VocCacheForkHandlers::prepare, VocCacheForkHandlers::release,
                         VocCacheForkHandlers::release) == 0;
}  // namespace

std::shared_ptr<ORXVocCacheLocal> vocCacheLocal() {
  ORXMutexLock guard(g_cacheMutex);
  // A constructor that throws leaves the cache unmade: the next call tries again.
  if (!g_cache) g_cache.reset(new ORXVocCacheLocal);
  return g_cache;
}

}  // namespace ORX
