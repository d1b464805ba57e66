// The process-wide logger. Every module and every thread logs through it.
//
// An entry has a level, a message and named fields (text, integer or error values). Entries above
// the threshold are dropped before anything is formatted. Hooks registered for the entry's level
// run on the calling thread, on the entry's own copy of the fields, outside the lock; then the
// line is formatted under the logger's lock and either written to the output at once, in one
// write, or gathered (below). Lines from different threads never interleave, and every line keeps
// its bytes and its place among all lines. A fatal entry is an entry like the others: the logger
// never ends the process, start-up does.
//
// Gathering (off until SetGathering turns it on; InitLog does for the daemon): formatted lines are
// appended to one buffer and written together in one write, which saves a system call per entry.
// What is gathered is written out at once when
//   - an entry at warning level or above is logged (the buffer, that entry last), or, when the
//     entry is logged within a Batch of its thread, when that Batch ends (below);
//   - Flush is called: at the end of each pass of the monitors, at a reload of the configuration,
//     when the process is asked to stop and before it exits;
//   - the next line would take the buffer past its byte bound (a line longer than the bound is
//     written alone), or was made in another second than the first line gathered (so that one
//     write never holds lines of two days);
//   - the first line gathered is one second old: the logger's own flusher thread, which sleeps
//     until then and is woken only when the buffer goes from empty to not empty.
// The flusher thread is the simplest way to keep the age bound while no thread logs; it takes the
// same lock as the writers. A crash (or SIGKILL) loses what is gathered: at most the byte bound,
// at most the last second of entries, and never an entry at warning level or above, but one a
// Batch still holds.
//
// A Batch lets one thread hold its entries at warning level and above for a moment: the entries of
// a piece of work that neither waits nor blocks (the probes one wait of a GA pass woke, and their
// accounting) then go out together when the Batch ends, so that a failed probe's two warnings (the
// stage's and the monitor's) cost one write, not two.
//
// Until InitLog (log/init_log.h) configures it, the logger writes plain-text lines to standard
// error at threshold info, has no hooks and gathers nothing. Logging never reports a failure to
// its caller.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"

namespace gw::log {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// The name written into a line: "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Matches a configured level name, ignoring letter case; "warn" and "warning" both give kWarning.
std::optional<Level> ParseLevel(std::string_view name);

// A field value: a text, an integer, or an error (written as its text).
using Value = std::variant<std::string, int64_t, gw::Error>;
// Field names are unique within an entry; std::less<> keeps them in ascending byte order.
using Fields = std::map<std::string, Value, std::less<>>;

// One entry as hooks and formatters see it.
struct Record {
  Level level = Level::kInfo;
  Clock::WallTime time;
  std::string message;
  Fields fields;
};

// Adds or changes fields of entries; runs for the levels it names.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // An error is reported on standard error; the entry is still written.
  virtual Status Fire(Record& record) = 0;
};

// Turns one record into one line (ending in a line feed), appended to *out. Returns an error, and
// the entry is dropped, when the record cannot be encoded.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Status Format(const Record& record, std::string* out) = 0;
};

// Where lines go. Write receives one or more whole lines and must write them with a single write;
// it reports its own failures (on standard error) and never to the caller. WriteLines is the same
// for gathered lines, with the time of the first of them (an output that files lines by their
// time uses it); by default it is Write.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view lines) = 0;
  virtual void WriteLines(std::string_view lines, Clock::WallTime first) {
    (void)first;
    Write(lines);
  }
};

// Writes each line to a file descriptor with one write(2) call.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

// The unconfigured form: "<local time> <LEVEL> <message>" followed by key=value fields, one line.
class TextFormatter final : public Formatter {
 public:
  Status Format(const Record& record, std::string* out) override;
};

class Logger {
 public:
  // The most bytes gathered by default: a few hundred entries.
  static constexpr size_t kDefaultGatherBytes = 16 * 1024;
  // The oldest a gathered entry gets before the flusher writes it.
  static constexpr std::chrono::seconds kMaxGatherAge{1};

