#include "ORXLibLocal/ORXSIDCache.h"

#include <cstring>
#include <limits>
#include <new>

#include "ORXCommon/ORXLog.h"
#include "ORXCore/ORXSharedMemoryCheck.h"

namespace ORX {
namespace {

constexpr const char* kModule = "ORXLibLocal";
constexpr const char* kSource = "agent/core/src/ORXLibLocal/ORXSIDCache";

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
  return -1;
}

std::shared_ptr<ORXSIDItem> ORXSIDItem::addSID(text_type text) const {
  Log2(kModule, kSource, 48, "ORX::ORXSIDItem::addSID", "ORX::ORXSIDItem::addSID")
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
  Log2(kModule, kSource, 61, "ORX::ORXSIDItem::removeSID", "ORX::ORXSIDItem::removeSID")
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

void ORXSIDItem::checkStored(const ORXRegionReader& region, const ORXHeapReport& heap,
                             uint32_t payload, const text_type& key,
                             std::vector<std::string>& problems) {
  std::string name = logText(key);
  if (!heap.holdsPayload(payload, sizeof(ORXSIDItem))) {
    problems.push_back(
        formatString("item of \"%s\" at %u is not a live heap block of at least "
                     "%zu bytes",
                     name.c_str(), payload, sizeof(ORXSIDItem)));
    return;
  }
  int32_t refs = *region.i32(payload + offsetof(ORXSIDItem, m_refs));
  uint32_t count = *region.u32(payload + offsetof(ORXSIDItem, m_sidCount));
  if (refs <= 0) {
    problems.push_back(formatString("item of \"%s\" has m_refs %d", name.c_str(), refs));
  }
  if (count == 0) {
    problems.push_back(formatString("item of \"%s\" holds no text", name.c_str()));
    return;
  }
  if (!heap.holdsPayload(payload, static_cast<uint64_t>(kTextBytes) * count + kHeaderBytes)) {
    problems.push_back(
        formatString("item of \"%s\": %u texts do not fit its heap block", name.c_str(), count));
    return;
  }
  const unsigned char* keyBytes = region.bytes(payload + offsetof(ORXSIDItem, m_keySid));
  text_type stored;
  std::memcpy(static_cast<void*>(&stored), keyBytes, kTextBytes);
  if (keyBytes[kTextBytes - 1] != 0 || !(stored == key)) {
    problems.push_back(formatString("item of \"%s\" holds another key", name.c_str()));
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (region.bytes(payload + sizeFor(i))[kTextBytes - 1] != 0) {
      problems.push_back(formatString("item of \"%s\": text %u does not end within %u bytes",
                                      name.c_str(), i, kTextBytes));
    }
  }
}

}  // namespace ORX
