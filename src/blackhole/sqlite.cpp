// The deny-list on SQLite. Every body runs inline on the calling thread and holds the engine's
// connection lock for its whole operation. Instants are stored as RFC 3339 text with "+00:00" and
// the fewest of 0, 3, 6 or 9 fraction digits (records.h), so the expiry sweep compares text.
#include <fmt/format.h>

#include "blackhole/store.h"
#include "codec/sqlite_row.h"
#include "store/sqlite_backend.h"

namespace rodad::blackhole {
namespace {

using codec::SqliteRow;
using store::SqliteConn;
using store::SqliteStmt;
namespace f = errors::federation;

FederationError backend_error(std::string_view label, std::string_view detail) {
  return f::Backend{fmt::format("{}: {}", label, detail)};
}

// Columns are read by position: the numbers 0 to 5 follow the SELECT in `list`, and the two must
// change together. The error goes up without a label, which `list` adds.
std::expected<BlackholeRecord, codec::SqliteError> rule_from_row(const SqliteRow& row) {
  BlackholeRecord r;
  auto id = row.blob(0);
  if (!id) return std::unexpected(id.error());
  r.identity_hash = std::move(*id);
  // A stored time that does not parse fails the read; a made-up time would be listed, and hashed
  // again by the next revision, as if someone had written it.
  auto until = row.opt_time(1);
  if (!until) return std::unexpected(until.error());
  r.until = *until;
  auto reason = row.opt_text(2);
  if (!reason) return std::unexpected(reason.error());
  r.reason = std::move(*reason);
  auto added = row.time(3);
  if (!added) return std::unexpected(added.error());
  r.added_at = *added;
  auto hits = row.i64(4);
  if (!hits) return std::unexpected(hits.error());
  r.hits = *hits;
  auto hash = row.text(5);
  if (!hash) return std::unexpected(hash.error());
  r.vazariv_row_hash = std::move(*hash);
  return r;
}

void bind_identity(SqliteStmt& s, crypto::ByteView identity_hash) { s.bind_blob(1, identity_hash); }

// Each operation runs as one callback given to `with_conn`. Statements are prepared inside it and
// end with it, so none is used after the connection is handed back. The back-end is held by
// reference and must outlive the object.
class SqliteRules final : public BlackholeRules {
 public:
  explicit SqliteRules(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<std::vector<BlackholeRecord>, FederationError> list() override {
    constexpr std::string_view kLabel = "blackhole_list sqlite";
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<BlackholeRecord>, FederationError> {
      auto s = SqliteStmt::prepare(conn,
                                   "SELECT identity_hash, until, reason, added_at, hits, vazariv_row_hash FROM "
                                   "blackhole_rules ORDER BY added_at ASC");
      if (!s) return std::unexpected(backend_error(kLabel, s.error()));
      std::vector<BlackholeRecord> rules;
      int rc;
      // `step` gives SQLITE_ROW for each row and SQLITE_DONE after the last; any other code is a
      // failure, and the rules read so far are dropped rather than returned as a full list.
      while ((rc = s->step()) == SQLITE_ROW) {
        auto rule = rule_from_row(SqliteRow(s->get()));
        if (!rule) return std::unexpected(backend_error(kLabel, rule.error().message()));
        rules.push_back(std::move(*rule));
      }
      if (rc != SQLITE_DONE) return std::unexpected(backend_error(kLabel, conn.errmsg()));
      return rules;
    });
  }

  std::expected<void, FederationError> upsert(crypto::ByteView identity_hash, const std::optional<Instant>& until,
                                              const std::optional<std::string>& reason, Instant now) override {
    constexpr std::string_view kLabel = "blackhole_upsert sqlite";
    // The expiry goes down in two forms, the text to store and the instant to hash. Nine fraction
    // digits fit in the text, so unlike on PostgreSQL it is not cut to microseconds first.
    const std::optional<std::string> until_text =
        until ? std::optional(sqlite_time_text(*until)) : std::nullopt;
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<void, FederationError> {
      // The read decides between INSERT and UPDATE, so the write lock is taken before it: a
      // deferred transaction that upgrades after another writer committed fails at once.
      if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun)
        return std::unexpected(backend_error(kLabel, begun.error()));
      auto result = write_rule(conn, identity_hash, until, until_text, reason, now);
      if (result) {
        if (auto done = conn.exec("COMMIT"); !done) result = std::unexpected(backend_error(kLabel, done.error()));
      }
      // After a COMMIT that worked no transaction is left and this does nothing. A failed write or
      // COMMIT can leave one open, which would make the next BEGIN on this connection fail; SQLite
      // ends some failed transactions by itself, hence the question first.
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      return result;
    });
  }

