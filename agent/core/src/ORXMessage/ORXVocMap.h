// Vocabulary maps: the vocabularies of a message as one caller sees them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXMessage/ORXMessage.h"
#include "ORXMessage/ORXVocabulary.h"

namespace ORX {

// One thread at a time. A map takes its own references to the message's vocabularies when it
// is made, so it stays valid after the message has changed or ended.
//
// Invariants: m_visible is a sub-sequence of m_all; both are in the message's registration
// order.
class ORX_MESSAGE_API ORXVocMap {
 public:
  // Orders vocabulary identifiers by name alone: a set holds at most one version of a name.
  struct ORXVocIDSortUniqueName {
    bool operator()(const ORXVocID& a, const ORXVocID& b) const { return a.name() < b.name(); }
  };
  using VocIDSet = std::set<ORXVocID, ORXVocIDSortUniqueName>;

  // A map over the vocabularies of `message` (which may be null: an empty map). With `ids`
  // empty, all of them; otherwise those whose name is in `ids` and, where the id gives a
  // version, whose version matches.
  ORXVocMap(const ORXMessage* message, const VocIDSet& ids);

  // Registers `voc` under `id` in `message` (see ORXMessage::addVocabulary): 0 when registered,
  // 1 when the name is taken, -1 when `message` or `voc` is null or the message is not set up.
  static int insert(ORXMessage* message, const ORXVocID& id,
                    boost::intrusive_ptr<ORXVocPrototype> voc);

  // Restricts the map to the vocabularies named in `names`: 0; 1, leaving the map as it was,
  // when some name is not one of the map's vocabularies. An empty set lifts the restriction.
  int setRestrictVocSet(const std::set<std::string>& names);

  // The visible vocabularies, in the message's order.
  std::vector<ORXVocID> ids() const;
  std::size_t size() const { return m_visible.size(); }
  // The visible vocabulary named `name`, or null.
  boost::intrusive_ptr<ORXVocPrototype> find(const std::string& name) const;

 private:
  std::vector<ORXMessage::VocEntry> m_all;
  std::vector<ORXMessage::VocEntry> m_visible;
};

}  // namespace ORX
