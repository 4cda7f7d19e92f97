#include "ORXCommon/ORXFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ORXCommon/ORXError.h"

namespace ORX {

OpenDir::OpenDir(const std::string& path, bool classify)
    : m_path(path), m_classify(classify), m_dir(::opendir(path.c_str())) {
  if (m_dir == nullptr) setSystemError(errno, "opendir", path.c_str());
}

OpenDir::~OpenDir() {
  if (m_dir != nullptr) ::closedir(m_dir);
}

bool OpenDir::read() {
  if (m_dir == nullptr) return false;
  errno = 0;
  struct dirent* entry = ::readdir(m_dir);
  if (entry == nullptr) {
    m_name.clear();
    m_isDir = false;
    return false;
  }
  m_name = entry->d_name;
  if (entry->d_type != DT_UNKNOWN || !m_classify) {
    m_isDir = entry->d_type == DT_DIR;
  } else {
    struct stat st;
    std::string full = m_path + "/" + m_name;
    m_isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return true;
}

int removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return setSystemError(errno, "unlink", path.c_str());
  return 0;
}

int TemporaryFile::generateTmpName(std::string& name, const std::string& base) {
  std::string templ = base + ".XXXXXX";
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    name.clear();
    return setSystemError(errno, "mkostemp", templ.c_str());
  }
  ::close(fd);
  name = std::move(templ);
  return 0;
}

}  // namespace ORX
