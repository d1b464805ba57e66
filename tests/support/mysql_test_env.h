// MariaDB for tests: the throwaway server that scripts/with-mariadb starts (found through the
// GW_TEST_MYSQL_* variables), a root connection to set up data, a database of each test's own on
// that server, and private servers that a test may stop and start at will.
//
// Tests that need a server (CTest label "mariadb") fail when the variables are absent, with a
// message naming the missing ones and scripts/with-mariadb. ctest runs tests in parallel processes,
// so every test works in a database (and, where it counts connections, as a user) of its own and
// never stops the shared server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

typedef struct st_mysql MYSQL;

namespace gw::testing {

struct MysqlEnv {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string db;
  std::string root_socket;
  std::string mariadbd;    // the server binary, for private servers
  std::string install_db;  // the data directory initialiser, for private servers
  std::string datadir;     // a pristine data directory that private servers copy
};

// The shared test server's coordinates, or nullopt when a variable is missing.
std::optional<MysqlEnv> GetMysqlEnv();
// The failure text for a missing server: which variables are missing and how to get a server.
std::string MissingMysqlEnvMessage();

// A root connection through a server's socket, for setting up and inspecting tests.
class MysqlAdmin {
 public:
  static Result<std::unique_ptr<MysqlAdmin>> Connect(const std::string& socket);
  ~MysqlAdmin();
  MysqlAdmin(const MysqlAdmin&) = delete;
  MysqlAdmin& operator=(const MysqlAdmin&) = delete;

  // Runs one or more statements separated by semicolons, discarding any result.
  Status Exec(std::string_view sql);
  // The rows of a query; NULL as nullopt.
  Result<std::vector<std::vector<std::optional<std::string>>>> Query(std::string_view sql);
  // The first column of the first row as an integer.
  Result<int64_t> QueryInt(std::string_view sql);

 private:
  explicit MysqlAdmin(MYSQL* m) : m_(m) {}
  MYSQL* m_;
};

// A random lower-case identifier suffix, unique enough across parallel test processes.
std::string UniqueSuffix();

// "user:password@tcp(host:port)/db" + options ("?..." or "").
std::string MakeDsn(const std::string& user, const std::string& password, const std::string& host,
                    int port, const std::string& db, std::string_view options = "");

// A database of the test's own on a server, reached by a user of its own (every privilege on
// that database): both created by the constructor's caller through Create, dropped on
// destruction.
class TestDatabase {
 public:
  // Creates database and user on the server behind root_socket, listening on host:port.
  static Result<std::unique_ptr<TestDatabase>> Create(const std::string& root_socket,
                                                      const std::string& host, int port);
  ~TestDatabase();

  const std::string& name() const { return name_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::string Dsn(std::string_view options = "") const;
  MysqlAdmin& admin() { return *admin_; }
  // Runs statements in this database.
  Status Exec(std::string_view sql);
  // Creates the two port usage tables in this database.
  Status LoadPortUsageSchema();
  // Connections of this database's user that are open now (from the process list).
  Result<int64_t> OpenConnections();
  // Connections this user has opened since the server started (user statistics).
  Result<int64_t> TotalConnections();

 private:
  TestDatabase() = default;
  std::unique_ptr<MysqlAdmin> admin_;
  std::string host_;
  int port_ = 0;
  std::string name_, user_, password_;
};

// A MariaDB server of a test's own, in a temporary directory, on a free loopback port, with the
// binaries of the shared test server. Stop and Start keep the data and the port.
class PrivateMariaDb {
 public:
  // With tls_cert_file and tls_key_file (PEM files), the server also offers TLS with them.
  static Result<std::unique_ptr<PrivateMariaDb>> Start(const MysqlEnv& env,
                                                       const std::string& tls_cert_file = "",
                                                       const std::string& tls_key_file = "");
  ~PrivateMariaDb();  // stops the server and removes the directory

  Status Stop();
  Status Restart();
  int port() const { return port_; }
  std::string socket() const { return (dir_ / "mysqld.sock").string(); }

 private:
  PrivateMariaDb() = default;
  Status RunScript(const std::string& command);
  MysqlEnv env_;
  std::string tls_cert_file_, tls_key_file_;
  std::filesystem::path dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace gw::testing
