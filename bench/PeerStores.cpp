/*
 * Puts LMDB, tdb and a Boost.Interprocess map behind the KeyValueStore interface, so that the same
 * calls can drive all three. Callers get a store from one of the open functions at the end; a
 * store that cannot be opened throws, while later refusals mostly come back as false. The stores
 * share one value layout, read by holdsText and extended by appendText. Each addText keeps its
 * read and its write under one transaction or lock, so that two processes adding to the same key
 * cannot lose a text.
 */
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

// The peers keep a key's implied texts as one value of 128-byte, NUL-padded slots.
constexpr size_t kSlot = 128;

// Compares the text and then the byte after it, which must be NUL, so a longer text with the same
// start is no match: "S-1-1" agrees with the first 5 bytes of "S-1-10", but byte 5 is '0'. The
// text must be shorter than a slot, or that byte would lie in the next one.
bool holdsText(const char* value, size_t size, const std::string& text) {
  // Only whole slots are looked at: with a size of 300 the offsets 0 and 128 are tried, and 256 is
  // not, since 384 is past the end. An empty value holds nothing.
  for (size_t off = 0; off + kSlot <= size; off += kSlot)
    if (std::memcmp(value + off, text.data(), text.size()) == 0 && value[off + text.size()] == 0)
      return true;
  return false;
}

template <class Bytes>
void appendText(Bytes& value, const std::string& text) {
  const size_t at = value.size();
  // The new bytes are zero, which supplies the padding and the closing NUL that copy does not
  // write. With 256 bytes stored, a text of 12 characters fills 256 to 267 and zeros run on to
  // 383.
  value.resize(at + kSlot);
  text.copy(&value[at], kSlot - 1);
}

// Keeps one environment and one database handle open for its whole life; each operation runs in a
// transaction of its own.
class LmdbStore : public KeyValueStore {
 public:
  LmdbStore(const std::string& path, size_t mapSize) {
    check(mdb_env_create(&m_env));
    // The map size has to be set before the environment is opened to take effect here, and it is
    // the upper limit of the database's size.
    check(mdb_env_set_mapsize(m_env, mapSize));
    check(mdb_env_open(m_env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0600));
    MDB_txn* txn;
    check(mdb_txn_begin(m_env, nullptr, 0, &txn));
    check(mdb_dbi_open(txn, nullptr, 0, &m_dbi));
    // The commit is needed although nothing was stored: it makes the handle usable by later
    // transactions, whereas an abort would close it.
    check(mdb_txn_commit(txn));
  }
  ~LmdbStore() override { mdb_env_close(m_env); }

