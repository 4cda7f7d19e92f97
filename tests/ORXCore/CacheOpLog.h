// The operation log of a cache writer that may be killed at any moment, and its replay into a
// model of what the file may hold afterwards.
//
// A writer appends "B <op> <key> <value>" before each operation and "A <op> <key> <value>
// <result>" after it, one write(2) per line on an O_APPEND descriptor, so a kill leaves at most
// one operation begun and not acknowledged: the last B without its A. A run starts with the line
// "S <run>". Ops: I insert, U update, R remove, G getCopy (its A line carries the value read),
// L a values-list walk (result 0 when the walk found the index sound). A value "<id>x<n>" stands
// for a record of n copies of the text "S-1-22-<id>"; "-" stands for no record.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ORX::test {

inline constexpr const char* kNoValue = "-";

// The texts of value `value` ("3-17x2" gives two copies of "S-1-22-3-17").
inline std::vector<std::string> valueTexts(const std::string& value) {
  const size_t x = value.rfind('x');
  return std::vector<std::string>(std::stoul(value.substr(x + 1)), "S-1-22-" + value.substr(0, x));
}

// The value a record's texts stand for: "-" for no record, "?" when the texts are not of the
// form valueTexts makes (a record no writer wrote).
inline std::string valueOf(const std::vector<std::string>* texts) {
  if (texts == nullptr) return kNoValue;
  if (texts->empty() || texts->front().compare(0, 7, "S-1-22-") != 0) return "?";
  for (const std::string& t : *texts)
    if (t != texts->front()) return "?";
  return texts->front().substr(7) + "x" + std::to_string(texts->size());
}

// The writer's side. One thread; the descriptor is opened for appending, so the lines of the
// runs that follow a killed one come after its last line.
class OpLog {
 public:
  explicit OpLog(const std::string& path)
      : m_fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
  ~OpLog() {
    if (m_fd >= 0) ::close(m_fd);
  }
  OpLog(const OpLog&) = delete;
  OpLog& operator=(const OpLog&) = delete;

  bool isOpen() const { return m_fd >= 0; }
  void start(const std::string& run) { line("S " + run); }
  void begin(char op, const std::string& key, const std::string& value) {
    line(std::string("B ") + op + " " + key + " " + value);
  }
  void ack(char op, const std::string& key, const std::string& value, int result) {
    line(std::string("A ") + op + " " + key + " " + value + " " + std::to_string(result));
  }

 private:
  // One write per line: a kill cannot leave half a line.
  void line(std::string text) {
    text += '\n';
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
      if (n < 0) return;
      done += static_cast<size_t>(n);
    }
  }

  int m_fd;
};

struct LoggedOp {
  char phase = 0;  // 'B' or 'A'
  char op = 0;
  std::string key, value;
  int result = 0;
};

struct LoggedRun {
  std::string run;  // as the "S" line names it
  std::vector<LoggedOp> ops;
};

// The runs in the log at `path`, in order. A run killed before it wrote its "S" line is missing.
inline std::vector<LoggedRun> readRuns(const std::string& path) {
  std::vector<LoggedRun> runs;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    LoggedOp op;
    fields >> op.phase;
    if (op.phase == 'S') {
      runs.emplace_back();
      fields >> runs.back().run;
      continue;
    }
    fields >> op.op >> op.key >> op.value;
    if (op.phase == 'A') fields >> op.result;
    if (!fields || runs.empty()) continue;
    runs.back().ops.push_back(op);
  }
  return runs;
}

// What every key may hold, replayed from the writers' logs. Owned keys (written by one writer
// only) are followed exactly: each holds one of a set of possible values, which an in-flight
// operation widens and every acknowledged one narrows. Shared keys are only checked to hold
// what some writer wrote to them. One thread.
class CacheModel {
 public:
  explicit CacheModel(std::function<bool(const std::string&)> owned) : m_owned(std::move(owned)) {}

  void setKnown(const std::string& key, const std::string& value) { m_possible[key] = {value}; }

  // Replays one run; `cutShort` when it was killed (or died), so that its last operation may
  // have been left unacknowledged.
  void replayRun(const std::vector<LoggedOp>& run, bool cutShort, const std::string& name) {
    const LoggedOp* pending = nullptr;
    for (const LoggedOp& op : run) {
      if (op.phase == 'B') {
        if (pending != nullptr) error(name, *pending, "begun twice without an acknowledgement");
        pending = &op;
        if ((op.op == 'I' || op.op == 'U') && !m_owned(op.key)) m_written[op.key].insert(op.value);
        continue;
      }
      pending = nullptr;
      ++m_acked;
      acknowledged(op, name);
    }
    if (pending == nullptr) return;
    if (!cutShort) {
      error(name, *pending, "was never acknowledged by a run that ended normally");
      return;
    }
    ++m_inFlight;
    if (m_owned(pending->key)) widen(*pending);
  }

