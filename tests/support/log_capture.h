// Captures what the process-wide logger writes, for tests: every entry (level, message, fields
// after the hooks) and every formatted line. Construction resets the logger to its unconfigured
// form with the given threshold and a memory output; destruction resets it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace gw::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level threshold = log::Level::kTrace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Record> Records() const;
  std::vector<std::string> Lines() const;
  // Entries whose message contains the text.
  std::vector<log::Record> WithMessage(std::string_view text) const;
  // Waits until pred(records) is true or the timeout passes; returns the last verdict.
  bool WaitFor(const std::function<bool(const std::vector<log::Record>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Clear();

  // The text of a string field, the value of an integer field, or "" / INT64_MIN when absent.
  static std::string Str(const log::Record& r, const std::string& field);
  static int64_t Int(const log::Record& r, const std::string& field);

  struct State;  // shared with the hook and output installed in the logger

 private:
  std::shared_ptr<State> state_;
};

}  // namespace gw::testing
