#include "ORXMessage/ORXVocabulary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <pugixml.hpp>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXThreads.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX {
namespace {

// The platform's own vocabulary: the words of environment records.
constexpr char kBuiltinVocabulary[] = R"(<vocabulary version="1.0">
  <entry name="eid">Environment identifier</entry>
  <entry name="parent">Parent environment</entry>
  <entry name="type">Environment type</entry>
  <entry name="name">Environment name</entry>
  <entry name="state">Environment state</entry>
</vocabulary>
)";

// Reads the whole regular file at `path` into `out`, refusing anything that is not a regular
// file or is larger than `limit` bytes. O_NONBLOCK keeps a FIFO from stalling the open; the
// file type check then refuses it. 0, or non-zero with the thread's error message set.
int readSmallFile(const std::string& path, std::size_t limit, std::string& out) {
  const UniqueFd fd(retryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd) return setSystemError(errno, "open", path.c_str());

  struct stat st;
  // Checks the open descriptor rather than the path, so the type and size belong to the very file
  // that is read below.
  if (::fstat(fd.get(), &st) != 0) return setSystemError(errno, "fstat", path.c_str());
  if (!S_ISREG(st.st_mode)) {
    setErrorMessage("'%s' is not a regular file", path.c_str());
    return EINVAL;
  }
  if (static_cast<std::size_t>(st.st_size) > limit) {
    setErrorMessage("'%s' is larger than %zu bytes", path.c_str(), limit);
    return EFBIG;
  }
  // Read one byte past the limit, so that a file that grew since fstat is still refused.
  std::string data(limit + 1, '\0');
  std::size_t used = 0;
  // A read may return fewer bytes than asked, so the loop goes on until end of file or a full
  // buffer. With a limit of 1048576 the buffer holds 1048577 bytes: a file of exactly the limit
  // ends with used == limit and passes, one byte more fills the buffer and is refused.
  while (used < data.size()) {
    const ssize_t n =
        retryOnEintr([&] { return ::read(fd.get(), data.data() + used, data.size() - used); });
    if (n < 0) return setSystemError(errno, "read", path.c_str());
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) {
    setErrorMessage("'%s' is larger than %zu bytes", path.c_str(), limit);
    return EFBIG;
  }
  data.resize(used);
  out = std::move(data);
  return 0;
}

bool hasControlCharacters(const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return true;
  return false;
}

std::mutex g_builtinMutex;

// Held across fork(), so a child never inherits it (or the first filling of the slot, which
// runs under it) held by a thread it does not have. Registered when the library loads.
void lockBuiltin() {
  g_builtinMutex.lock();
}
void unlockBuiltin() {
  g_builtinMutex.unlock();
}
const bool g_builtinForkSafe = registerForkHandlers(lockBuiltin, unlockBuiltin, unlockBuiltin) == 0;

boost::intrusive_ptr<ORXVocPrototype>& builtinSlot() {
  // Filled on first use; guarded by g_builtinMutex.
  static boost::intrusive_ptr<ORXVocPrototype> slot = [] {
    boost::intrusive_ptr<ORXVocLocalPrototype> voc(new ORXVocLocalPrototype);
    // If the embedded text fails to parse, the slot stays null and getVoc() returns null until
    // setVoc() installs something.
    if (voc->readFromText(kBuiltinVocabulary, "built-in vocabulary") != 0) voc.reset();
    return boost::intrusive_ptr<ORXVocPrototype>(voc);
  }();
  return slot;
}

}  // namespace

boost::intrusive_ptr<ORXVocPrototype> ORXVocPrototype::getVoc() {
  std::lock_guard lock(g_builtinMutex);
  // The returned reference is taken while the lock is still held, so a concurrent setVoc() can't
  // release the vocabulary first.
  return builtinSlot();
}

boost::intrusive_ptr<ORXVocPrototype> ORXVocPrototype::setVoc(
    boost::intrusive_ptr<ORXVocPrototype> voc) {
  std::lock_guard lock(g_builtinMutex);
  // After the swap the parameter holds the previous vocabulary. If nothing was installed before,
  // that is the built-in one, since this call fills the slot first.
  builtinSlot().swap(voc);
  return voc;
}

int ORXVocLocalPrototype::readFromFile(const std::string& path) {
  std::string text;
  if (int rc = readSmallFile(path, kMaxVocFileSize, text); rc != 0) {
    setErrorMessage("Cannot read vocabulary file: %s", getErrorMessage());
    return rc;
  }
  return readFromText(text, path);
}

int ORXVocLocalPrototype::readFromText(const std::string& text, const std::string& origin) {
  // Sets the message and yields -1, so each check below can refuse in a single return statement.
  auto refuse = [&origin](const char* why, const std::string& detail = std::string()) {
    setErrorMessage("Malformed vocabulary '%s': %s%s", origin.c_str(), why, detail.c_str());
    return -1;
  };
  if (text.empty()) return refuse("the document is empty");
  if (text.size() > kMaxVocFileSize) return refuse("the document is too large");

  pugi::xml_document doc;
  // Default options: no DTD is processed and no external entity is ever loaded.
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
  if (!parsed) return refuse("", parsed.description());

  pugi::xml_node root;
  for (pugi::xml_node node : doc.children()) {
    if (node.type() != pugi::node_element) continue;
    // The parser accepts several top-level elements, so uniqueness of the root is checked here.
    if (root) return refuse("more than one root element");
    root = node;
  }
  if (!root || std::strcmp(root.name(), "vocabulary") != 0)
    return refuse("the root element is not <vocabulary>");

  const char* version = root.attribute("version").value();
  if (hasControlCharacters(version)) return refuse("the version holds control characters");

  std::map<std::string, std::string> entries;
  for (pugi::xml_node node : root.children()) {
    if (node.type() != pugi::node_element) continue;
    if (std::strcmp(node.name(), "entry") != 0)
      return refuse("unknown element ", std::string("<") + node.name() + ">");
    std::string name = node.attribute("name").value();
    // A missing attribute reads as an empty string, so this refuses both an absent and an empty
    // name.
    if (name.empty()) return refuse("an entry has no name");
    // The name has been moved from by the time a duplicate is reported, so the message reads the
    // attribute again.
    if (!entries.emplace(std::move(name), node.child_value()).second)
      return refuse("a second entry named ", node.attribute("name").value());
  }
  // No check can refuse past this point; the members change only here, which keeps the old
  // contents whole after any refusal above.
  m_version = version;
  m_entries = std::move(entries);
  return 0;
}

const std::string* ORXVocLocalPrototype::find(const std::string& name) const {
  auto it = m_entries.find(name);
  return it == m_entries.end() ? nullptr : &it->second;
}

}  // namespace ORX
