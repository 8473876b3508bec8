// The deny-list on PostgreSQL. Each body takes one client with the retrying checkout; the single
// statements run in autocommit mode, the upsert in a transaction of its own. PostgreSQL keeps
// instants to the microsecond, so the upsert cuts the expiry to that before it hashes and stores
// it: the hash must cover what a later read gives back.
#include <chrono>

#include <fmt/format.h>

#include "blackhole/store.h"
#include "codec/pg_column.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "store/commit_outcome.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::blackhole {
namespace {

using codec::PgRow;
using store::DbError;
using store::PgConn;
using store::PgParams;
namespace f = errors::federation;
namespace pg_type = store::pg_type;

// For reads and for the upsert's statements before its COMMIT; a statement that commits goes
// through `pg_commit_statement_text` instead, since its failure can leave the outcome open.
FederationError backend_error(std::string_view label, const DbError& e) {
  return f::Backend{fmt::format("{}: {}", label, e.text())};
}

std::string time_param(Instant t) { return time::format_rfc3339(t, time::Suffix::z, time::Fraction::trimmed); }

// The hash goes as bytea's hex input, `\x` and two digits per byte, so 16 bytes become 34
// characters. It is $1 in each statement here that takes it; callers append the parameters that
// follow.
PgParams identity_param(crypto::ByteView identity_hash) {
  PgParams p;
  p.text("\\x" + crypto::hex_encode(identity_hash), pg_type::bytea);
  return p;
}

// Columns are found by name, so the SELECT may reorder them but must keep all six. The first one
// that does not decode ends the read.
std::expected<BlackholeRecord, FederationError> rule_from_row(const PgRow& row) {
  BlackholeRecord r;
  auto id = codec::pg_column_fed<crypto::Bytes>(row, "identity_hash");
  if (!id) return std::unexpected(std::move(id.error()));
  r.identity_hash = std::move(*id);
  auto until = codec::pg_column_fed<std::optional<Instant>>(row, "until");
  if (!until) return std::unexpected(std::move(until.error()));
  r.until = *until;
  auto reason = codec::pg_column_fed<std::optional<std::string>>(row, "reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  r.reason = std::move(*reason);
  auto added = codec::pg_column_fed<Instant>(row, "added_at");
  if (!added) return std::unexpected(std::move(added.error()));
  r.added_at = *added;
  auto hits = codec::pg_column_fed<std::int64_t>(row, "hits");
  if (!hits) return std::unexpected(std::move(hits.error()));
  r.hits = *hits;
  auto hash = codec::pg_column_fed<std::string>(row, "vazariv_row_hash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  r.vazariv_row_hash = std::move(*hash);
  return r;
}

// Holds nothing but a reference to the back-end, which must outlive it. Each public operation
// checks out its own client and keeps it until it returns, so two calls share no transaction.
class PostgresRules final : public BlackholeRules {
 public:
  explicit PostgresRules(store::PostgresBackend& backend) : backend_(backend) {}

  std::expected<std::vector<BlackholeRecord>, FederationError> list() override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client,
                                    "SELECT identity_hash, until, reason, added_at, hits, vazariv_row_hash FROM "
                                    "reruzuver.blackhole_rules ORDER BY added_at ASC");
    if (!result) return std::unexpected(backend_error("blackhole_list", result.error()));
    std::vector<BlackholeRecord> rules;
    const int rows = PQntuples(result->get());
    rules.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      auto rule = rule_from_row({result->get(), i});
      if (!rule) return std::unexpected(std::move(rule.error()));
      rules.push_back(std::move(*rule));
    }
    return rules;
  }

  std::expected<void, FederationError> upsert(crypto::ByteView identity_hash, const std::optional<Instant>& until,
                                              const std::optional<std::string>& reason, Instant now) override {
    // An expiry ending in .123456789 is stored and hashed as .123456. `now` is not cut here: it
    // must come in whole microseconds, or a first insert would store a hash that has to be
    // corrected at once.
    const std::optional<Instant> stored_until =
        until ? std::optional(codec::truncate_to_micros(*until)) : std::nullopt;
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    PgConn& conn = **client;
    // The transaction hides the row from other connections until its hash fits the `added_at` it
    // holds; without it a reader could meet the row between the write and the correction in
    // `write_rule`.
    if (auto begun = conn.exec("BEGIN"); !begun)
      return std::unexpected(backend_error("blackhole_upsert begin tx", begun.error()));
    auto written = write_rule(conn, identity_hash, stored_until, reason, now);
    // The rollback's own result is dropped so that the caller gets the first error; it is there to
    // keep the client from going back with the transaction open.
    if (!written) {
      (void)conn.exec("ROLLBACK");
      return written;
    }
    // If the connection breaks here, the rule may already be stored, so the text is built from the
    // commit error and the connection rather than by `backend_error`.
    if (auto done = conn.exec("COMMIT"); !done)
      return std::unexpected(FederationError(
          f::Backend{store::pg_commit_statement_text("blackhole_upsert commit", done.error(), conn.get())}));
    return {};
  }

  // Removing an identity that has no rule succeeds: `by_identity` does not look at the number of
  // rows changed.
  std::expected<void, FederationError> remove(crypto::ByteView identity_hash) override {
    return by_identity("DELETE FROM reruzuver.blackhole_rules WHERE identity_hash = $1", identity_hash,
                       "blackhole_remove");
  }

  // The server does the addition, so two hits counted at once on different connections both land.
  // An identity without a rule gets none, and the call still succeeds.
  std::expected<void, FederationError> record_hit(crypto::ByteView identity_hash) override {
    return by_identity("UPDATE reruzuver.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1",
                       identity_hash, "blackhole_record_hit");
  }

