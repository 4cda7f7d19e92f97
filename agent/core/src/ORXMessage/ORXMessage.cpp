/*
 * Builds messages in a fixed order: createNew() yields one that refuses vocabularies until
 * setUp(0) succeeds, and release() deletes it. The table is searched linearly by name.
 */
#include "ORXMessage/ORXMessage.h"

#include "ORXCommon/ORXError.h"

namespace ORX {

int ORXMessage::setUp(int options) {
  if (options != 0) {
    setErrorMessage("Unknown message options %d", options);
    return -1;
  }
  m_setUp = true;
  return 0;
}

void ORXMessage::release() {
  delete this;
}

ORXMessage* ORXMessage::getMessage(int index) {
  return index == 0 ? this : nullptr;
}

const ORXMessage::VocEntry* ORXMessage::findVocabulary(const std::string& name) const {
  for (const VocEntry& entry : m_vocabularies)
    if (entry.id.name() == name) return &entry;
  return nullptr;
}

int ORXMessage::addVocabulary(const ORXVocID& id, boost::intrusive_ptr<ORXVocPrototype> voc) {
  if (!m_setUp || !voc) return -1;
  // The version plays no part: with "a" 1.0 registered, "a" 2.0 gets 1.
  if (findVocabulary(id.name()) != nullptr) return 1;
  m_vocabularies.push_back(VocEntry{id, std::move(voc)});
  return 0;
}

ORXMessage* ORXMsgFactory::createNew() {
  return new ORXMessage;
}

}  // namespace ORX
