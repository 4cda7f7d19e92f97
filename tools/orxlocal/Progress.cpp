#include "Progress.h"

#include <unistd.h>

#include <cstdio>

#include "Commands.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXLog.h"

namespace ORX::tool {

bool showProgress(int fd, bool json) {
  return !json && ::isatty(fd) == 1;
}

std::string sizeText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 2) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

namespace {
// The progress on the terminal now; the tool runs one command on one thread.
Progress* g_active = nullptr;
}  // namespace

Progress::Progress(const CLI::App* command, bool json)
    : m_enabled(showProgress(STDERR_FILENO, json)), m_prefix(commandPath(command) + ": ") {
  if (m_enabled) g_active = this;
}

Progress::~Progress() {
  clear();
  if (g_active == this) g_active = nullptr;
}

void Progress::clearActive() {
  if (g_active != nullptr) g_active->clear();
}

void Progress::step(const std::string& what, bool bytes) {
  if (!m_enabled) return;
  m_step = escapeControlChars(what);  // it names files: one line, as every message
  m_bytes = bytes;
  m_last = std::chrono::steady_clock::now();
  draw(m_prefix + what);
}

void Progress::advance(uint64_t done, uint64_t total) {
  if (!m_enabled) return;
  const auto now = std::chrono::steady_clock::now();
  if (done != total && now - m_last < std::chrono::milliseconds(100)) return;
  m_last = now;
  const auto amount = [this](uint64_t n) { return m_bytes ? sizeText(n) : std::to_string(n); };
  std::string text = m_prefix + m_step + ": " + amount(done);
  if (total != 0) text += " of " + amount(total) + " (" + std::to_string(done * 100 / total) + "%)";
  draw(text);
}

void Progress::clear() {
  if (!m_enabled || m_shown == 0) return;
  draw("");
}

void Progress::draw(const std::string& text) {
  // Over the old line: back to its start, the new text, blanks over what is left of the old.
  std::fflush(stdout);
  std::string line = "\r" + text;
  if (text.size() < m_shown) line += std::string(m_shown - text.size(), ' ') + "\r" + text;
  m_shown = text.size();
  writeAllTo(STDERR_FILENO, line.data(), line.size());
}

}  // namespace ORX::tool
