// The ceremony bodies on PostgreSQL. Each takes one client from the pool with a single checkout
// (a failure is reported at once, never retried). Only the recording opens a transaction; the
// lookup, the status change and the history query are single statements.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "creation_ceremonies/store.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/record_names.h"
#include "store/record_store.h"

namespace rodad::creation_ceremonies {
namespace {

using namespace store::pg_record_names;

// The ceremony table references nothing: a foreign-key failure would be the schema's, not the
// caller's.
CeremonyError pg_error(std::string_view label, const DbError& e) {
  return store::record_pg_error<CeremonyError>(label, e, store::ForeignKeyIs::backend);
}

const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver.creation_ceremonies WHERE ceremony_id = $1", CEREMONY_COLUMNS);
// RETURNING gives one row when the insert happened and none when the id was taken. The recording
// tells the two cases apart by that count, so the clause must stay even though the returned id
// itself is not read.
const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver.creation_ceremonies ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14) ON CONFLICT (ceremony_id) DO NOTHING RETURNING ceremony_id",
    CEREMONY_COLUMNS);
constexpr const char* kUpdateStatus =
    "UPDATE reruzuver.creation_ceremonies SET ceremony_status = $1 WHERE ceremony_id = $2";

// Indexed by ListCondition, so the order must follow that enum. The dollar sign is literal and the
// braces take the parameter number, as in "new_agent_id = $2" when it is the second parameter.
// Both time bounds are inclusive.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "creator_agent_id = ${}", "creator_human_id = ${}", "wise_authority_id = ${}", "new_agent_id = ${}",
    "ceremony_status = ${}",  "timestamp >= ${}",       "timestamp <= ${}",
};
// The cursor text is empty because the history query is not continued from a cursor. TRUE keeps
// the WHERE clause valid when no criterion is given.
constexpr store::KeysetDialect kListDialect{kListConditions, "", "TRUE"};

// The status word is judged before the other columns are read.
std::expected<CreationCeremony, CeremonyError> ceremony_from_pg_row(const PgRow& row) {
  codec::PgRecordRow<CeremonyError> rd(row);
  CreationCeremony c;
  const std::string status = rd.get<std::string>("ceremony_status");
  // Tested before parsing, so that a failed read is reported as such and not as an unknown status
  // word.
  if (rd.failed()) return std::unexpected(rd.take());
  const auto parsed = stored_ceremony_status(status);
  if (!parsed) return std::unexpected(parsed.error());
  c.ceremony_status = *parsed;
  // From here on the reader remembers a failure, and the single test after the last column covers
  // them all.
  c.ceremony_id = rd.get<std::string>("ceremony_id");
  c.timestamp = rd.get<Instant>("timestamp");
  c.creator_agent_id = rd.get<std::string>("creator_agent_id");
  c.creator_human_id = rd.get<std::string>("creator_human_id");
  c.wise_authority_id = rd.get<std::string>("wise_authority_id");
  c.new_agent_id = rd.get<std::string>("new_agent_id");
  c.new_agent_name = rd.get<std::string>("new_agent_name");
  c.new_agent_purpose = rd.get<std::string>("new_agent_purpose");
  // The nullable columns are read as optionals, so that NULL stays distinct from an empty text.
  c.new_agent_description = rd.get<std::optional<std::string>>("new_agent_description");
  c.creation_justification = rd.get<std::string>("creation_justification");
  c.expected_capabilities = rd.get<std::optional<std::string>>("expected_capabilities");
  c.ethical_considerations = rd.get<std::string>("ethical_considerations");
  c.template_profile_hash = rd.get<std::optional<std::string>>("template_profile_hash");
  if (rd.failed()) return std::unexpected(rd.take());
  return c;
}

// Parameter n for column n.
PgParams ceremony_params(const CreationCeremony& c) {
  // The order of the calls gives the parameters their numbers, so a call moved within the chain
  // puts its value in another column.
  PgParams p;
  // The time travels as text with its type named, so the server takes it as a timestamptz.
  p.text(c.ceremony_id).text(store::pg_time_text(c.timestamp), pg_type::timestamptz);
  p.text(c.creator_agent_id).text(c.creator_human_id).text(c.wise_authority_id).text(c.new_agent_id);
  p.text(c.new_agent_name).text(c.new_agent_purpose);
  // An absent optional still has to take up its number: without a description, $9 is null and the
  // justification remains $10.
  store::pg_optional_text(p, c.new_agent_description).text(c.creation_justification);
  store::pg_optional_text(p, c.expected_capabilities).text(c.ethical_considerations);
  store::pg_optional_text(p, c.template_profile_hash).text(status_text(c.ceremony_status));
  return p;
}

