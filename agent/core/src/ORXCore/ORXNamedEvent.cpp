#include "ORXCore/ORXNamedEvent.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFolders.h"
#include "ORXCommon/ORXForkSafeFd.h"
#include "ORXCommon/ORXMappedRegion.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCommon/internal/ORXSysCall.h"
#include "ORXCore/internal/ORXEventsFolder.h"
#include "ORXCore/internal/ORXNamedEventFormat.h"

namespace ORX {
namespace {

// Maps the header of the event file `fd` shared into `mapping`: 0, or an errno value with the
// message set. REQUIRES: the file holds at least a whole header, so no access through the
// mapping faults.
//
// A mapping keeps the open file description it was made from, and fork() copies mappings into
// the child: mapped from the descriptor that holds the record lock, the child's copy would keep
// the lock, and with it the event, alive after the opener died. So the header is mapped through
// a description of its own, which carries no lock and is closed at once.
int mapHeader(ORXMappedRegion& mapping, int fd, const std::string& path) {
  struct stat locked {};
  if (::fstat(fd, &locked) != 0) return setSystemError(errno, "examine event file", path.c_str());
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  UniqueFd own(retryOnEintr([&] { return ::open(proc, O_RDWR | O_CLOEXEC | O_NOCTTY); }));
  if (!own)
    own.reset(retryOnEintr([&] {
      return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }));
  struct stat mapped {};
  if (!own) return setSystemError(errno, "open event file for its mapping", path.c_str());
  if (::fstat(own.get(), &mapped) != 0 || mapped.st_dev != locked.st_dev ||
      mapped.st_ino != locked.st_ino) {
    setErrorMessage("event file '%s' was replaced while it was being mapped", path.c_str());
    return ESTALE;
  }
  if (int rc = mapping.mapShared(own.get(), sizeof(ORXNamedEventHeader), PROT_READ | PROT_WRITE);
      rc != 0)
    return setSystemError(rc, "map event file", path.c_str());
  return 0;
}

ORXNamedEventHeader* headerOf(const ORXMappedRegion& mapping) {
  return static_cast<ORXNamedEventHeader*>(mapping.address());
}

// Record locks on the whole file, owned by the open file description like flock() locks (so
// dropped when the holder dies), but testable without being taken. A failed F_OFD_SETLK keeps
// the lock the description had, so converting read to write on close is safe to attempt.
struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long
  fl.l_pid = 0;
  return fl;
}

int recordLock(int fd, short type) {
  struct flock fl = wholeFile(type);
  return retryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &fl); }) == 0 ? 0 : errno;
}

