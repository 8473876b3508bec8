/*
 * Stores key revocations and lists them a page at a time. A write saves the row first and then,
 * when a cold-path job was made for it, starts the completion in the background. A listing checks
 * the limit, then builds one statement for SQLite or PostgreSQL out of the same filter conditions,
 * an optional cursor and the limit. Both dialects order by time and then id, descending, and
 * return the last row's stored id, from which the next cursor can be formed. A statement or row
 * that fails turns the whole page into an error.
 */
#include "engine/revocations.h"

#include <fmt/format.h>

#include "engine/cold_path.h"
#include "engine/key_directory.h"
#include "federation/directory/rows.h"
#include "store/keyset.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::engine {

namespace rd = errors::read;

namespace {

using Page = RevocationPage;

const std::string kSqliteSelect =
    fmt::format("SELECT {} FROM federation_revocations", federation::REVOCATION_READ_COLUMNS);
// Both id columns are read as text under their own names. The first is replaced by position, so
// REVOCATION_READ_COLUMNS must begin with revocation_id; the second is searched for, and if it
// were absent `replace` would throw std::out_of_range during start-up.
const std::string kPgSelect = [] {
  std::string cols(federation::REVOCATION_READ_COLUMNS);
  cols.replace(0, std::string_view("revocation_id").size(), "revocation_id::text AS revocation_id");
  cols.replace(cols.rfind("sent_revocation_id"), std::string_view("sent_revocation_id").size(),
               "sent_revocation_id::text AS sent_revocation_id");
  return fmt::format("SELECT {} FROM reruzuver.federation_revocations", cols);
}();

// The filter's conditions in their fixed order; `placeholder` numbers the text parameters.
template <class Placeholder>
std::vector<std::string> filter_conditions(const federation::RevocationFilter& f, std::vector<std::string>& params,
                                           Placeholder placeholder) {
  std::vector<std::string> conditions;
  for (const auto& [column, value] : {std::pair{"revoked_key_id", &f.revoked_key_id},
                                      std::pair{"revoking_key_id", &f.revoking_key_id}}) {
    if (!*value) continue;
    // The value is pushed first, so the new size is its one-based number: with only
    // revoking_key_id set, that condition gets number 1.
    params.push_back(**value);
    conditions.push_back(fmt::format("{} = {}", column, placeholder(params.size())));
  }
  // Three states: unset adds no condition, while true and false each add one that takes no
  // parameter, so the numbering is unaffected.
  if (f.pqc_completed)
    conditions.push_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  return conditions;
}

std::string where(const std::vector<std::string>& conditions) {
  return conditions.empty() ? std::string() : fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
}

Page list_sqlite(store::SqliteBackend& db, const federation::RevocationFilter& filter,
                 const std::optional<federation::RevocationCursor>& cursor, std::int64_t limit) {
  std::vector<std::string> params;
  auto conditions = filter_conditions(filter, params, [](size_t n) { return fmt::format("?{}", n); });
  if (cursor) {
    if (cursor->version != "v1")
      return std::unexpected(rd::InvalidCursor{fmt::format("RevocationCursor version {} unsupported; v1 only", cursor->version)});
    // Stored times are written in one text form, whose order is time order.
    params.push_back(federation::store_time_text(cursor->last_revoked_at));
    params.push_back(cursor->last_revocation_id);
    // The row comparison is strict, so the cursor's own row is not repeated, and the id breaks
    // ties in time: after (T, b) comes (T, a), then earlier times. With one filter value the
    // cursor takes ?2 and ?3 and the limit ?4.
    conditions.push_back(fmt::format("(revoked_at, revocation_id) < (?{}, ?{})", params.size() - 1, params.size()));
  }
  const std::string sql = fmt::format("{}{} ORDER BY revoked_at DESC, revocation_id DESC LIMIT ?{}", kSqliteSelect,
                                      where(conditions), params.size() + 1);
  return db.with_conn([&](store::SqliteConn& conn) -> Page {
    auto s = store::SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(rd::Backend{fmt::format("list_revocations prepare: {}", s.error())});
    int i = 1;
    for (const auto& p : params) s->bind(i++, std::string_view(p));
    // The loop leaves `i` one past the text parameters, which is the number the statement gave to
    // LIMIT.
    s->bind(i, static_cast<std::int64_t>(limit));
    federation::KeysetRows<codec::Revocation> out;
    int rc;
    while ((rc = s->step()) == SQLITE_ROW) {
      auto row = federation::revocation_from_sqlite(codec::SqliteRow(s->get()));
      if (!row) return std::unexpected(rd::Backend{fmt::format("list_revocations row: {}", row.error())});
      out.items.push_back(std::move(*row));
      out.last_key = s->text(0);  // the stored id, first in the select
    }
    // An end other than SQLITE_DONE is an error, so rows already read are dropped rather than
    // passed off as a full page.
    if (rc != SQLITE_DONE) return std::unexpected(rd::Backend{fmt::format("list_revocations query: {}", conn.errmsg())});
    return out;
  });
}

Page list_pg(store::PostgresBackend& db, const federation::RevocationFilter& filter,
             const std::optional<federation::RevocationCursor>& cursor, std::int64_t limit) {
  std::vector<std::string> texts;
  auto conditions = filter_conditions(filter, texts, [](size_t n) { return fmt::format("${}", n); });
  store::PgParams params;
  for (const auto& t : texts) params.text(t);
  int count = static_cast<int>(texts.size());
  if (cursor) {
    if (cursor->version != "v1")
      return std::unexpected(
          rd::InvalidCursor{fmt::format("RevocationCursor version {} unsupported; v0.5.5 ships v1", cursor->version)});
    params.text(store::pg_time_text(cursor->last_revoked_at), store::pg_type::timestamptz);
    params.text(cursor->last_revocation_id);
    // `count` has to follow the parameters added: one filter value and a cursor give $1, then $2
    // and $3, which leaves $4 for the limit.
    count += 2;
    // Compared as bytes: the uuid's text form orders as the uuid does, under any collation.
    conditions.push_back(
        fmt::format("(revoked_at, revocation_id::text COLLATE \"C\") < (${}, ${} COLLATE \"C\")", count - 1, count));
  }
  params.integer(limit, store::pg_type::int8);
  // The id is ordered by the same expression the cursor compares; if the two differed, pages could
  // skip or repeat rows.
  const std::string sql =
      fmt::format("{}{} ORDER BY revoked_at DESC, revocation_id::text COLLATE \"C\" DESC LIMIT ${}", kPgSelect,
                  where(conditions), count + 1);
  // The client is taken only now, so a refused cursor does not occupy one.
  auto client = store::postgres_pool_get(db.pool());
  if (!client) return std::unexpected(rd::Backend{fmt::format("pool: {}", client.error())});
  auto result = store::pg_execute(**client, sql.c_str(), params);
  if (!result) return std::unexpected(rd::Backend{fmt::format("list_revocations: {}", result.error().message)});
  federation::KeysetRows<codec::Revocation> out;
  for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
    auto row = federation::revocation_from_pg(codec::PgRow{result->get(), i});
    if (!row) return std::unexpected(rd::Backend{fmt::format("decode Revocation: {}", row.error())});
    out.items.push_back(std::move(*row));
    out.last_key = PQgetvalue(result->get(), i, 0);  // the stored id, first in the select
  }
  return out;
}

}  // namespace

