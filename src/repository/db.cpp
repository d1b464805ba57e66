#include "repository/db.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <vector>

#include "log/log.h"

namespace gw {
namespace {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ConnPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// The default character set when the name gives none: every text the tables can hold.
constexpr const char* kDefaultCharset = "utf8mb4";
constexpr size_t kInitialColumnBuffer = 64;

// The login methods left when allowNativePasswords=false: none of them sends the password's
// mysql_native_password hash. The client starts with the first; the server switches it to the
// user's own method when that is another one of the list.
constexpr const char* kLoginsWithoutNativePasswords =
    "caching_sha2_password,sha256_password,client_ed25519";
constexpr const char* kFirstLoginWithoutNativePasswords = "caching_sha2_password";

const char* const kPortUsageSql =
    "SELECT c.cluster_id AS cluster_id, c.cluster_name AS cluster_name, COUNT(tcp_port) AS "
    "port_usage\n"
    "FROM spa_connector_server_cluster_port_usage AS u\n"
    "INNER JOIN spa_connector_server_cluster AS c ON u.cluster_id = c.cluster_id\n"
    "WHERE u.is_deleted = 0 AND use_status = 'open'\n"
    "GROUP BY cluster_id, cluster_name\n"
    "HAVING port_usage > ?\n"
    "ORDER BY port_usage DESC";

// The client counts time-outs in whole seconds: round up, so 500ms waits 1 s rather than for ever.
unsigned TimeoutSeconds(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  int64_t s = (d.count() + 999'999'999) / 1'000'000'000;
  return s > UINT_MAX ? UINT_MAX : static_cast<unsigned>(s);
}

// The shorter of two time-outs, where zero means none.
std::chrono::nanoseconds Shorter(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  if (a == std::chrono::nanoseconds::zero()) return b;
  if (b == std::chrono::nanoseconds::zero()) return a;
  return std::min(a, b);
}

std::string ClientError(MYSQL* m) {
  if (mysql_errno(m) == CR_PLUGIN_NOT_ALLOWED) {
    // The client's own text quotes the wrong bytes as the method's name.
    return "the server asked for a login method that allowNativePasswords=false does not allow "
           "(allowed: caching_sha2_password, sha256_password, client_ed25519)";
  }
  const char* e = mysql_error(m);
  return e != nullptr && *e != '\0' ? e : fmt::format("client error {}", mysql_errno(m));
}
// A statement's error, or its connection's when the statement has none (a fetch that loses
// the connection reports it on the connection only).
std::string StmtError(MYSQL_STMT* s, MYSQL* m) {
  const char* e = mysql_stmt_error(s);
  if (e != nullptr && *e != '\0') return e;
  if (mysql_errno(m) != 0) return ClientError(m);
  return fmt::format("client error {}", mysql_stmt_errno(s));
}

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

void SetTls(MYSQL* m, DsnTls tls) {
  my_bool yes = 1, no = 0;
  switch (tls) {
    case DsnTls::kOff:
      return;
    case DsnTls::kPreferred:
    case DsnTls::kSkipVerify:
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      return;
    case DsnTls::kVerify:
      // The system's trusted CAs (OpenSSL's default paths, SSL_CERT_FILE included).
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      return;
  }
}

// Opens a connection. io_limit, when not zero, caps the read and write time-outs.
Result<ConnPtr> Connect(const Dsn& dsn, std::chrono::nanoseconds io_limit = {}) {
  InitLibraryOnce();
  ConnPtr conn(mysql_init(nullptr));
  if (!conn) return Fail("out of memory creating a MySQL connection");
  MYSQL* m = conn.get();
  // Always TCP: for the host "localhost" the client would otherwise use its Unix socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (unsigned s = TimeoutSeconds(dsn.timeout)) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  if (unsigned s = TimeoutSeconds(Shorter(dsn.read_timeout, io_limit))) {
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (unsigned s = TimeoutSeconds(Shorter(dsn.write_timeout, io_limit))) {
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  std::string charset = dsn.charset;
  if (charset.empty() && !dsn.collation.empty()) {
    charset = dsn.collation.substr(0, dsn.collation.find('_'));  // utf8mb4_bin: utf8mb4
  }
  if (charset.empty()) charset = kDefaultCharset;
  mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (!dsn.collation.empty()) {
    // Both names are plain identifiers (the parser checks them). A collation the server does not
    // know, or one of another character set, fails the connection.
    std::string set_names = fmt::format("SET NAMES {} COLLATE {}", charset, dsn.collation);
    mysql_options(m, MYSQL_INIT_COMMAND, set_names.c_str());
  }
  if (!dsn.allow_native_passwords) {
    mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kLoginsWithoutNativePasswords);
    mysql_options(m, MYSQL_DEFAULT_AUTH, kFirstLoginWithoutNativePasswords);
  }
  SetTls(m, dsn.tls);
  if (mysql_real_connect(m, dsn.host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
                         dsn.dbname.empty() ? nullptr : dsn.dbname.c_str(), dsn.port, nullptr,
                         0) == nullptr) {
    return Fail(ClientError(m));
  }
  // Without verification the client falls back to a plain connection when the server offers no
  // TLS; skip-verify asks for encryption all the same.
  if (dsn.tls == DsnTls::kSkipVerify && mysql_get_ssl_cipher(m) == nullptr) {
    return Fail("TLS requested (tls=skip-verify) but the server does not offer it");
  }
  return conn;
}

// One column of a result row, fetched as text.
struct Column {
  std::string name;
  std::vector<char> buffer = std::vector<char>(kInitialColumnBuffer);
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool truncated = 0;
};

class MysqlRows final : public PortUsageRows {
 public:
  MysqlRows(ConnPtr conn, StmtPtr stmt, std::vector<Column> columns)
      : conn_(std::move(conn)), stmt_(std::move(stmt)), columns_(std::move(columns)) {}

