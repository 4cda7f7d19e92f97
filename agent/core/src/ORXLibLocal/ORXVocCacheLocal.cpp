#include "ORXLibLocal/ORXVocCacheLocal.h"

#include <cerrno>
#include <set>
#include <stdexcept>

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXFolders.h"
#include "ORXCommon/ORXLog.h"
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

std::shared_ptr<ORXVocCacheLocal> vocCacheLocal() {
  // A function-local static is initialised once even when threads race on the first call (the
  // others wait), and a constructor that throws leaves it uninitialised, so the next call
  // tries again. It is destroyed with the module's other statics.
  static const std::shared_ptr<ORXVocCacheLocal> s_cache(new ORXVocCacheLocal);
  return s_cache;
}

}  // namespace ORX