  // Checks `contents` (key -> texts) against the model and narrows every owned key to what it
  // holds, so that later runs replay from there.
  void observe(const std::map<std::string, std::vector<std::string>>& contents,
               const std::string& name) {
    std::set<std::string> keys;
    for (const auto& entry : m_possible) keys.insert(entry.first);
    for (const auto& entry : contents) keys.insert(entry.first);
    for (const std::string& key : keys) {
      auto it = contents.find(key);
      const std::string value = valueOf(it == contents.end() ? nullptr : &it->second);
      seen(key, value, name + ": the file");
      if (m_owned(key)) m_possible[key] = {value};
    }
  }

  // Checks what was read of shared keys against what every writer wrote; call after the
  // last replayRun.
  void checkShared() {
    for (const auto& [key, value, where] : m_pendingShared)
      if (m_written[key].count(value) == 0)
        m_errors.push_back(where + ": shared " + key + " holds " + value + ", which no one wrote");
    m_pendingShared.clear();
  }

  const std::vector<std::string>& errors() const { return m_errors; }
  size_t acked() const { return m_acked; }
  size_t inFlight() const { return m_inFlight; }

 private:
  static bool isPresent(const std::string& value) { return value != kNoValue; }

  std::set<std::string>& possible(const std::string& key) {
    auto it = m_possible.find(key);
    if (it == m_possible.end()) it = m_possible.emplace(key, std::set<std::string>{kNoValue}).first;
    return it->second;
  }

  void acknowledged(const LoggedOp& op, const std::string& name) {
    const bool owned = m_owned(op.key);
    if (op.op == 'L') {
      if (op.result != 0) error(name, op, "found the index unsound");
      return;
    }
    if (op.op == 'G') {
      if (op.result != 0) error(name, op, "failed");
      seen(op.key, op.value, name);
      if (owned) possible(op.key) = {op.value};
      return;
    }
    // Writes: 0, or the code that says the key was (-5) or was not (-6) there.
    const int absentCode = op.op == 'I' ? 0 : -6;
    const int presentCode = op.op == 'I' ? -5 : 0;
    if (op.result != absentCode && op.result != presentCode) {
      error(name, op, "failed");
      return;
    }
    if (!owned) return;
    // Whether the result says the key was there when the operation ran.
    const bool wasPresent = op.op == 'I' ? op.result == -5 : op.result == 0;
    std::set<std::string>& p = possible(op.key);
    bool allowed = false;
    for (const std::string& v : p) allowed |= isPresent(v) == wasPresent;
    if (!allowed) error(name, op, "contradicts what the key could hold: " + join(p));
    if (op.op == 'I' && op.result == 0)
      p = {op.value};
    else if (op.op == 'I')
      std::erase_if(p, [](const std::string& v) { return !isPresent(v); });
    else if (op.op == 'U' && op.result == 0)
      p = {op.value};
    else
      p = {kNoValue};
  }

  // The in-flight operation of a killed run: it may or may not have happened.
  void widen(const LoggedOp& op) {
    std::set<std::string>& p = possible(op.key);
    std::set<std::string> after = p;
    for (const std::string& v : p) {
      if (op.op == 'I' && !isPresent(v)) after.insert(op.value);
      if (op.op == 'U' && isPresent(v)) after.insert(op.value);
      if (op.op == 'R') after.insert(kNoValue);
    }
    p = after;
  }

  void seen(const std::string& key, const std::string& value, const std::string& where) {
    if (m_owned(key)) {
      auto it = m_possible.find(key);
      const std::set<std::string> p =
          it == m_possible.end() ? std::set<std::string>{kNoValue} : it->second;
      if (p.count(value) == 0)
        m_errors.push_back(where + ": " + key + " holds " + value + ", expected one of " + join(p));
    } else if (isPresent(value) && m_written[key].count(value) == 0) {
      // Only checked at the end of a replay's reads: another writer's log may come later.
      m_pendingShared.push_back({key, value, where});
    }
  }

  void error(const std::string& name, const LoggedOp& op, const std::string& what) {
    m_errors.push_back(name + ": " + op.phase + " " + op.op + " " + op.key + " " + op.value + " " +
                       std::to_string(op.result) + " " + what);
  }

  static std::string join(const std::set<std::string>& values) {
    std::string all;
    for (const std::string& v : values) all += (all.empty() ? "{" : ", ") + v;
    return all + "}";
  }

  struct SharedRead {
    std::string key, value, where;
  };
  std::function<bool(const std::string&)> m_owned;
  std::map<std::string, std::set<std::string>> m_possible;  // owned keys; "-" is absent
  std::map<std::string, std::set<std::string>> m_written;   // shared keys: every value written
  std::vector<SharedRead> m_pendingShared;
  std::vector<std::string> m_errors;
  size_t m_acked = 0;
  size_t m_inFlight = 0;
};

}  // namespace ORX::test
