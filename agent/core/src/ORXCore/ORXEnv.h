// Environments and the process's environment cache.
//
// The cache is a registry: the agent installs the list of the environments it knows (and
// replaces it as they change); tests install lists of their own. Readers take the list as a
// snapshot that stays valid and unchanged while they hold it.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXMutex.h"
#include "ORXCore/ORXContainers.h"
#include "ORXCore/ORXGUID.h"

namespace ORX {

// An environment's configuration. Value type.
class ORX_CORE_API ORXEnvConfig {
 public:
  ORXEnvConfig() = default;
  explicit ORXEnvConfig(const limited_length_string<16>& type) : m_type(type) {}

  // The environment type; an empty text when none is set.
  const limited_length_string<16>& getType() const { return m_type; }
  void setType(const limited_length_string<16>& type) { m_type = type; }

 private:
  limited_length_string<16> m_type;
};

// One environment record. Immutable once shared: the cache hands out shared pointers to const.
class ORX_CORE_API ORXEnv {
 public:
  explicit ORXEnv(const ORXEID& eid, const ORXEID& parentEID = ORXEID())
      : m_eid(eid), m_parentEID(parentEID) {}
  ORXEnv(const ORXEnv&) = default;
  ORXEnv& operator=(const ORXEnv&) = default;
  virtual ~ORXEnv() = default;

  const ORXEID& getEID() const { return m_eid; }
  // The parent environment's identifier; invalid for an environment without a parent.
  const ORXEID& getParentEID() const { return m_parentEID; }

  // The environment's own configuration.
  ORXEnvConfig& getConfig() { return m_config; }
  const ORXEnvConfig& getConfig() const { return m_config; }
  // The configuration the environment's virtualization layer reports for it; by default the one
  // set with setVirtualConfig (empty until then). Environment kinds may compute it instead.
  virtual ORXEnvConfig virtualConfig() const { return m_virtualConfig; }
  void setVirtualConfig(const ORXEnvConfig& config) { m_virtualConfig = config; }

  // The name of the vocabulary of environment records, the platform's built-in vocabulary.
  static const limited_length_string<16> type;

 private:
  ORXEID m_eid;
  ORXEID m_parentEID;
  ORXEnvConfig m_config;
  ORXEnvConfig m_virtualConfig;
};

// Immutable after construction, so safe for concurrent use.
// Invariants: at most one environment per identifier; no null entries.
class ORX_CORE_API EnvValuesList : private boost::noncopyable {
 public:
  // Later entries with an identifier already present replace earlier ones; null entries are
  // skipped.
  explicit EnvValuesList(const std::vector<std::shared_ptr<const ORXEnv>>& envs);

  // The environment with identifier `eid`; empty when the list has none.
  std::shared_ptr<const ORXEnv> getEnv(const ORXEID& eid) const;
  size_t size() const { return m_envs.size(); }

 private:
  std::map<ORXEID, std::shared_ptr<const ORXEnv>, ORXEnvIDComparator> m_envs;
};

// Safe for concurrent use.
class ORX_CORE_API ORXEnvCache : private boost::noncopyable {
 public:
  ORXEnvCache() = default;

  // The installed list; null when none is installed. The caller shares ownership of it.
  std::shared_ptr<const EnvValuesList> getEnvList() const;
  // Installs `list` (null removes the list); holders of the previous list keep it.
  void setEnvList(std::shared_ptr<const EnvValuesList> list);

 private:
  mutable ORXMutex m_mutex;
  std::shared_ptr<const EnvValuesList> m_list ORX_GUARDED_BY(m_mutex);
};

// The process's environment cache, made on the first call.
ORX_CORE_API ORXEnvCache& envCache();

}  // namespace ORX
