// The SID cache service over its cache logic: what the library, its tools and its tests use
// to reach the store behind an ORXSIDCachePrototype. Internal: not installed; a module sees only
// ORXSIDCache.h.
//
// The cache logic of the SID cache is instantiated once, in ORXSIDCache.cpp, and exported from
// the library (ORXSIDCacheLogic.h declares it); every other source uses that instantiation.
#pragma once

#include <cstdint>
#include <set>
#include <type_traits>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "ORXCore/internal/ORXCacheLogic.h"
#include "ORXLibLocal/ORXSIDCache.h"
#include "ORXLibLocal/internal/ORXSIDCacheLogic.h"

namespace ORX {

// The service over one cache logic. Safe for concurrent use, as its prototype.
class ORXSIDCacheImpl : public ORXSIDCachePrototype {
 public:
  using Cache = ORXSIDCacheLogic;

  // The limits of every SID cache: largest record, live values lists, file size.
  static constexpr uint32_t kMaxRecordSize = 0x1000000;
  static constexpr uint32_t kMaxValuesLists = 16;
  static constexpr uint32_t kMaxFileSize = 0x40000000;

  // REQUIRES: `cache` is initialised.
  explicit ORXSIDCacheImpl(boost::intrusive_ptr<Cache> cache);

  int resolveSIDs(ORXSIDHolder& holder) override;
  int cacheSID(const ORXSID& key, const ORXSID& implied) override;
  int uncacheSID(const ORXSID& sid) override;

  // The store, shared with the caller (for inspection: dumps, checks, tests). Never null.
  const boost::intrusive_ptr<Cache>& getCache() const { return m_cache; }

 protected:
  ~ORXSIDCacheImpl() override = default;

 private:
  boost::intrusive_ptr<Cache> m_cache;
};

// Reads the record of a key (whose hash() is `hash`), copied into the buffer (resized to it), or
// null when there is none. A borrowed callable: what it is made from must outlive its calls (a
// lambda passed to resolveThrough lives as long as the call). Called once per record of a walk,
// so it is a plain call through a function pointer.
class ORXSIDRecordFind {
 public:
  using Text = ORXSIDItem::text_type;

  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, ORXSIDRecordFind>)
  ORXSIDRecordFind(F&& find) noexcept  // NOLINT: made from the caller's lambda by design
      : m_object(const_cast<void*>(static_cast<const void*>(&find))),
        m_call([](void* object, const Text& key, uint64_t hash,
                  std::vector<char>& buffer) -> const ORXSIDItem* {
          return (*static_cast<std::remove_reference_t<F>*>(object))(key, hash, buffer);
        }) {}

  const ORXSIDItem* operator()(const Text& key, uint64_t hash, std::vector<char>& buffer) const {
    return m_call(m_object, key, hash, buffer);
  }

 private:
  void* m_object;
  const ORXSIDItem* (*m_call)(void*, const Text&, uint64_t, std::vector<char>&);
};

// The walk of resolveSIDs: `principal`, `groups` and every SID they imply transitively through
// the records `find` reads, each once. Used by the service over its store and by the tool over
// a copy of a file.
std::set<ORXSID> resolveThrough(const ORXSID& principal, const std::set<ORXSID>& groups,
                                const ORXSIDRecordFind& find);

}  // namespace ORX
