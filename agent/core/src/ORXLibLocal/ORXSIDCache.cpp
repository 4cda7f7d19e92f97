#include "ORXLibLocal/internal/ORXSIDCacheImpl.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXFolders.h"
#include "ORXCommon/ORXForkSafeMutex.h"
#include "ORXCommon/ORXLog.h"
#include "ORXCommon/ORXThreads.h"
#include "ORXCore/internal/ORXCacheFiles.h"
#include "ORXCore/internal/ORXHashSlots.h"
#include "ORXCore/internal/ORXPrivateCacheFile.h"
#include "ORXCore/internal/ORXSharedMemoryCheck.h"
#include "ORXLibLocal/internal/ORXLibLocalStatics.h"

namespace ORX {

// The one instantiation of the SID cache's logic; ORXSIDCacheLogic.h declares it for every other
// source.
template class ORXCacheLogic<limited_length_string<128, char>, ORXSIDItem, ORXMappedMemoryManager>;

namespace {

constexpr const char* kModule = "ORXLibLocal";
constexpr const char* kSource = "agent/core/src/ORXLibLocal/ORXSIDCache";
// The lines of the trace records of a record's change; fixed, since readers of the log know them.
constexpr int kLineAddSID = 48;
constexpr int kLineRemoveSID = 61;

// Records built here live in a character buffer made with array new.
struct ItemBufferDeleter {
  void operator()(ORXSIDItem* item) const noexcept { delete[] reinterpret_cast<char*>(item); }
};

std::shared_ptr<ORXSIDItem> newItemBuffer(uint64_t bytes) {
  if (bytes > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  char* buffer = new char[bytes]();  // zero-filled: no byte of a new record is indeterminate
  return std::shared_ptr<ORXSIDItem>(reinterpret_cast<ORXSIDItem*>(buffer), ItemBufferDeleter());
}

// The text of a field for a log line, ending within the field even when the field is damaged.
std::string logText(const ORXSIDItem::text_type& text) {
  return std::string(text.c_str(), text.length());
}

// The SIDs a resolve usually reaches, at most: what its buffers hold before they grow.
constexpr size_t kUsualClosure = 128;

// The texts a walk has met, each once, in the order met, with their hashes.
class TextSet {
 public:
  using Text = ORXSIDItem::text_type;
  static constexpr uint32_t kMet = UINT32_MAX;

  // Room for a closure of the usual size without growing.
  TextSet() {
    m_slots.reset(kUsualClosure);
    m_texts.reserve(kUsualClosure);
    m_hashes.reserve(kUsualClosure);
  }
  // The position `text` is remembered at from now on, or kMet when it was met before.
  uint32_t insert(const Text& text) {
    const uint64_t hash = text.hash();
    if (m_slots.find(hash, [&](uint32_t i) { return m_texts[i] == text; }) != ORXHashSlots::kNone)
      return kMet;
    if (m_slots.full()) {
      m_slots.reset(m_texts.size() * 2 + 64);
      for (uint32_t i = 0; i < m_texts.size(); ++i) m_slots.add(m_hashes[i], i);
    }
    const auto at = static_cast<uint32_t>(m_texts.size());
    m_slots.add(hash, at);
    m_texts.push_back(text);
    m_hashes.push_back(hash);
    return at;
  }
  // The text at `at` (valid until the next insert) and its hash.
  const Text& text(uint32_t at) const { return m_texts[at]; }
  uint64_t hash(uint32_t at) const { return m_hashes[at]; }

 private:
  ORXHashSlots m_slots;
  std::vector<Text> m_texts;
  std::vector<uint64_t> m_hashes;
};

}  // namespace

int ORXSIDItem::getRawData(const void*& data, uint32_t& size,
                           const void* /*replaced*/) const noexcept {
  data = this;
  size = this->size();
  return 0;
}

int ORXSIDItem::findSID(text_type text) const noexcept {
  for (uint32_t i = 0; i < m_sidCount; ++i) {
    if (m_sids[i] == text) return static_cast<int>(i);
  }
  return kNotFound;
}

std::shared_ptr<ORXSIDItem> ORXSIDItem::addSID(text_type text) const {
  Log2(kModule, kSource, kLineAddSID, "ORX::ORXSIDItem::addSID", "ORX::ORXSIDItem::addSID")
      .put(4, "Cache sid %s to %s, count %d\n", logText(text).c_str(), logText(m_keySid).c_str(),
           static_cast<int>(m_sidCount));
  uint32_t bytes = size();
  std::shared_ptr<ORXSIDItem> copy = newItemBuffer(static_cast<uint64_t>(bytes) + kTextBytes);
  char* to = reinterpret_cast<char*>(copy.get());
  std::memcpy(to, this, bytes);
  std::memcpy(to + sizeFor(m_sidCount), &text, kTextBytes);
  copy->m_sidCount = m_sidCount + 1;
  return copy;
}

std::shared_ptr<ORXSIDItem> ORXSIDItem::removeSID(text_type text) const {
  int found = findSID(text);
  if (found < 0) return {};
  uint32_t i = static_cast<uint32_t>(found);
  Log2(kModule, kSource, kLineRemoveSID, "ORX::ORXSIDItem::removeSID", "ORX::ORXSIDItem::removeSID")
      .put(4, "Uncache sid %s from %s, count %d\n", logText(text).c_str(),
           logText(m_keySid).c_str(), static_cast<int>(m_sidCount));
  std::shared_ptr<ORXSIDItem> copy = newItemBuffer(size() - kTextBytes);
  char* to = reinterpret_cast<char*>(copy.get());
  const char* from = reinterpret_cast<const char*>(this);
  // m_refs is left for the cache to set when it stores the record.
  std::memcpy(to + offsetof(ORXSIDItem, m_keySid), from + offsetof(ORXSIDItem, m_keySid),
              kTextBytes);
  std::memcpy(to + kHeaderBytes, from + kHeaderBytes, static_cast<size_t>(kTextBytes) * i);
  std::memcpy(to + sizeFor(i), from + sizeFor(i + 1),
              static_cast<size_t>(kTextBytes) * (m_sidCount - 1 - i));
  copy->m_sidCount = m_sidCount - 1;
  return copy;
}

bool ORXStoredRecordCheck<ORXSIDItem>::check(const ORXRegionReader& region, uint32_t payload,
                                             const text_type& key,
                                             const ORXStoredRecordLimits& limits, uint32_t* size,
                                             std::vector<std::string>* problems) {
  constexpr uint32_t kTextBytes = ORXSIDItem::kTextBytes;
  constexpr uint32_t kHeaderBytes = ORXSIDItem::kHeaderBytes;
  bool intact = true;
  // Notes a fault; false when the check ends here (no list of problems to fill).
  auto fault = [&](const char* format, auto... args) {
    intact = false;
    if (problems == nullptr) return false;
    problems->push_back(formatString(format, logText(key).c_str(), args...));
    return true;
  };
  if (limits.heap != nullptr ? !limits.heap->holdsPayload(payload, sizeof(ORXSIDItem))
                             : payload % 8 != 0 || !region.contains(payload, kHeaderBytes)) {
    fault("item of \"%s\" at %u is not a live heap block of at least %zu bytes", payload,
          sizeof(ORXSIDItem));
    return false;
  }
  const int32_t refs = *region.i32(payload + offsetof(ORXSIDItem, m_refs));
  const uint32_t count = *region.u32(payload + offsetof(ORXSIDItem, m_sidCount));
  if (refs < 1 && !fault("item of \"%s\" has m_refs %d", refs)) return false;
  if (count == 0) {
    fault("item of \"%s\" holds no text");
    return false;
  }
  const uint64_t bytes = static_cast<uint64_t>(kTextBytes) * count + kHeaderBytes;
  if (limits.heap != nullptr ? !limits.heap->holdsPayload(payload, bytes)
                             : !region.contains(payload, bytes)) {
    fault("item of \"%s\": %u texts do not fit its heap block", count);
    return false;
  }
  if (bytes > limits.maxSize) {
    fault("item of \"%s\": %u texts are more than a record may hold", count);
    return false;
  }
  const unsigned char* keyBytes = region.bytes(payload + offsetof(ORXSIDItem, m_keySid));
  text_type stored;
  std::memcpy(static_cast<void*>(&stored), keyBytes, kTextBytes);
  if ((keyBytes[kTextBytes - 1] != 0 || !(stored == key)) &&
      !fault("item of \"%s\" holds another key"))
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (region.bytes(payload + ORXSIDItem::sizeFor(i))[kTextBytes - 1] != 0 &&
        !fault("item of \"%s\": text %u does not end within %u bytes", i, kTextBytes))
      return false;
  }
  if (intact) *size = static_cast<uint32_t>(bytes);
  return intact;
}

}  // namespace ORX

