/*
 * Turns a listing request into one SQL select in the dialect of the engine's store, runs it and
 * decodes the rows into a page. Both listings go through run_list, which checks the limit, has
 * build collect the conditions and their values in a Statement, and hands that to list_sqlite or
 * list_pg. Those add the order and the limit, bind the values in the order they were collected and
 * decode row by row. Placeholders are positions in that list, so a condition and its value must be
 * added together, and the limit is bound last.
 */
#include "engine/attestation_lists.h"

#include <variant>

#include <fmt/format.h>

#include "federation/directory/rows.h"
#include "json/writer.h"
#include "store/keyset.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::engine {

namespace rd = errors::read;

namespace {

// The id has to stay the first column in both selects: the list functions read column 0 as the key
// of the last row.
constexpr std::string_view kSqliteSelect =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, vazariv_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at, sent_attestation_id FROM federation_attestations";
// The aliases keep the column names of the SQLite select over the casts.
constexpr std::string_view kPgSelect =
    "SELECT attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "
    "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "vazariv_row_hash, subject_key_ids, withdraws_admission_rule::int4 AS withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at, sent_attestation_id::text AS sent_attestation_id FROM reruzuver.federation_attestations";

enum class Dialect : std::uint8_t { sqlite, postgres };

// A parameter as each dialect binds it: times as the store keeps them (SQLite text, PostgreSQL
// timestamptz), a group's key ids as one text array on PostgreSQL.
using Param = std::variant<std::string, double, codec::Instant, std::vector<std::string>>;

// The conditions and their parameters, built side by side: a placeholder is the 1-based position
// its value takes in the parameter list.
class Statement {
 public:
  explicit Statement(Dialect dialect) : dialect_(dialect) {}

  // The placeholder of a new parameter.
  std::string bind(Param value) {
    // The size after the push is the new value's position: with two values already held, the third
    // gets "$3" on PostgreSQL and "?3" on SQLite.
    params_.push_back(std::move(value));
    return placeholder(params_.size());
  }
  // Both forms carry a number, so one bound value can be named several times in the statement.
  std::string placeholder(std::size_t n) const { return (dialect_ == Dialect::postgres ? "$" : "?") + std::to_string(n); }
  void where(std::string condition) { conditions_.push_back(std::move(condition)); }
  std::size_t bound() const { return params_.size(); }

  const std::vector<std::string>& conditions() const { return conditions_; }
  const std::vector<Param>& params() const { return params_; }

