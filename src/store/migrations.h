// Embedded schema migrations and the runner that brings a database up to date.
//
// Both dialects share one runner. It compares the catalogue compiled into the module with the
// history table of the database, refuses a history that disagrees (a changed, unknown or skipped
// migration), and applies the pending migrations in ascending version order, each together with
// its history row in one transaction, so a crash can never leave a migration applied but
// unrecorded.
//
// Thread-safety: a runner is built per open and used by one thread; the connection it is given
// must be held exclusively for the whole run (the SQLite connection lock, or the dedicated
// PostgreSQL migration connection under its advisory lock).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rodad::store {

struct CatalogueEntry {
  const char* name;  // "V001__trace_events"
  const char* sql;
};

std::span<const CatalogueEntry> sqlite_catalogue();
std::span<const CatalogueEntry> postgres_catalogue();

// SipHash-1-3 with the all-zero key over name, 0xFF, version (4 bytes LE), sql, 0xFF.
uint64_t migration_checksum(std::string_view name, int32_t version, std::string_view sql);

struct EmbeddedMigration {
  int32_t version;
  std::string name;  // the part after "V<digits>__"
  std::string sql;
  uint64_t checksum;

  std::string display() const;  // "V5__readonly_role"
};

struct MigrationError {
  std::string message;
  std::string sqlstate = {};  // the server's five-character code, when a server error caused it
};

// A database failure: its text, and the SQLSTATE when the server reported one.
struct DbError {
  std::string message;
  std::string sqlstate;
  std::string primary = {};  // the server's primary message alone; empty for a client-side failure
  std::string constraint = {};  // the constraint the server names, for a constraint violation
  // The session ended under the statement (PostgreSQL: pg_connection_lost), rather than the
  // statement's own refusal: nothing of it was answered, and the same statement may pass later.
  bool connection_lost = false;

  // What callers show: the server's primary message when the server refused the statement,
  // else the client's own text.
  const std::string& text() const { return primary.empty() ? message : primary; }
};

// Parses "V<digits>__<word>" entries; only a defective catalogue fails.
std::expected<EmbeddedMigration, MigrationError> parse_entry(const CatalogueEntry& entry);

struct AppliedMigration {
  int32_t version;
  std::string name;
};
using MigrationReport = std::vector<AppliedMigration>;

struct HistoryRow {
  int64_t version;
  std::string name;
  std::string applied_on;
  std::string checksum;
};

enum class Dialect { sqlite, postgres };

// What the runner needs of a connection; each back-end adapts its own.
class MigrationConnection {
 public:
  virtual ~MigrationConnection() = default;
  // Runs a text of one or more statements; the error is the database's own.
  virtual std::expected<void, DbError> execute(std::string_view sql) = 0;
  virtual std::expected<std::vector<HistoryRow>, DbError> read_history(std::string_view sql) = 0;
};

class MigrationRunner {
 public:
  MigrationRunner(Dialect dialect, std::vector<EmbeddedMigration> catalogue, std::string table);

  void set_table_name(std::string table) { table_ = std::move(table); }
  std::expected<MigrationReport, MigrationError> run(MigrationConnection& conn) const;

 private:
  Dialect dialect_;
  std::vector<EmbeddedMigration> catalogue_;
  std::string table_;
};

std::expected<MigrationRunner, MigrationError> sqlite_migrations();
std::expected<MigrationRunner, MigrationError> postgres_migrations();

// "1,3,4" for the timing log.
std::string applied_versions_text(const MigrationReport& report);

}  // namespace rodad::store
