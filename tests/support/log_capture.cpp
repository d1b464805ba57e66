#include "support/log_capture.h"

#include <limits>

namespace gw::testing {

struct LogCapture::State {
  mutable std::mutex mu;  // guards records and lines
  mutable std::condition_variable cv;
  std::vector<log::Record> records;
  std::vector<std::string> lines;
};

namespace {

class CaptureHook final : public log::Hook {
 public:
  explicit CaptureHook(std::shared_ptr<LogCapture::State> s) : s_(std::move(s)) {}
  std::vector<log::Level> Levels() const override {
    return {log::Level::kPanic, log::Level::kFatal, log::Level::kError, log::Level::kWarning,
            log::Level::kInfo,  log::Level::kDebug, log::Level::kTrace};
  }
  Status Fire(log::Record& r) override;

 private:
  std::shared_ptr<LogCapture::State> s_;
};

class CaptureOutput final : public log::Output {
 public:
  explicit CaptureOutput(std::shared_ptr<LogCapture::State> s) : s_(std::move(s)) {}
  void Write(std::string_view line) override;

 private:
  std::shared_ptr<LogCapture::State> s_;
};

}  // namespace

Status CaptureHook::Fire(log::Record& r) {
  std::lock_guard lock(s_->mu);
  s_->records.push_back(r);
  s_->cv.notify_all();
  return {};
}

void CaptureOutput::Write(std::string_view line) {
  std::lock_guard lock(s_->mu);
  s_->lines.emplace_back(line);
}

LogCapture::LogCapture(log::Level threshold) : state_(std::make_shared<State>()) {
  auto& logger = log::Default();
  logger.Reset();
  logger.SetLevel(threshold);
  logger.SetOutput(std::make_shared<CaptureOutput>(state_));
  logger.AddHook(std::make_shared<CaptureHook>(state_));
}

LogCapture::~LogCapture() { log::Default().Reset(); }

std::vector<log::Record> LogCapture::Records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::vector<log::Record> LogCapture::WithMessage(std::string_view text) const {
  std::vector<log::Record> out;
  for (auto& r : Records()) {
    if (r.message.find(text) != std::string::npos) out.push_back(r);
  }
  return out;
}

bool LogCapture::WaitFor(const std::function<bool(const std::vector<log::Record>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->records); });
}

void LogCapture::Clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
  state_->lines.clear();
}

std::string LogCapture::Str(const log::Record& r, const std::string& field) {
  auto it = r.fields.find(field);
  if (it == r.fields.end()) return "";
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (auto* e = std::get_if<gw::Error>(&it->second)) return e->Text();
  return std::to_string(std::get<int64_t>(it->second));
}

int64_t LogCapture::Int(const log::Record& r, const std::string& field) {
  auto it = r.fields.find(field);
  if (it == r.fields.end()) return std::numeric_limits<int64_t>::min();
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i;
  return std::numeric_limits<int64_t>::min();
}

}  // namespace gw::testing