  std::expected<std::uint64_t, FederationError> prune_expired(Instant now) override {
    // Stored expiries are whole microseconds, so "before now" is "before now rounded up to the
    // next microsecond"; handing PostgreSQL the nanoseconds would let it round them away.
    PgParams p;
    // With now at .0000012 the cutoff becomes .000002, and a rule that expired at .000001 goes.
    // Rounded to .000001 instead, the strict `<` would keep that rule. Rules without an expiry
    // never match.
    p.text(time_param(std::chrono::ceil<std::chrono::microseconds>(now)), pg_type::timestamptz);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result =
        store::pg_execute(**client, "DELETE FROM reruzuver.blackhole_rules WHERE until IS NOT NULL AND until < $1", p);
    if (!result)
      return std::unexpected(
          f::Backend{store::pg_commit_statement_text("blackhole_prune_expired", result.error(), (*client)->get())});
    return store::pg_affected_rows(result->get());
  }

 private:
  // The existence read only foretells the row the write meets: a removal or a first upsert of
  // the same identity on another connection may commit between the two. The write is therefore
  // one statement that inserts or revises whatever it meets, and the row it leaves (locked until
  // the commit) has its hash recomputed when the stored `added_at` is not the one foretold.
  static std::expected<void, FederationError> write_rule(PgConn& conn, crypto::ByteView identity_hash,
                                                         const std::optional<Instant>& until,
                                                         const std::optional<std::string>& reason, Instant now) {
    auto existing = store::pg_execute(conn, "SELECT added_at FROM reruzuver.blackhole_rules WHERE identity_hash = $1",
                                      identity_param(identity_hash));
    if (!existing) return std::unexpected(backend_error("blackhole_upsert existence", existing.error()));
    const bool found = PQntuples(existing->get()) > 0;
    Instant foretold = now;
    if (found) {
      auto stored = codec::pg_column_fed<Instant>({existing->get(), 0}, "added_at");
      if (!stored) return std::unexpected(std::move(stored.error()));
      foretold = *stored;
    }
    // The label tells what the read saw; the statement may still have taken the other branch.
    const std::string_view label = found ? "blackhole_upsert update" : "blackhole_upsert insert";
    // Order matters: these calls fill $1 to $6 in turn, so an absent expiry or reason still takes
    // its place as a typed null.
    PgParams p = identity_param(identity_hash);
    if (until) p.text(time_param(*until), pg_type::timestamptz);
    else p.null(pg_type::timestamptz);
    if (reason) p.text(*reason, pg_type::text);
    else p.null(pg_type::text);
    // $5 is for the insert, whose `added_at` is `now`; $6 is for the conflict branch, whose
    // `added_at` stays as stored. When the read found nothing, the two are equal.
    p.text(time_param(now), pg_type::timestamptz)
        .text(blackhole_row_hash(identity_hash, until, reason, now), pg_type::text)
        .text(blackhole_row_hash(identity_hash, until, reason, foretold), pg_type::text);
    // On conflict `added_at` and `hits` are left alone, so revising a rule keeps its age and its
    // count. DO UPDATE has no condition, so a successful statement returns one row, and row 0
    // below exists.
    auto written = store::pg_execute(conn,
                                     "INSERT INTO reruzuver.blackhole_rules (identity_hash, until, reason, added_at, "
                                     "hits, vazariv_row_hash) VALUES ($1, $2, $3, $4, 0, $5) "
                                     "ON CONFLICT (identity_hash) DO UPDATE SET until = EXCLUDED.until, "
                                     "reason = EXCLUDED.reason, vazariv_row_hash = $6 "
                                     "RETURNING added_at, vazariv_row_hash",
                                     p);
    if (!written) return std::unexpected(backend_error(label, written.error()));
    auto added_at = codec::pg_column_fed<Instant>({written->get(), 0}, "added_at");
    if (!added_at) return std::unexpected(std::move(added_at.error()));
    auto hashed = codec::pg_column_fed<std::string>({written->get(), 0}, "vazariv_row_hash");
    if (!hashed) return std::unexpected(std::move(hashed.error()));
    // Say the read finds no rule, `now` is T2, and another connection then commits one added at
    // T1. The write meets it, keeps T1 and stores $6, a hash over T2; the hash over T1 differs and
    // is written below. If instead a rule read with T1 is removed before the write, the insert
    // stores T2 with $5, which already fits.
    const std::string hash = blackhole_row_hash(identity_hash, until, reason, *added_at);
    if (*hashed == hash) return {};
    PgParams fix = identity_param(identity_hash);
    fix.text(hash, pg_type::text);
    auto fixed = store::pg_execute(
        conn, "UPDATE reruzuver.blackhole_rules SET vazariv_row_hash = $2 WHERE identity_hash = $1", fix);
    if (!fixed) return std::unexpected(backend_error("blackhole_upsert update", fixed.error()));
    return {};
  }

  // `sql` must take the identity as $1 and nothing else.
  std::expected<void, FederationError> by_identity(const char* sql, crypto::ByteView identity_hash,
                                                   std::string_view label) {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    // The statement commits by itself: without the server's answer, the row may be changed.
    auto result = store::pg_execute(**client, sql, identity_param(identity_hash));
    if (!result)
      return std::unexpected(
          FederationError(f::Backend{store::pg_commit_statement_text(label, result.error(), (*client)->get())}));
    return {};
  }

  // The checkout's failure text is the whole detail.
  std::expected<store::PooledClient, FederationError> checkout() {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(FederationError(f::Backend{std::move(client.error())}));
    return std::move(*client);
  }

  store::PostgresBackend& backend_;
};

}  // namespace

std::unique_ptr<BlackholeRules> postgres_blackhole_rules(store::PostgresBackend& backend) {
  return std::make_unique<PostgresRules>(backend);
}

}  // namespace rodad::blackhole