  bool insert(const std::string& key, const std::string& value) override {
    // MDB_NOOVERWRITE makes the put fail on a key that is already there, and write then aborts and
    // returns false.
    return write([&](MDB_txn* txn) { return put(txn, key, value, MDB_NOOVERWRITE); });
  }
  bool update(const std::string& key, const std::string& value) override {
    return write([&](MDB_txn* txn) { return put(txn, key, value, 0); });
  }
  bool lookup(const std::string& key, std::string* value) override {
    MDB_txn* txn;
    if (mdb_txn_begin(m_env, nullptr, MDB_RDONLY, &txn) != 0) return false;
    MDB_val k = val(key), v;
    bool found = mdb_get(txn, m_dbi, &k, &v) == 0;
    // The value points into LMDB's map and is valid only until the transaction ends, so it is
    // copied before the abort.
    if (found) value->assign(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    return found;
  }
  bool remove(const std::string& key) override {
    return write([&](MDB_txn* txn) {
      MDB_val k = val(key);
      return mdb_del(txn, m_dbi, &k, nullptr) == 0;
    });
  }
  bool addText(const std::string& key, const std::string& text) override {
    MDB_txn* txn;
    // LMDB admits one write transaction at a time, so starting with one, even for the read, keeps
    // other writers out until the commit.
    if (mdb_txn_begin(m_env, nullptr, 0, &txn) != 0) return false;
    MDB_val k = val(key), v;
    std::string value;
    if (int rc = mdb_get(txn, m_dbi, &k, &v); rc == 0) {
      if (holdsText(static_cast<const char*>(v.mv_data), v.mv_size, text)) {
        mdb_txn_abort(txn);
        return true;
      }
      // The stored bytes are read-only map memory, so the value grows in a copy. For a missing key
      // the copy stays empty and the append makes its first slot.
      value.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    } else if (rc != MDB_NOTFOUND) {
      mdb_txn_abort(txn);
      return false;
    }
    appendText(value, text);
    if (!put(txn, key, value, 0)) {
      mdb_txn_abort(txn);
      return false;
    }
    return mdb_txn_commit(txn) == 0;
  }
  // The records come in LMDB's own key order (bytewise, then shorter first, as std::string
  // orders them), so each one is appended at the end of the tree.
  bool load(const std::vector<std::pair<std::string, std::string>>& records) override {
    // MDB_APPEND refuses a key that does not sort after the last one; the abort then drops every
    // record of this load.
    return write([&](MDB_txn* txn) {
      for (const auto& [key, value] : records)
        if (!put(txn, key, value, MDB_APPEND)) return false;
      return true;
    });
  }

 private:
  static void check(int rc) {
    if (rc != 0) throw std::runtime_error(mdb_strerror(rc));
  }
  // Borrows the string's bytes, so the string must outlive the call that uses the result. The cast
  // is there because MDB_val has no const pointer.
  static MDB_val val(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }
  // Runs `body` in one write transaction: committed when it returns true, else aborted.
  template <class Body>
  bool write(Body&& body) {
    MDB_txn* txn;
    if (mdb_txn_begin(m_env, nullptr, 0, &txn) != 0) return false;
    if (!body(txn)) {
      mdb_txn_abort(txn);
      return false;
    }
    // A commit frees the transaction even when it fails, so no abort may follow it.
    return mdb_txn_commit(txn) == 0;
  }
  bool put(MDB_txn* txn, const std::string& key, const std::string& value, unsigned flags) {
    MDB_val k = val(key), v = val(value);
    return mdb_put(txn, m_dbi, &k, &v, flags) == 0;
  }

  MDB_env* m_env = nullptr;
  MDB_dbi m_dbi = 0;
};

class TdbStore : public KeyValueStore {
 public:
  explicit TdbStore(const std::string& path) {
    // 16381 is the number of hash chains, which counts only when the file is created.
    m_tdb = tdb_open(path.c_str(), 16381, TDB_NOSYNC, O_RDWR | O_CREAT, 0600);
    if (m_tdb == nullptr) throw std::runtime_error("tdb_open " + path);
  }
  ~TdbStore() override { tdb_close(m_tdb); }

