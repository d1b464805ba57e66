// The hook that gives every entry after start-up the fields that identify where it came from:
// `app_name` ("gatewarden"), `region` (the configured region) and `src` (the configured local_ip,
// never an address detected from the network interface).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace gw::log {

// region and src_ip are set once by InitLog and only read afterwards, so Fire is safe from any
// number of threads.
class DefaultFieldHook final : public Hook {
 public:
  DefaultFieldHook(std::string region, std::string src_ip)
      : region(std::move(region)), src_ip(std::move(src_ip)) {}

  // All seven levels, panic to trace.
  std::vector<Level> Levels() const override;
  // Sets app_name, region and src, replacing caller fields of the same names; always returns
  // success.
  Status Fire(Record& record) override;

  const std::string region;  // the configured region, exactly as written, possibly empty
  const std::string src_ip;  // the configured local_ip, exactly as written, possibly empty
};

}  // namespace gw::log
