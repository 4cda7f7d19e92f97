// Byte-level helpers for tests of performance cache files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXGUID.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXLibLocal/ORXPerfDataCache.h"
#include "ORXLibLocal/ORXPerfDataProducer.h"
#include "support/ORXTestSupport.h"

namespace ORX::test {

inline constexpr const char* kPerfSource = "agent/core/src/ORXLibLocal/ORXPerfDataCache";
inline const ORXEID kPerfEid = ORXEID::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

// Offsets of a class description's fields, for class k of a producer's file (24-byte
// descriptions back to back).
inline size_t infoOffset(int k) {
  return 20 + 24 * static_cast<size_t>(k);
}
inline size_t lastRecordOffset(int k) {
  return infoOffset(k) + 16;
}
inline size_t expiredOffset(int k) {
  return infoOffset(k) + 20;
}

// Reads and writes 32-bit words of a file through a mapping of its own.
inline int32_t peek32(const std::string& path, size_t offset) {
  ORXMemoryMappedFile view;
  auto* base = static_cast<char*>(view.map(path, 0, tFileMappingOptions{7, 1, 1, 1}, nullptr));
  EXPECT_NE(base, nullptr) << path;
  int32_t value = 0;
  if (base != nullptr) std::memcpy(&value, base + offset, sizeof value);
  return value;
}

inline void poke32(const std::string& path, size_t offset, int32_t value) {
  ORXMemoryMappedFile view;
  auto* base = static_cast<char*>(view.map(path, 0, tFileMappingOptions{7, 1, 1, 1}, nullptr));
  ASSERT_NE(base, nullptr) << path;
  std::memcpy(base + offset, &value, sizeof value);
}

inline bool fileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

// A perfdata folder of its own for each test: $ORX_UPLOADS_DIR points into a fresh TempDir.
class PerfFileTest : public ::testing::Test {
 protected:
  PerfFileTest() : m_uploads("ORX_UPLOADS_DIR", m_dir.file("uploads")) {}

  // Makes the file for kPerfEid and `name` with the given record sizes (and description
  // lengths, 24 bytes each by default); returns its path.
  std::string make(const std::vector<uint32_t>& sizes, const std::string& name = "t",
                   const std::vector<uint32_t>& descriptionLengths = {}) {
    EXPECT_EQ(perfproducer::createFile(kPerfEid, name, sizes, descriptionLengths), 0)
        << getErrorMessage();
    return ORXPerfDataLayout::getCacheFile(kPerfEid, name);
  }

  TempDir m_dir;
  ScopedEnv m_uploads;
};

}  // namespace ORX::test
