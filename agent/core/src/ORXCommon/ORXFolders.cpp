#include "ORXCommon/ORXFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ORX {
namespace {

std::string withSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

// Creates every missing component of `path` (which ends with '/'); new folders are 0700.
void makeFolders(const std::string& path) {
  for (size_t pos = 1; pos < path.size(); ++pos) {
    if (path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr) ? std::string(value) : std::string();
}

}  // namespace

std::string getTEKAgentDir() {
  std::string dir = fromEnvironment("ORX_AGENT_DIR");
  if (dir.empty()) {
    if (::geteuid() == 0) {
      dir = "/var/lib/tekagent/";
    } else {
      std::string state = fromEnvironment("XDG_STATE_HOME");
      if (state.empty()) {
        std::string home = fromEnvironment("HOME");
        state = (home.empty() ? std::string("/tmp") : home) + "/.local/state";
      }
      dir = withSlash(state) + "tekagent/";
    }
  }
  dir = withSlash(dir);
  makeFolders(dir);
  return dir;
}

pathSimple pathSimple::leaf(const std::string& name) const {
  if (m_path.empty()) return pathSimple(name);
  return pathSimple(withSlash(m_path) + name);
}

pathSimple ORXInstanceFolders::plugins() const {
  std::string dir = fromEnvironment("ORX_PLUGINS_DIR");
  return pathSimple(dir.empty() ? getTEKAgentDir() + "plugins" : dir);
}

pathSimple ORXInstanceFolders::uploads() const {
  std::string dir = fromEnvironment("ORX_UPLOADS_DIR");
  return pathSimple(dir.empty() ? getTEKAgentDir() + "uploads" : dir);
}

}  // namespace ORX
