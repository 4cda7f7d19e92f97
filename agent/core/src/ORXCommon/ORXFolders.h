// The agent's folders.
//
// The agent folder is $ORX_AGENT_DIR (a trailing '/' added), else /var/lib/tekagent/ for root
// and ${XDG_STATE_HOME:-<home>/.local/state}/tekagent/ for other users, where <home> is $HOME
// when it is an absolute path, else the user's home folder in the password database (an
// $XDG_STATE_HOME that is not absolute is ignored). It is created 0700 on first use, and used
// only while it is a folder (not a link) of the effective user that group and others cannot
// write; otherwise it is refused, and the first refusal logged. The plug-ins and uploads
// folders are "<agent folder>plugins" and "<agent folder>uploads", overridden by
// $ORX_PLUGINS_DIR and $ORX_UPLOADS_DIR.
#pragma once

#include <string>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// The agent folder, ending with '/'; empty when it is refused or the user has no home folder,
// with the reason in the thread's error message. Read from the environment on every call.
ORX_COMMON_API std::string getTEKAgentDir();

// Makes the folder `path` (a trailing '/' allowed) and its missing parents, 0700, and checks it
// as the agent folder is checked. 0, or an errno value with the reason in the thread's error
// message.
ORX_COMMON_API int makeOwnedFolder(const std::string& path);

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

// The instance's folders. Value type; reads the environment on every call. Without their
// variable, both are empty while the agent folder is refused.
class ORX_COMMON_API ORXInstanceFolders {
 public:
  pathSimple plugins() const;
  pathSimple uploads() const;
};

}  // namespace ORX