// Keeps only a reference to the backend's pool, so the backend must outlive the store. A client is
// borrowed for each operation and not held between operations.
class PostgresCeremonies final : public CeremonyStore {
 public:
  explicit PostgresCeremonies(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<std::pair<bool, CreationCeremony>, CeremonyError> record(const CreationCeremony& c) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    // The connection belongs to the pooled client, which is declared first and so is released
    // after the other locals of this method.
    store::PgConn& conn = **client;
    if (auto begun = conn.exec("START TRANSACTION"); !begun)
      return std::unexpected(CeremonyError(r::Backend{fmt::format("begin tx: {}", begun.error().message)}));
    // The pool rolls back whatever a failure leaves open when the client goes back.
    auto inserted = store::pg_execute(conn, kInsert.c_str(), ceremony_params(c));
    // A taken id is not an error here: the statement succeeds with no rows, and the method goes on
    // to read the row already stored.
    if (!inserted) return std::unexpected(pg_error("record_ceremony insert", inserted.error()));
    constexpr std::string_view kReadback = "record_ceremony readback";
    // The row is read back in both cases. For a new id this answers the values as the table holds
    // them; for a taken id it answers the earlier ceremony, which may differ from c in everything
    // but the id.
    auto read = store::pg_execute(conn, kSelectById.c_str(), PgParams().text(c.ceremony_id));
    if (!read) return std::unexpected(pg_error(kReadback, read.error()));
    // The id is unique, so more than one row cannot match. None can, if another session deletes
    // the existing row between the conflict and this read; that is reported as a backend error and
    // not as an absent ceremony.
    if (PQntuples(read->get()) != 1)
      return std::unexpected(
          CeremonyError(r::Backend{fmt::format("{}: query returned an unexpected number of rows", kReadback)}));
    // Converted before the COMMIT, so a row that cannot be read back ends the method with the
    // transaction still open, and the insert is not kept.
    auto row = ceremony_from_pg_row({read->get(), 0});
    if (!row) return std::unexpected(std::move(row.error()));
    if (auto done = conn.exec("COMMIT"); !done)
      return std::unexpected(store::pg_commit_error("record_ceremony", done.error(), conn, [](auto, const DbError& e) {
        // The label argument is ignored, so the message starts with "commit: " and does not name
        // the operation.
        return CeremonyError(r::Backend{fmt::format("commit: {}", e.message)});
      }));
    // The count comes from the insert's result, not from the readback, which has one row either
    // way. It is 1 for a new ceremony and 0 for a taken id, and is given out only after the commit
    // has succeeded.
    return std::pair(PQntuples(inserted->get()) == 1, std::move(*row));
  }

  std::expected<std::optional<CreationCeremony>, CeremonyError> get(std::string_view ceremony_id) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kSelectById.c_str(), PgParams().text(ceremony_id));
    if (!result) return std::unexpected(pg_error("get_ceremony", result.error()));
    // No row is a normal answer, an empty optional, unlike in the recording's readback.
    if (PQntuples(result->get()) == 0) return std::nullopt;
    auto row = ceremony_from_pg_row({result->get(), 0});
    if (!row) return std::unexpected(std::move(row.error()));
    return std::move(*row);
  }

  std::expected<bool, CeremonyError> update_status(std::string_view ceremony_id, CeremonyStatus status) override {
    // The parameters follow kUpdateStatus, the status word as $1 and the id as $2. The helper is
    // given the pool and not a client, so no checkout is made here.
    return store::pg_changed<CeremonyError>(pool_, kUpdateStatus,
                                            PgParams().text(status_text(status)).text(ceremony_id),
                                            "update_ceremony_status", pg_error);
  }

  std::expected<std::vector<CreationCeremony>, CeremonyError> list(const store::KeysetQuery& query) override {
    // The statement is put together before the pool is used. Ordering by ceremony_id after
    // timestamp gives ceremonies of the same instant a fixed order, so a limit cuts the list at a
    // definite place.
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver.creation_ceremonies WHERE {} ORDER BY timestamp DESC, ceremony_id DESC LIMIT ${}",
        CEREMONY_COLUMNS, where.where, where.limit_number);
    // The text is passed as a raw pointer, so sql must stay alive until the call returns. Each row
    // goes through the same conversion as in the lookup, status check included.
    return store::pg_select<CreationCeremony, CeremonyError>(
        pool_, sql.c_str(), store::pg_list_params(where.values), "list_ceremonies", pg_error,
        [](const PGresult* res, int i) { return ceremony_from_pg_row({res, i}); });
  }

 private:
  // Used by the recording and the lookup, which work on the client themselves; the status change
  // and the history query hand the pool to shared helpers.
  std::expected<store::PooledClient, CeremonyError> checkout() {
    return store::record_checkout<CeremonyError>(pool_);
  }

  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<CeremonyStore> postgres_ceremony_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresCeremonies>(backend);
}

}  // namespace rodad::creation_ceremonies
