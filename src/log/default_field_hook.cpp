#include "log/default_field_hook.h"

namespace gw::log {

std::vector<Level> DefaultFieldHook::Levels() const {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

Status DefaultFieldHook::Fire(Record& record) {
  record.fields.insert_or_assign("app_name", app_name_);
  if (keep_empty_region_ || !region_.empty()) record.fields.insert_or_assign("region", region_);
  record.fields.insert_or_assign("src", src_ip_);
  return {};
}

}  // namespace gw::log
