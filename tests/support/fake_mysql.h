// A fake MySQL server on loopback that speaks just enough of the protocol to get a client to a
// chosen point and then stops answering, for tests of what the daemon does when a database server
// stalls. It greets with protocol 10, accepts any login (mysql_native_password, no TLS), answers a
// ping and any plain query with OK, prepares any statement as three text columns and one
// parameter, and answers an execution with one row (cluster "1", "one", 999) unless it stalls
// first. A stalled connection keeps reading what the client sends and never answers again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/error.h"
#include "utils/fd.h"

namespace gw::testing {

// Where every connection to the server stops being answered.
enum class MysqlStall {
  kSilentAfterAccept,  // accepts and never writes
  kAfterGreeting,      // sends the greeting, never answers the login
  kOnPing,             // accepts the login, never answers a ping
  kOnPrepare,          // answers login and ping, never answers preparing a statement
  kOnExecute,          // prepares, never answers the execution
  kBetweenRows,        // sends the result's columns and one row, then nothing
  kCloseBetweenRows,   // sends the result's columns and one row, then closes the connection
  kNever,              // answers everything: one row, then the end of the result
};

class FakeMysqlServer {
 public:
  // Listens on a free loopback port; serves connections on threads of its own.
  static Result<std::unique_ptr<FakeMysqlServer>> Start(MysqlStall stall);
  // Closes the listener and every connection, then joins the threads.
  ~FakeMysqlServer();
  FakeMysqlServer(const FakeMysqlServer&) = delete;
  FakeMysqlServer& operator=(const FakeMysqlServer&) = delete;

  int port() const { return port_; }
  // "fake:fake-pass@tcp(127.0.0.1:<port>)/fakedb" followed by options ("?..." or "").
  std::string Dsn(std::string_view options = "") const;

 private:
  explicit FakeMysqlServer(MysqlStall stall) : stall_(stall) {}
  void Accept(std::stop_token stop);
  void Serve(int fd);

  const MysqlStall stall_;
  UniqueFd listener_;
  int port_ = 0;
  std::mutex mu_;              // guards the two vectors below
  std::vector<int> open_fds_;  // connections being served, shut down on destruction
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;  // declared last: stopped first
};

}  // namespace gw::testing
