// Message vocabularies: named, versioned sets of entries, read from ".voc" files.
//
// A ".voc" file is a small XML document:
//
//   <vocabulary version="1.2">
//     <entry name="vm.start">Start the virtual environment</entry>
//   </vocabulary>
//
// The root element is <vocabulary>; its "version" attribute is the vocabulary's version (a
// missing attribute reads as an empty version). Each child element is an <entry> with a
// non-empty "name", unique within the file; its text is the entry's text. Comments and text
// between entries are ignored. Files are outside input: anything else is refused.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXRefCounter.h"

namespace ORX {

// Largest ".voc" file that readFromFile accepts, in bytes.
inline constexpr std::size_t kMaxVocFileSize = 1 << 20;

// A vocabulary. Reading (readVersion, find, size) is safe for concurrent use once the
// vocabulary is filled; filling (readFromFile) is one thread at a time, with no readers.
class ORX_MESSAGE_API ORXVocPrototype : public virtual ORXRefCounter {
 public:
  // The platform's built-in vocabulary; may be empty. Safe for concurrent use.
  static boost::intrusive_ptr<ORXVocPrototype> getVoc();
  // Installs the vocabulary that getVoc() hands out from now on (empty: none) and returns the
  // previous one. The agent installs its own at start; until then getVoc() gives the platform's
  // default. Safe for concurrent use.
  static boost::intrusive_ptr<ORXVocPrototype> setVoc(boost::intrusive_ptr<ORXVocPrototype> voc);

  // Replaces the contents with the vocabulary in the file at `path`: 0, or non-zero with the
  // reason in the thread's error message and the contents unchanged.
  virtual int readFromFile(const std::string& path) = 0;
  // The version text; empty when the vocabulary has none.
  virtual std::string readVersion() const = 0;
  // The text of the entry `name`, or null when there is none. Valid while the vocabulary lives
  // and is not read again.
  virtual const std::string* find(const std::string& name) const = 0;
  // The number of entries.
  virtual std::size_t size() const = 0;

 protected:
  ~ORXVocPrototype() override = default;
};

// A vocabulary held in memory, filled from a ".voc" file or text of that format. Contract as
// ORXVocPrototype.
class ORX_MESSAGE_API ORXVocLocalPrototype : public ORXVocPrototype {
 public:
  ORXVocLocalPrototype() = default;

  int readFromFile(const std::string& path) override;
  // As readFromFile, for the document in `text`; `origin` names it in error messages.
  int readFromText(const std::string& text, const std::string& origin);

  std::string readVersion() const override { return m_version; }
  const std::string* find(const std::string& name) const override;
  std::size_t size() const override { return m_entries.size(); }

 protected:
  ~ORXVocLocalPrototype() override = default;

 private:
  std::string m_version;
  std::map<std::string, std::string> m_entries;  // entry name -> text
};

// Identifies a vocabulary within a message: its name and version. Value type.
class ORX_MESSAGE_API ORXVocID {
 public:
  ORXVocID() = default;
  ORXVocID(std::string name, std::string version)
      : m_name(std::move(name)), m_version(std::move(version)) {}

  const std::string& name() const { return m_name; }
  const std::string& version() const { return m_version; }

  friend bool operator==(const ORXVocID& a, const ORXVocID& b) {
    return a.m_name == b.m_name && a.m_version == b.m_version;
  }

 private:
  std::string m_name;
  std::string m_version;
};

}  // namespace ORX
