// Our SID cache as the benchmarks see it: the cache logic over a shared file for look-ups and
// writes, and the SID cache service over the same file for resolving.
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "ORXLibLocal/ORXSIDCacheImpl.h"
#include "PeerStores.h"
#include "SidDataset.h"

namespace ORX::bench {
namespace {

class OrxStore : public KeyValueStore {
 public:
  explicit OrxStore(const std::string& path)
      : m_path(path),
        m_cache(createStore(path, false, ORXSIDCacheImpl::kMaxRecordSize,
                            ORXSIDCacheImpl::kMaxValuesLists, ORXSIDCacheImpl::kMaxFileSize)) {
    if (!m_cache) throw std::runtime_error("cannot open " + path);
  }

  bool insert(const std::string& key, const std::string& value) override {
    const ORXSIDItem& item = build(key, value);
    return m_cache->insert(item.m_keySid, item) == 0;
  }
  bool update(const std::string& key, const std::string& value) override {
    const ORXSIDItem& item = build(key, value);
    return m_cache->update(item.m_keySid, item) == 0;
  }
  bool lookup(const std::string& key, std::string* value) override {
    std::shared_ptr<ORXSIDItem> copy = m_cache->getCopy(ORXSIDItem::text_type(key));
    if (!copy) return false;
    value->assign(reinterpret_cast<const char*>(copy->m_sids),
                  size_t{copy->m_sidCount} * ORXSIDItem::kTextBytes);
    return true;
  }

  // resolveSIDs through the service, on the same file.
  size_t resolve(const std::string& principal) {
    if (!m_service) m_service = ORXSIDCachePrototype::createInstance(m_path);
    ORXSIDHolder holder{ORXSID(principal), {}};
    m_service->resolveSIDs(holder);
    return holder.m_groups.size();
  }

 private:
  // The record for `key` implying the 128-byte texts of `value`, in a reused buffer.
  const ORXSIDItem& build(const std::string& key, const std::string& value) {
    uint32_t texts = static_cast<uint32_t>(value.size() / ORXSIDItem::kTextBytes);
    m_buffer.assign(ORXSIDItem::sizeFor(texts), 0);
    auto* item = reinterpret_cast<ORXSIDItem*>(m_buffer.data());
    item->m_keySid = key;
    item->m_sidCount = texts;
    std::memcpy(item->m_sids, value.data(), value.size());
    return *item;
  }

  std::string m_path;
  boost::intrusive_ptr<ORXSIDCacheLogic> m_cache;
  ORXSIDCachePtr m_service;
  std::vector<char> m_buffer;
};

}  // namespace

std::vector<StoreKind> ourStoreKinds() {
  return {{"orx",
           [](const std::string& path, size_t) -> std::unique_ptr<KeyValueStore> {
             return std::make_unique<OrxStore>(path);
           },
           [](const std::string& path) {
             std::error_code ec;
             std::filesystem::remove(path, ec);
           },
           [](KeyValueStore& store, const std::string& principal) {
             return static_cast<OrxStore&>(store).resolve(principal);
           }}};
}

}  // namespace ORX::bench
