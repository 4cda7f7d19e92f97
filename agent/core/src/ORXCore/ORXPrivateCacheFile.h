// A process's claim on a cache file of its own, and the removal of such files left behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXUniqueFd.h"

namespace ORX {

// A cache file that only one process uses is named "<base>.XXXXXX" (TemporaryFile). While the
// process uses it, it holds a claim: a shared open-file-description lock (fcntl F_OFD_SETLK,
// F_RDLCK over the whole file) on a descriptor of its own. The claim is independent of the
// file's exclusive operation lock (flock), and the kernel drops it when the process dies.
//
// A file whose claim lock anyone can take exclusively is stale: its process removed it or
// died. Every process that claims a private file removes its stale siblings, so files of
// killed processes do not pile up in the folder.
//
// One thread at a time per object.
class ORX_CORE_API ORXPrivateCacheFile : private boost::noncopyable {
 public:
  // Claims the private file at `path`, creating it when it is absent (O_EXCL, 0600). Returns
  // the claim, owned by the caller, or null with the reason in the thread's error message.
  static std::unique_ptr<ORXPrivateCacheFile> claim(const std::string& path);

  // Removes every stale file named like `path` ("<base>.XXXXXX" with the same base) in its
  // folder, `path` itself excepted. Returns the number removed.
  static int removeStaleSiblings(const std::string& path);

  // Releases the claim. The file stays; remove() first to delete it.
  ~ORXPrivateCacheFile();

  // Deletes the file when its path still names the claimed file, and only in the process that
  // claimed it: a child forked without exec inherits the claim object, not the file. Returns 0
  // or an errno value.
  int remove();

  const std::string& path() const { return m_path; }

 private:
  ORXPrivateCacheFile(std::string path, UniqueFd fd);

  std::string m_path;
  UniqueFd m_fd;  // holds the claim lock
  pid_t m_pid;    // the claiming process
};

}  // namespace ORX