  bool insert(const std::string& key, const std::string& value) override {
    // TDB_INSERT fails on an existing key, and TDB_MODIFY in update fails on a missing one, so
    // neither needs a look-up first.
    return tdb_store(m_tdb, data(key), data(value), TDB_INSERT) == 0;
  }
  bool update(const std::string& key, const std::string& value) override {
    return tdb_store(m_tdb, data(key), data(value), TDB_MODIFY) == 0;
  }
  bool lookup(const std::string& key, std::string* value) override {
    TDB_DATA v = tdb_fetch(m_tdb, data(key));
    if (v.dptr == nullptr) return false;
    value->assign(reinterpret_cast<const char*>(v.dptr), v.dsize);
    // tdb_fetch returns a malloc'ed copy that belongs to the caller.
    std::free(v.dptr);
    return true;
  }
  bool remove(const std::string& key) override { return tdb_delete(m_tdb, data(key)) == 0; }
  bool addText(const std::string& key, const std::string& text) override {
    TDB_DATA k = data(key);
    // The chain lock spans fetch and store. tdb_store may take the same lock again, since tdb
    // counts nested locks within one handle.
    if (tdb_chainlock(m_tdb, k) != 0) return false;
    TDB_DATA v = tdb_fetch(m_tdb, k);
    const char* bytes = reinterpret_cast<const char*>(v.dptr);
    bool ok = true;
    if (bytes == nullptr || !holdsText(bytes, v.dsize, text)) {
      std::string value = bytes == nullptr ? std::string() : std::string(bytes, v.dsize);
      appendText(value, text);
      // TDB_REPLACE serves both ways into this branch: it creates a missing key and overwrites one
      // that lacks the text.
      ok = tdb_store(m_tdb, k, data(value), TDB_REPLACE) == 0;
    }
    std::free(v.dptr);
    tdb_chainunlock(m_tdb, k);
    return ok;
  }
  bool load(const std::vector<std::pair<std::string, std::string>>& records) override {
    if (tdb_transaction_start(m_tdb) != 0) return false;
    for (const auto& [key, value] : records)
      if (tdb_store(m_tdb, data(key), data(value), TDB_INSERT) != 0) {
        tdb_transaction_cancel(m_tdb);
        return false;
      }
    return tdb_transaction_commit(m_tdb) == 0;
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
// Being transparent lets find take a string_view, so a look-up need not allocate a ShmString in
// the shared segment.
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

// Stores find the same mutex only if they are given the same spelling of the path. Hashing keeps
// the path's slashes out of the name.
std::string mutexName(const std::string& path) {
  return "orxbench-" + std::to_string(std::hash<std::string>()(path));
}

class InterprocessStore : public KeyValueStore {
 public:
  InterprocessStore(const std::string& path, size_t size)
      : m_file(bip::open_or_create, path.c_str(), size),
        m_mutex(bip::open_or_create, mutexName(path).c_str()) {
    bip::scoped_lock<bip::named_mutex> lock(m_mutex);
    // The first opener builds the map in the file and later ones find it by name. Its allocators
    // use relative pointers, so each process may map the file at a different address.
    m_map = m_file.find_or_construct<ShmMap>("index")(m_file.get_segment_manager());
  }

  bool insert(const std::string& key, const std::string& value) override {
    bip::scoped_lock<bip::named_mutex> lock(m_mutex);
    if (m_map->find(std::string_view(key)) != m_map->end()) return false;
    auto* seg = m_file.get_segment_manager();
    // Key and value are built with the segment's allocator so that their bytes lie in the mapped
    // file, where other processes can reach them.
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
  bool remove(const std::string& key) override {
    bip::scoped_lock<bip::named_mutex> lock(m_mutex);
    auto it = m_map->find(std::string_view(key));
    if (it == m_map->end()) return false;
    m_map->erase(it);
    return true;
  }
  bool addText(const std::string& key, const std::string& text) override {
    bip::scoped_lock<bip::named_mutex> lock(m_mutex);
    auto it = m_map->find(std::string_view(key));
    if (it == m_map->end()) {
      auto* seg = m_file.get_segment_manager();
      // A new key starts with an empty value and goes on to the append below, like a key that
      // lacks the text.
      it = m_map->emplace(ShmString(key.data(), key.size(), seg), ShmBytes(seg)).first;
    } else if (holdsText(it->second.data(), it->second.size(), text)) {
      return true;
    }
    appendText(it->second, text);
    return true;
  }
  // Sorted records, each placed at the end of the tree by its hint.
  bool load(const std::vector<std::pair<std::string, std::string>>& records) override {
    bip::scoped_lock<bip::named_mutex> lock(m_mutex);
    auto* seg = m_file.get_segment_manager();
    // The end hint saves the search when keys arrive sorted; it affects speed, not where a key
    // ends up.
    for (const auto& [key, value] : records)
      m_map->emplace_hint(m_map->end(), ShmString(key.data(), key.size(), seg),
                          ShmBytes(value.begin(), value.end(), seg));
    return true;
  }

 private:
  bip::managed_mapped_file m_file;
  bip::named_mutex m_mutex;
  // Points into the mapping of m_file and is valid only while that is open. The map itself stays
  // in the file when the store is destroyed.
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
// The mutex lives apart from the store file, so deleting the file does not remove it. Call this
// once no store on the path is open: an open one would keep the old mutex while a new one creates
// another, and the two would not exclude each other.
void removeInterprocess(const std::string& path) {
  bip::named_mutex::remove(mutexName(path).c_str());
}

}  // namespace ORX::bench
