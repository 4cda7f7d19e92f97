#include "PeerStores.h"

#include <fcntl.h>
#include <lmdb.h>
#include <tdb.h>

#include <boost/container/map.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/string.hpp>
#include <boost/interprocess/containers/vector.hpp>
#include <boost/interprocess/managed_mapped_file.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace ORX::bench {
namespace {

class LmdbStore : public KeyValueStore {
 public:
  LmdbStore(const std::string& path, size_t mapSize) {
    check(mdb_env_create(&m_env));
    check(mdb_env_set_mapsize(m_env, mapSize));
    check(mdb_env_open(m_env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0600));
    MDB_txn* txn;
    check(mdb_txn_begin(m_env, nullptr, 0, &txn));
    check(mdb_dbi_open(txn, nullptr, 0, &m_dbi));
    check(mdb_txn_commit(txn));
  }
  ~LmdbStore() override { mdb_env_close(m_env); }

  bool insert(const std::string& key, const std::string& value) override {
    return put(key, value, MDB_NOOVERWRITE);
  }
  bool update(const std::string& key, const std::string& value) override {
    return put(key, value, 0);
  }
  bool lookup(const std::string& key, std::string* value) override {
    MDB_txn* txn;
    if (mdb_txn_begin(m_env, nullptr, MDB_RDONLY, &txn) != 0) return false;
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
    bool found = mdb_get(txn, m_dbi, &k, &v) == 0;
    if (found) value->assign(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    return found;
  }

 private:
  static void check(int rc) {
    if (rc != 0) throw std::runtime_error(mdb_strerror(rc));
  }
  bool put(const std::string& key, const std::string& value, unsigned flags) {
    MDB_txn* txn;
    if (mdb_txn_begin(m_env, nullptr, 0, &txn) != 0) return false;
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    if (mdb_put(txn, m_dbi, &k, &v, flags) != 0) {
      mdb_txn_abort(txn);
      return false;
    }
    return mdb_txn_commit(txn) == 0;
  }

  MDB_env* m_env = nullptr;
  MDB_dbi m_dbi = 0;
};

class TdbStore : public KeyValueStore {
 public:
  explicit TdbStore(const std::string& path) {
    m_tdb = tdb_open(path.c_str(), 16381, TDB_NOSYNC, O_RDWR | O_CREAT, 0600);
    if (m_tdb == nullptr) throw std::runtime_error("tdb_open " + path);
  }
  ~TdbStore() override { tdb_close(m_tdb); }

  bool insert(const std::string& key, const std::string& value) override {
    return tdb_store(m_tdb, data(key), data(value), TDB_INSERT) == 0;
  }
  bool update(const std::string& key, const std::string& value) override {
    return tdb_store(m_tdb, data(key), data(value), TDB_MODIFY) == 0;
  }
  bool lookup(const std::string& key, std::string* value) override {
    TDB_DATA v = tdb_fetch(m_tdb, data(key));
    if (v.dptr == nullptr) return false;
    value->assign(reinterpret_cast<const char*>(v.dptr), v.dsize);
    std::free(v.dptr);
    return true;
  }

 private:
  static TDB_DATA data(const std::string& s) {
    return TDB_DATA{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), s.size()};
  }
  TDB_CONTEXT* m_tdb;
};

namespace bip = boost::interprocess;
using Segment = bip::managed_mapped_file::segment_manager;
using ShmString = bip::basic_string<char, std::char_traits<char>, bip::allocator<char, Segment>>;
using ShmBytes = bip::vector<char, bip::allocator<char, Segment>>;
struct ShmLess {
  using is_transparent = void;
  static std::string_view view(const ShmString& s) { return {s.data(), s.size()}; }
  static std::string_view view(std::string_view s) { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};
using ShmPair = std::pair<const ShmString, ShmBytes>;
using ShmMap =
    boost::container::map<ShmString, ShmBytes, ShmLess, bip::allocator<ShmPair, Segment>>;

std::string mutexName(const std::string& path) {
  return "orxbench-" + std::to_string(std::hash<std::string>()(path));
}

class InterprocessStore : public KeyValueStore {
 public:
  InterprocessStore(const std::string& path, size_t size)
      : m_file(bip::open_or_create, path.c_str(), size),
        m_mutex(bip::open_or_create, mutexName(path).c_str()) {
    bip::scoped_lock<bip::named_mutex> lock(m_mutex);
    m_map = m_file.find_or_construct<ShmMap>("index")(m_file.get_segment_manager());
  }

  bool insert(const std::string& key, const std::string& value) override {
    bip::scoped_lock<bip::named_mutex> lock(m_mutex);
    if (m_map->find(std::string_view(key)) != m_map->end()) return false;
    auto* seg = m_file.get_segment_manager();
    m_map->emplace(ShmString(key.data(), key.size(), seg),
                   ShmBytes(value.begin(), value.end(), seg));
    return true;
  }
  bool update(const std::string& key, const std::string& value) override {
    bip::scoped_lock<bip::named_mutex> lock(m_mutex);
    auto it = m_map->find(std::string_view(key));
    if (it == m_map->end()) return false;
    it->second.assign(value.begin(), value.end());
    return true;
  }
  bool lookup(const std::string& key, std::string* value) override {
    bip::scoped_lock<bip::named_mutex> lock(m_mutex);
    auto it = m_map->find(std::string_view(key));
    if (it == m_map->end()) return false;
    value->assign(it->second.begin(), it->second.end());
    return true;
  }

 private:
  bip::managed_mapped_file m_file;
  bip::named_mutex m_mutex;
  ShmMap* m_map = nullptr;
};

}  // namespace

std::unique_ptr<KeyValueStore> openLmdb(const std::string& path, size_t mapSize) {
  return std::make_unique<LmdbStore>(path, mapSize);
}
std::unique_ptr<KeyValueStore> openTdb(const std::string& path) {
  return std::make_unique<TdbStore>(path);
}
std::unique_ptr<KeyValueStore> openInterprocess(const std::string& path, size_t size) {
  return std::make_unique<InterprocessStore>(path, size);
}
void removeInterprocess(const std::string& path) {
  bip::named_mutex::remove(mutexName(path).c_str());
}

}  // namespace ORX::bench