// ---------------------------------------------------------------------------------------------
// The service.

namespace ORX {
namespace {

using Text = ORXSIDItem::text_type;

// The text of a SID for a key or text field; false (with the reason in the thread's error
// message) when it has too many characters to be stored whole.
bool toText(const ORXSID& sid, Text& text) {
  const std::string s = sid.toString();
  if (text.assign(s)) return true;
  setErrorMessage("SID text '%s' has %zu characters; a SID cache key or text holds at most %zu",
                  s.c_str(), s.size(), Text::max_length);
  return false;
}

// Whether `path` lies directly in the agent folder, which then must be this user's alone.
bool agentFolderRefused(const std::string& path) {
  const std::string folder = getTEKAgentDir();
  if (folder.empty()) return false;  // refused itself; a path elsewhere is the caller's choice
  if (path.compare(0, folder.size(), folder) != 0 ||
      path.find('/', folder.size()) != std::string::npos)
    return false;
  if (checkOwnedFolder(folder.substr(0, folder.size() - 1)) == 0) return false;
  Log2(kModule, kSource, __LINE__, "ORX::ORXSIDCachePrototype::createInstance",
       "ORX::ORXSIDCachePrototype::createInstance")
      .put(1, "SID cache %s not opened: %s\n", path.c_str(), getErrorMessage());
  return true;
}

}  // namespace

ORXSIDCachePtr ORXSIDCachePrototype::createInstance(const std::string& path) {
  static const std::string defaultFolder = getTEKAgentDir();
  if (path.empty() && defaultFolder.empty()) {
    // Without an agent folder there is no place for a file of this process's own.
    Log2(kModule, kSource, __LINE__, "ORX::ORXSIDCachePrototype::createInstance",
         "ORX::ORXSIDCachePrototype::createInstance")
        .put(1, "SID cache not opened: the agent folder is refused or missing");
    setErrorMessage("SID cache not opened: the agent folder is refused or missing");
    return nullptr;
  }
  const std::string defaultPath = defaultFolder + "tekagent.sid.cache";
  if (agentFolderRefused(path.empty() ? defaultPath : path)) return nullptr;
  std::string p = path;
  ORXCacheFileUse use = ORXCacheFileUse::kShared;
  if (p.empty()) {
    // "<defaultPath>.private.XXXXXX": a name of the kind that later processes may remove when
    // its process is gone, which no shared file or copy of one bears.
    if (ORXPrivateCacheFile::reserveName(defaultPath, p) != 0) return nullptr;
    use = ORXCacheFileUse::kPrivate;
  }
  boost::intrusive_ptr<ORXSIDCacheImpl::Cache> cache = createStore<ORXSIDCacheImpl::Cache>(
      p, false, ORXSIDCacheImpl::kMaxRecordSize, ORXSIDCacheImpl::kMaxValuesLists,
      ORXSIDCacheImpl::kMaxFileSize, use);
  if (!cache) {
    if (use == ORXCacheFileUse::kPrivate) {
      // The name was reserved for this instance alone; keep the opening's reason.
      const std::string reason = getErrorMessage();
      removeFile(p);
      setErrorMessage("%s", reason.c_str());
    }
    return nullptr;
  }
  boost::intrusive_ptr<ORXSIDCacheImpl> instance(new ORXSIDCacheImpl(std::move(cache)));
  ORXSID administrators;
  administrators.fromString("S-1-5-32-544");
  instance->cacheSID(administrators, ORXSID::createWellKnownSID(ORXSID::kLocal));
  return instance;
}

ORXSIDCacheImpl::ORXSIDCacheImpl(boost::intrusive_ptr<Cache> cache) : m_cache(std::move(cache)) {
  assert(m_cache && m_cache->isInitialized());
}

int ORXSIDCacheImpl::cacheSID(const ORXSID& key, const ORXSID& implied) {
  // An unparsed SID prints as "": stored, it would be an empty key no dump can restore.
  if (!key.isValid() || !implied.isValid()) {
    setErrorMessage("cacheSID: the %s is not a parsed SID; nothing stored",
                    key.isValid() ? "implied SID" : "key");
    return cachelogic::kBadSID;
  }
  ORXSIDItem record;
  Text impliedText;
  if (!toText(key, record.m_keySid) || !toText(implied, impliedText)) return cachelogic::kTooLarge;
  // The look-up and the write under one hold of the file lock, so that additions made by other
  // threads and processes at the same moment all land.
  return m_cache->modify(record.m_keySid,
                         [&](const ORXSIDItem* stored, std::shared_ptr<ORXSIDItem>& next) {
                           if (stored == nullptr) {
                             record.m_sids[0] = impliedText;
                             record.m_sidCount = 1;
                             next = std::shared_ptr<ORXSIDItem>(&record, [](ORXSIDItem*) {});
                             return ORXCacheChange::kStore;
                           }
                           if (stored->findSID(impliedText) != ORXSIDItem::kNotFound)
                             return ORXCacheChange::kKeep;
                           next = stored->addSID(impliedText);
                           return ORXCacheChange::kStore;
                         });
}

int ORXSIDCacheImpl::uncacheSID(const ORXSID& sid) {
  if (!sid.isValid()) {
    setErrorMessage("uncacheSID: not a parsed SID; nothing removed");
    return cachelogic::kBadSID;
  }
  Text key;
  if (!toText(sid, key)) return 0;  // no record can name or hold a text that does not fit
  // The SID's own record and every record that holds it, in one walk in short batches of the
  // lock (each a complete change) and without a values list: a process killed on the way pins
  // nothing in the file, and other processes get in between the batches.
  const int code = m_cache->modifyEach(
      [&](const ORXSIDItem& stored) {
        return stored.m_keySid == key || stored.findSID(key) != ORXSIDItem::kNotFound;
      },
      [&](const ORXSIDItem* stored, std::shared_ptr<ORXSIDItem>& next) {
        if (stored == nullptr) return ORXCacheChange::kKeep;
        if (stored->m_keySid == key) return ORXCacheChange::kRemove;
        next = stored->removeSID(key);
        if (!next) return ORXCacheChange::kKeep;
        return next->m_sidCount > 0 ? ORXCacheChange::kStore : ORXCacheChange::kRemove;
      });
  if (code != 0) {
    Log2(kModule, kSource, __LINE__, "ORX::ORXSIDCacheImpl::uncacheSID",
         "ORX::ORXSIDCacheImpl::uncacheSID")
        .put(1, "Cannot uncache sid %s from %s, code %d: %s\n", key.c_str(),
             m_cache->getPath().c_str(), code, getErrorMessage());
  }
  return code;
}

std::set<ORXSID> resolveThrough(const ORXSID& principal, const std::set<ORXSID>& groups,
                                const ORXSIDRecordFind& find) {
  // The walk goes by text: a text met before is dropped before it is parsed, so each one is
  // parsed once however many records hold it. A text in standard form is the key of its SID's
  // record as it stands; another spelling (leading zeros, a hex authority) is printed in standard
  // form, which the set remembers too, so each SID's record is read once; the set made at the
  // end holds each SID once.
  TextSet met;
  std::vector<ORXSID> found;  // every SID reached, in the order met
  found.reserve(kUsualClosure);
  std::vector<uint32_t> pending;  // the keys of records still to read, as positions in `met`
  std::vector<char> buffer;       // the record being read, reused from SID to SID
  char text[ORXSID::kMaxTextBytes];
  auto reachStandard = [&](const ORXSID& sid) {
    sid.toChars(text);
    Text key;
    // A text too long for a field has no record and cannot be met again as a field.
    if (!key.assign(text)) {
      found.push_back(sid);
    } else if (const uint32_t at = met.insert(key); at != TextSet::kMet) {
      found.push_back(sid);
      pending.push_back(at);
    }
  };
  reachStandard(principal);
  for (const ORXSID& group : groups) reachStandard(group);
  // Depth-first, with an explicit stack: a long chain of records must not exhaust the thread's.
  while (!pending.empty()) {
    const uint32_t at = pending.back();
    pending.pop_back();
    const ORXSIDItem* record = find(met.text(at), met.hash(at), buffer);
    if (record == nullptr) continue;
    for (uint32_t i = record->m_sidCount; i-- > 0;) {
      const Text& implied = record->m_sids[i];
      const uint32_t impliedAt = met.insert(implied);
      if (impliedAt == TextSet::kMet) continue;
      ORXSID next;
      bool standard = false;
      if (!next.fromString(std::string_view(implied.c_str(), implied.length()), &standard))
        continue;
      // A field without a NUL compares on all its bytes, the last one too, which the text
      // parsed does not hold: only its printed form is the key.
      if (standard && implied.data()[Text::max_length] == 0) {
        found.push_back(next);
        pending.push_back(impliedAt);
      } else {
        reachStandard(next);
      }
    }
  }
  // Sorted, the range builds the set in linear time, without a search per SID.
  std::sort(found.begin(), found.end());
  return std::set<ORXSID>(found.begin(), found.end());
}

int ORXSIDCacheImpl::resolveSIDs(ORXSIDHolder& holder) {
  // One consistent state of the index for the whole walk, read without a hold in the file
  // (readWalk): a process killed inside leaves nothing pinned.
  std::set<ORXSID> resolved;
  m_cache->readWalk(
      [&](auto&& find) { resolved = resolveThrough(holder.m_sid, holder.m_groups, find); });
  holder.m_groups = std::move(resolved);
  return 0;
}

namespace {

// Whether `instance` is one sidCache may hand out. REQUIRES: detail::g_sidCacheMutex.
bool usable(const ORXSIDCachePtr& instance) {
  // Only createInstance makes instances, so the instance is an ORXSIDCacheImpl.
  return instance && static_cast<ORXSIDCacheImpl*>(instance.get())->getCache()->isInitialized();
}

// fork() takes detail::g_sidCacheMutex, which is held for a copy and a pointer swap only, so
// that a child never inherits it held nor the path half assigned.
void sidCacheForkPrepare() ORX_NO_THREAD_SAFETY_ANALYSIS {
  detail::g_sidCacheMutex.lock();
}
void sidCacheForkDone() ORX_NO_THREAD_SAFETY_ANALYSIS {
  detail::g_sidCacheMutex.unlock();
}
// Registered when the library loads, before the application can have threads: registered by a
// first call on one thread while another forks, the handlers could miss that fork's prepare step.
[[maybe_unused]] const bool g_sidCacheForkHandlers =
    registerForkHandlers(sidCacheForkPrepare, sidCacheForkDone, sidCacheForkDone) == 0;

// Serialises the making of the process-wide instance, which opens the file and may wait for
// another process: never taken by fork(), and made anew in a forked child. Made when the library
// loads, so no fork can find its initialisation in progress; never destroyed, so that it
// outlives every static destructor.
ORXForkSafeMutex& g_makingMutex = *new ORXForkSafeMutex;

}  // namespace

int initSIDCache(const std::string& path, bool removeExisting) {
  if (removeExisting) removeFile(path);
  ORXMutexLock guard(detail::g_sidCacheMutex);
  detail::g_sidCachePath = path;
  return 0;
}

ORXSIDCachePtr sidCache() {
  {
    ORXMutexLock guard(detail::g_sidCacheMutex);
    if (usable(detail::g_sidCacheInstance)) return detail::g_sidCacheInstance;
  }
  // One thread makes the instance; those that come meanwhile wait for it and take it.
  ORXMutexLock making(g_makingMutex);
  ORXSIDCachePtr stale;
  std::string path;
  {
    ORXMutexLock guard(detail::g_sidCacheMutex);
    if (usable(detail::g_sidCacheInstance)) return detail::g_sidCacheInstance;
    stale.swap(detail::g_sidCacheInstance);
    path = detail::g_sidCachePath;
  }
  stale.reset();  // its end waits for this process's operations on it, outside the mutex
  ORXSIDCachePtr made = ORXSIDCachePrototype::createInstance(path);
  ORXMutexLock guard(detail::g_sidCacheMutex);
  detail::g_sidCacheInstance = made;
  return made;
}

}  // namespace ORX
