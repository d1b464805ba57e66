// The database against a real MariaDB server (started by scripts/with-mariadb), and against a
// fake MySQL server that stalls (no MariaDB needed).
#include "repository/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/fake_mysql.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/mysql_test_env.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "utils/fd.h"

namespace gw {
namespace {

using testing::GetMysqlEnv;
using testing::MakeDsn;
using testing::MysqlEnv;
using testing::TempDir;
using testing::TestCert;
using testing::TestDatabase;

// A loopback port on which nothing listens: bound, then released.
int RefusedPort() { return testing::BindLoopbackPort().port; }

// Gives each test a database of its own on the shared server. SetUp ends in a fatal failure when
// the environment is absent or the database cannot be made, and GoogleTest then does not run the
// test body, so the bodies use db_ without checking it.
class MariaDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<MysqlEnv> env = GetMysqlEnv();
    // GTEST_FAIL returns from SetUp, so the empty optional is not dereferenced below. A run
    // without the server counts as failed, not as skipped.
    if (!env) GTEST_FAIL() << testing::MissingMysqlEnvMessage();
    env_ = *env;
    auto db = TestDatabase::Create(env_.root_socket, env_.host, env_.port);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
  }

  // The options go to Dsn() with their leading '?'. InitDb pings the server before it returns, so
  // bad credentials or refused options show up here and not at the first query.
  Result<std::shared_ptr<DB>> Open(std::string_view options = "") {
    std::string dsn = db_->Dsn(options);
    return InitDb(dsn);
  }

  MysqlEnv env_;
  // Null until SetUp has succeeded.
  std::unique_ptr<TestDatabase> db_;
};

TEST_F(MariaDbTest, InitDbPingsTheServer) {
  // Must exist before Open, because the warning is logged while InitDb runs.
  testing::LogCapture capture;
  auto db = Open("?timeout=5s&charset=utf8mb4&parseTime=true&p@ss=x");
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // Options that change nothing here are named in a warning, unless the name could be a secret.
  auto records = capture.Records();
  // One record for four options: timeout and charset take effect, parseTime is named in the
  // warning, and p@ss, whose name could be a piece of a password, must not add a record of its
  // own.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kWarning);
  EXPECT_EQ(records[0].message,
            "[InitDB] option parseTime of sql_conn is not supported and is ignored");

  // "localhost" still goes over TCP (the client would otherwise try its default Unix socket).
  std::string dsn = MakeDsn(db_->user(), db_->password(), "localhost", env_.port, db_->name());
  auto local = InitDb(dsn);
  EXPECT_TRUE(local.has_value()) << local.error().Text();
}

TEST_F(MariaDbTest, InitDbFailures) {
  const std::string secret = db_->password();
  // The error has to begin with prefix and to hold reason_part anywhere after or within it, which
  // leaves room for wording that depends on the client library or the server.
  struct Case {
    std::string dsn;
    std::string prefix;
    std::string reason_part;
  };
  const Case cases[] = {
      {fmt::format("{}:{}@tcp(127.0.0.1:{}){}", db_->user(), secret, env_.port, db_->name()),
       "open mysql failed, invalid DSN: missing the slash", ""},
      {MakeDsn(db_->user(), secret, "127.0.0.1", RefusedPort(), db_->name()), "ping mysql failed, ",
       "Can't connect"},
      {MakeDsn(db_->user(), secret + "x", env_.host, env_.port, db_->name()), "ping mysql failed, ",
       "Access denied for user"},
      {MakeDsn(db_->user(), secret, env_.host, env_.port, db_->name() + "_missing"),
       "ping mysql failed, ", "Access denied"},
      {MakeDsn(db_->user(), secret, "no-such-host.invalid", env_.port, db_->name(), "?timeout=3s"),
       "ping mysql failed, ", "no-such-host.invalid"},
  };
  for (const Case& c : cases) {
    // The trace names the expected error and not the DSN, which would print the password when a
    // check fails.
    SCOPED_TRACE(c.prefix + c.reason_part);
    auto db = InitDb(c.dsn);
    ASSERT_FALSE(db.has_value());
    const std::string& text = db.error().Text();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_NE(text.find(c.reason_part), std::string::npos) << text;
    // The wrong password of one case is the secret with an 'x' added, so this search finds that
    // one too if it is quoted.
    EXPECT_EQ(text.find(secret), std::string::npos) << "the password leaked into the error";
  }
}

