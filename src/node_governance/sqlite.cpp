// The contribution log on SQLite. Each statement takes the engine's connection lock alone; the
// checks that precede the INSERT run outside it. Every time is bound, none left to a default,
// and the INSERT has no OR IGNORE: a refused row is an error, never silently dropped.
#include <fmt/format.h>

#include "node_governance/payload_checks.h"
#include "node_governance/store.h"
#include "records/node_json.h"
#include "store/sqlite_backend.h"

namespace rodad::node_governance {
namespace {

namespace nv = errors::nuvranode;
using store::SqliteConn;
using store::SqliteStmt;

// The witness set is stored unverified: admission does not check its witnesses.
constexpr const char* kInsert =
    "INSERT INTO nuvranode_contributions (contribution_id, contribution_type, domain, language, subject_kind, "
    "author_id, payload, witness_set, submitted_at, signature, signing_key_id, signature_verified, vazariv_row_hash, "
    "announcement_priority, announcement_authority_class, media_content_sha256, key_grant_recipient_key_id, "
    "takedown_legal_basis, key_grant_stream_id, key_grant_stream_epoch, witness_set_verified, superseded_grant_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, 0, ?20) "
    "ON CONFLICT (superseded_grant_id) WHERE superseded_grant_id IS NOT NULL DO NOTHING";

// Positions match the PostgreSQL table. json_extract gives a JSON string without its quotes and a
// JSON number as a number; the cast makes both text, so a kind of 5 equals a bound '5'. A payload
// without a kind gives NULL and matches nothing.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "contribution_type = ?{}", "domain = ?{}",    "language = ?{}",
    "subject_kind = ?{}",      "author_id = ?{}", "is_canonical = ?{}",
    "announcement_priority = ?{}", "announcement_authority_class = ?{}",
    "CAST(json_extract(payload, '$.kind') AS TEXT) = ?{}"};
// Times are stored as text in one fixed UTC form, so comparing them as text also compares them in
// time. The id settles ties, as in the listing's ORDER BY, so rows with equal times are not
// skipped between pages.
constexpr store::KeysetDialect kListDialect{kListConditions, "(submitted_at, contribution_id) < (?{}, ?{})", "1=1"};

// Ends in an open comparison that an entry of kSelectWhere completes. The column order is the one
// contribution_row reads by number.
constexpr const char* kSelectColumns =
    "SELECT contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, witness_set, "
    "submitted_at, signature FROM nuvranode_contributions WHERE subject_kind = ";
// Picked by the numeric value of GrantQuery, so the entries must keep the enum's order and stay in
// step with the PostgreSQL table.
constexpr std::array<const char*, 4> kSelectWhere = {
    "'takedown_notice' AND media_content_sha256 = ?1",
    "'key_grant' AND key_grant_recipient_key_id = ?1",
    "'key_grant' AND media_content_sha256 = ?1 AND key_grant_recipient_key_id = ?2",
    "'key_grant' AND key_grant_stream_id = ?1 AND key_grant_stream_epoch = ?2",
};
constexpr const char* kAuthoredGrants =
    "SELECT contribution_id, domain, language, payload FROM nuvranode_contributions WHERE subject_kind = "
    "'key_grant' AND author_id = ?1";

// The ten columns every listing selects, in their order.
ContributionRow contribution_row(SqliteStmt& s) {
  ContributionRow r;
  r.contribution_id = s.text(0);
  r.contribution_type = s.text(1);
  r.domain = s.text(2);
  r.language = s.text(3);
  r.subject_kind = s.text(4);
  r.author_id = s.text(5);
  r.payload = s.text(6);
  // A NULL column leaves the optional empty, so an absent witness set stays distinct from stored
  // text.
  if (!s.is_null(7)) r.witness_set = s.text(7);
  r.submitted_at = s.text(8);
  r.signature = s.text(9);
  return r;
}

// Reads the error state of the connection, which the next call on it may overwrite. Call it right
// after the failing step, while with_conn still holds the lock.
NodeError failed(std::string_view label, const SqliteConn& conn) {
  return node_sqlite_error(label, conn.errcode(), conn.errmsg());
}

class SqliteContributions final : public ContributionStore {
 public:
  explicit SqliteContributions(store::SqliteBackend& backend) : backend_(backend) {}

