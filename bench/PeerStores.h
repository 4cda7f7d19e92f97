// The peers a user would pick for a shared key-value cache, behind one small interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ORX::bench {

// One process's handle on a store file. One thread at a time.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual bool insert(const std::string& key, const std::string& value) = 0;  // new keys only
  virtual bool update(const std::string& key, const std::string& value) = 0;  // existing keys
  virtual bool lookup(const std::string& key, std::string* value) = 0;        // copies out
  virtual bool remove(const std::string& key) = 0;                            // existing keys
  // What cacheSID does to one record, under one hold of the store's lock (or in one write
  // transaction): appends the 128-byte slot of `text` to the value of `key` unless a slot
  // holds it already; a missing key is made with that one slot. `text` is shorter than 128
  // bytes.
  virtual bool addText(const std::string& key, const std::string& text) = 0;
  // Stores `records` (distinct keys, in std::string order) into an empty store in one write:
  // one transaction or one hold of the lock.
  virtual bool load(const std::vector<std::pair<std::string, std::string>>& records) = 0;
};

// LMDB: one read transaction per look-up, one write transaction per change, MDB_NOSYNC; a load
// appends (MDB_APPEND) in one transaction.
std::unique_ptr<KeyValueStore> openLmdb(const std::string& path, size_t mapSize);
// Samba's tdb, without fsync; addText under the key's chain lock, a load in one transaction.
std::unique_ptr<KeyValueStore> openTdb(const std::string& path);
// A boost::interprocess managed_mapped_file holding a map, under a named mutex.
std::unique_ptr<KeyValueStore> openInterprocess(const std::string& path, size_t size);
// Removes the named mutex of an Interprocess store at `path`.
void removeInterprocess(const std::string& path);

// One kind of store as the benchmarks see it.
struct StoreKind {
  const char* name;
  std::function<std::unique_ptr<KeyValueStore>(const std::string& path, size_t keys)> open;
  std::function<void(const std::string& path)> remove;
  // The transitive closure of a principal (with itself); empty: breadth-first look-ups.
  std::function<size_t(KeyValueStore& store, const std::string& principal)> resolve;
};

// Our own stores (defined beside the library's adapters).
std::vector<StoreKind> ourStoreKinds();

}  // namespace ORX::bench
