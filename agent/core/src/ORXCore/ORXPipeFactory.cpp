/*
 * Keeps one process-wide map from type name to maker, which registration edits and creation reads,
 * both under its mutex.
 */
#include "ORXCore/ORXPipeFactory.h"

#include <map>
#include <mutex>

#include "ORXCommon/ORXError.h"

namespace ORX {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, ORXPipeFactory::Maker> makers;  // guarded by mutex
};

Registry& registry() {
  // Built on first use, so even a static initialiser elsewhere can register types.
  static Registry r;
  return r;
}

}  // namespace

void ORXPipeFactory::registerType(const std::string& type, Maker maker) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (maker) {
    r.makers[type] = std::move(maker);
  } else {
    r.makers.erase(type);
  }
}

ORXEventLoopPipePtr ORXPipeFactory::create(const std::string& type, void* param) const {
  // A copy outlives the lock, so a maker can itself call registerType() or create() without
  // deadlock.
  Maker maker;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.makers.find(type);
    if (it != r.makers.end()) maker = it->second;
  }
  if (!maker) {
    setErrorMessage("Unknown pipe type '%s'", type.c_str());
    return nullptr;
  }
  // A maker's null passes through; no message is set here.
  return maker(param);
}

}  // namespace ORX