// Whether some other open file description holds a record lock on the file: 0 with `held` set,
// or an errno value.
int lockedByOthers(int fd, bool& held) {
  struct flock fl = wholeFile(F_WRLCK);
  if (retryOnEintr([&] { return ::fcntl(fd, F_OFD_GETLK, &fl); }) != 0) return errno;
  held = fl.l_type != F_UNLCK;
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

// Where the events folder is, and whether the folder holding it must be checked too.
struct FolderChoice {
  std::string path;
  bool privateParent = false;
};

// The events folder: $ORX_EVENT_DIR, else a place no other user can take first. A folder of a
// predictable name in a folder that everyone can write (/dev/shm, /tmp) could be made first by
// another user, which would leave every task of ours uncancellable; /run (root's), the user's
// runtime folder and the user's own agent folder cannot. The runtime folders are on tmpfs; the
// agent folder, the last resort, usually is not, which costs the event files nothing but the
// page writes of a signal.
FolderChoice folderChoice(uid_t euid) {
  const char* dir = std::getenv("ORX_EVENT_DIR");
  if (dir != nullptr && *dir != '\0') return {dir};
  if (euid == 0) return {"/run/tekagent-events"};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return {std::string(runtime) + "/tekagent-events"};
  // Made by root (logind) for the user; used only while it is the user's own.
  const std::string userRuntime = "/run/user/" + std::to_string(euid);
  if (ORXOwnedFolder::isPrivate(userRuntime, euid)) return {userRuntime + "/tekagent-events", true};
  // No agent folder of the user's own (getTEKAgentDir() refused it): no default at all, never a
  // folder relative to the working directory.
  const std::string agent = getTEKAgentDir();
  if (agent.empty()) return {};
  return {agent + "events", true};
}

size_t fileSize(const std::string& name) {
  return sizeof(ORXNamedEventHeader) + name.size();
}

// Reads the whole file behind `fd`, of `expected` bytes, into `bytes`; whether it holds the
// event `name`. 0, EEXIST for another id or a damaged file, or another errno value.
int readMatching(int fd, const std::string& name, std::string& bytes, const std::string& path) {
  const size_t expected = fileSize(name);
  bytes.resize(expected);
  const ssize_t got = retryOnEintr([&] { return ::pread(fd, bytes.data(), expected, 0); });
  if (got < 0) return setSystemError(errno, "read event file", path.c_str());
  ORXNamedEventHeader h;
  if (static_cast<size_t>(got) == expected) std::memcpy(&h, bytes.data(), sizeof h);
  if (static_cast<size_t>(got) != expected || h.magic != kNamedEventMagic ||
      h.version != kNamedEventVersion || h.idLength != name.size() ||
      std::memcmp(bytes.data() + sizeof h, name.data(), name.size()) != 0) {
    setErrorMessage("event file '%s' belongs to another event id or is damaged", path.c_str());
    return EEXIST;
  }
  return 0;
}

}  // namespace

// What one open handle holds. Members are destroyed in reverse order: the mapping goes before
// the file, and the file (with its record lock) before the folder.
struct ORXNamedEvent::Parts {
  detail::EventsFolderPtr folder;  // where the file lives, kept for the unlink on close
  bool privateParent = false;      // how the folder was checked, for opening it again
  std::string fileName;
  // Holds the shared record lock that marks the event live. A forked child's copy is a new
  // description without the lock, so a child never keeps a dead opener's event alive.
  ForkSafeFd file;
  ORXMappedRegion mapping;  // the file's header
  // The process that opened the handle: only the opener may decide on the unlink.
  pid_t opener = ::getpid();
  // Whether the close waits (bounded) for the folder lock, or takes it only when it is free.
  bool waitOnClose = true;

  std::string filePath() const { return folder->path() + "/" + fileName; }
};