// Reads every row of a statement with the three port usage columns.
struct Row {
  // The fields take cluster_id, cluster_name and port_usage in that order. A statement for ReadAll
  // therefore selects two columns readable as text and then one readable as an integer, whatever
  // they mean.
  std::string a, b;
  int64_t c;
};
// Runs the statement with arg bound to its one '?' and copies the rows out. The row handle is
// local, so it is released on return and its connection with it. An error from Query, Next or Scan
// ends the reading, and the rows gathered before it are dropped.
Result<std::vector<Row>> ReadAll(DB& db, std::string_view sql, int64_t arg) {
  auto rows = db.Query(sql, arg);
  if (!rows) return Fail(rows.error());
  std::vector<Row> out;
  for (;;) {
    // Next has three outcomes: an error, false after the last row, and true when a row is ready
    // for Scan.
    Result<bool> next = (*rows)->Next();
    if (!next) return Fail(next.error());
    if (!*next) return out;
    PortUsage r;
    if (Status s = (*rows)->Scan(&r); !s) return Fail(s.error());
    out.push_back({r.cluster_id, r.cluster_name, r.port_usage});
  }
}

// The value of a session variable or status through the connection's own statement.
Result<std::string> Session(DB& db, std::string_view expression) {
  // The expression is padded to the three columns that ReadAll scans. For DATABASE() the statement
  // is "SELECT DATABASE(), 'x', ?", with 0 bound as the integer. A NULL value of the expression
  // comes back as a scan error. Each query has its own connection, so the value describes the
  // connection opened for this very statement.
  auto rows = ReadAll(db, fmt::format("SELECT {}, 'x', ?", expression), 0);
  if (!rows) return Fail(rows.error());
  if (rows->size() != 1) return Fail("not one row");
  return (*rows)[0].a;
}
// In parentheses because it is a scalar subquery, which lets Session put it where a column goes.
// The server leaves this status blank on a connection without encryption.
constexpr std::string_view kCipher =
    "(SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = "
    "'Ssl_cipher')";

TEST_F(MariaDbTest, ColumnsConvertAsAMysqlClientDoes) {
  auto db = Open();
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const std::string long_name(300, 'n');  // longer than the first buffer
  // Row 3 has a NULL name and row 4 a NULL n; they serve the conversion errors further down. The
  // id -9000000000 does not fit in 32 bits, and the text holds characters of three and four bytes.
  ASSERT_TRUE(
      db_->Exec(fmt::format("CREATE TABLE t (id BIGINT PRIMARY KEY, name VARCHAR(400) NULL, "
                            "n BIGINT NULL, d DOUBLE NULL);"
                            "INSERT INTO t VALUES (-9000000000, '短', 5, 1.5), (2, '{}', -7, 2), "
                            "(3, NULL, 1, 3), (4, 'x', NULL, 4), (5, 'emoji 😀', 9, 5)",
                            long_name))
          .has_value());

  // Every id is below 100, so only the two exclusions take rows away: -9000000000, 2 and 5 remain,
  // in that order.
  auto rows = ReadAll(**db,
                      "SELECT id, name, n FROM t WHERE id <= ? AND id <> 3 AND id <> 4 "
                      "ORDER BY id",
                      100);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].a, "-9000000000");
  EXPECT_EQ((*rows)[0].b, "短");
  EXPECT_EQ((*rows)[0].c, 5);
  EXPECT_EQ((*rows)[1].b, long_name);
  EXPECT_EQ((*rows)[1].c, -7);
  EXPECT_EQ((*rows)[2].b, "emoji 😀");

  // The parameter is bound as an integer: a comparison, not text spliced into the statement.
  rows = ReadAll(**db,
                 "SELECT id, name, n FROM t WHERE id > ? AND name IS NOT NULL AND n IS NOT "
                 "NULL ORDER BY id",
                 2);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  // Of the ids above 2, row 3 drops out for its NULL name and row 4 for its NULL n.
  EXPECT_EQ((*rows)[0].a, "5");

  // Each statement runs with 3 as its parameter. The conditions then become id = 3 (NULL name), id
  // = 4 (NULL n), d > 1, whose first row by id holds 1.5, and id = 2 with only two columns
  // selected. Column indexes in the messages count from 0.
  const std::pair<std::string, std::string> scan_errors[] = {
      {"SELECT id, name, n FROM t WHERE id = ?",
       "Scan error on column index 1, name \"name\": converting NULL to string is unsupported"},
      {"SELECT name, id, n FROM t WHERE id = ? + 1",
       "Scan error on column index 2, name \"n\": converting NULL to int64 is unsupported"},
      {"SELECT id, name, d FROM t WHERE d > ? - 2 ORDER BY id",
       "Scan error on column index 2, name \"d\": converting \"1.5\" to int64: invalid syntax"},
      {"SELECT id, name FROM t WHERE id = ? - 1",
       "expected 2 destination arguments in Scan, not 3"},
  };
  for (const auto& [sql, want] : scan_errors) {
    rows = ReadAll(**db, sql, 3);
    ASSERT_FALSE(rows.has_value()) << sql;
    EXPECT_EQ(rows.error().Text(), want);
  }

  // Errors of the statement itself carry the server's reason.
  rows = ReadAll(**db, "SELECT a, b, c FROM missing WHERE a = ?", 1);
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().Text().find("missing' doesn't exist"), std::string::npos)
      << rows.error().Text();
}