  // The statement goes first: it frees the rest of the result, then the connection is closed.
  ~MysqlRows() override {
    stmt_.reset();
    conn_.reset();
  }

  Status Bind() {
    binds_.assign(columns_.size(), MYSQL_BIND{});
    for (size_t i = 0; i < columns_.size(); ++i) {
      Column& c = columns_[i];
      MYSQL_BIND& b = binds_[i];
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.buffer.data();
      b.buffer_length = c.buffer.size();
      b.length = &c.length;
      b.is_null = &c.is_null;
      b.error = &c.truncated;
    }
    if (mysql_stmt_bind_result(stmt_.get(), binds_.data()) != 0)
      return Fail(StmtError(stmt_.get(), conn_.get()));
    return {};
  }

  Result<bool> Next() override {
    if (done_) return false;
    has_row_ = false;
    int rc = mysql_stmt_fetch(stmt_.get());
    if (rc == MYSQL_NO_DATA) {
      done_ = true;
      return false;
    }
    if (rc == 1) {
      done_ = true;
      return Fail(StmtError(stmt_.get(), conn_.get()));
    }
    if (rc == MYSQL_DATA_TRUNCATED) {
      // A value longer than its buffer: grow the buffer, fetch the column again, and keep the
      // larger buffer for the rows that follow.
      bool grown = false;
      for (size_t i = 0; i < columns_.size(); ++i) {
        Column& c = columns_[i];
        if (c.is_null || c.length < c.buffer.size()) continue;
        c.buffer.resize(c.length + 1);
        binds_[i].buffer = c.buffer.data();
        binds_[i].buffer_length = c.buffer.size();
        if (mysql_stmt_fetch_column(stmt_.get(), &binds_[i], static_cast<unsigned>(i), 0) != 0) {
          done_ = true;
          return Fail(StmtError(stmt_.get(), conn_.get()));
        }
        grown = true;
      }
      if (grown && mysql_stmt_bind_result(stmt_.get(), binds_.data()) != 0) {
        done_ = true;
        return Fail(StmtError(stmt_.get(), conn_.get()));
      }
    }
    has_row_ = true;
    return true;
  }

