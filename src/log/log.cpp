#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "log/json.h"
#include "utils/fd.h"

namespace gw::log {

namespace {

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

void AppendValue(std::string* out, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    AppendJsonString(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    fmt::format_to(std::back_inserter(*out), "{}", *i);
  } else {
    AppendJsonString(out, std::get<gw::Error>(v).Text());
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : "unknown";
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "warn") return Level::kWarning;
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

void FdOutput::Write(std::string_view line) {
  WriteAll(fd_, line);  // a failure has nowhere left to be reported
}

Status TextFormatter::Format(const Record& record, std::string* out) {
  std::time_t secs = std::chrono::system_clock::to_time_t(record.time);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch())
                .count() %
            1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string level(LevelName(record.level));
  for (char& c : level) c = static_cast<char>(c - 'a' + 'A');
  fmt::format_to(std::back_inserter(*out), "{}.{:03} {} ", std::string_view(stamp, n), ms, level);
  for (unsigned char c : record.message) {
    // Keep the entry on one line.
    if (c == '\n') {
      out->append("\\n");
    } else if (c < 0x20 && c != '\t') {
      fmt::format_to(std::back_inserter(*out), "\\x{:02x}", c);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  for (const auto& [name, value] : record.fields) {
    out->push_back(' ');
    out->append(name).push_back('=');
    AppendValue(out, value);
  }
  out->push_back('\n');
  return {};
}

Logger::Logger() : threshold_(static_cast<int>(Level::kInfo)), clock_(nullptr) { Reset(); }

Logger::~Logger() {
  {
    std::lock_guard lock(mu_);
    FlushLocked();
    stopping_ = true;
  }
  flusher_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void Logger::SetLevel(Level level) {
  threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
}

void Logger::SetOutput(std::shared_ptr<Output> output) {
  std::lock_guard lock(mu_);
  FlushLocked();  // the lines gathered so far belong to the old output
  output_ = std::move(output);
}

void Logger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  unsigned levels = 0;
  for (Level l : hook->Levels()) levels |= 1u << static_cast<int>(l);
  std::lock_guard hooks_lock(hooks_mu_);
  auto next = std::make_shared<HookList>(*hooks_);
  next->push_back({std::move(hook), levels});
  hooks_ = std::move(next);
}

void Logger::ClearHooks() {
  std::lock_guard hooks_lock(hooks_mu_);
  hooks_ = std::make_shared<HookList>();
}

void Logger::SetClock(Clock* clock) {
  clock_.store(clock != nullptr ? clock : &Clock::Real(), std::memory_order_release);
}

void Logger::SetGathering(size_t max_bytes) {
  std::lock_guard lock(mu_);
  if (max_bytes < gather_bytes_ || max_bytes == 0) FlushLocked();
  gather_bytes_ = max_bytes;
  if (max_bytes > 0 && !flusher_.joinable()) flusher_ = std::thread([this] { FlusherLoop(); });
}

void Logger::Flush() {
  std::lock_guard lock(mu_);
  FlushLocked();
}

void Logger::EndBatch() {
  std::lock_guard lock(mu_);
  if (held_urgent_) FlushLocked();
}

void Logger::FlushLocked() {
  held_urgent_ = false;
  if (pending_.empty()) return;
  output_->WriteLines(pending_, pending_time_);
  pending_.clear();
  if (pending_.capacity() > 4 * gather_bytes_ + 64 * 1024) std::string().swap(pending_);
}

void Logger::FlusherLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (pending_.empty()) {
      flusher_idle_ = true;
      flusher_cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      flusher_idle_ = false;
      continue;
    }
    // Sleeps until the first pending line is due. Whoever writes the buffer out meanwhile does
    // not wake this thread: it finds a younger first line (or none) when it wakes.
    const auto due = pending_since_ + kMaxGatherAge;
    if (std::chrono::steady_clock::now() >= due) {
      FlushLocked();
      continue;
    }
    flusher_cv_.wait_until(lock, due);
  }
}

void Logger::Reset() {
  std::lock_guard lock(mu_);
  FlushLocked();
  gather_bytes_ = 0;
  threshold_.store(static_cast<int>(Level::kInfo), std::memory_order_relaxed);
  output_ = std::make_shared<FdOutput>(STDERR_FILENO);
  formatter_ = std::make_shared<TextFormatter>();
  {
    std::lock_guard hooks_lock(hooks_mu_);
    hooks_ = std::make_shared<const HookList>();
  }
  clock_.store(&Clock::Real(), std::memory_order_release);
}

void Logger::Log(Level level, std::string message, Fields fields) {
  if (!Enabled(level)) return;
  Record record{level, clock_.load(std::memory_order_acquire)->Now(), std::move(message),
                std::move(fields)};
  const unsigned bit = 1u << static_cast<int>(level);
  std::shared_ptr<const HookList> hooks;
  {
    std::lock_guard hooks_lock(hooks_mu_);
    hooks = hooks_;
  }
  for (const RegisteredHook& h : *hooks) {
    if ((h.levels & bit) == 0) continue;
    if (auto st = h.hook->Fire(record); !st) {
      std::string msg = fmt::format("Failed to fire hook: {}\n", st.error().Text());
      FdOutput(STDERR_FILENO).Write(msg);
    }
  }
  std::lock_guard lock(mu_);
  line_.clear();
  if (auto st = formatter_->Format(record, &line_); !st) {
    std::string msg = fmt::format("Failed to obtain reader, {}\n", st.error().Text());
    FdOutput(STDERR_FILENO).Write(msg);
  } else if (gather_bytes_ == 0) {
    output_->Write(line_);
  } else {
    const int64_t second = UnixSeconds(record.time);
    if (!pending_.empty() &&
        (pending_.size() + line_.size() > gather_bytes_ || second != pending_second_)) {
      FlushLocked();
    }
    const bool first = pending_.empty();
    if (first) {
      pending_time_ = record.time;
      pending_second_ = second;
    }
    pending_.append(line_);
    const bool urgent = level <= Level::kWarning;
    if ((urgent && !Batch::Holds(*this)) || pending_.size() >= gather_bytes_) {
      FlushLocked();
    } else {
      if (urgent) held_urgent_ = true;  // written when the Batch ends
      if (first) {
        pending_since_ = std::chrono::steady_clock::now();
        // Woken only when it waits for a first line: a flusher waiting for a time finds this one.
        if (flusher_idle_) flusher_cv_.notify_one();
      }
    }
  }
  if (line_.capacity() > 64 * 1024) std::string().swap(line_);  // do not keep a huge line's memory
}

namespace {
// The logger of the innermost Batch of this thread.
thread_local const Logger* t_batch_logger = nullptr;
}  // namespace

Batch::Batch(Logger& logger) : logger_(logger), outer_(t_batch_logger) { t_batch_logger = &logger; }

Batch::~Batch() {
  t_batch_logger = outer_;
  if (outer_ != &logger_) logger_.EndBatch();  // the outermost Batch of its logger
}

bool Batch::Holds(const Logger& logger) { return t_batch_logger == &logger; }

Logger& Default() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace gw::log
