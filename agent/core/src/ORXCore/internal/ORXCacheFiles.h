// The file operations behind replacing a shared cache file that failed: a new file made beside
// it under a private name, a copy of the failed file kept aside, and the rename into place.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ORX {

// Whether the folder `path` may hold cache files this user trusts: a folder (not a symbolic
// link) owned by the effective user and not writable by group or others. 0, or an errno value
// with the reason (owner and mode) in the thread's error message.
int checkOwnedFolder(const std::string& path);

// Creates an empty file "<path>.new-XXXXXX" beside `path` (O_EXCL, 0600) for a replacement to
// be built in, after removing those a replacer that died left there; `made` receives its name.
// REQUIRES: the caller holds the lock of the file at `path`. Returns 0, or an errno value with the
// thread's error message set. The caller renames it into place or removes it.
int makeReplacementFile(const std::string& path, std::string& made);

// Whether the bytes [from, to) of the file at `fd` are all zero, read with pread (never mapped);
// false when they cannot be read.
bool isZeroRange(int fd, uint64_t from, uint64_t to);

// Removes a replacement that was not finished.
void discardReplacementFile(const std::string& made);

// Moves `made` to `path` in one step (rename), so that a process opening `path` finds either
// the old file or the finished new one. Returns 0 or an errno value; on failure `made` is
// removed.
int moveReplacementIntoPlace(const std::string& made, const std::string& path);

// Puts a file holding the `size` bytes at `bytes` at `path` in one step: they are written to a
// new file "<path>.copy-XXXXXX" beside it (O_EXCL, 0600) and synced, then it is renamed onto
// `path` and the folder synced, so `path` names either what it named before or the whole new
// file. Only a regular file is replaced: anything else at `path` (a folder, a symbolic link, a
// FIFO, a device, a socket) is refused with EINVAL and left as it is, and a file that the path
// no longer names by the time of the rename (switched meanwhile) with ESTALE; where nothing was
// at `path`, nothing that appears there meanwhile is replaced (EEXIST). Returns 0, or an errno
// value with the thread's error message set (the new file is then removed). `afterChunk`, when
// given, is called after each 4 MiB written (a writer from a mapping lets go of the pages behind
// it there).
int replaceFileWith(const std::string& path, const void* bytes, size_t size,
                    const std::function<void()>& afterChunk = {});

// Keeping a copy of a failed file aside. The copy of `path` is named
// "<path>.damaged-<UTC time>" (a number is added when the name is taken) and only the newest
// `keep` copies of `path` are kept. A copy appears under that name only once it is complete and
// synced: it is written into an unnamed file in the folder (O_TMPFILE) and linked into place, or,
// where the file system has no unnamed files, into "<path>.damaged.part-XXXXXX" (0600), which is
// moved into place, or removed by the next call when its keeper died. The old copies are pruned
// before the new one is named, so that there are never more than `keep` copies, whenever a keeper
// is killed. `aside` receives the name. Returns 0, or an errno value with the thread's error
// message set (no copy is then added). REQUIRES: keep >= 1, and the caller holds the lock of the
// file at `path` (keepers of one path run one at a time).

// The copy holds the bytes of the file open at `fd`, from offset 0 up to its size now, read with
// pread(2): a file cut short under a mapping yields a shorter copy, never a SIGBUS.
int keepDamagedCopyOf(const std::string& path, int fd, int keep, std::string& aside);

// The copy holds the `size` bytes at `bytes`.
int keepDamagedCopy(const std::string& path, const void* bytes, size_t size, int keep,
                    std::string& aside);

// The mark of a file whose full structure check passed since the machine last started: an
// extended attribute (kCheckedAttribute) naming this boot (the kernel's boot_id) and the file
// (its device and inode, and what only this inode has: its generation or its birth time; a file
// system that tells neither gets no mark, and every opening checks in full). A clean file's page
// cache is the file for as long as the machine runs, so a mark of this boot says that only a
// program writing into the file from outside (never a holder of its lock, which sets the dirty mark
// first) can have damaged it since; after a crash or power loss the pages come back from the disk
// in any state, under a mark of another boot. A copy (cp -a keeps attributes) or a file moved into
// place is another inode, even where it got the inode number of the file it replaced, so it is not
// taken for checked either.
inline constexpr const char* kCheckedAttribute = "user.orx.checked";
// Whether the file open at `fd` bears the mark of this boot. False when the boot or the
// attribute cannot be read (a file system without extended attributes: every opening checks).
bool checkedInThisBoot(int fd);
// Marks the file open at `fd` as checked in this boot. Best effort: a file system that takes no
// attributes (or a full one) leaves it unmarked, and the next opening checks it again.
void markCheckedInThisBoot(int fd);

// Internal to the library.

// True when `path` names (not through a symbolic link) the file open at `fd`.
bool pathNamesDescriptor(const std::string& path, int fd);

// Whether `name` is `prefix` followed by exactly six letters or digits: the names mkstemp(3)
// makes from "<prefix>XXXXXX".
bool hasRandomSuffix(const std::string& name, const std::string& prefix);

// Takes an open-file-description lock over the whole file open at `fd` (fcntl F_OFD_SETLK, or
// F_OFD_SETLKW when `wait`): `type` is F_RDLCK (shared) or F_WRLCK (exclusive, needs `fd` open
// for writing). The lock goes with the last descriptor of that open file, also at death. Returns
// 0 or the errno value (EAGAIN when another holds a conflicting lock and `wait` is false).
int lockWholeFile(int fd, short type, bool wait);

// Removes the file at `path` when nobody uses it: a regular file of this user (not a symbolic
// link) that nobody holds an open-file-description lock on, since an exclusive one is granted,
// and that `accept` takes, given a descriptor open on it for reading and writing and its status.
// The exclusive lock is held until the file is unlinked, so nobody can claim it in between, and
// the name is unlinked only while it still names the file examined. Whether it was removed.
bool removeUnusedFile(const std::string& path,
                      const std::function<bool(int fd, const struct stat& st)>& accept);

namespace detail {
// keepDamagedCopyOf, with `unnamed` false: the way for file systems without unnamed files.
int keepDamagedCopyOf(const std::string& path, int fd, int keep, std::string& aside, bool unnamed);
}  // namespace detail

}  // namespace ORX