  Logger();
  // Writes what is gathered and stops the flusher thread.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const {
    return static_cast<int>(level) <= threshold_.load(std::memory_order_relaxed);
  }
  Level GetLevel() const { return static_cast<Level>(threshold_.load(std::memory_order_relaxed)); }

  // Configuration. Called by InitLog before other threads exist (and by tests).
  void SetLevel(Level level);
  void SetOutput(std::shared_ptr<Output> output);
  void SetFormatter(std::shared_ptr<Formatter> formatter);
  void AddHook(std::shared_ptr<Hook> hook);
  // Removes every hook (a reload of the configuration registers them afresh).
  void ClearHooks();
  void SetClock(Clock* clock);
  // Gathers up to max_bytes of lines before writing them (see the file comment); 0 writes each
  // line at once. Turning it off or down writes what is gathered first. The first call with a
  // bound starts the flusher thread.
  void SetGathering(size_t max_bytes);
  // Writes what is gathered now, in one write. Safe from any thread; cheap when nothing is.
  void Flush();
  // Ends a Batch: writes what is gathered when an entry held by a Batch is among it.
  void EndBatch();
  // Back to the unconfigured form: standard error, plain text, threshold info, no hooks, nothing
  // gathered (what was is written first, to the output it was meant for).
  void Reset();

  // Writes one entry (see the file comment). The hooks see the entry's own fields: a copy of the
  // caller's, or the caller's map itself when it is handed over with std::move.
  void Log(Level level, std::string message, Fields fields = {});

 private:
  // A hook with the levels it runs for, as a bit per level number.
  struct RegisteredHook {
    std::shared_ptr<Hook> hook;
    unsigned levels;
  };
  using HookList = std::vector<RegisteredHook>;

  std::atomic<int> threshold_;
  // Read on every entry without mu_: the clock, and a snapshot of the hook list taken under
  // hooks_mu_. A configuration call replaces the whole list; an entry being written keeps the
  // snapshot it took alive until it is done with it. (std::atomic<std::shared_ptr> would do
  // without hooks_mu_, but GCC 12's ThreadSanitizer cannot see its lock and reports races.)
  std::mutex hooks_mu_;
  std::shared_ptr<const HookList> hooks_;  // guarded by hooks_mu_
  std::atomic<Clock*> clock_;
  std::mutex mu_;  // guards every member below
  std::shared_ptr<Output> output_;
  std::shared_ptr<Formatter> formatter_;
  std::string line_;  // reused line buffer, so that a line costs no allocation once warm

  // Writes pending_ to output_ and empties it; mu_ held.
  void FlushLocked();
  void FlusherLoop();

  size_t gather_bytes_ = 0;                              // 0: no gathering
  std::string pending_;                                  // whole lines not written yet
  Clock::WallTime pending_time_{};                       // the first pending line's time
  int64_t pending_second_ = 0;                           // ... as Unix seconds
  std::chrono::steady_clock::time_point pending_since_;  // when it was gathered
  bool flusher_idle_ = false;  // the flusher waits for a first line, not for a time
  bool held_urgent_ = false;   // pending_ holds an entry that a Batch kept from being written
  bool stopping_ = false;
  std::condition_variable flusher_cv_;
  std::thread flusher_;  // started by the first SetGathering with a bound
};

// The process-wide logger; never destroyed, so that threads may still log while the process exits.
Logger& Default();

// While a Batch lives, the entries its thread logs at warning level and above are gathered like the
// others, and the Batch's end writes them out (with whatever else is gathered). Only for work that
// neither waits nor blocks: the entries are held for as long as the Batch lives. Batches of one
// thread nest; the outermost one writes. Without gathering, entries are written at once as ever.
class Batch {
 public:
  explicit Batch(Logger& logger = Default());
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Whether the calling thread's innermost Batch is one of this logger.
  static bool Holds(const Logger& logger);

