#include "ORXCommon/ORXFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXLog.h"

namespace ORX {
namespace {

std::string withSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

std::string withoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr) ? std::string(value) : std::string();
}

// The effective user's home folder: $HOME when it is an absolute path, else the user's entry
// in the password database; empty when neither names one. Never a folder of a guess (such as
// /tmp), which another user could have made first.
std::string homeFolder() {
  const std::string home = fromEnvironment("HOME");
  if (!home.empty() && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::string();
  return found->pw_dir;
}

// The agent folder the environment and the user name, ending with '/'; empty (with the reason
// in the thread's error message) when there is none.
std::string agentFolderPath() {
  std::string dir = fromEnvironment("ORX_AGENT_DIR");
  if (!dir.empty()) return withSlash(dir);
  if (::geteuid() == 0) return "/var/lib/tekagent/";
  std::string state = fromEnvironment("XDG_STATE_HOME");
  if (state.empty() || state[0] != '/') {
    const std::string home = homeFolder();
    if (home.empty()) {
      setErrorMessage(
          "no agent folder: user %u has no home folder in $HOME or the password database, and "
          "neither $ORX_AGENT_DIR nor $XDG_STATE_HOME is set",
          static_cast<unsigned>(::geteuid()));
      return std::string();
    }
    state = withSlash(home) + ".local/state";
  }
  return withSlash(state) + "tekagent/";
}

// A refused agent folder leaves the process without plug-ins, uploads and its SID cache, so the
// first refusal is logged for the operator; later ones only fail.
void logRefusalOnce() {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  constexpr const char* kFunction = "ORX::getTEKAgentDir";
  Log2("ORXCommon", "agent/core/src/ORXCommon/ORXFolders", __LINE__, kFunction, kFunction)
      .put(1, "%s; the agent's plug-ins, uploads and SID cache are unavailable", getErrorMessage());
}

}  // namespace

int makeOwnedFolder(const std::string& path) {
  const std::string folder = withoutSlash(path);
  // Missing components are made 0700, the folder itself too; only the folder is checked.
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos < folder.size() && folder[pos] != '/') continue;
    const std::string prefix = folder.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST && pos == folder.size())
      return setSystemError(errno, "create folder", folder.c_str());
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return setSystemError(errno, "examine folder", folder.c_str());
  if (S_ISLNK(st.st_mode)) {
    setErrorMessage("folder '%s' is a symbolic link; refused", folder.c_str());
    return ELOOP;
  }
  if (!S_ISDIR(st.st_mode)) {
    setErrorMessage("'%s' is not a folder; refused", folder.c_str());
    return ENOTDIR;
  }
  if (st.st_uid != ::geteuid()) {
    setErrorMessage("folder '%s' is owned by user %u, not by user %u; refused", folder.c_str(),
                    static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    return EPERM;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    setErrorMessage("folder '%s' is writable by other users (mode %04o); refused", folder.c_str(),
                    static_cast<unsigned>(st.st_mode & 07777));
    return EPERM;
  }
  return 0;
}

std::string getTEKAgentDir() {
  const std::string dir = agentFolderPath();
  if (dir.empty() || makeOwnedFolder(dir) != 0) {
    logRefusalOnce();
    return std::string();
  }
  return dir;
}

pathSimple pathSimple::leaf(const std::string& name) const {
  if (m_path.empty()) return pathSimple(name);
  return pathSimple(withSlash(m_path) + name);
}

pathSimple ORXInstanceFolders::plugins() const {
  const std::string dir = fromEnvironment("ORX_PLUGINS_DIR");
  if (!dir.empty()) return pathSimple(dir);
  const std::string agent = getTEKAgentDir();
  return agent.empty() ? pathSimple() : pathSimple(agent + "plugins");
}

pathSimple ORXInstanceFolders::uploads() const {
  const std::string dir = fromEnvironment("ORX_UPLOADS_DIR");
  if (!dir.empty()) return pathSimple(dir);
  const std::string agent = getTEKAgentDir();
  return agent.empty() ? pathSimple() : pathSimple(agent + "uploads");
}

}  // namespace ORX
