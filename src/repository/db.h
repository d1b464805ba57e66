// The MySQL database over MariaDB Connector/C.
//
// No connection is kept between queries: every query opens a connection of its own, which is
// closed when its rows are destroyed; a ping opens one and closes it at once. Every wait on the
// server is bounded by the data source name's time-outs (defaults in repository/dsn.h).
//
// Thread-safety: DB may be used from any number of threads at once; each PortUsageRows belongs to
// the thread that uses it. Ownership: InitDb's caller owns the DB and shares it with its users.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "repository/dsn.h"
#include "repository/port_usage.h"
#include "utils/error.h"

namespace gw {

// The rows of a statement whose columns are those of the port usage query, read in order.
// Destroying it releases the result and closes the connection that ran the statement, whether
// or not every row was read.
class PortUsageRows {
 public:
  virtual ~PortUsageRows() = default;
  // Moves to the next row: true when a row is ready, false when the rows are exhausted, an error
  // (the client's reason) when reading stopped early, for example because the connection broke
  // or the server stopped answering.
  virtual Result<bool> Next() = 0;
  // Converts the current row as a MySQL client does: cluster id and name are read as text (an
  // integer as its decimal digits) and the port usage is parsed as a 64-bit integer. A NULL, a
  // non-integer port usage or a row that has not three columns is an error.
  virtual Status Scan(PortUsage* row) = 0;
};

class DB final : public PortUsageRepository {
 public:
  // Keeps the settings; connects to nothing.
  explicit DB(Dsn dsn);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<std::vector<PortUsage>> SelectPortUsage(int64_t threshold) override;

  // Prepares sql, binds arg as an integer to its one placeholder, executes it and returns its
  // rows. SelectPortUsage runs its query through it. Errors carry the client's reason (refused
  // connection, denied access, a statement the server rejects, a time-out).
  Result<std::unique_ptr<PortUsageRows>> Query(std::string_view sql, int64_t arg);
  // Opens a connection, exchanges a protocol ping and closes it. Every wait is bounded by the
  // connect time-out (or the read and write time-outs when they are shorter), so that a server
  // that stalls anywhere in the exchange fails it within that time. Error: the client's reason.
  Status Ping();

 private:
  Dsn dsn_;  // read-only after construction
};

// Initialises the client library (once per process; call before starting other threads), parses
// config.sql_conn and pings the server. Errors: "open mysql failed, <reason>" for a malformed name,
// "ping mysql failed, <client's reason>" when the server cannot be reached, refuses the user,
// cannot give the TLS that the name asks for, or fails the ping. No error text contains the
// password.
Result<std::shared_ptr<DB>> InitDb(const Config& config);

}  // namespace gw
