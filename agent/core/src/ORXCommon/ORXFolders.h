// The agent's folders.
//
// The agent folder is $ORX_AGENT_DIR (a trailing '/' added), else /var/lib/tekagent/ for root
// and ${XDG_STATE_HOME:-$HOME/.local/state}/tekagent/ for other users; it is created 0700 on
// first use. The plug-ins and uploads folders are "<agent folder>plugins" and
// "<agent folder>uploads", overridden by $ORX_PLUGINS_DIR and $ORX_UPLOADS_DIR.
#pragma once

#include <string>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// The agent folder, ending with '/'. Read from the environment on every call.
ORX_COMMON_API std::string getTEKAgentDir();

// A folder path. Value type.
class ORX_COMMON_API pathSimple {
 public:
  pathSimple() = default;
  explicit pathSimple(std::string path) : m_path(std::move(path)) {}

  // The path of `name` inside this folder.
  pathSimple leaf(const std::string& name) const;

  const std::string& str() const { return m_path; }
  operator std::string() const { return m_path; }

 private:
  std::string m_path;
};

// The instance's folders. Value type; reads the environment on every call.
class ORX_COMMON_API ORXInstanceFolders {
 public:
  pathSimple plugins() const;
  pathSimple uploads() const;
};

}  // namespace ORX
