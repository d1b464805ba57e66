// Collects the alarm texts that a monitor hands to its alarm callable, for tests. Thread-safe: the
// monitor's thread records while the test reads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace gw::testing {

struct Alarms {
  std::mutex mu;  // guards texts
  std::vector<std::string> texts;
  std::function<void(std::string)> Func() {
    return [this](std::string t) {
      std::lock_guard lock(mu);
      texts.push_back(std::move(t));
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return texts;
  }
};

}  // namespace gw::testing