  // An identity without a rule is no error, since the number of deleted rows is not looked at.
  std::expected<void, FederationError> remove(crypto::ByteView identity_hash) override {
    return by_identity("DELETE FROM blackhole_rules WHERE identity_hash = ?1", identity_hash,
                       "blackhole_remove sqlite");
  }

  // The addition happens inside the statement, so no earlier read of `hits` can go stale.
  std::expected<void, FederationError> record_hit(crypto::ByteView identity_hash) override {
    return by_identity("UPDATE blackhole_rules SET hits = hits + 1 WHERE identity_hash = ?1", identity_hash,
                       "blackhole_record_hit sqlite");
  }

  std::expected<std::uint64_t, FederationError> prune_expired(Instant now) override {
    constexpr std::string_view kLabel = "blackhole_prune_expired sqlite";
    // In byte order '+' comes before '.' and before the digits, so `12:00:00+00:00` sorts before
    // `12:00:00.500+00:00`, and that before `12:00:00.500250+00:00`. A 'Z' suffix would sort after
    // both and break the comparison.
    const std::string cutoff = sqlite_time_text(now);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::uint64_t, FederationError> {
      auto s = SqliteStmt::prepare(conn, "DELETE FROM blackhole_rules WHERE until IS NOT NULL AND until < ?1");
      if (!s) return std::unexpected(backend_error(kLabel, s.error()));
      s->bind(1, cutoff);
      if (s->step() != SQLITE_DONE) return std::unexpected(backend_error(kLabel, conn.errmsg()));
      // Still under the lock, so the count is that of this DELETE and not of another thread's
      // statement.
      return static_cast<std::uint64_t>(conn.changes());
    });
  }

 private:
  // Needs the caller's open write transaction, which keeps the row as the SELECT found it until
  // the write. The hash therefore fits at once, and the correction that PostgreSQL's `write_rule`
  // makes has no counterpart here.
  static std::expected<void, FederationError> write_rule(SqliteConn& conn, crypto::ByteView identity_hash,
                                                         const std::optional<Instant>& until,
                                                         const std::optional<std::string>& until_text,
                                                         const std::optional<std::string>& reason, Instant now) {
    constexpr std::string_view kLabel = "blackhole_upsert sqlite";
    auto existing = SqliteStmt::prepare(conn, "SELECT added_at FROM blackhole_rules WHERE identity_hash = ?1");
    if (!existing) return std::unexpected(backend_error(kLabel, existing.error()));
    bind_identity(*existing, identity_hash);
    const int rc = existing->step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(backend_error(kLabel, conn.errmsg()));
    const bool found = rc == SQLITE_ROW;
    Instant added_at = now;
    if (found) {
      auto stored = SqliteRow(existing->get()).time(0);
      if (!stored) return std::unexpected(backend_error(kLabel, stored.error().message()));
      added_at = *stored;
    }
    // `added_at` is taken out before this, because the reset ends the SELECT and its row with it;
    // without the reset the SELECT would still be active during the write.
    existing->reset();
    const std::string hash = blackhole_row_hash(identity_hash, until, reason, added_at);
    // The numbers differ: ?4 is the hash in the UPDATE but `added_at` in the INSERT, whose hash is
    // ?5. The binds below choose by the same `found`. The UPDATE leaves `added_at` and `hits`
    // alone.
    auto s = SqliteStmt::prepare(conn, found ? "UPDATE blackhole_rules SET until = ?2, reason = ?3, vazariv_row_hash = "
                                               "?4 WHERE identity_hash = ?1"
                                             : "INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, "
                                               "hits, vazariv_row_hash) VALUES (?1, ?2, ?3, ?4, 0, ?5)");
    if (!s) return std::unexpected(backend_error(kLabel, s.error()));
    bind_identity(*s, identity_hash);
    s->bind(2, until_text);
    s->bind(3, reason);
    if (found) {
      s->bind(4, hash);
    } else {
      s->bind(4, sqlite_time_text(added_at));
      s->bind(5, hash);
    }
    if (s->step() != SQLITE_DONE) return std::unexpected(backend_error(kLabel, conn.errmsg()));
    return {};
  }

  // `sql` must take the identity as ?1 and nothing else. No transaction is opened here, so the
  // single statement commits by itself when it finishes.
  std::expected<void, FederationError> by_identity(std::string_view sql, crypto::ByteView identity_hash,
                                                   std::string_view label) {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<void, FederationError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(backend_error(label, s.error()));
      bind_identity(*s, identity_hash);
      if (s->step() != SQLITE_DONE) return std::unexpected(backend_error(label, conn.errmsg()));
      return {};
    });
  }

  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<BlackholeRules> sqlite_blackhole_rules(store::SqliteBackend& backend) {
  return std::make_unique<SqliteRules>(backend);
}

}  // namespace rodad::blackhole
