// Messages and their factory.
//
// A message carries the vocabularies its words come from: a table of vocabularies, each under
// an ORXVocID, in the order they were registered (ORXVocMap::insert).
#pragma once

#include <memory>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXMessage/ORXVocabulary.h"

namespace ORX {

class ORXMsgFactory;

// One thread at a time. Made by ORXMsgFactory::createNew() and ended with release(); never
// deleted directly.
//
// Invariants: the vocabulary table holds no null vocabulary and no two entries with the same
// name; it is empty until setUp() succeeded.
class ORX_MESSAGE_API ORXMessage : private boost::noncopyable {
 public:
  struct VocEntry {
    ORXVocID id;
    boost::intrusive_ptr<ORXVocPrototype> voc;
  };

  // Makes the message ready for use. `options` must be 0 (a plain message); 0 on success,
  // non-zero with the thread's error message set otherwise.
  int setUp(int options);
  bool isSetUp() const { return m_setUp; }

  // Ends the message's life. REQUIRES: no other use of the message follows.
  void release();

  // The message's part `index`. Part 0 is the message itself; this build's messages have no
  // other parts, so any other index yields null. Not owned by the caller.
  ORXMessage* getMessage(int index);

  // The registered vocabularies, in registration order.
  const std::vector<VocEntry>& vocabularies() const { return m_vocabularies; }
  // The vocabulary registered under `name`, or null.
  const VocEntry* findVocabulary(const std::string& name) const;

  // Registers `voc` under `id`: 0; 1 when a vocabulary of that name is already registered (the
  // first one stays); -1 when `voc` is null or the message is not set up.
  int addVocabulary(const ORXVocID& id, boost::intrusive_ptr<ORXVocPrototype> voc);

  // Deleter for smart pointers that own a message: calls release().
  struct Releaser {
    void operator()(ORXMessage* message) const { message->release(); }
  };

 private:
  friend class ORXMsgFactory;
  ORXMessage() = default;
  ~ORXMessage() = default;

  bool m_setUp = false;
  std::vector<VocEntry> m_vocabularies;
};

// Makes messages. Safe for concurrent use.
class ORX_MESSAGE_API ORXMsgFactory {
 public:
  // A new message, not yet set up; the caller owns it and ends it with release().
  static ORXMessage* createNew();
};

}  // namespace ORX
