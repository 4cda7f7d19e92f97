// The lock table behind fileLockHolderOf and describeLockHolder, read from a given path: for tests
// of a table that cannot be read (a container without /proc).
#pragma once

#include <sys/types.h>

#include <string>

#include "ORXCommon/ORXFiles.h"

namespace ORX::detail {

// fileLockHolderOf and describeLockHolder reading the lock table at `locksPath` instead of
// /proc/locks.
int fileLockHolderIn(const char* locksPath, FileId id, bool exclusive, pid_t* holder);
std::string describeLockHolderIn(const char* locksPath, FileId id, bool exclusive);

}  // namespace ORX::detail
