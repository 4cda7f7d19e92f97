// The agent's configuration and the master server's connection information.
//
// Both are process-wide registries: the agent fills them in when it starts (and again when its
// configuration changes); tests fill them with their own fixtures. Readers get copies.
#pragma once

#include <string>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXGUID.h"

namespace ORX {

// Value type. The registry behind the static members is safe for concurrent use.
class ORX_CORE_API ORXConfiguration {
 public:
  // No local environment, no master.
  ORXConfiguration() = default;
  ORXConfiguration(const ORXEID& localEID, const ORXEID& master)
      : m_localEID(localEID), m_master(master) {}

  // Identifier of the environment the agent runs in (invalid until registered).
  static ORXEID getLocalEID();
  // A copy of the registered configuration.
  static ORXConfiguration getLocalConfig();
  // Registers `config` as the process's configuration; later reads see it.
  static void setLocalConfig(const ORXConfiguration& config);

  // Fills `eid` with the master environment's identifier and returns 0; when there is no
  // master, sets `eid` invalid and returns 1.
  int getMaster(ORXEID& eid) const;

  const ORXEID& localEID() const { return m_localEID; }
  void setLocalEID(const ORXEID& eid) { m_localEID = eid; }
  void setMaster(const ORXEID& eid) { m_master = eid; }

 private:
  ORXEID m_localEID;
  ORXEID m_master;
};

// Value type. The registry behind the static members is safe for concurrent use.
class ORX_CORE_API ORXAgentConnectionInfo {
 public:
  ORXAgentConnectionInfo() = default;
  explicit ORXAgentConnectionInfo(std::string destination)
      : m_destination(std::move(destination)) {}

  // A copy of the registered connection information of the master server (an empty destination
  // until registered).
  static ORXAgentConnectionInfo masterConnectionInfo();
  static void setMasterConnectionInfo(const ORXAgentConnectionInfo& info);

  // The name of the peer as the destination of remote requests.
  const std::string& getDestination() const { return m_destination; }
  void setDestination(const std::string& destination) { m_destination = destination; }

 private:
  std::string m_destination;
};

}  // namespace ORX
