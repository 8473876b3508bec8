// The registry statements on SQLite, each alone under autocommit on the calling thread, holding
// the engine's connection lock. Times are six-digit RFC 3339 text with "Z", so the liveness test
// compares text in time order (through SQLITE_TIME_ORDER, as a long ttl carries an expiry past
// 9999); metadata is the compact text of the parsed value, object keys in byte order.
#include <fmt/format.h>

#include "codec/agent_record.h"
#include "codec/record_rows.h"
#include "occurrence_registry/registry.h"
#include "store/keyset.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/sqlite_backend.h"

namespace rodad::occurrence_registry {
namespace {

using namespace store::sqlite_record_names;

// The numbers in the placeholders are the indexes that upsert binds, so a change to the column
// list must be made in both places.
constexpr const char* kUpsert =
    "INSERT INTO reruzuver_occurrence_registry (occurrence_id, identity, registered_at, last_heartbeat, expires_at, "
    "metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (occurrence_id) DO UPDATE SET identity = "
    "excluded.identity, registered_at = excluded.registered_at, last_heartbeat = excluded.last_heartbeat, "
    "expires_at = excluded.expires_at, metadata = excluded.metadata";
// Matches on the id alone, whether or not the row has expired, and leaves identity, registered_at
// and metadata as they were.
constexpr const char* kRenew =
    "UPDATE reruzuver_occurrence_registry SET last_heartbeat = ?2, expires_at = ?3 WHERE occurrence_id = ?1";
constexpr const char* kRemove = "DELETE FROM reruzuver_occurrence_registry WHERE occurrence_id = ?1";
// Both sides of the comparison go through the same ordering expression; wrapping only one would
// compare unlike values. The test is strict, so a row whose expiry equals now is not listed. The
// macro's result is joined to its neighbours as adjacent string literals, so its argument must be
// literal text.
constexpr const char* kLive =
    "SELECT occurrence_id, identity, registered_at, last_heartbeat, expires_at, metadata FROM "
    "reruzuver_occurrence_registry WHERE identity = ?1 AND " SQLITE_TIME_ORDER("expires_at") " > " SQLITE_TIME_ORDER(
        "?2") " ORDER BY occurrence_id";

// Being a constant, the classifier can be a template argument; the error mapper and the write and
// row helpers below all take this one, so a given SQLite failure is classed alike wherever it
// arises.
constexpr store::SqliteClassifier<OccurrenceError> kClassify = &store::record_sqlite_key_error<OccurrenceError>;
constexpr const auto& sqlite_error = store::record_sqlite_error_of<OccurrenceError, kClassify>;

// Columns first, then the three times, then the metadata text.
std::expected<OccurrenceRecord, OccurrenceError> record_from_row(const SqliteRow& row) {
  codec::SqliteRecordRow<OccurrenceError> rd(row);
  OccurrenceRecord o;
  o.occurrence_id = rd.text("occurrence_id");
  o.identity = rd.text("identity");
  // The time columns are first read as text and parsed further down; both kinds of failure gather
  // in the reader and are tested together.
  const std::string registered = rd.text("registered_at");
  const std::string heartbeat = rd.text("last_heartbeat");
  const std::string expires = rd.text("expires_at");
  const auto metadata = rd.opt_text("metadata");
  o.registered_at = rd.time(registered);
  o.last_heartbeat = rd.time(heartbeat);
  o.expires_at = rd.time(expires);
  // Tested before the metadata is parsed, so a bad column is reported ahead of bad metadata.
  if (rd.failed()) return std::unexpected(rd.take());
  // A NULL column leaves the member empty, while the stored text null parses to a present JSON
  // null. Text that does not parse fails the row instead of passing as absent metadata.
  if (metadata) {
    auto v = json::parse(*metadata);
    if (!v)
      return std::unexpected(OccurrenceError(r::Backend{fmt::format("decode metadata: {}", v.error().to_string())}));
    o.metadata = std::move(*v);
  }
  return o;
}

// Runs a bound write to its end: whether it changed a row.
std::expected<bool, OccurrenceError> changed(SqliteConn& conn, SqliteStmt& s, std::string_view label) {
  return store::sqlite_changed<OccurrenceError, kClassify>(conn, s, label);
}

// Holds a reference to the backend, which must outlive the instance. Each method does its work
// inside with_conn, so the statement is prepared, run and destroyed within that one callback.
class SqliteRegistry final : public RegistryStore {
 public:
  explicit SqliteRegistry(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<void, OccurrenceError> upsert(std::string_view occurrence_id, std::string_view identity, Instant now,
                                              Instant expires_at, const std::optional<json::Value>& metadata) override {
    // The texts are made before with_conn, so formatting and JSON encoding add nothing to the time
    // the connection lock is held. As locals of the method they also outlive the statement that
    // binds them.
    const std::string now_text = store::sqlite_time_text(now);
    const std::string expires_text = store::sqlite_time_text(expires_at);
    const std::optional<std::string> metadata_text = codec::agent::encode_json_column(metadata);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<void, OccurrenceError> {
      constexpr std::string_view kLabel = "register_occurrence";
      auto s = SqliteStmt::prepare(conn, kUpsert);
      if (!s) return std::unexpected(sqlite_error(kLabel, conn, s.error()));
      s->bind(1, occurrence_id);
      s->bind(2, identity);
      // The same text fills registered_at and last_heartbeat, so the two are equal until the first
      // heartbeat.
      s->bind(3, now_text);
      s->bind(4, now_text);
      s->bind(5, expires_text);
      // metadata_text is an optional; without a value it must reach the column as NULL, which is
      // what clears earlier metadata on a replacement.
      s->bind(6, metadata_text);
      // The flag for a changed row is dropped, since inserting and replacing both count as
      // success; only a failure is passed on.
      auto done = changed(conn, *s, kLabel);
      if (!done) return std::unexpected(std::move(done.error()));
      return {};
    });
  }

