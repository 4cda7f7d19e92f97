#include "ORXCore/ORXGUID.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX {

const ORXEID ORXEID::EID_INVALID;

bool ORXGUIDBase::isValid() const noexcept {
  return std::any_of(m_bytes.begin(), m_bytes.end(), [](uint8_t b) { return b != 0; });
}

std::string ORXGUIDBase::toString() const {
  char text[37];
  uuid_unparse_lower(m_bytes.data(), text);
  return std::string(text, 36);
}

bool ORXGUIDBase::fromString(const std::string& text) {
  // uuid_parse stops at the first null character, so the full length is checked here.
  if (text.size() != 36) return false;
  uuid_t parsed;
  if (uuid_parse(text.c_str(), parsed) != 0) return false;
  std::copy(parsed, parsed + 16, m_bytes.begin());
  return true;
}

namespace {

// Fills `bytes` from the kernel's random source: getrandom(2), which takes no lock of this
// process (libuuid's generator seeds through glibc's random(), whose lock a child forked beside
// another thread's call inherits held) and blocks only before the kernel's pool was first
// seeded, early at boot; /dev/urandom where getrandom is missing.
void randomBytes(std::array<uint8_t, 16>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == bytes.size()) return;
  UniqueFd urandom(retryOnEintr([] { return ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); }));
  while (urandom && done < bytes.size()) {
    const ssize_t n = retryOnEintr(
        [&] { return ::read(urandom.get(), bytes.data() + done, bytes.size() - done); });
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // No source of randomness at all: a GUID must still never repeat within the process.
  if (done < bytes.size()) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t mixed = counter.fetch_add(1, std::memory_order_relaxed) ^
                           static_cast<uint64_t>(::getpid()) << 40 ^
                           static_cast<uint64_t>(::time(nullptr)) << 8;
    std::memcpy(bytes.data(), &mixed, sizeof mixed);
  }
}

}  // namespace

ORXGUID::ORXGUID() {
  std::array<uint8_t, 16> bytes;
  randomBytes(bytes);
  // A random GUID of RFC 4122: version 4 in the high nibble of byte 6, the variant 10 in the
  // two high bits of byte 8.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  static_cast<ORXGUIDBase&>(*this) = ORXGUIDBase(bytes);
}

ORXEID ORXEID::parse(const std::string& text) {
  ORXEID eid;
  // The result can be ignored: a failed parse leaves eid all zero, which is the invalid
  // identifier.
  eid.fromString(text);
  return eid;
}

}  // namespace ORX