TEST_F(MariaDbTest, EveryQueryHasItsOwnConnectionClosedWithItsRows) {
  auto db = Open();
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // A count that cannot be read becomes -1, which matches no expected number, so the polling
  // simply goes on.
  auto open = [&] { return db_->OpenConnections().value_or(-1); };
  // The server notices a closed connection a little later than the client closes it, so the count
  // is polled every 20 ms for up to 10 s. The function returns a fresh count, and a wait that ran
  // out shows up as a mismatch in the caller's EXPECT_EQ.
  auto wait_for_open = [&](int64_t want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open() != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return open();
  };
  EXPECT_EQ(wait_for_open(0), 0);  // the ping's connection is gone

  auto first = (*db)->Query("SELECT 'a', 'b', ?", 1);
  auto second = (*db)->Query("SELECT 'a', 'b', ?", 2);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(wait_for_open(2), 2);  // two results held: two connections
  // This resets the pointer held inside the Result, which destroys the row object and must close
  // its connection while the second one stays open.
  first->reset();
  EXPECT_EQ(wait_for_open(1), 1);
  second->reset();
  EXPECT_EQ(wait_for_open(0), 0);
}

TEST_F(MariaDbTest, SafeFromManyThreads) {
  auto db = Open();
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // Counted in the threads and checked once after them, so a failed query shows up as a missing
  // count.
  std::atomic<int> good{0};
  {
    // A jthread joins in its destructor, so leaving this block waits for all four threads and the
    // count is final when it is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // The loop variable t is captured by value, because it changes while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // The numbers differ between threads and rounds: thread 3 in round 9 sends 309 and must
          // get back "t309". A result that reached the wrong thread would not be counted.
          auto rows = ReadAll(**db, "SELECT CONCAT('t', ?), 'x', 40 + 2", t * 100 + i);
          if (rows && rows->size() == 1 && (*rows)[0].a == fmt::format("t{}", t * 100 + i)) {
            ++good;
          }
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 40);
}

