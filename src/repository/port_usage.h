// The port usage data: for each connector-server cluster, how many TCP ports are allocated and
// open. The monitor reads it through PortUsageRepository; DB (repository/db.h) implements it over
// MySQL, tests with fakes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.h"

namespace gw {

// One row of the port usage query (JSON names cluster_id, cluster_name, port_usage).
struct PortUsage {
  std::string cluster_id;
  std::string cluster_name;
  int64_t port_usage = 0;
};

class PortUsageRepository {
 public:
  virtual ~PortUsageRepository() = default;
  // The clusters whose count of open, non-deleted ports exceeds threshold, highest first.
  // Errors: "[selectPortUsage] DB.Query failed: <reason>", "[selectPortUsage] rows.Scan failed:
  // <reason>", "[selectPortUsage] rows.Next failed: <reason>" (reading stopped early); no
  // partial list is ever returned.
  virtual Result<std::vector<PortUsage>> SelectPortUsage(int64_t threshold) = 0;
};

}  // namespace gw
