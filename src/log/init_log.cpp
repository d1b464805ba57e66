#include "log/init_log.h"

#include <unistd.h>

#include <memory>

#include "log/default_field_hook.h"
#include "log/json_formatter.h"
#include "log/rotating_writer.h"

namespace gw::log {

void InitLog(const Config& config) {
  Logger& logger = Default();
  if (!config.log_path.empty()) {
    auto writer = RotatingWriter::Create(config.log_path);
    if (writer) {
      logger.SetOutput(std::shared_ptr<RotatingWriter>(std::move(*writer)));
    } else {
      // Nothing in start-up depends on the log files; say so once and go on with standard error.
      FdOutput(STDERR_FILENO)
          .Write(fmt::format("init log path:{} rejected, logging to standard error: {}\n",
                             config.log_path, writer.error()));
    }
  }
  logger.SetFormatter(std::make_shared<JsonFormatter>());
  if (auto level = ParseLevel(config.log_level)) {
    logger.SetLevel(*level);
  } else {
    logger.SetLevel(Level::kDebug);
    Warnf("init log level:{} failed, set to debug", config.log_level);
  }
  logger.AddHook(std::make_shared<DefaultFieldHook>(config.region, config.local_ip));
}

}  // namespace gw::log