TEST_F(MariaDbTest, OptionsReachTheConnection) {
  auto latin = Open("?charset=latin1");
  ASSERT_TRUE(latin.has_value()) << latin.error().Text();
  auto rows = ReadAll(**latin, "SELECT @@character_set_client, @@character_set_results, ?", 0);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ((*rows)[0].a, "latin1");

  auto plain = Open();
  ASSERT_TRUE(plain.has_value());
  // The same query without a charset option shows the default that the connection is given.
  rows = ReadAll(**plain, "SELECT @@character_set_client, @@character_set_results, ?", 0);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ((*rows)[0].a, "utf8mb4");

  // A read time-out ends a statement that outlasts it (SLEEP would otherwise return 0 after 30 s).
  auto quick = Open("?readTimeout=1s");
  ASSERT_TRUE(quick.has_value()) << quick.error().Text();
  // The server would sleep for 30 s, but the client stops waiting for the answer after 1 s and
  // reports the connection as lost.
  rows = ReadAll(**quick, "SELECT SLEEP(?), 'b', 1", 30);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().Text(), "Lost connection to server during query");

  // The collation decides comparisons, the GROUP BY of the port usage query among them.
  auto bin = Open("?collation=utf8mb4_bin");
  ASSERT_TRUE(bin.has_value()) << bin.error().Text();
  EXPECT_EQ(Session(**bin, "@@collation_connection").value_or("?"), "utf8mb4_bin");
  // A binary collation tells 'A' from 'a'; a case-insensitive one would answer 'same'. This shows
  // that the collation is in force for comparisons and not merely stored in the variable.
  EXPECT_EQ(Session(**bin, "IF('A' = 'a', 'same', 'apart')").value_or("?"), "apart");
  auto latin_bin = Open("?charset=latin1&collation=latin1_bin");
  ASSERT_TRUE(latin_bin.has_value()) << latin_bin.error().Text();
  EXPECT_EQ(Session(**latin_bin, "@@collation_connection").value_or("?"), "latin1_bin");
  // Both names are well formed, so parsing lets them through. The refusal comes from the server
  // when the connection is set up, hence the ping prefix.
  for (const auto& [options, reason] : {
           std::pair<std::string, std::string>{"?collation=nope_ci", "nope"},
           {"?charset=utf8mb4&collation=latin1_bin",
            "COLLATION 'latin1_bin' is not valid for CHARACTER SET 'utf8mb4'"},
       }) {
    auto refused = Open(options);
    ASSERT_FALSE(refused.has_value()) << options;
    EXPECT_TRUE(refused.error().Text().starts_with("ping mysql failed, "))
        << refused.error().Text();
    EXPECT_NE(refused.error().Text().find(reason), std::string::npos) << refused.error().Text();
  }
}

TEST_F(MariaDbTest, TheDatabaseNameIsUnescaped) {
  // Holds a slash, a space and a plus. In the DSN below the first two are written as %2F and %20,
  // while the plus stands as it is and must not turn into a space.
  const std::string name = db_->name() + "/with slash+plus";
  // The admin connection creates the database and grants the test user access to it. The name
  // needs backticks because of the slash and the space.
  ASSERT_TRUE(db_->admin()
                  .Exec(fmt::format("CREATE DATABASE `{0}`; GRANT ALL ON `{0}`.* TO '{1}'@'%'",
                                    name, db_->user()))
                  .has_value());
  std::string dsn = MakeDsn(db_->user(), db_->password(), env_.host, env_.port,
                            db_->name() + "%2Fwith%20slash+plus");
  auto db = InitDb(dsn);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ(Session(**db, "DATABASE()").value_or("?"), name);
  // Created by hand above, so it is dropped by hand here.
  ASSERT_TRUE(db_->admin().Exec(fmt::format("DROP DATABASE `{}`", name)).has_value());
}

// The server of the shared environment offers no TLS: a name that asks for encryption is refused,
// one that only prefers it gets a plain connection.
TEST_F(MariaDbTest, TlsAgainstAServerWithoutTls) {
  auto plain = Open("?tls=preferred");
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(Session(**plain, kCipher).value_or("?"), "");
  const std::pair<std::string, std::string> refused[] = {
      {"?tls=true",
       "ping mysql failed, TLS/SSL error: SSL is required, but the server does not "
       "support it"},
      {"?tls=skip-verify",
       "ping mysql failed, TLS requested (tls=skip-verify) but the server does not offer it"},
  };
  for (const auto& [options, want] : refused) {
    // Falling back to a plain connection would make Open succeed, which the next line would catch.
    auto db = Open(options);
    ASSERT_FALSE(db.has_value()) << options;
    EXPECT_EQ(db.error().Text(), want);
  }
}

