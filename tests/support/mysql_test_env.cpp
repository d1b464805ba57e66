#include "support/mysql_test_env.h"

#include <fmt/format.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "support/temp_dir.h"

namespace gw::testing {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::optional<MysqlEnv> GetMysqlEnv() {
  MysqlEnv e;
  e.host = Env("GW_TEST_MYSQL_HOST");
  std::string port = Env("GW_TEST_MYSQL_PORT");
  e.user = Env("GW_TEST_MYSQL_USER");
  e.password = Env("GW_TEST_MYSQL_PASSWORD");
  e.db = Env("GW_TEST_MYSQL_DB");
  e.root_socket = Env("GW_TEST_MYSQL_ROOT_SOCKET");
  e.mariadbd = Env("GW_TEST_MARIADBD");
  e.install_db = Env("GW_TEST_MARIADB_INSTALL_DB");
  e.datadir = Env("GW_TEST_MYSQL_DATADIR");
  if (e.host.empty() || port.empty() || e.user.empty() || e.root_socket.empty()) {
    return std::nullopt;
  }
  e.port = std::atoi(port.c_str());
  return e;
}

std::string MissingMysqlEnvMessage() {
  std::string missing;
  for (const char* name : {"GW_TEST_MYSQL_HOST", "GW_TEST_MYSQL_PORT", "GW_TEST_MYSQL_USER",
                           "GW_TEST_MYSQL_ROOT_SOCKET"}) {
    if (Env(name).empty()) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  return "no MariaDB server for this test (" + missing +
         " not set). The tests that need one carry the CTest label \"mariadb\" and run under "
         "scripts/with-mariadb, which starts a throwaway server and sets the GW_TEST_MYSQL_* "
         "variables: scripts/with-mariadb ctest --test-dir build -L mariadb (or "
         "scripts/with-mariadb build/tests/unit_tests); ctest -LE mariadb leaves them out";
}

Result<std::unique_ptr<MysqlAdmin>> MysqlAdmin::Connect(const std::string& socket) {
  mysql_library_init(0, nullptr, nullptr);
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Fail("mysql_init failed");
  unsigned protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(m, "localhost", "root", "", nullptr, 0, socket.c_str(),
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    std::string e = mysql_error(m);
    mysql_close(m);
    return Fail("root connect through " + socket + ": " + e);
  }
  return std::unique_ptr<MysqlAdmin>(new MysqlAdmin(m));
}

MysqlAdmin::~MysqlAdmin() { mysql_close(m_); }

Status MysqlAdmin::Exec(std::string_view sql) {
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return Fail(mysql_error(m_));
  for (;;) {
    if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    int rc = mysql_next_result(m_);
    if (rc == -1) return {};
    if (rc > 0) return Fail(mysql_error(m_));
  }
}

Result<std::vector<std::vector<std::optional<std::string>>>> MysqlAdmin::Query(
    std::string_view sql) {
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return Fail(mysql_error(m_));
  MYSQL_RES* r = mysql_store_result(m_);
  if (r == nullptr) return Fail(fmt::format("no result: {}", mysql_error(m_)));
  std::vector<std::vector<std::optional<std::string>>> rows;
  unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    unsigned long* lengths = mysql_fetch_lengths(r);
    auto& out = rows.emplace_back();
    for (unsigned i = 0; i < n; ++i) {
      if (row[i] == nullptr) {
        out.emplace_back();
      } else {
        out.emplace_back(std::string(row[i], lengths[i]));
      }
    }
  }
  mysql_free_result(r);
  return rows;
}

Result<int64_t> MysqlAdmin::QueryInt(std::string_view sql) {
  auto rows = Query(sql);
  if (!rows) return Fail(rows.error());
  if (rows->empty() || rows->front().empty() || !rows->front().front()) {
    return Fail("no value from " + std::string(sql));
  }
  return std::stoll(*rows->front().front());
}

std::string UniqueSuffix() {
  std::random_device rd;
  return fmt::format("{}_{:08x}", ::getpid(), rd());
}

std::string MakeDsn(const std::string& user, const std::string& password, const std::string& host,
                    int port, const std::string& db, std::string_view options) {
  return fmt::format("{}:{}@tcp({}:{})/{}{}", user, password, host, port, db, options);
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(const std::string& root_socket,
                                                           const std::string& host, int port) {
  auto admin = MysqlAdmin::Connect(root_socket);
  if (!admin) return Fail(admin.error());
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  std::string suffix = UniqueSuffix();
  t->admin_ = std::move(*admin);
  t->host_ = host;
  t->port_ = port;
  t->name_ = "gwt_" + suffix;
  t->user_ = "gwu_" + suffix.substr(suffix.size() - 8);
  std::random_device rd;
  t->password_ = fmt::format("pw{:08x}{:08x}", rd(), rd());
  Status s =
      t->admin_->Exec(fmt::format("CREATE DATABASE `{0}` CHARACTER SET utf8mb4; "
                                  "CREATE USER '{1}'@'%' IDENTIFIED BY '{2}'; "
                                  "GRANT ALL PRIVILEGES ON `{0}`.* TO '{1}'@'%'",
                                  t->name_, t->user_, t->password_));
  if (!s) return Fail("creating the test database: " + s.error().Text());
  return t;
}

TestDatabase::~TestDatabase() {
  (void)admin_->Exec(
      fmt::format("DROP DATABASE IF EXISTS `{}`; DROP USER IF EXISTS '{}'@'%'", name_, user_));
}

std::string TestDatabase::Dsn(std::string_view options) const {
  return MakeDsn(user_, password_, host_, port_, name_, options);
}

Status TestDatabase::Exec(std::string_view sql) {
  if (Status s = admin_->Exec(fmt::format("USE `{}`", name_)); !s) return s;
  return admin_->Exec(sql);
}

Status TestDatabase::LoadPortUsageSchema() {
  std::string schema = ReadFile(GATEWARDEN_SOURCE_DIR "/tests/support/port_usage_schema.sql");
  if (schema.empty()) return Fail("cannot read tests/support/port_usage_schema.sql");
  return Exec(schema);
}

Result<int64_t> TestDatabase::OpenConnections() {
  return admin_->QueryInt(
      fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '{}'", user_));
}

Result<int64_t> TestDatabase::TotalConnections() {
  if (Status s = admin_->Exec("SET GLOBAL userstat = 1"); !s) return Fail(s.error());
  auto rows = admin_->Query(fmt::format(
      "SELECT TOTAL_CONNECTIONS FROM information_schema.USER_STATISTICS WHERE USER = '{}'", user_));
  if (!rows) return Fail(rows.error());
  if (rows->empty() || !rows->front().front()) return 0;
  return std::stoll(*rows->front().front());
}

Result<std::unique_ptr<PrivateMariaDb>> PrivateMariaDb::Start(const MysqlEnv& env,
                                                              const std::string& tls_cert_file,
                                                              const std::string& tls_key_file) {
  std::unique_ptr<PrivateMariaDb> p(new PrivateMariaDb());
  p->env_ = env;
  p->tls_cert_file_ = tls_cert_file;
  p->tls_key_file_ = tls_key_file;
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "gw-private-mariadb.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(ErrnoError("mkdtemp"));
  p->dir_ = tmpl;
  if (Status s = p->RunScript("start"); !s) return Fail(s.error());
  p->port_ = std::atoi(ReadFile(p->dir_ / "port").c_str());
  if (p->port_ <= 0) return Fail("the private server wrote no port");
  p->running_ = true;
  return p;
}

PrivateMariaDb::~PrivateMariaDb() {
  if (running_) (void)Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Status PrivateMariaDb::RunScript(const std::string& command) {
  std::string env;
  if (!env_.mariadbd.empty()) env += "MARIADBD=" + ShellQuote(env_.mariadbd) + " ";
  if (!env_.install_db.empty()) env += "MARIADB_INSTALL_DB=" + ShellQuote(env_.install_db) + " ";
  if (!env_.datadir.empty()) env += "MARIADB_TEMPLATE_DATADIR=" + ShellQuote(env_.datadir) + " ";
  if (!tls_cert_file_.empty()) {
    env += "MARIADB_SSL_CERT=" + ShellQuote(tls_cert_file_) +
           " MARIADB_SSL_KEY=" + ShellQuote(tls_key_file_) + " ";
  }
  std::string log = (dir_ / "script.log").string();
  std::string cmd = fmt::format(
      "{}{} {} {} {} >{} 2>&1", env, ShellQuote(GATEWARDEN_SOURCE_DIR "/scripts/mariadb-instance"),
      command, ShellQuote(dir_.string()), port_ > 0 ? std::to_string(port_) : "", ShellQuote(log));
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    return Fail(fmt::format("mariadb-instance {} failed ({}): {}", command, rc, ReadFile(log)));
  }
  return {};
}

Status PrivateMariaDb::Stop() {
  Status s = RunScript("stop");
  running_ = false;
  return s;
}

Status PrivateMariaDb::Restart() {
  Status s = RunScript("start");
  if (s) running_ = true;
  return s;
}

}  // namespace gw::testing
