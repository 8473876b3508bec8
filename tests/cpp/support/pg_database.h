// A PostgreSQL database of one test, created beside the admin one ($RODAD_TEST_PG_ADMIN_DSN) and
// dropped, with its connections, when the object goes. Names carry the process id and a counter,
// so tests of one binary and parallel binaries never share a database.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace test_support {

class PgDatabase {
 public:
  explicit PgDatabase(const std::string& admin, const std::string& tag = "db")
      : admin_(admin), name_("t_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++)) {
    exec("DROP DATABASE IF EXISTS " + name_);
    exec("CREATE DATABASE " + name_);
    dsn_ = admin_.substr(0, admin_.rfind('/') + 1) + name_;
  }
  ~PgDatabase() { exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;
  const std::string& dsn() const { return dsn_; }

  // Runs one statement on the test database itself; its error text, empty on success.
  std::string run(const std::string& sql) const {
    PGconn* c = PQconnectdb(dsn_.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    const auto status = PQresultStatus(r);
    std::string err = (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) ? "" : PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return err;
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  void exec(const std::string& sql) const {
    PGconn* c = PQconnectdb(admin_.c_str());
    PQclear(PQexec(c, sql.c_str()));
    PQfinish(c);
  }
  std::string admin_, name_, dsn_;
};

}  // namespace test_support
