// Progress of long work, for an operator watching a terminal: one line on stderr, rewritten in
// place and erased when the work ends, so what the command prints afterwards stands alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace ORX::tool {

// Whether progress is shown: only when `fd` is a terminal, and never under --json.
bool showProgress(int fd, bool json);

// "66.0 MiB", "512 bytes": a size for a person.
std::string sizeText(uint64_t bytes);

// The progress line of one command. One thread at a time. Does nothing unless enabled.
class Progress {
 public:
  // Enabled when showProgress(stderr, json) holds.
  Progress(const CLI::App* command, bool json);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool enabled() const { return m_enabled; }
  // A new step ("reading 'F' (66.0 MiB)"), shown at once; its advance() counts bytes, or
  // items when not `bytes`.
  void step(const std::string& what, bool bytes = true);
  // How far the current step is: `done` of `total` (total 0: not known). Shown a few times a
  // second at most, and when the step is done.
  void advance(uint64_t done, uint64_t total);
  // Erases the line; the next step draws it again.
  void clear();
  // Erases the line of the progress being shown, if any, before a message goes to stderr.
  static void clearActive();

 private:
  void draw(const std::string& text);

  bool m_enabled;
  std::string m_prefix;  // "orxlocal sid load: "
  std::string m_step;
  bool m_bytes = true;
  size_t m_shown = 0;  // characters on the line now
  std::chrono::steady_clock::time_point m_last{};
};

}  // namespace ORX::tool
