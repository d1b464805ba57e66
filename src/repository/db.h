// The MySQL connection pool over MariaDB Connector/C.
//
// Connections expire as soon as they are handed back (a lifetime of 100 ns), so the pool never
// keeps one idle: every query opens a new connection, which is closed when its result (Rows) is
// destroyed. There is no limit on open connections and no idle time-out.
//
// Thread-safety: DB may be used from any number of threads at once; each Rows belongs to the
// thread that uses it. Ownership: InitDB's caller owns the pool and shares it with its users.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "repository/dsn.h"
#include "utils/error.h"

namespace gw {

// The rows of one query, read in order. Destroying it releases the result and closes the
// connection that ran the query, whether or not every row was read.
class Rows {
 public:
  virtual ~Rows() = default;
  // Moves to the next row: true when a row is ready, false when the rows are exhausted, an error
  // (the client's reason) when reading stopped early, for example because the connection broke.
  virtual Result<bool> Next() = 0;
  // Converts the current row's three columns as a MySQL client does: any column reads as its
  // text (an integer as its decimal digits) and the third is parsed as a 64-bit integer. A NULL,
  // a non-integer third column or a row that has not three columns is an error.
  virtual Status Scan(std::string* first, std::string* second, int64_t* third) = 0;
};

// The one operation that the port usage monitor needs, so that it can run on a fake.
class Querier {
 public:
  virtual ~Querier() = default;
  // Prepares sql, binds arg as an integer to its one placeholder and executes it. Errors carry
  // the client's reason (refused connection, denied access, a statement the server rejects).
  virtual Result<std::unique_ptr<Rows>> Query(std::string_view sql, int64_t arg) = 0;
};

class DB final : public Querier {
 public:
  // The pool's settings. With a lifetime this short no connection is ever reused.
  static constexpr std::chrono::nanoseconds kConnMaxLifetime{100};
  static constexpr int kMaxIdleConns = 10;

  // Makes the pool; connects to nothing.
  explicit DB(Dsn dsn);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<std::unique_ptr<Rows>> Query(std::string_view sql, int64_t arg) override;
  // Opens a connection, exchanges a protocol ping and closes it. Error: the client's reason.
  Status Ping();

 private:
  Dsn dsn_;  // read-only after construction
};

// Initialises the client library (once per process; call before starting other threads), parses
// config.SqlConn and pings the server. Errors: "open mysql failed, <reason>" for a malformed name,
// "ping mysql failed, <client's reason>" when the server cannot be reached, refuses the user or
// fails the ping. No error text contains the password.
Result<std::shared_ptr<DB>> InitDB(const Config& config);

}  // namespace gw