federation::FedResult<void> put_revocation(const Handle& h, codec::Revocation r) {
  // Built before `r` is moved into the directory below, since it reads the row's fields.
  auto job = cold_path_job(h, PendingTable::revocations,
                           {r.revocation_id, r.revocation_envelope, r.scrub_signature_classical, r.scrub_key_id,
                            std::nullopt},
                           r.scrub_signature_pqc.has_value());
  const std::string own = own_key_id(h).value_or("");
  if (auto put = directory_of(h)->put_revocation(std::move(r), own); !put) return put;
  // Started only after the row is stored, because the completion attaches its half to the stored
  // row.
  if (job) start_cold_path(h, std::move(*job));
  return {};
}

RevocationPage list_revocations(
    const Handle& h, const federation::RevocationFilter& filter, const std::optional<federation::RevocationCursor>& cursor,
    std::int64_t limit) {
  // Both ends are allowed: 1 and 10000 pass, 0 and 10001 are refused before either dialect runs.
  if (limit < 1 || limit > 10000)
    return std::unexpected(rd::InvalidArgument{fmt::format("limit must be in [1, 10000], got {}", limit)});
  if (h.backend.kind == store::BackendKind::postgres) return list_pg(*h.backend.postgres, filter, cursor, limit);
  return list_sqlite(*h.backend.sqlite, filter, cursor, limit);
}

}  // namespace rodad::engine