  Status Scan(PortUsage* row) override {
    if (!has_row_) return Fail("Scan called without calling Next");
    if (columns_.size() != 3) {
      return Fail(fmt::format("expected {} destination arguments in Scan, not 3", columns_.size()));
    }
    std::string* texts[] = {&row->cluster_id, &row->cluster_name};
    for (size_t i = 0; i < 2; ++i) {
      if (columns_[i].is_null) return NullError(i, "string");
    }
    if (columns_[2].is_null) return NullError(2, "int64");
    std::string_view number = Text(2);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
      return Fail(fmt::format(
          "Scan error on column index 2, name \"{}\": converting \"{}\" to int64: {}",
          columns_[2].name, number,
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
    for (size_t i = 0; i < 2; ++i) texts[i]->assign(Text(i));
    row->port_usage = value;
    return {};
  }

 private:
  std::string_view Text(size_t i) const {
    const Column& c = columns_[i];
    return std::string_view(c.buffer.data(), std::min<size_t>(c.length, c.buffer.size()));
  }
  std::unexpected<Error> NullError(size_t i, std::string_view type) const {
    return Fail(
        fmt::format("Scan error on column index {}, name \"{}\": converting NULL to {} is "
                    "unsupported",
                    i, columns_[i].name, type));
  }

  ConnPtr conn_;
  StmtPtr stmt_;
  std::vector<Column> columns_;
  std::vector<MYSQL_BIND> binds_;  // point into columns_' buffers
  bool has_row_ = false;
  bool done_ = false;
};

}  // namespace

DB::DB(Dsn dsn) : dsn_(std::move(dsn)) { InitLibraryOnce(); }

Status DB::Ping() {
  Result<ConnPtr> conn = Connect(dsn_, dsn_.timeout);
  if (!conn) return Fail(conn.error());
  if (mysql_ping(conn->get()) != 0) return Fail(ClientError(conn->get()));
  return {};
}

Result<std::unique_ptr<PortUsageRows>> DB::Query(std::string_view sql, int64_t arg) {
  Result<ConnPtr> conn = Connect(dsn_);
  if (!conn) return Fail(conn.error());
  MYSQL* m = conn->get();
  StmtPtr stmt(mysql_stmt_init(m));
  if (!stmt) return Fail(ClientError(m));
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    return Fail(StmtError(stmt.get(), m));
  }
  if (unsigned n = mysql_stmt_param_count(stmt.get()); n != 1) {
    return Fail(fmt::format("expected {} arguments, got 1", n));
  }
  MYSQL_BIND param{};
  long long value = arg;
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &value;
  param.is_unsigned = 0;
  if (mysql_stmt_bind_param(stmt.get(), &param) != 0) return Fail(StmtError(stmt.get(), m));
  if (mysql_stmt_execute(stmt.get()) != 0) return Fail(StmtError(stmt.get(), m));

  std::vector<Column> columns(mysql_stmt_field_count(stmt.get()));
  if (std::unique_ptr<MYSQL_RES, ResultFreer> meta(mysql_stmt_result_metadata(stmt.get())); meta) {
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    for (size_t i = 0; i < columns.size(); ++i) columns[i].name = fields[i].name;
  }
  auto rows = std::make_unique<MysqlRows>(std::move(*conn), std::move(stmt), std::move(columns));
  if (Status s = rows->Bind(); !s) return Fail(s.error());
  return rows;
}

Result<std::vector<PortUsage>> DB::SelectPortUsage(int64_t threshold) {
  Result<std::unique_ptr<PortUsageRows>> rows = Query(kPortUsageSql, threshold);
  if (!rows) return Fail("[selectPortUsage] DB.Query failed: " + rows.error().Text());
  std::vector<PortUsage> list;
  for (;;) {
    Result<bool> next = (*rows)->Next();
    // Reading that stops early is a failure: the rows read so far are not the whole list.
    if (!next) return Fail("[selectPortUsage] rows.Next failed: " + next.error().Text());
    if (!*next) break;
    PortUsage row;
    if (Status s = (*rows)->Scan(&row); !s) {
      return Fail("[selectPortUsage] rows.Scan failed: " + s.error().Text());
    }
    list.push_back(std::move(row));
  }
  return list;
}

Result<std::shared_ptr<DB>> InitDb(const Config& config) {
  InitLibraryOnce();
  Result<Dsn> dsn = ParseDsn(config.sql_conn);
  if (!dsn) return Fail("open mysql failed, " + dsn.error().Text());
  for (const std::string& name : dsn->ignored_options) {
    // Only names that look like option names are shown: a mistyped name could be a password.
    bool plain = !name.empty() && name.size() <= 64;
    for (char c : name) {
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_');
    }
    if (plain) log::Warnf("[InitDB] option {} of sql_conn is not supported and is ignored", name);
  }
  auto db = std::make_shared<DB>(std::move(*dsn));
  if (Status s = db->Ping(); !s) return Fail("ping mysql failed, " + s.error().Text());
  return db;
}

}  // namespace gw
