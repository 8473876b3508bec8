// A fresh PostgreSQL database beside the admin one (RODAD_TEST_PG_ADMIN_DSN), dropped when the
// test ends; the directory tests run their PostgreSQL halves in one.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <string>

namespace rodad::federation {

class PgDatabase {
 public:
  PgDatabase(const std::string& admin, const std::string& prefix)
      : admin_(admin), name_(prefix + "_" + std::to_string(::getpid())) {
    exec("DROP DATABASE IF EXISTS " + name_);
    exec("CREATE DATABASE " + name_);
    dsn_ = admin_.substr(0, admin_.rfind('/') + 1) + name_;
  }
  ~PgDatabase() { exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  const std::string& dsn() const { return dsn_; }

 private:
  void exec(const std::string& sql) {
    PGconn* c = PQconnectdb(admin_.c_str());
    PQclear(PQexec(c, sql.c_str()));
    PQfinish(c);
  }
  std::string admin_, name_, dsn_;
};

}  // namespace rodad::federation