  std::expected<bool, OccurrenceError> renew(std::string_view occurrence_id, Instant now, Instant expires_at) override {
    const std::string now_text = store::sqlite_time_text(now);
    const std::string expires_text = store::sqlite_time_text(expires_at);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, OccurrenceError> {
      constexpr std::string_view kLabel = "heartbeat_occurrence";
      auto s = SqliteStmt::prepare(conn, kRenew);
      if (!s) return std::unexpected(sqlite_error(kLabel, conn, s.error()));
      s->bind(1, occurrence_id);
      s->bind(2, now_text);
      s->bind(3, expires_text);
      // False here means the id matched no row, which tells the caller that the occurrence has to
      // register again.
      return changed(conn, *s, kLabel);
    });
  }

  std::expected<bool, OccurrenceError> remove(std::string_view occurrence_id) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, OccurrenceError> {
      constexpr std::string_view kLabel = "deregister_occurrence";
      auto s = SqliteStmt::prepare(conn, kRemove);
      if (!s) return std::unexpected(sqlite_error(kLabel, conn, s.error()));
      s->bind(1, occurrence_id);
      return changed(conn, *s, kLabel);
    });
  }

  std::expected<std::vector<OccurrenceRecord>, OccurrenceError> live(std::string_view identity, Instant now) override {
    const std::string now_text = store::sqlite_time_text(now);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<OccurrenceRecord>, OccurrenceError> {
      auto s = SqliteStmt::prepare(conn, kLive);
      // Preparing and stepping carry different labels, so an error shows which of the two stages
      // failed.
      if (!s) return std::unexpected(sqlite_error("list_live_occurrences prepare", conn, s.error()));
      s->bind(1, identity);
      s->bind(2, now_text);
      // Rows are turned into records inside the callback because SQLite's column data belongs to
      // the statement and is valid only until it moves on or is finalized. The records own their
      // strings and can leave the lock.
      return store::sqlite_rows<OccurrenceRecord, OccurrenceError, kClassify>(
          conn, *s, "list_live_occurrences row", [](const SqliteStmt& st) { return record_from_row(SqliteRow(st.get())); });
    });
  }

 private:
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<RegistryStore> sqlite_registry_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteRegistry>(backend);
}

}  // namespace rodad::occurrence_registry
