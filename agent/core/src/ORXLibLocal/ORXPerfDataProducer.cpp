/*
 * Builds a new performance cache file in its initial state. The path form of createFile checks the
 * sizes, works out the offsets, has layOut fill a mapped temporary file, and renames the result
 * into place. The EID form finds the path and prepares the folders, then hands over to the path
 * form. Failures come back as an errno value, with the reason in the thread's error message.
 */
#include "ORXLibLocal/ORXPerfDataProducer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXFolders.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXLibLocal/ORXPerfDataCache.h"
#include "ORXLibLocal/ORXPerfDataCacheFile.h"

namespace ORX::perfproducer {
namespace {

// The producer's own bytes: a tag in the header, and each description's class number.
constexpr char kTag[4] = {'O', 'R', 'X', 'P'};

// A name that no cache file can have: those begin with an EID's text.
constexpr const char* kTemporaryLeaf = ".perfdata-new";

// Both the offset sum in createFile and the walk in layOut take lengths from here, so the two
// agree on where descriptions end. Entries beyond the number of record sizes are never read.
uint32_t descriptionLength(const std::vector<uint32_t>& lengths, size_t k) {
  return k < lengths.size() ? lengths[k] : static_cast<uint32_t>(sizeof(ORXPerfClassInfoCached));
}

// Expects sizes that createFile has already checked. It writes neither the lock word nor the bytes
// past a description's fields, so their zeros must come from the new file.
void layOut(char* base, const std::vector<uint32_t>& recordSizes,
            const std::vector<uint32_t>& descriptionLengths, uint32_t recordsOffset,
            uint32_t rowSize) {
  auto* header = reinterpret_cast<ORXPerfClassHeaderCached*>(base);
  std::memcpy(header->m_producerA, kTag, sizeof kTag);
  header->m_recordsOffset = recordsOffset;
  header->m_rowSize = rowSize;
  const uint32_t classes = static_cast<uint32_t>(recordSizes.size());
  std::memcpy(header->m_producerB, &classes, sizeof classes);
  char* at = base + kPerfFirstInfoOffset;
  // The step adds the length of class k before k goes up; the other order would advance by the
  // next class's length.
  for (uint32_t k = 0; k < classes; at += descriptionLength(descriptionLengths, k), ++k) {
    auto* info = reinterpret_cast<ORXPerfClassInfoCached*>(at);
    // A distance from this description, not a file offset. The last class has one too, and it
    // leads to recordsOffset.
    info->m_nextInfo = static_cast<int32_t>(descriptionLength(descriptionLengths, k));
    std::memcpy(info->m_producer, &k, sizeof k);
    info->m_recordSize = recordSizes[k];
    info->m_lastRecord = 0;
    info->m_expired = 0;
  }
}

}  // namespace

int createFile(const std::string& path, const std::vector<uint32_t>& recordSizes,
               const std::vector<uint32_t>& descriptionLengths) {
  if (recordSizes.empty()) {
    setErrorMessage("perf cache '%s': no record sizes given", path.c_str());
    return EINVAL;
  }
  // Summed in 64 bits so that the limit check below sees the true total. Record sizes 100 and 28
  // give a row of 128 bytes, and the file then needs kPerfRingRows * 128 bytes after the
  // descriptions.
  uint64_t rowSize = 0;
  for (uint32_t size : recordSizes) {
    if (size == 0) {
      setErrorMessage("perf cache '%s': a record size is 0", path.c_str());
      return EINVAL;
    }
    rowSize += size;
  }
  uint64_t recordsOffset = kPerfFirstInfoOffset;
  for (size_t k = 0; k < recordSizes.size(); ++k) {
    const uint32_t length = descriptionLength(descriptionLengths, k);
    // The upper bound is that of m_nextInfo, a signed 32-bit field that stores this length.
    if (length < sizeof(ORXPerfClassInfoCached) || length > INT32_MAX) {
      setErrorMessage("perf cache '%s': a class description of %u bytes", path.c_str(), length);
      return EINVAL;
    }
    recordsOffset += length;
  }
  const uint64_t fileSize = recordsOffset + kPerfRingRows * rowSize;
  if (fileSize > UINT32_MAX) {
    setErrorMessage("perf cache '%s': %llu bytes is too large", path.c_str(),
                    static_cast<unsigned long long>(fileSize));
    return EFBIG;
  }

  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::string temporary;
  int rc = TemporaryFile::generateTmpName(
      temporary, (folder.empty() ? std::string(".") : folder) + "/" + kTemporaryLeaf);
  if (rc != 0) return rc;
  {
    // The inner scope destroys the mapping object before the rename below.
    ORXMemoryMappedFile file;
    void* base =
        file.map(temporary, fileSize, tFileMappingOptions{7, kMapOpenExisting, 1, 1}, nullptr);
    if (base == nullptr) {
      // Copied first, since removeFile may replace the thread's message.
      std::string reason = getErrorMessage();
      removeFile(temporary);
      setErrorMessage("%s", reason.c_str());
      return EIO;
    }
    layOut(static_cast<char*>(base), recordSizes, descriptionLengths,
           static_cast<uint32_t>(recordsOffset), static_cast<uint32_t>(rowSize));
  }
  std::error_code error;
  // Whoever opens the path finds the previous file or the fully laid out one, never a partial
  // layout.
  std::filesystem::rename(temporary, path, error);
  if (error) {
    removeFile(temporary);
    return setSystemError(error.value(), "rename", path.c_str());
  }
  return 0;
}

int createFile(const ORXEID& eid, const std::string& name, const std::vector<uint32_t>& recordSizes,
               const std::vector<uint32_t>& descriptionLengths) {
  // Checked before the path is built, so a missing folder gets its own error and is not blamed on
  // the EID or the name.
  const std::string folder = ORXPerfDataLayout::getFolder();
  if (folder.empty()) {
    const std::string reason = getErrorMessage();
    setErrorMessage("perf cache: no uploads folder: %s", reason.c_str());
    return EACCES;
  }
  const std::string path = ORXPerfDataLayout::getCacheFile(eid, name);
  if (path.empty()) {
    if (!eid.isValid())
      setErrorMessage("perf cache: invalid EID");
    else
      setErrorMessage("perf cache: the data name '%s' names no file of the perfdata folder",
                      name.c_str());
    return EINVAL;
  }
  // Both folders are this user's alone: made 0700, and refused when another user owns one or
  // others can write it, so no file lands where another user chose.
  if (int rc = makeOwnedFolder(ORXInstanceFolders().uploads().str()); rc != 0) return rc;
  if (int rc = makeOwnedFolder(folder); rc != 0) return rc;
  return createFile(path, recordSizes, descriptionLengths);
}

}  // namespace ORX::perfproducer
