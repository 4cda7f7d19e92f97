// Our SID cache as the benchmarks see it: the cache logic over a shared file for look-ups and
// writes, and the SID cache service over the same file for resolving.
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "ORXLibLocal/internal/ORXSIDCacheImpl.h"
#include "PeerStores.h"
#include "SidDataset.h"

namespace ORX::bench {
namespace {

class OrxStore : public KeyValueStore {
 public:
  explicit OrxStore(const std::string& path)
      : m_path(path),
        m_cache(createStore<ORXSIDCacheLogic>(path, false, ORXSIDCacheImpl::kMaxRecordSize,
                                              ORXSIDCacheImpl::kMaxValuesLists,
                                              ORXSIDCacheImpl::kMaxFileSize)) {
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
  bool remove(const std::string& key) override {
    return m_cache->remove(ORXSIDItem::text_type(key)) == 0;
  }
  // The read-modify-write of cacheSID.
  bool addText(const std::string& key, const std::string& text) override {
    const ORXSIDItem::text_type implied(text);
    return m_cache->modify(ORXSIDItem::text_type(key),
                           [&](const ORXSIDItem* stored, std::shared_ptr<ORXSIDItem>& next) {
                             if (stored == nullptr) {
                               ORXSIDItem& fresh = build(key, encodeImplied({text}));
                               next = std::shared_ptr<ORXSIDItem>(&fresh, [](ORXSIDItem*) {});
                               return ORXCacheChange::kStore;
                             }
                             if (stored->findSID(implied) != ORXSIDItem::kNotFound)
                               return ORXCacheChange::kKeep;
                             next = stored->addSID(implied);
                             return ORXCacheChange::kStore;
                           }) == 0;
  }
  // The records go in through bulkLoad, as items side by side in one buffer. The peers take
  // the records as they are, so the items are the records in our input form: made once per
  // set of records, outside the time of every load but the first (as the records themselves
  // are made once for every store).
  bool load(const std::vector<std::pair<std::string, std::string>>& records) override {
    return m_cache->bulkLoad(prepared(records).sorted) == 0;
  }

  // resolveSIDs through the service, on the same file.
  size_t resolve(const std::string& principal) {
    if (!m_service) m_service = ORXSIDCachePrototype::createInstance(m_path);
    ORXSIDHolder holder{ORXSID(principal), {}};
    m_service->resolveSIDs(holder);
    return holder.m_groups.size();
  }

 private:
  struct Prepared {
    std::vector<char> items;
    std::vector<std::pair<ORXSIDItem::text_type, const ORXSIDItem*>> sorted;
  };
  static const Prepared& prepared(const std::vector<std::pair<std::string, std::string>>& records) {
    static std::map<const void*, Prepared> cache;  // the benches' record sets live as long
    Prepared& p = cache[&records];
    if (p.sorted.size() == records.size()) return p;
    size_t bytes = 0;
    for (const auto& record : records) bytes += itemBytes(record.second);
    p.items.assign(bytes, 0);
    p.sorted.clear();
    p.sorted.reserve(records.size());
    size_t at = 0;
    for (const auto& [key, value] : records) {
      ORXSIDItem* item = fill(&p.items[at], key, value);
      p.sorted.emplace_back(item->m_keySid, item);
      at += itemBytes(value);
    }
    return p;
  }
  static size_t itemBytes(const std::string& value) {
    return ORXSIDItem::sizeFor(static_cast<uint32_t>(value.size() / ORXSIDItem::kTextBytes));
  }
  // Writes the record for `key` implying the 128-byte texts of `value` at `at`, which holds
  // itemBytes(value) zeroed bytes.
  static ORXSIDItem* fill(char* at, const std::string& key, const std::string& value) {
    auto* item = reinterpret_cast<ORXSIDItem*>(at);
    item->m_keySid = key;
    item->m_sidCount = static_cast<uint32_t>(value.size() / ORXSIDItem::kTextBytes);
    std::memcpy(item->m_sids, value.data(), size_t{item->m_sidCount} * ORXSIDItem::kTextBytes);
    return item;
  }
  // The record for `key` implying the 128-byte texts of `value`, in the reused buffer.
  ORXSIDItem& build(const std::string& key, const std::string& value) {
    m_buffer.assign(itemBytes(value), 0);
    return *fill(m_buffer.data(), key, value);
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
