// The hook that gives every entry after start-up the fields that identify where it came from:
// `app_name` ("gatewarden"), `region` (the configured region) and `src` (the configured local_ip,
// never an address detected from the network interface).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace gw::log {

// The region and address are set once by InitLog and only read afterwards, so Fire is safe from any
// number of threads.
class DefaultFieldHook final : public Hook {
 public:
  // app_name names the program; without keep_empty_region an empty region is left out.
  DefaultFieldHook(std::string region, std::string src_ip, std::string app_name = "gatewarden",
                   bool keep_empty_region = true)
      : region_(std::move(region)),
        src_ip_(std::move(src_ip)),
        app_name_(std::move(app_name)),
        keep_empty_region_(keep_empty_region) {}

  // All seven levels, panic to trace.
  std::vector<Level> Levels() const override;
  // Sets app_name, region and src, replacing caller fields of the same names; always returns
  // success.
  Status Fire(Record& record) override;

 private:
  const std::string region_;  // the configured region, exactly as written, possibly empty
  const std::string src_ip_;  // the configured local_ip, exactly as written, possibly empty
  const std::string app_name_;
  const bool keep_empty_region_;
};

}  // namespace gw::log