 private:
  Dialect dialect_;
  std::vector<std::string> conditions_;
  std::vector<Param> params_;
};

// LIKE reads "%", "_" and its escape character as wildcards; escaped, a prefix matches itself.
std::string like_prefix(std::string_view prefix) {
  // Example: the prefix a_b% becomes a\_b\%%, where only the last "%" is a wildcard.
  std::string out;
  out.reserve(prefix.size() + 1);
  for (const char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Joins the filter, the read scope and the cursor into conditions that all must hold. A filter
// field that is not set adds nothing, while the scope condition is added for every caller, so the
// WHERE clause is never left empty. An unsupported cursor version is the one failure.
std::expected<Statement, errors::ReadError> build(Dialect dialect, const federation::AttestationFilter& f,
                                                  const std::optional<verify::AttestationCursor>& cursor,
                                                  const scope::CallerScope& caller) {
  const bool pg = dialect == Dialect::postgres;
  if (cursor && cursor->version != "v1")
    return std::unexpected(rd::InvalidCursor{
        pg ? fmt::format("AttestationCursor version {} unsupported; v0.5.5 ships v1", cursor->version)
           : fmt::format("AttestationCursor version {} unsupported; v1 only", cursor->version)});
  Statement st(dialect);
  if (f.attesting_key_id) st.where("attesting_key_id = " + st.bind(*f.attesting_key_id));
  if (f.attested_key_id) st.where("attested_key_id = " + st.bind(*f.attested_key_id));
  if (f.attestation_type) st.where("attestation_type = " + st.bind(*f.attestation_type));
  // Three cases: true asks for completed rows, false for pending ones, and an unset field lists
  // both.
  if (f.pqc_completed) st.where(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  // An empty list must add no condition, as it would otherwise produce "()", which is not valid
  // SQL. A row without a dimension yields NULL here and matches no prefix, not even an empty one.
  if (!f.dimension_prefixes.empty()) {
    std::vector<std::string> any;
    for (const auto& prefix : f.dimension_prefixes) {
      if (pg) {
        // PostgreSQL's LIKE compares case-sensitively, its escape character being the backslash.
        any.push_back("attestation_envelope->>'dimension' LIKE " + st.bind(like_prefix(prefix)));
      } else {
        // SQLite's LIKE folds ASCII case; the bytes of the prefix are compared instead.
        const std::string p = st.bind(prefix);
        // On a BLOB, substr and length count bytes, not characters, so a prefix with a two-byte
        // letter is still cut at the right place. The value is bound once and named twice by its
        // number.
        any.push_back(fmt::format(
            "substr(CAST(json_extract(attestation_envelope, '$.dimension') AS BLOB), 1, length(CAST({0} AS BLOB))) = "
            "CAST({0} AS BLOB)",
            p));
      }
    }
    // The parentheses keep the OR together; without them the AND that joins the conditions would
    // bind tighter and let rows past the other filters.
    st.where(fmt::format("({})", fmt::join(any, " OR ")));
  }
  if (f.valid_at) {
    // Validity includes its start and excludes its end: a row asserted exactly at this time
    // counts, one expiring exactly then does not, and one without an expiry never ends.
    const std::string at = st.bind(*f.valid_at);
    st.where(fmt::format("(asserted_at <= {0} AND (expires_at IS NULL OR expires_at > {0}))", at));
  }
  // The floor is inclusive, and a row without a weight never meets it, not even a floor of 0. The
  // format text is chosen at run time, hence fmt::runtime.
  if (f.confidence_floor)
    st.where(fmt::format(fmt::runtime(pg ? "(weight IS NOT NULL AND weight::float8 >= {})"
                                         : "(weight IS NOT NULL AND weight >= {})"),
                         st.bind(*f.confidence_floor)));
  // On PostgreSQL the "?" is the jsonb operator that tests for a string among an array's elements,
  // not a placeholder.
  if (f.subject_key_id)
    st.where(fmt::format(fmt::runtime(pg ? "(subject_key_ids ? {})"
                                         : "EXISTS (SELECT 1 FROM json_each(subject_key_ids) WHERE value = {})"),
                         st.bind(*f.subject_key_id)));
  // The scope's fragment numbers its own placeholders, so it must know how many values come
  // before: after two bound filters its first value is number 3. Nothing may be bound between this
  // count and the scope's values.
  const int offset = static_cast<int>(st.bound());
  if (pg) {
    auto scoped = scope::bind_read_scope_pg(caller, "attested_key_id", offset);
    st.where(std::move(scoped.fragment));
    for (auto& p : scoped.params) {
      if (auto* text = std::get_if<std::string>(&p)) st.bind(std::move(*text));
      else st.bind(std::move(std::get<std::vector<std::string>>(p)));
    }
  } else {
    auto scoped = scope::bind_read_scope_sqlite(caller, "attested_key_id", offset);
    st.where(std::move(scoped.fragment));
    for (auto& p : scoped.params) st.bind(std::move(p));
  }
  // The pair compares by time first and by id on equal times. A cursor at (10:00, b) lets (10:00,
  // a) and (09:59, z) through but neither itself nor (10:00, c). The comparison must match the
  // ORDER BY of the list functions, or pages would repeat or skip rows.
  if (cursor) {
    const std::string at = st.bind(cursor->last_asserted_at);
    const std::string id = st.bind(cursor->last_attestation_id);
    // Compared as bytes: the uuid's text form orders as the uuid does, under any collation.
    st.where(pg ? fmt::format("(asserted_at, attestation_id::text COLLATE \"C\") < ({}, {} COLLATE \"C\")", at, id)
                : fmt::format("(asserted_at, attestation_id) < ({}, {})", at, id));
  }
  return st;
}

AttestationPage list_sqlite(store::SqliteBackend& db, const Statement& st, std::int64_t limit, std::string_view label) {
  // Stored times are written in one text form, whose order is time order.
  const std::string sql = fmt::format("{} WHERE {} ORDER BY asserted_at DESC, attestation_id DESC LIMIT ?{}",
                                      kSqliteSelect, fmt::join(st.conditions(), " AND "), st.bound() + 1);
  return db.with_conn([&](store::SqliteConn& conn) -> AttestationPage {
    auto s = store::SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(rd::Backend{fmt::format("{} prepare: {}", label, s.error())});
    // SQLite numbers parameters from 1. After the loop the index is one past the collected values,
    // the number the LIMIT placeholder was given: with five values, both are 6.
    int i = 1;
    for (const auto& p : st.params()) {
      if (const auto* text = std::get_if<std::string>(&p)) s->bind(i, std::string_view(*text));
      else if (const auto* real = std::get_if<double>(&p)) s->bind(i, *real);
      else if (const auto* at = std::get_if<codec::Instant>(&p)) s->bind(i, federation::store_time_text(*at));
      else return std::unexpected(rd::Backend{fmt::format("{} query: parameter {} has no SQLite form", label, i)});
      ++i;
    }
    s->bind(i, limit);
    federation::KeysetRows<codec::Attestation> out;
    int rc;
    // Only SQLITE_DONE means that the rows are complete. Any other end fails the whole page, since
    // a shortened one would read as the end of the listing.
    while ((rc = s->step()) == SQLITE_ROW) {
      auto row = federation::attestation_from_sqlite(codec::SqliteRow(s->get()));
      if (!row) return std::unexpected(rd::Backend{fmt::format("{} row: {}", label, row.error())});
      out.items.push_back(std::move(*row));
      // Overwritten on each row, so it ends as the key of the last one.
      out.last_key = s->text(0);  // the stored id, first in the select
    }
    if (rc != SQLITE_DONE) return std::unexpected(rd::Backend{fmt::format("{} row: {}", label, conn.errmsg())});
    return out;
  });
}

AttestationPage list_pg(store::PostgresBackend& db, const Statement& st, std::int64_t limit, std::string_view label) {
  store::PgParams params;
  for (const auto& p : st.params()) {
    // Times are sent typed as timestamptz, so they compare as times; the last branch takes the one
    // kind left, the list of key ids.
    if (const auto* text = std::get_if<std::string>(&p)) params.text(*text);
    else if (const auto* real = std::get_if<double>(&p)) params.real(*real);
    else if (const auto* at = std::get_if<codec::Instant>(&p)) params.text(store::pg_time_text(*at), store::pg_type::timestamptz);
    else params.text_array(std::get<std::vector<std::string>>(p));
  }
  // Added after the collected values, to match the LIMIT placeholder numbered bound() + 1 below.
  params.integer(limit, store::pg_type::int8);
  const std::string sql =
      fmt::format("{} WHERE {} ORDER BY asserted_at DESC, attestation_id::text COLLATE \"C\" DESC LIMIT ${}", kPgSelect,
                  fmt::join(st.conditions(), " AND "), st.bound() + 1);
  auto client = store::postgres_pool_get(db.pool());
  if (!client) return std::unexpected(rd::Backend{fmt::format("pool: {}", client.error())});
  auto result = store::pg_execute(**client, sql.c_str(), params);
  if (!result) return std::unexpected(rd::Backend{fmt::format("{}: {}", label, result.error().message)});
  federation::KeysetRows<codec::Attestation> out;
  for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
    // One row that cannot be decoded fails the page instead of being left out.
    auto row = federation::attestation_from_pg(codec::PgRow{result->get(), i});
    if (!row) return std::unexpected(rd::Backend{fmt::format("decode Attestation: {}", row.error())});
    out.items.push_back(std::move(*row));
    out.last_key = PQgetvalue(result->get(), i, 0);  // the stored id, first in the select
  }
  return out;
}

AttestationPage run_list(const Handle& h, const federation::AttestationFilter& filter,
                         const std::optional<verify::AttestationCursor>& cursor, std::int64_t limit,
                         const scope::CallerScope& caller, std::string_view label) {
  // Checked before the store is touched: 1 and 10000 pass, 0 and 10001 are refused. SQLite would
  // take a negative LIMIT as no limit at all.
  if (limit < 1 || limit > 10000)
    return std::unexpected(rd::InvalidArgument{fmt::format("limit must be in [1, 10000], got {}", limit)});
  const bool pg = h.backend.kind == store::BackendKind::postgres;
  auto st = build(pg ? Dialect::postgres : Dialect::sqlite, filter, cursor, caller);
  if (!st) return std::unexpected(std::move(st.error()));
  if (pg) return list_pg(*h.backend.postgres, *st, limit, label);
  return list_sqlite(*h.backend.sqlite, *st, limit, label);
}

}  // namespace

AttestationPage list_attestations(const Handle& h, const federation::AttestationFilter& filter,
                                  const std::optional<verify::AttestationCursor>& cursor, std::int64_t limit,
                                  const scope::CallerScope& caller) {
  return run_list(h, filter, cursor, limit, caller, "list_attestations");
}

AttestationPage list_attestations_for(const Handle& h, const std::string& target_key_id,
                                      const std::optional<verify::AttestationCursor>& cursor, std::int64_t limit,
                                      const scope::CallerScope& caller) {
  // With only the target set, expired, pending and local rows are listed too, as far as the caller
  // may read them.
  federation::AttestationFilter about;
  about.attested_key_id = target_key_id;
  return run_list(h, about, cursor, limit, caller, "list_attestations_for");
}

// The limit must be the one the page was listed with, as a full page is told by its row count: 50
// rows give a cursor under a limit of 50 and null under 100.
std::string attestation_page_json(const federation::KeysetRows<codec::Attestation>& page, std::int64_t limit) {
  return federation::page_json<verify::AttestationCursor>(page, limit, &codec::Attestation::asserted_at);
}

}  // namespace rodad::engine