// A private server with a certificate for 127.0.0.1 that only the test's own CA file trusts.
TEST_F(MariaDbTest, TlsModesAgainstAServerWithACertificate) {
  // Locals are destroyed in reverse order: the database goes first, then the server, and last the
  // directory with the certificate files that the server was started with.
  TempDir dir;
  TestCert cert = testing::MakeSelfSignedCert(dir.path(), "mariadb", "IP:127.0.0.1");
  auto server = testing::PrivateMariaDb::Start(env_, cert.cert_file, cert.key_file);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto tdb = TestDatabase::Create((*server)->socket(), "127.0.0.1", (*server)->port());
  ASSERT_TRUE(tdb.has_value()) << tdb.error().Text();
  auto dsn = [&](std::string_view host, std::string_view options) {
    return MakeDsn((*tdb)->user(), (*tdb)->password(), std::string(host), (*server)->port(),
                   (*tdb)->name(), options);
  };
  struct Case {
    std::string dsn;
    bool trust_ca;       // the CA file in SSL_CERT_FILE
    bool encrypted;      // connects, encrypted or not
    std::string reason;  // when it fails: part of the reason
  };
  // The first two rows differ only in whether the CA is trusted. The skip-verify and preferred
  // rows are encrypted without a trusted CA, and with tls=false the connection stays plain even
  // though the server offers TLS.
  const Case cases[] = {
      {dsn("127.0.0.1", "?tls=true"), true, true, ""},
      {dsn("127.0.0.1", "?tls=true"), false, false, "certificate"},
      {dsn("localhost", "?tls=true"), true, false, "Validation of SSL server certificate failed"},
      {dsn("127.0.0.1", "?tls=skip-verify"), false, true, ""},
      {dsn("127.0.0.1", "?tls=preferred"), false, true, ""},
      {dsn("127.0.0.1", "?tls=false"), true, false, ""},
      {dsn("127.0.0.1", ""), true, false, ""},
  };
  for (const Case& c : cases) {
    // The trace begins at the first '@', which cuts off the user name and password in front of it.
    SCOPED_TRACE(c.dsn.substr(c.dsn.find('@')) + (c.trust_ca ? " trusting the CA" : ""));
    // The variable belongs to the whole process, so each row sets or clears it before InitDb
    // connects.
    if (c.trust_ca) {
      ::setenv("SSL_CERT_FILE", cert.cert_file.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    auto db = InitDb(c.dsn);
    // Every query connects anew, so the CA file stays named until the row is done.
    struct Unset {
      // A destructor also covers the early ways out of the loop body, the continue below and a
      // failed ASSERT, so the variable does not leak into the next row or test.
      ~Unset() { ::unsetenv("SSL_CERT_FILE"); }
    } unset;
    // A row with a reason is one that must not connect; encrypted plays no part in it.
    if (!c.reason.empty()) {
      ASSERT_FALSE(db.has_value());
      EXPECT_TRUE(db.error().Text().starts_with("ping mysql failed, ")) << db.error().Text();
      EXPECT_NE(db.error().Text().find(c.reason), std::string::npos) << db.error().Text();
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto cipher = Session(**db, kCipher);
    ASSERT_TRUE(cipher.has_value()) << cipher.error().Text();
    // A cipher name means the session is encrypted, and a blank one means it is plain.
    EXPECT_EQ(!cipher->empty(), c.encrypted) << *cipher;
  }
}

// allowNativePasswords=false leaves only logins that do not send the mysql_native_password hash.
TEST_F(MariaDbTest, NativePasswordsCanBeRefused) {
  auto refused = Open("?allowNativePasswords=false");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "ping mysql failed, the server asked for a login method that "
            "allowNativePasswords=false does not allow (allowed: caching_sha2_password, "
            "sha256_password, client_ed25519)");
  // The same user and password work once the option allows the method, so the refusal above came
  // from the option and not from the login data.
  EXPECT_TRUE(Open("?allowNativePasswords=true").has_value());

  // A user of the ed25519 method still logs in (on a private server: installing the method
  // changes the server for everyone).
  auto server = testing::PrivateMariaDb::Start(env_);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto admin = testing::MysqlAdmin::Connect((*server)->socket());
  ASSERT_TRUE(admin.has_value()) << admin.error().Text();
  ASSERT_TRUE((*admin)
                  ->Exec("INSTALL SONAME 'auth_ed25519'; CREATE USER 'edu'@'%' IDENTIFIED VIA "
                         "ed25519 USING PASSWORD('ed-pass-1')")
                  .has_value());
  // The user edu gets no rights on any database, since only the login is tested here.
  std::string dsn = MakeDsn("edu", "ed-pass-1", "127.0.0.1", (*server)->port(), "",
                            "?allowNativePasswords=false");
  auto db = InitDb(dsn);
  EXPECT_TRUE(db.has_value()) << db.error().Text();
}

// A server that stops answering while the connection is made or pinged fails InitDb within the
// connect time-out, although the read time-out (30 s by default) is longer.
TEST(DbStallTest, InitDBFailsWithinTheConnectTimeout) {
  // The fake server goes silent at three points: before its greeting, after the greeting while the
  // client logs in, and once the login is done and the ping arrives. The client's message tells
  // which point was reached.
  const std::pair<testing::MysqlStall, std::string> cases[] = {
      {testing::MysqlStall::kSilentAfterAccept,
       "ping mysql failed, Lost connection to server at 'handshake: reading initial "
       "communication packet'"},
      {testing::MysqlStall::kAfterGreeting,
       "ping mysql failed, Lost connection to server at 'reading authorization packet'"},
      {testing::MysqlStall::kOnPing, "ping mysql failed, Lost connection to server during query"},
  };
  for (const auto& [stall, want] : cases) {
    SCOPED_TRACE(want);
    auto server = testing::FakeMysqlServer::Start(stall);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    // Only the connect time-out is given, so the read time-out keeps its long default. The ping
    // case would wait for that default if InitDb did not bound the ping as well.
    std::string dsn = (*server)->Dsn("?timeout=1s");
    auto started = std::chrono::steady_clock::now();
    auto db = InitDb(dsn);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(db.has_value());
    // Only the beginning is compared, because the client library may add a system error after this
    // text.
    EXPECT_TRUE(db.error().Text().starts_with(want)) << db.error().Text();
    EXPECT_EQ(db.error().Text().find("fake-pass"), std::string::npos);
    EXPECT_LT(took, kDefaultIoTimeout) << "the ping waited for the read time-out";
  }
}

TEST_F(MariaDbTest, AConnectionLostWhileReadingIsAnError) {
  auto db = Open();
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // Far more rows than the socket buffers hold, so that the server is still sending when the
  // connection is killed.
  auto rows = (*db)->Query("SELECT seq, 'row', seq FROM seq_1_to_20000000 WHERE seq > ?", 0);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // One row is read first, which shows that the result has started to arrive before the connection
  // is cut.
  Result<bool> next = (*rows)->Next();
  ASSERT_TRUE(next.has_value() && *next);

  // The admin connection's own query may time out on a loaded machine: ask again a few times.
  const std::string find_id = fmt::format(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '{}'", db_->user());
  // The test's own user singles out the connection to kill. The ping had a connection of its own,
  // so the retry asks until exactly one is listed.
  auto ids = db_->admin().Query(find_id);
  for (int attempt = 1; attempt < 5 && !(ids.has_value() && ids->size() == 1u); ++attempt) {
    ids = db_->admin().Query(find_id);
  }
  ASSERT_TRUE(ids.has_value()) << ids.error().Text();
  ASSERT_EQ(ids->size(), 1u);
  ASSERT_TRUE(db_->admin().Exec("KILL CONNECTION " + *(*ids)[0][0]).has_value());

  // Starts at 1 for the row fetched before the kill.
  int64_t read = 1;
  for (;;) {
    next = (*rows)->Next();
    // Rows that had already arrived may still be delivered after the kill, so the loop runs until
    // Next reports either an error or the end.
    if (!next || !*next) break;
    ++read;
  }
  // An end without an error would let a caller take a cut-off result for a complete one.
  ASSERT_FALSE(next.has_value()) << "the reading ended as if complete after " << read << " rows";
  EXPECT_LT(read, 20000000);
  EXPECT_FALSE(next.error().Text().empty());
}

}  // namespace
}  // namespace gw
