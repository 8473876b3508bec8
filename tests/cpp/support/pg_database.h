// A PostgreSQL database of one test process, created through the admin DSN
// ($RODAD_TEST_PG_ADMIN_DSN) and dropped, with its connections, when the test is done.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <string>

namespace test_support {

class PgDatabase {
 public:
  PgDatabase(const std::string& admin, const std::string& prefix)
      : admin_(admin), name_(prefix + std::to_string(::getpid())) {
    exec("DROP DATABASE IF EXISTS " + name_);
    exec("CREATE DATABASE " + name_);
    dsn_ = admin_.substr(0, admin_.rfind('/') + 1) + name_;
  }
  ~PgDatabase() { exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;
  const std::string& dsn() const { return dsn_; }

 private:
  void exec(const std::string& sql) {
    PGconn* c = PQconnectdb(admin_.c_str());
    PQclear(PQexec(c, sql.c_str()));
    PQfinish(c);
  }
  std::string admin_, name_, dsn_;
};

}  // namespace test_support
