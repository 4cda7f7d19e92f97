#include "ORXCore/ORXNamedEvent.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXNamedEventFormat.h"

namespace ORX {
namespace {

// Owns one file descriptor.
class UniqueFd : private boost::noncopyable {
 public:
  UniqueFd() = default;
  ~UniqueFd() { reset(); }
  int get() const { return m_fd; }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

// Owns one shared mapping.
class Mapping : private boost::noncopyable {
 public:
  Mapping() = default;
  ~Mapping() { reset(); }
  void reset() {
    if (m_base != nullptr) ::munmap(m_base, m_size);
    m_base = nullptr;
    m_size = 0;
  }
  int map(int fd, size_t size, const std::string& path) {
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return setSystemError(errno, "map event file", path.c_str());
    m_base = base;
    m_size = size;
    return 0;
  }
  ORXNamedEventHeader* header() const { return static_cast<ORXNamedEventHeader*>(m_base); }
  char* id() const { return static_cast<char*>(m_base) + sizeof(ORXNamedEventHeader); }

 private:
  void* m_base = nullptr;
  size_t m_size = 0;
};

int flockRetry(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool isPlainNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Fails with `code`: errno is set last, after everything that might change it.
template <typename T>
T fail(int code, T value) {
  errno = code;
  return value;
}

}  // namespace

// What one open handle holds. Members are destroyed in reverse order: the mapping goes before
// the file, and the file (with its flock) before the folder.
struct ORXNamedEvent::Parts {
  std::string folderPath;
  UniqueFd folder;  // the events folder, kept open for the unlink on close
  std::string fileName;
  std::string filePath;
  UniqueFd file;  // holds the shared flock
  Mapping mapping;
};

namespace {

// The events folder, opened, checked and locked exclusively for as long as it lives.
class FolderLock : private boost::noncopyable {
 public:
  // 0, or an errno value with the thread's error message set.
  int open(const std::string& path, UniqueFd& dir) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return setSystemError(errno, "create events folder", path.c_str());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return setSystemError(errno, "examine events folder", path.c_str());
    if (S_ISLNK(st.st_mode)) {
      setErrorMessage("events folder '%s' is a symbolic link; refused", path.c_str());
      return ELOOP;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return setSystemError(errno, "open events folder", path.c_str());
    dir.reset(fd);
    // Checked on the opened folder, so a swap after the lstat above cannot slip through.
    if (::fstat(fd, &st) != 0) return setSystemError(errno, "examine events folder", path.c_str());
    if (!S_ISDIR(st.st_mode)) {
      setErrorMessage("events folder '%s' is not a folder; refused", path.c_str());
      return ENOTDIR;
    }
    if (st.st_uid != ::geteuid()) {
      setErrorMessage("events folder '%s' is owned by user %u, not by user %u; refused",
                      path.c_str(), static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(::geteuid()));
      return EPERM;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      setErrorMessage("events folder '%s' is writable by other users (mode %03o); refused",
                      path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
      return EPERM;
    }
    if (int rc = flockRetry(fd, LOCK_EX); rc != 0)
      return setSystemError(rc, "lock events folder", path.c_str());
    m_fd = fd;
    return 0;
  }

  // Locks an already open folder.
  int lock(int fd, const std::string& path) {
    if (int rc = flockRetry(fd, LOCK_EX); rc != 0)
      return setSystemError(rc, "lock events folder", path.c_str());
    m_fd = fd;
    return 0;
  }

  ~FolderLock() {
    if (m_fd >= 0) flockRetry(m_fd, LOCK_UN);
  }

 private:
  int m_fd = -1;
};

// Opens the event file parts.fileName when it is a live event named `name`, under the folder
// lock. Returns 0 with parts.file locked shared and parts.mapping made; ENOENT when there is no
// such file or it was stale (then it is removed); EEXIST when a live file of that name belongs
// to another name or is damaged; another errno value on a system failure.
int openLive(ORXNamedEvent::Parts& parts, const std::string& name) {
  const char* path = parts.filePath.c_str();
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  int fd = ::openat(parts.folder.get(), parts.fileName.c_str(),
                    O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      setErrorMessage("no event named by this id (no file '%s')", path);
      return ENOENT;
    }
    return setSystemError(errno, "open event file", path);
  }
  parts.file.reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return setSystemError(errno, "examine event file", path);
  if (!S_ISREG(st.st_mode)) {
    setErrorMessage("event file '%s' is not a regular file", path);
    return EEXIST;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // No handle holds it: its holders died. The folder lock keeps anyone from opening it now.
    ::unlinkat(parts.folder.get(), parts.fileName.c_str(), 0);
    parts.file.reset();
    setErrorMessage("no event named by this id (stale file '%s' removed)", path);
    return ENOENT;
  }
  if (errno != EWOULDBLOCK) return setSystemError(errno, "lock event file", path);
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return setSystemError(errno, "lock event file", path);