namespace {

// Checks `name` and finds its folder and file name. 0, or an errno value with the message set.
int locate(const std::string& name, ORXNamedEvent::Parts& parts) {
  if (name.empty()) {
    setErrorMessage("an event needs a non-empty name");
    return EINVAL;
  }
  if (name.size() > ORXNamedEvent::kMaxNameLength) {
    setErrorMessage("an event name (task id) of %zu bytes is longer than the %zu bytes allowed",
                    name.size(), ORXNamedEvent::kMaxNameLength);
    return ENAMETOOLONG;
  }
  const uid_t euid = ::geteuid();
  const FolderChoice choice = folderChoice(euid);
  if (int rc = detail::acquireEventsFolder(choice.path, euid, parts.folder, choice.privateParent);
      rc != 0)
    return rc;
  parts.privateParent = choice.privateParent;
  parts.fileName = ORXNamedEvent::fileName(name);
  if (parts.fileName.empty()) {
    setErrorMessage("cannot derive an event file name (SHA-256 failed)");
    return ENOMEM;
  }
  return 0;
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  return "device file";
}

// Removes the entry `fileName` of `folder` that is no regular file (a FIFO, a symbolic link, a
// folder, ...), as a stale event file, when it is the user's own; `st` is its lstat. 0 when it
// is gone; EEXIST when it is another user's or a folder that is not empty, which nobody here
// may remove (message set: what it is and what to do); another errno value on a system failure.
// REQUIRES: the folder lock held.
int removeStrayEntry(const detail::EventsFolder& folder, const std::string& fileName,
                     const struct stat& st) {
  const std::string path = folder.path() + "/" + fileName;
  const char* kind = kindOf(st.st_mode);
  if (st.st_uid != ::geteuid()) {
    setErrorMessage(
        "event file '%s' is a %s of user %u, not an event file; refused (remove it to free the "
        "task id)",
        path.c_str(), kind, static_cast<unsigned>(st.st_uid));
    return EEXIST;
  }
  if (::unlinkat(folder.fd(), fileName.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    if (errno == ENOTEMPTY || errno == EEXIST) {
      setErrorMessage(
          "event file '%s' is a folder that is not empty, not an event file; refused (remove it "
          "to free the task id)",
          path.c_str());
      return EEXIST;
    }
    return setSystemError(errno, "remove the stray entry under event file name", path.c_str());
  }
  return 0;
}

// Opens parts.fileName in parts.folder with `flags` as parts.file, listed for fork() in the same
// step. 0, or an errno value with the message set.
int openEventFile(ORXNamedEvent::Parts& parts, int flags, mode_t mode = 0) {
  const int rc = parts.file.open(
      [&] { return ::openat(parts.folder->fd(), parts.fileName.c_str(), flags, mode); },
      parts.filePath(), ForkSafeAccess::kReadWrite);
  if (rc != 0 && rc != ENOENT && rc != EEXIST)
    setSystemError(rc, (flags & O_CREAT) != 0 ? "create event file" : "open event file",
                   parts.filePath().c_str());
  return rc;
}

// Opens the event file parts.fileName when it is a live event named `name`, under the folder
// lock. Returns 0 with parts.file locked shared and parts.mapping made; ENOENT when there is no
// such file or it was stale (then it is removed, and so is anything of ours that is no regular
// file); EEXIST when a live file of that name belongs to another name or is damaged, or a
// stray entry cannot be removed; another errno value on a system failure.
int openLive(ORXNamedEvent::Parts& parts, const std::string& name) {
  const std::string path = parts.filePath();
  struct stat st {};
  // Looked at before it is opened: opening a FIFO, a device or a folder is no way to learn
  // that it is none of ours.
  if (::fstatat(parts.folder->fd(), parts.fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      setErrorMessage("no event named by this id (no file '%s')", path.c_str());
      return ENOENT;
    }
    return setSystemError(errno, "examine event file", path.c_str());
  }
  if (!S_ISREG(st.st_mode)) {
    if (int rc = removeStrayEntry(*parts.folder, parts.fileName, st); rc != 0) return rc;
    setErrorMessage("no event named by this id (stale %s '%s' removed)", kindOf(st.st_mode),
                    path.c_str());
    return ENOENT;
  }
  // O_NONBLOCK: a FIFO swapped in since the look above must not hang the open.
  if (int rc = openEventFile(parts, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      rc != 0) {
    if (rc == ENOENT) setErrorMessage("no event named by this id (no file '%s')", path.c_str());
    return rc;
  }
  const int fd = parts.file.get();
  if (::fstat(fd, &st) != 0) return setSystemError(errno, "examine event file", path.c_str());
  if (!S_ISREG(st.st_mode)) {
    setErrorMessage("event file '%s' is not a regular file", path.c_str());
    return EEXIST;
  }
  bool held = false;
  if (int rc = lockedByOthers(fd, held); rc != 0)
    return setSystemError(rc, "test the lock of event file", path.c_str());
  if (!held) {
    // No handle holds it: its holders died (or its creator did, before it was whole). Under
    // the folder lock nobody can take a handle to it meanwhile.
    ::unlinkat(parts.folder->fd(), parts.fileName.c_str(), 0);
    parts.file.reset();
    setErrorMessage("no event named by this id (stale file '%s' removed)", path.c_str());
    return ENOENT;
  }
  if (static_cast<size_t>(st.st_size) != fileSize(name)) {
    setErrorMessage("event file '%s' belongs to another event id or is damaged", path.c_str());
    return EEXIST;
  }
  std::string bytes;
  if (int rc = readMatching(fd, name, bytes, path); rc != 0) return rc;
  // Cannot conflict: a write lock is only ever taken under the folder lock, which we hold.
  if (int rc = recordLock(fd, F_RDLCK); rc != 0)
    return setSystemError(rc, "lock event file", path.c_str());
  return mapHeader(parts.mapping, fd, path);
}

// Creates the event file parts.fileName for `name`, under the folder lock. Returns 0 with the
// file locked shared and mapped; EEXIST when a file of that name is there already (nothing
// touched); another errno value on a failure (the new file removed again).
int createFile(ORXNamedEvent::Parts& parts, const std::string& name) {
  if (int rc = openEventFile(parts, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      rc != 0)
    return rc;
  const int fd = parts.file.get();
  // The whole file is written before the holders' lock is taken: whoever sees a holder may read
  // it without the folder lock. Writing it also reserves its pages, so a full tmpfs is an error
  // here and never a SIGBUS through the mapping later.
  std::string bytes(fileSize(name), '\0');
  ORXNamedEventHeader h{kNamedEventMagic, kNamedEventVersion, 0,
                        static_cast<uint32_t>(name.size())};
  std::memcpy(bytes.data(), &h, sizeof h);
  std::memcpy(bytes.data() + sizeof h, name.data(), name.size());
  int rc = 0;
  for (size_t done = 0; rc == 0 && done < bytes.size();) {
    const ssize_t n = retryOnEintr([&] {
      return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    });
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      rc = setSystemError(n == 0 ? ENOSPC : errno, "write event file", parts.filePath().c_str());
    }
  }
  if (rc == 0 && (rc = recordLock(fd, F_RDLCK)) != 0)
    rc = setSystemError(rc, "lock event file", parts.filePath().c_str());
  if (rc == 0) rc = mapHeader(parts.mapping, fd, parts.filePath());
  if (rc != 0) {
    ::unlinkat(parts.folder->fd(), parts.fileName.c_str(), 0);
    parts.file.reset();
  }
  return rc;
}

// A sweep of the folder runs at most this often per process, inside a create, and examines
// entries for at most kSweepBudget, so that its share of the folder lock stays small.
constexpr auto kSweepInterval = std::chrono::seconds(10);
constexpr auto kSweepBudget = std::chrono::milliseconds(5);

// The names in `folder` that event files have ("e." or "h." first), in the folder's order;
// past `deadline` the rest is left out. 0, or an errno value (no message set).
int eventFileNames(
    const detail::EventsFolder& folder, std::vector<std::string>& names,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  // A descriptor of its own: readdir moves the offset of the description it reads.
  UniqueFd fd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return errno;
  (void)fd.release();  // the stream owns it now; closedir closes it
  size_t seen = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if ((name[0] == 'e' || name[0] == 'h') && name[1] == '.') names.emplace_back(name);
    if ((++seen & 255) == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  const int rc = errno;
  ::closedir(dir);
  return rc;
}

// Whether this process's sweep is due now; when it is, the next one is moved on, so that one
// thread sweeps. Safe for concurrent use.
bool sweepDue() {
  static std::atomic<int64_t> nextSweep{0};  // steady clock, in its own ticks
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t due = nextSweep.load(std::memory_order_relaxed);
  if (now < due) return false;
  const int64_t next =
      now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSweepInterval).count();
  return nextSweep.compare_exchange_strong(due, next, std::memory_order_relaxed);
}

// Removes the event files of `folder` that no handle holds (their holders are gone, and task
// ids are seldom met again, so nobody else would), and stray entries of ours under event file
// names, until kSweepBudget is spent; it starts at a random entry, so that a folder with more
// entries than one sweep reaches is swept whole over a few sweeps. Leaves errno and the
// thread's error message as they were. REQUIRES: the folder lock held (so no handle is taken
// meanwhile, and a file being made is already whole and held).
void sweepStale(const detail::EventsFolder& folder) {
  const int savedErrno = errno;
  PreservedErrorMessage preserved;
  const auto deadline = std::chrono::steady_clock::now() + kSweepBudget;
  std::vector<std::string> names;
  (void)eventFileNames(folder, names, deadline);
  // Any start that differs between processes and calls will do.
  const auto seed =
      static_cast<size_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      static_cast<size_t>(::getpid());
  const size_t start = names.empty() ? 0 : seed % names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    const std::string& name = names[(start + i) % names.size()];
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      removeStrayEntry(folder, name, st);
      continue;
    }
    UniqueFd fd(::openat(folder.fd(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    bool held = true;
    if (fd && lockedByOthers(fd.get(), held) == 0 && !held)
      ::unlinkat(folder.fd(), name.c_str(), 0);
  }
  errno = savedErrno;
}

// The light probe of the event `name`, without the folder lock: 0 with `state` set when the file
// has live holders and is that event's; ENOENT (message set) when there is no event of that name;
// EAGAIN when the file has no holder, which only the folder-locked open can decide; another
// errno value on a system failure.
int probeLive(const ORXNamedEvent::Parts& parts, const std::string& name, bool signal,
              ORXNamedEvent::State& state) {
  int fd = ::openat(parts.folder->fd(), parts.fileName.c_str(),
                    (signal ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      setErrorMessage("no event named by this id (no file '%s')", parts.filePath().c_str());
      return ENOENT;
    }
    return setSystemError(errno, "open event file", parts.filePath().c_str());
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return setSystemError(errno, "examine event file", parts.filePath().c_str());
  if (!S_ISREG(st.st_mode)) {
    setErrorMessage("event file '%s' is not a regular file", parts.filePath().c_str());
    return ENOENT;
  }
  bool held = false;
  if (int rc = lockedByOthers(fd, held); rc != 0)
    return setSystemError(rc, "test the lock of event file", parts.filePath().c_str());
  if (!held) return EAGAIN;
  // A holder exists, and holders lock only a file already written whole; the file's inode is
  // never reused for another event, so what is checked here is what is written below.
  if (static_cast<size_t>(st.st_size) != fileSize(name)) {
    setErrorMessage("event file '%s' belongs to another event id or is damaged",
                    parts.filePath().c_str());
    return ENOENT;
  }
  std::string bytes;
  if (int rc = readMatching(fd, name, bytes, parts.filePath()); rc != 0)
    return rc == EEXIST ? ENOENT : rc;
  uint32_t word;
  std::memcpy(&word, bytes.data() + offsetof(ORXNamedEventHeader, state), sizeof word);
  if (signal && word == 0) {
    // A plain write of the state word, beside holders that load it atomically through their
    // mappings: the word only ever goes from 0 to 1, which differ in their lowest byte alone, so
    // however the kernel copies the four bytes a reader sees 0 or 1 and never a third value, and
    // the store publishes nothing else that a reader would need to see first. The same holds
    // for the read above, against a holder's atomic store.
    const uint32_t one = 1;
    const ssize_t n = retryOnEintr(
        [&] { return ::pwrite(fd, &one, sizeof one, offsetof(ORXNamedEventHeader, state)); });
    if (n < 0) return setSystemError(errno, "signal event file", parts.filePath().c_str());
    if (n != sizeof one)
      return setSystemError(ENOSPC, "signal event file", parts.filePath().c_str());
    word = one;
  }
  state = word != 0 ? ORXNamedEvent::State::set : ORXNamedEvent::State::notSet;
  return 0;
}

// Opens the folder of `parts` anew when the application closed or reused its descriptor's
// number, keeping it only when the path still names the same folder; a folder that stays lost
// makes the folder lock fail cleanly.
void refreshFolder(ORXNamedEvent::Parts& parts) {
  if (parts.folder->check() == 0) return;
  detail::EventsFolderPtr again;
  if (detail::acquireEventsFolder(parts.folder->path(), ::geteuid(), again, parts.privateParent) ==
          0 &&
      again->dev() == parts.folder->dev() && again->ino() == parts.folder->ino())
    parts.folder = std::move(again);
}

}  // namespace

std::unique_ptr<ORXNamedEvent> ORXNamedEvent::openHandle(const std::string& name, bool wait) {
  auto parts = std::make_unique<Parts>();
  if (int rc = locate(name, *parts); rc != 0) return fail(rc, nullptr);
  parts->waitOnClose = wait;
  detail::EventsFolderLock lock;
  int rc = wait ? lock.lock(*parts->folder) : lock.tryLock(*parts->folder);
  if (rc == EWOULDBLOCK) {
    setErrorMessage(
        "no event named by this id (file '%s' has no holder; left while the events "
        "folder is busy)",
        parts->filePath().c_str());
    return fail(ENOENT, nullptr);
  }
  if (rc == 0) rc = openLive(*parts, name);
  // A file of another event under this name means this event does not exist.
  if (rc == EEXIST) rc = ENOENT;
  if (rc != 0) return fail(rc, nullptr);
  return std::unique_ptr<ORXNamedEvent>(new ORXNamedEvent(std::move(parts)));
}

ORXNamedEvent::State ORXNamedEvent::probe(const std::string& name, bool signal) {
  ORXNamedEvent::Parts parts;
  if (int rc = locate(name, parts); rc != 0) return fail(rc, ORXNamedEvent::State::absent);
  ORXNamedEvent::State state = ORXNamedEvent::State::absent;
  int rc = probeLive(parts, name, signal, state);
  if (rc == 0) return state;
  if (rc != EAGAIN) return fail(rc, ORXNamedEvent::State::absent);
  // No holder: a stale file, or one being made. The folder-locked open removes the first; the
  // second is no event yet. Either way the probe never waits for the folder lock.
  std::unique_ptr<ORXNamedEvent> event = openHandle(name, false);
  if (!event) return ORXNamedEvent::State::absent;  // errno set by the open
  if (signal) event->set();
  state = event->isSet() ? ORXNamedEvent::State::set : ORXNamedEvent::State::notSet;
  int saved = errno;
  event.reset();
  errno = saved;
  return state;
}

std::string ORXNamedEvent::folder() {
  return folderChoice(::geteuid()).path;
}

ORXEventWaitBound::ORXEventWaitBound() noexcept : m_previous(detail::threadWaitDeadline()) {
  const auto own = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(detail::EventsFolderLock::kWaitMs);
  detail::setThreadWaitDeadline(std::min(m_previous, own));
}

ORXEventWaitBound::~ORXEventWaitBound() {
  detail::setThreadWaitDeadline(m_previous);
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
    : ORXKernelObject(&headerOf(parts->mapping)->state),
      m_parts(std::move(parts)),
      m_state(&headerOf(m_parts->mapping)->state) {}

std::unique_ptr<ORXNamedEvent> ORXNamedEvent::create(const std::string& name, bool* existed) {
  if (existed != nullptr) *existed = false;
  auto parts = std::make_unique<Parts>();
  if (int rc = locate(name, *parts); rc != 0) return fail(rc, nullptr);
  detail::EventsFolderLock lock;
  if (int rc = lock.lock(*parts->folder); rc != 0) return fail(rc, nullptr);
  // Creating first: no event is the common case, and O_EXCL tells it in one call.
  int rc = createFile(*parts, name);
  if (rc == EEXIST) {
    rc = openLive(*parts, name);
    if (rc == 0) {
      if (existed != nullptr) *existed = true;
    } else if (rc == ENOENT) {
      rc = createFile(*parts, name);  // the stale file is gone now
      if (rc == EEXIST) rc = setSystemError(EEXIST, "create event file", parts->filePath().c_str());
    }
  }
  if (rc != 0) return fail(rc, nullptr);
  if (sweepDue()) sweepStale(*parts->folder);
  return std::unique_ptr<ORXNamedEvent>(new ORXNamedEvent(std::move(parts)));
}

std::unique_ptr<ORXNamedEvent> ORXNamedEvent::open(const std::string& name) {
  return openHandle(name, true);
}

ORXNamedEvent::State ORXNamedEvent::pollExisting(const std::string& name) {
  return probe(name, false);
}

ORXNamedEvent::State ORXNamedEvent::signalExisting(const std::string& name) {
  return probe(name, true);
}

ORXNamedEvent::~ORXNamedEvent() {
  // A close answers to nobody: what it meets (a folder it could not lock) is logged at most,
  // never left as the message of the caller's own work.
  PreservedErrorMessage preserved;
  int saved = errno;
  m_parts->mapping.reset();
  if (m_parts->opener != ::getpid()) {
    // An inherited copy holds no lock: closing it leaves the event to the opener.
    m_parts->file.reset();
    errno = saved;
    return;
  }
  if (m_parts->file.check() != 0) {
    // The application closed or reused the number, and the record lock went with our
    // description: the file is stale now, left to whoever meets it next. The number is not
    // ours to lock or close.
    m_parts->file.reset();
    errno = saved;
    return;
  }
  refreshFolder(*m_parts);
  {
    detail::EventsFolderLock lock;
    const int locked =
        m_parts->waitOnClose ? lock.lock(*m_parts->folder) : lock.tryLock(*m_parts->folder);
    if (locked == 0) {
      // Turning our read lock into a write lock succeeds only when no other handle, in this or
      // any other process, holds the file. Nobody can take a handle meanwhile: we hold the
      // folder lock. A light probe that opened the file already still sees a holder (us) and
      // acts on an event that was live when it looked.
      if (recordLock(m_parts->file.get(), F_WRLCK) == 0)
        ::unlinkat(m_parts->folder->fd(), m_parts->fileName.c_str(), 0);
    }
    // Without the folder lock the file stays; whoever meets it next finds it stale. The file is
    // closed (dropping its record lock) while the folder lock is still held.
    m_parts->file.reset();
  }
  errno = saved;
}

namespace {

// The live event in the file `fileName` of `folder`: true with `listed` filled when a holder
// has it locked and it is a whole event file of that very name.
bool readListed(const detail::EventsFolder& folder, const char* fileName,
                ORXNamedEvent::Listed& listed) {
  int fd =
      ::openat(folder.fd(), fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<size_t>(st.st_size);
  if (size < sizeof(ORXNamedEventHeader) ||
      size > sizeof(ORXNamedEventHeader) + ORXNamedEvent::kMaxNameLength)
    return false;
  bool held = false;
  if (lockedByOthers(fd, held) != 0 || !held) return false;
  // Holders lock only a file already written whole, and its inode is never reused for another
  // event, so what is read here stays true while the holder lives.
  std::string bytes(size, '\0');
  const ssize_t got = retryOnEintr([&] { return ::pread(fd, bytes.data(), size, 0); });
  if (got != static_cast<ssize_t>(size)) return false;
  ORXNamedEventHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.magic != kNamedEventMagic || h.version != kNamedEventVersion ||
      h.idLength != size - sizeof h)
    return false;
  listed.name = bytes.substr(sizeof h);
  // A file planted under another event's file name is not that event.
  if (ORXNamedEvent::fileName(listed.name) != fileName) return false;
  listed.set = h.state != 0;
  return true;
}

}  // namespace

int ORXNamedEvent::listLive(std::vector<Listed>& out) {
  out.clear();
  const uid_t euid = ::geteuid();
  const FolderChoice choice = folderChoice(euid);
  const std::string& path = choice.path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    setErrorMessage("no events folder '%s'", path.c_str());
    return ENOENT;
  }
  detail::EventsFolderPtr folder;
  if (int rc = detail::acquireEventsFolder(path, euid, folder, choice.privateParent); rc != 0)
    return rc;
  std::vector<std::string> names;
  if (int rc = eventFileNames(*folder, names); rc != 0)
    return setSystemError(rc, "read events folder", path.c_str());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Listed listed;
    if (readListed(*folder, name.c_str(), listed)) out.push_back(std::move(listed));
  }
  return 0;
}

}  // namespace ORX
