#include "log/default_field_hook.h"

namespace gw::log {

std::vector<Level> DefaultFieldHook::Levels() const {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

Status DefaultFieldHook::Fire(Record& record) {
  record.fields.insert_or_assign("app_name", std::string("gatewarden"));
  record.fields.insert_or_assign("region", region);
  record.fields.insert_or_assign("src", src_ip);
  return {};
}

}  // namespace gw::log
