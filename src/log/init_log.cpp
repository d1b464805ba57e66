#include "log/init_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "log/default_field_hook.h"
#include "log/json_formatter.h"
#include "log/rotating_writer.h"

namespace gw::log {

namespace {

// Whether the logger's output is standard error (not yet configured, or no log files); written
// by the main thread while it configures the logger.
std::atomic<bool> g_output_is_stderr{true};

void SetPath(Logger& logger, const std::string& path) {
  if (path.empty()) {
    logger.SetOutput(std::make_shared<FdOutput>(STDERR_FILENO));
    g_output_is_stderr = true;
    return;
  }
  auto writer = RotatingWriter::Create(path);
  if (writer) {
    logger.SetOutput(std::shared_ptr<RotatingWriter>(std::move(*writer)));
    g_output_is_stderr = false;
  } else {
    // Nothing in start-up depends on the log files; say so once and go on with standard error.
    FdOutput(STDERR_FILENO)
        .Write(fmt::format("init log path:{} rejected, logging to standard error: {}\n", path,
                           writer.error()));
  }
}

void SetLevelText(Logger& logger, const std::string& text) {
  if (auto level = ParseLevel(text)) {
    logger.SetLevel(*level);
  } else {
    logger.SetLevel(Level::kDebug);
    Warnf("init log level:{} failed, set to debug", text);
  }
}

}  // namespace

void InitLog(const LogOptions& options) {
  Logger& logger = Default();
  if (!options.path.empty()) SetPath(logger, options.path);
  logger.SetFormatter(std::make_shared<JsonFormatter>());
  SetLevelText(logger, options.level);
  logger.AddHook(std::make_shared<DefaultFieldHook>(options.region, options.local_ip,
                                                    options.app_name, options.keep_empty_region));
  logger.SetGathering(Logger::kDefaultGatherBytes);
  // A process that returns from main or calls exit writes what is gathered (_exit does not: the
  // stop path flushes before it).
  static const bool registered = std::atexit([] { Default().Flush(); }) == 0;
  (void)registered;
}

void ReconfigureLog(const LogOptions& before, const LogOptions& after) {
  Logger& logger = Default();
  if (after.path != before.path) SetPath(logger, after.path);
  if (after.level != before.level) SetLevelText(logger, after.level);
  if (after.region != before.region || after.local_ip != before.local_ip) {
    logger.ClearHooks();
    logger.AddHook(std::make_shared<DefaultFieldHook>(after.region, after.local_ip));
  }
}

void LogStartupFailure(Level level, std::string message) {
  Logger& logger = Default();
  if (!g_output_is_stderr) {
    std::string line;
    if (TextFormatter().Format(Record{level, Clock::Real().Now(), message, {}}, &line)) {
      FdOutput(STDERR_FILENO).Write(line);
    }
  }
  logger.Log(level, std::move(message));
  logger.Flush();
}

}  // namespace gw::log
