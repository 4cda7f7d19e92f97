/*
 * Copies the matching entries of a message into a full list, then serves lookups from a visible
 * list that a restriction can narrow. Registration goes straight to the message, so existing maps
 * don't see it.
 */
#include "ORXMessage/ORXVocMap.h"

namespace ORX {

ORXVocMap::ORXVocMap(const ORXMessage* message, const VocIDSet& ids) {
  if (message != nullptr) {
    for (const ORXMessage::VocEntry& entry : message->vocabularies()) {
      if (!ids.empty()) {
        // The set compares names alone, so this finds the id whatever its version; the next check
        // compares versions. An id "a" without a version accepts "a" 1.2, while "a" 1.0 drops it.
        auto it = ids.find(entry.id);
        if (it == ids.end()) continue;
        if (!it->version().empty() && it->version() != entry.id.version()) continue;
      }
      m_all.push_back(entry);
    }
  }
  m_visible = m_all;
}

int ORXVocMap::insert(ORXMessage* message, const ORXVocID& id,
                      boost::intrusive_ptr<ORXVocPrototype> voc) {
  if (message == nullptr) return -1;
  return message->addVocabulary(id, std::move(voc));
}

int ORXVocMap::setRestrictVocSet(const std::set<std::string>& names) {
  // Filtered from the full list, so a new restriction replaces the previous one instead of
  // narrowing it further.
  std::vector<ORXMessage::VocEntry> visible;
  for (const ORXMessage::VocEntry& entry : m_all)
    if (names.empty() || names.count(entry.id.name()) != 0) visible.push_back(entry);
  // Names are unique among the entries, so every name matched exactly when the counts agree.
  if (!names.empty() && visible.size() != names.size()) return 1;
  m_visible = std::move(visible);
  return 0;
}

std::vector<ORXVocID> ORXVocMap::ids() const {
  std::vector<ORXVocID> out;
  out.reserve(m_visible.size());
  for (const ORXMessage::VocEntry& entry : m_visible) out.push_back(entry.id);
  return out;
}

boost::intrusive_ptr<ORXVocPrototype> ORXVocMap::find(const std::string& name) const {
  for (const ORXMessage::VocEntry& entry : m_visible)
    if (entry.id.name() == name) return entry.voc;
  return nullptr;
}

}  // namespace ORX