 private:
  Logger& logger_;
  const Logger* outer_;  // the logger of the Batch this one is nested in, if any
};

// An entry with fields attached, as WithField/WithFields build it.
class Entry {
 public:
  Entry() = default;
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}

  // A field named again replaces the earlier value. On a temporary entry (the usual chain
  // log::WithField(...).WithField(...).Warnf(...)) the fields are moved along rather than copied.
  Entry WithField(std::string name, Value value) const& {
    return Entry(fields_).WithField(std::move(name), std::move(value));
  }
  Entry WithField(std::string name, Value value) && {
    fields_.insert_or_assign(std::move(name), std::move(value));
    return std::move(*this);
  }
  Entry WithFields(const Fields& fields) const& { return Entry(fields_).WithFields(fields); }
  Entry WithFields(const Fields& fields) && {
    for (const auto& [k, v] : fields) fields_.insert_or_assign(k, v);
    return std::move(*this);
  }
  const Fields& fields() const { return fields_; }

  void Log(Level level, std::string message) const& {
    if (Default().Enabled(level)) Default().Log(level, std::move(message), fields_);
  }
  void Log(Level level, std::string message) && {
    if (Default().Enabled(level)) Default().Log(level, std::move(message), std::move(fields_));
  }
  template <typename... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) const& {
    if (Default().Enabled(level)) {
      Default().Log(level, fmt::format(f, std::forward<A>(a)...), fields_);
    }
  }
  template <typename... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) && {
    if (Default().Enabled(level)) {
      Default().Log(level, fmt::format(f, std::forward<A>(a)...), std::move(fields_));
    }
  }
#define GW_LOG_ENTRY_LEVEL(Name, level)                     \
  template <typename... A>                                  \
  void Name(fmt::format_string<A...> f, A&&... a) const& {  \
    Logf(level, f, std::forward<A>(a)...);                  \
  }                                                         \
  template <typename... A>                                  \
  void Name(fmt::format_string<A...> f, A&&... a)&& {       \
    std::move(*this).Logf(level, f, std::forward<A>(a)...); \
  }
  GW_LOG_ENTRY_LEVEL(Errorf, Level::kError)
  GW_LOG_ENTRY_LEVEL(Warnf, Level::kWarning)
  GW_LOG_ENTRY_LEVEL(Infof, Level::kInfo)
  GW_LOG_ENTRY_LEVEL(Debugf, Level::kDebug)
  GW_LOG_ENTRY_LEVEL(Tracef, Level::kTrace)
#undef GW_LOG_ENTRY_LEVEL

 private:
  Fields fields_;
};

inline Entry WithField(std::string name, Value value) {
  return Entry().WithField(std::move(name), std::move(value));
}
inline Entry WithFields(Fields fields) { return Entry(std::move(fields)); }

inline bool Enabled(Level level) { return Default().Enabled(level); }

inline void Log(Level level, std::string message) {
  if (Default().Enabled(level)) Default().Log(level, std::move(message));
}

// Formats (only when the level is enabled) and logs.
template <typename... A>
void Logf(Level level, fmt::format_string<A...> f, A&&... a) {
  if (Default().Enabled(level)) Default().Log(level, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kError, f, std::forward<A>(a)...);
}
template <typename... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kWarning, f, std::forward<A>(a)...);
}
template <typename... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kInfo, f, std::forward<A>(a)...);
}
template <typename... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kDebug, f, std::forward<A>(a)...);
}
template <typename... A>
void Tracef(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kTrace, f, std::forward<A>(a)...);
}

// Writes a fatal entry (when the threshold lets it through). The logger never ends the process:
// the caller (start-up) returns its failure status after it.
template <typename... A>
void Fatalf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kFatal, f, std::forward<A>(a)...);
}

}  // namespace gw::log