  // Returns true for a written row and false when a row with the same superseded_grant_id exists,
  // as the PostgreSQL store does. The envelope's subject.subject must be set.
  NodeResult<bool> insert(const ContributionEnvelope& e, const AdmittedContribution& a) override {
    std::optional<std::int64_t> epoch;
    if (a.key_grant_stream_epoch) {
      // An epoch too large for the column is refused here, before the connection lock is taken.
      auto value = stream_epoch_column_value(*a.key_grant_stream_epoch, EpochColumn::integer);
      if (!value) return std::unexpected(std::move(value.error()));
      epoch = *value;
    }
    json::Writer pw;
    federation::write_held_value(pw, e.payload);
    // This text, the witness set and the time belong to the enclosing function, so the views bound
    // inside the lambda stay valid until the statement has run.
    const std::string payload = pw.take();
    // Stays empty when the envelope has none and is then bound as SQL NULL. The PostgreSQL store
    // writes the JSON text null in that case.
    std::optional<std::string> witness_set;
    if (e.witness_set) witness_set = federation::encode_json(*e.witness_set);
    const std::string submitted_at = store::sqlite_time_text(e.submitted_at);
    return backend_.with_conn([&](SqliteConn& conn) -> NodeResult<bool> {
      constexpr std::string_view kLabel = "put_contribution";
      auto s = SqliteStmt::prepare(conn, kInsert);
      // The message comes from the failed prepare itself; later failures take theirs from the
      // connection through failed().
      if (!s) return std::unexpected(node_sqlite_error(kLabel, conn.errcode(), s.error()));
      // SQLite numbers parameters from 1, and these numbers must agree with ?1 to ?20 in kInsert.
      // The two constants in its VALUES list, 1 for signature_verified and 0 for
      // witness_set_verified, take no number, so the parameters after them do not line up with
      // column positions.
      s->bind(1, std::string_view(a.stored_id));
      s->bind(2, contribution_type_name(e.contribution_type));
      s->bind(3, std::string_view(e.subject.domain));
      s->bind(4, std::string_view(e.subject.language));
      s->bind(5, std::string_view(*e.subject.subject));
      s->bind(6, std::string_view(e.author_id));
      s->bind(7, std::string_view(payload));
      s->bind(8, witness_set);
      s->bind(9, std::string_view(submitted_at));
      s->bind(10, std::string_view(e.signature.ed25519));
      s->bind(11, std::string_view(e.author_id));
      s->bind(12, std::string_view(e.signature.ed25519));
      s->bind(13, a.announcement_priority);
      s->bind(14, a.announcement_authority_class);
      s->bind(15, a.media_content_sha256);
      s->bind(16, a.key_grant_recipient_key_id);
      s->bind(17, a.takedown_legal_basis);
      s->bind(18, a.key_grant_stream_id);
      s->bind(19, epoch);
      s->bind(20, a.superseded_grant_id);
      // An INSERT without RETURNING yields no rows, so anything but SQLITE_DONE is a failure.
      if (s->step() != SQLITE_DONE) return std::unexpected(failed(kLabel, conn));
      // Zero changes means DO NOTHING applied. The count belongs to the connection's latest write,
      // so it has to be read before the lock is released.
      return conn.changes() == 1;
    });
  }

  // The statement text is built before the lock is taken. Only generated conditions and parameter
  // numbers are formatted in, while the values are bound.
  NodeResult<std::vector<ContributionRow>> list(const store::KeysetQuery& query) override {
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql = fmt::format(
        "SELECT contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, witness_set, "
        "submitted_at, signature FROM nuvranode_contributions WHERE {} ORDER BY submitted_at DESC, contribution_id "
        "DESC LIMIT ?{}",
        where.where, where.limit_number);
    return backend_.with_conn([&](SqliteConn& conn) -> NodeResult<std::vector<ContributionRow>> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(node_sqlite_error("list_contributions prepare", conn.errcode(), s.error()));
      // The values must be bound in the order in which keyset_where numbered them, the limit
      // included.
      store::bind_list_values(*s, where.values);
      std::vector<ContributionRow> rows;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) rows.push_back(contribution_row(*s));
      // The loop stops at any code other than a row. Without this test an error halfway through
      // would pass for a complete, shorter listing.
      if (rc != SQLITE_DONE) return std::unexpected(failed("list_contributions collect", conn));
      return rows;
    });
  }

  // The caller supplies as many values as the chosen entry has placeholders, with the epoch as the
  // last one.
  NodeResult<std::vector<ContributionRow>> select(GrantQuery q, const std::vector<std::string>& texts,
                                                  std::optional<std::int64_t> epoch) override {
    const std::string sql = fmt::format("{}{} ORDER BY submitted_at DESC, contribution_id DESC", kSelectColumns,
                                        kSelectWhere[static_cast<std::size_t>(q)]);
    const std::string_view name = grant_query_label(q);
    auto rows = backend_.with_conn([&](SqliteConn& conn) -> NodeResult<std::vector<ContributionRow>> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(node_sqlite_error(fmt::format("{} prepare", name), conn.errcode(), s.error()));
      // Raised before each use, so the first value gets number 1. For the stream query the stream
      // id becomes ?1 and the epoch ?2; for the query by hash and recipient the two texts take ?1
      // and ?2.
      int index = 0;
      for (const auto& t : texts) s->bind(++index, std::string_view(t));
      if (epoch) s->bind(++index, *epoch);
      std::vector<ContributionRow> rows;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) rows.push_back(contribution_row(*s));
      // The label tells a failure while reading rows ("collect") from one while compiling the
      // statement ("prepare").
      if (rc != SQLITE_DONE) return std::unexpected(failed(fmt::format("{} collect", name), conn));
      return rows;
    });
    return rows;
  }

  // Reads the four columns by position into an AuthoredGrantRow. An author without grants gives an
  // empty vector, not an error, and the order of the rows is not fixed.
  NodeResult<std::vector<AuthoredGrantRow>> authored_grants(const std::string& author_id) override {
    return backend_.with_conn([&](SqliteConn& conn) -> NodeResult<std::vector<AuthoredGrantRow>> {
      auto s = SqliteStmt::prepare(conn, kAuthoredGrants);
      if (!s) return std::unexpected(node_sqlite_error("retire_key_grants list prepare", conn.errcode(), s.error()));
      s->bind(1, std::string_view(author_id));
      std::vector<AuthoredGrantRow> rows;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) rows.push_back({s->text(0), s->text(1), s->text(2), s->text(3)});
      // Rows gathered before a failure are discarded, so the caller gets either the full list or
      // an error.
      if (rc != SQLITE_DONE) return std::unexpected(failed("retire_key_grants list collect", conn));
      return rows;
    });
  }

 private:
  // Held by reference: the backend has to outlive the store, because every operation runs through
  // its with_conn.
  store::SqliteBackend& backend_;
};

}  // namespace

// Hands the caller sole ownership of the store, but not of the backend behind it.
std::unique_ptr<ContributionStore> sqlite_contribution_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteContributions>(backend);
}

}  // namespace rodad::node_governance