  size_t expected = sizeof(ORXNamedEventHeader) + name.size();
  if (static_cast<size_t>(st.st_size) != expected) {
    setErrorMessage("event file '%s' belongs to another event id or is damaged", path);
    return EEXIST;
  }
  if (int rc = parts.mapping.map(fd, expected, parts.filePath); rc != 0) return rc;
  const ORXNamedEventHeader* h = parts.mapping.header();
  if (h->magic != kNamedEventMagic || h->version != kNamedEventVersion ||
      h->idLength != name.size() ||
      std::memcmp(parts.mapping.id(), name.data(), name.size()) != 0) {
    setErrorMessage("event file '%s' belongs to another event id or is damaged", path);
    return EEXIST;
  }
  return 0;
}

// Creates the event file parts.fileName for `name`, under the folder lock, once openLive found
// none. Returns 0 with the file locked shared and mapped, or an errno value.
int createFile(ORXNamedEvent::Parts& parts, const std::string& name) {
  const char* path = parts.filePath.c_str();
  int fd = ::openat(parts.folder.get(), parts.fileName.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return setSystemError(errno, "create event file", path);
  parts.file.reset(fd);
  int rc = 0;
  size_t size = sizeof(ORXNamedEventHeader) + name.size();
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    rc = setSystemError(errno, "lock event file", path);
  } else if (int e = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); e != 0) {
    // Reserved before mapping, so a full tmpfs is an error here and never a SIGBUS later.
    rc = setSystemError(e, "allocate event file", path);
  } else {
    rc = parts.mapping.map(fd, size, parts.filePath);
  }
  if (rc != 0) {
    ::unlinkat(parts.folder.get(), parts.fileName.c_str(), 0);
    parts.file.reset();
    return rc;
  }
  ORXNamedEventHeader* h = parts.mapping.header();
  h->magic = kNamedEventMagic;
  h->version = kNamedEventVersion;
  h->state = 0;
  h->idLength = static_cast<uint32_t>(name.size());
  std::memcpy(parts.mapping.id(), name.data(), name.size());
  return 0;
}

}  // namespace

std::string ORXNamedEvent::folder() {
  const char* dir = std::getenv("ORX_EVENT_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/dev/shm/tekagent-events-" + std::to_string(::geteuid());
}

std::string ORXNamedEvent::fileName(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "e.";
  for (unsigned char c : name) {
    if (isPlainNameByte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    if (out.size() > kMaxEscapedName) break;
  }
  if (out.size() <= kMaxEscapedName) return out;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // libcrypto cannot fail here short of running out of memory; an empty name makes every
    // caller fail cleanly instead of falling back to a weaker name.
    return std::string();
  }
  out = "h.";
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

ORXNamedEvent::ORXNamedEvent(std::unique_ptr<Parts> parts) noexcept
    : m_parts(std::move(parts)), m_state(&m_parts->mapping.header()->state) {}

std::unique_ptr<ORXNamedEvent> ORXNamedEvent::create(const std::string& name, bool* existed) {
  if (existed != nullptr) *existed = false;
  if (name.empty()) {
    setErrorMessage("an event needs a non-empty name");
    return fail(EINVAL, nullptr);
  }
  auto parts = std::make_unique<Parts>();
  parts->folderPath = folder();
  parts->fileName = fileName(name);
  if (parts->fileName.empty()) {
    setErrorMessage("cannot derive an event file name (SHA-256 failed)");
    return fail(ENOMEM, nullptr);
  }
  parts->filePath = parts->folderPath + "/" + parts->fileName;
  FolderLock lock;
  if (int rc = lock.open(parts->folderPath, parts->folder); rc != 0) return fail(rc, nullptr);
  int rc = openLive(*parts, name);
  if (rc == 0) {
    if (existed != nullptr) *existed = true;
  } else if (rc == ENOENT) {
    rc = createFile(*parts, name);
  }
  if (rc != 0) return fail(rc, nullptr);
  return std::unique_ptr<ORXNamedEvent>(new ORXNamedEvent(std::move(parts)));
}

std::unique_ptr<ORXNamedEvent> ORXNamedEvent::open(const std::string& name) {
  if (name.empty()) {
    setErrorMessage("an event needs a non-empty name");
    return fail(EINVAL, nullptr);
  }
  auto parts = std::make_unique<Parts>();
  parts->folderPath = folder();
  parts->fileName = fileName(name);
  if (parts->fileName.empty()) {
    setErrorMessage("cannot derive an event file name (SHA-256 failed)");
    return fail(ENOMEM, nullptr);
  }
  parts->filePath = parts->folderPath + "/" + parts->fileName;
  FolderLock lock;
  if (int rc = lock.open(parts->folderPath, parts->folder); rc != 0) return fail(rc, nullptr);
  int rc = openLive(*parts, name);
  // A file of another event under this name means this event does not exist.
  if (rc == EEXIST) rc = ENOENT;
  if (rc != 0) return fail(rc, nullptr);
  return std::unique_ptr<ORXNamedEvent>(new ORXNamedEvent(std::move(parts)));
}

ORXNamedEvent::~ORXNamedEvent() {
  int saved = errno;
  FolderLock lock;
  if (lock.lock(m_parts->folder.get(), m_parts->folderPath) == 0) {
    // Converting our shared lock to exclusive succeeds only when no other handle, in this or
    // any other process, holds the file. Nobody can open it meanwhile: we hold the folder lock.
    if (::flock(m_parts->file.get(), LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(m_parts->folder.get(), m_parts->fileName.c_str(), 0);
  }
  // Without the folder lock the file stays; whoever meets it next finds it stale. The file is
  // closed (dropping its flock) while the folder lock is still held.
  m_parts->mapping.reset();
  m_parts->file.reset();
  errno = saved;
}

void ORXNamedEvent::set() noexcept {
  std::atomic_ref<uint32_t>(*m_state).store(1, std::memory_order_release);
}

bool ORXNamedEvent::isSet() const noexcept {
  return std::atomic_ref<uint32_t>(*m_state).load(std::memory_order_acquire) != 0;
}

}  // namespace ORX
