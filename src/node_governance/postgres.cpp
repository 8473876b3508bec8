// The contribution log on PostgreSQL: one pool client with a single checkout per operation.
// Every column is read back as text: the time in the fixed UTC form the SQLite side stores, so
// one row decoder serves both.
#include <fmt/format.h>

#include "node_governance/payload_checks.h"
#include "node_governance/store.h"
#include "records/node_json.h"
#include "store/postgres_backend.h"
#include "store/record_store.h"

namespace rodad::node_governance {
namespace {

namespace nv = errors::nuvranode;
namespace pg_type = store::pg_type;
using store::PgParams;

// The signed JSON goes in as json, whose text is kept as written: what is read back is what was
// signed. The witness set is stored unverified: admission does not check its witnesses.
constexpr const char* kInsert =
    "INSERT INTO nuvranode.contributions (contribution_id, contribution_type, domain, language, subject_kind, "
    "author_id, payload, witness_set, submitted_at, signature, signing_key_id, signature_verified, vazariv_row_hash, "
    "announcement_priority, announcement_authority_class, media_content_sha256, key_grant_recipient_key_id, "
    "takedown_legal_basis, key_grant_stream_id, key_grant_stream_epoch, witness_set_verified, superseded_grant_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, TRUE, $12, $13, $14, $15, $16, $17, $18, $19, FALSE, $20) "
    "ON CONFLICT (superseded_grant_id) WHERE superseded_grant_id IS NOT NULL DO NOTHING";

// The slots are matched by position, so their order must stay that of the SQLite table. Each {}
// takes a parameter number, giving for instance "domain = $2". PostgreSQL has no equality operator
// for json, hence the casts to jsonb in the last condition.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "contribution_type = ${}", "domain = ${}",    "language = ${}",
    "subject_kind = ${}",      "author_id = ${}", "is_canonical = ${}",
    "announcement_priority = ${}", "announcement_authority_class = ${}",
    "(payload->'kind')::jsonb = ${}::jsonb"};
// The pair comparison follows the listing's ORDER BY, newest first: a row qualifies if it is older
// than the cursor, or equally old with a smaller id. Comparing the time alone would lose rows that
// share the cursor's time.
constexpr store::KeysetDialect kListDialect{kListConditions, "(submitted_at, contribution_id) < (${}, ${}::uuid)",
                                            "TRUE"};

// Times come back in the fixed UTC text form the SQLite side stores, so one row decoder serves both.
constexpr const char* kSelectColumns =
    "SELECT contribution_id::text, contribution_type, domain, language, subject_kind, author_id, payload::text, "
    "witness_set::text, to_char(submitted_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), signature "
    "FROM nuvranode.contributions WHERE subject_kind = ";
// Indexed by the numeric value of GrantQuery, so the order must follow that enum and match the
// SQLite table. Each entry begins with the subject kind because kSelectColumns ends in
// "subject_kind = ". A new query needs an entry in both files.
constexpr std::array<const char*, 4> kSelectWhere = {
    "'takedown_notice' AND media_content_sha256 = $1",
    "'key_grant' AND key_grant_recipient_key_id = $1",
    "'key_grant' AND media_content_sha256 = $1 AND key_grant_recipient_key_id = $2",
    "'key_grant' AND key_grant_stream_id = $1 AND key_grant_stream_epoch = $2",
};
// The four columns stand in the order in which authored_grants fills its row.
constexpr const char* kAuthoredGrants =
    "SELECT contribution_id::text, domain, language, payload::text FROM nuvranode.contributions WHERE subject_kind = "
    "'key_grant' AND author_id = $1";

// Expects the ten columns of the listing statements in their exact order, since each is read by
// number. No rows give an empty vector.
std::vector<ContributionRow> contribution_rows(const PGresult* res) {
  std::vector<ContributionRow> rows;
  for (int i = 0; i < PQntuples(res); ++i) {
    // The pointer from PQgetvalue belongs to the result, so the bytes are copied; the rows stay
    // valid after the result is cleared.
    const auto col = [&](int c) { return std::string(PQgetvalue(res, i, c), PQgetlength(res, i, c)); };
    ContributionRow r{col(0), col(1), col(2), col(3), col(4), col(5), col(6), std::nullopt, col(8), col(9)};
    // PQgetvalue gives an empty string for SQL NULL. Without this test an absent value would look
    // like an empty witness set.
    if (!PQgetisnull(res, i, 7)) r.witness_set = col(7);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Each operation builds its SQL and parameters first and checks out a client afterwards, so a
// refusal such as an oversized epoch takes no connection from the pool.
class PostgresContributions final : public ContributionStore {
 public:
  explicit PostgresContributions(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  // True means the row was written. False means another row already carries the same
  // superseded_grant_id, the one clash that the statement's ON CONFLICT target absorbs; a clash on
  // another unique key comes back as an error. The envelope's subject.subject must be set, as it
  // is dereferenced unchecked.
  NodeResult<bool> insert(const ContributionEnvelope& e, const AdmittedContribution& a) override {
    std::optional<std::int64_t> epoch;
    if (a.key_grant_stream_epoch) {
      auto value = stream_epoch_column_value(*a.key_grant_stream_epoch, EpochColumn::bigint);
      if (!value) return std::unexpected(std::move(value.error()));
      epoch = *value;
    }
    json::Writer pw;
    federation::write_held_value(pw, e.payload);
    PgParams p;
    // The order of these calls is the numbering of the placeholders in kInsert: twelve values here
    // fill $1 to $12, and the eight below fill $13 to $20. The author id serves both $6 and $11,
    // the signature both $10 and $12. Adding or moving a column means changing the statement and
    // this chain together.
    p.text(a.stored_id, pg_type::uuid)
        .text(contribution_type_name(e.contribution_type))
        .text(e.subject.domain)
        .text(e.subject.language)
        .text(*e.subject.subject)
        .text(e.author_id)
        .text(pw.take(), PG_SIGNED_JSON_TYPE)
        .text(e.witness_set ? federation::encode_json(*e.witness_set) : std::string("null"), PG_SIGNED_JSON_TYPE)
        .text(store::pg_time_text(e.submitted_at), pg_type::timestamptz)
        .text(e.signature.ed25519)
        .text(e.author_id)
        .text(e.signature.ed25519);
    store::pg_optional_text(p, a.announcement_priority);
    store::pg_optional_text(p, a.announcement_authority_class);
    store::pg_optional_text(p, a.media_content_sha256);
    store::pg_optional_text(p, a.key_grant_recipient_key_id);
    store::pg_optional_text(p, a.takedown_legal_basis);
    store::pg_optional_text(p, a.key_grant_stream_id);
    // A missing epoch still has to take its place as a typed null. Skipping it would move
    // superseded_grant_id from $20 to $19.
    if (epoch) p.integer(*epoch, pg_type::int8);
    else p.null(pg_type::int8);
    store::pg_optional_text(p, a.superseded_grant_id);
    auto client = pool_.get();
    if (!client) return std::unexpected(nv::Backend{fmt::format("pool: {}", client.error())});
    auto done = store::pg_execute(**client, kInsert, p);
    if (!done) {
      // When the server's answer to the commit is lost, the row may be stored or not. That case
      // gets its own text, so that the caller does not take it for a plain refusal.
      if (store::pg_commit_unanswered(done.error(), (*client)->get()))
        return std::unexpected(nv::Backend{store::lost_commit_text("put_contribution", done.error().text())});
      return std::unexpected(node_pg_error("put_contribution", done.error()));
    }
    // DO NOTHING affects no rows, which is how the absorbed clash shows up here.
    return store::pg_affected_rows(done->get()) == 1;
  }

  // Only generated condition text and a parameter number are formatted into the SQL; the filter
  // values travel as parameters. With three values ahead of it, the limit would be $4.
  NodeResult<std::vector<ContributionRow>> list(const store::KeysetQuery& query) override {
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql = fmt::format(
        "SELECT contribution_id::text, contribution_type, domain, language, subject_kind, author_id, payload::text, "
        "witness_set::text, to_char(submitted_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), signature "
        "FROM nuvranode.contributions WHERE {} ORDER BY submitted_at DESC, contribution_id DESC LIMIT ${}",
        where.where, where.limit_number);
    auto client = pool_.get();
    if (!client) return std::unexpected(nv::Backend{fmt::format("pool: {}", client.error())});
    auto result = store::pg_execute(**client, sql.c_str(), store::pg_list_params(where.values));
    if (!result) return std::unexpected(node_pg_error("list_contributions", result.error()));
    return contribution_rows(result->get());
  }

  // The texts are bound first and the epoch last, so they must match the chosen query's
  // placeholders. The stream query takes one text and an epoch as $1 and $2; the query by hash and
  // recipient takes two texts and no epoch.
  NodeResult<std::vector<ContributionRow>> select(GrantQuery q, const std::vector<std::string>& texts,
                                                  std::optional<std::int64_t> epoch) override {
    const std::string sql = fmt::format("{}{} ORDER BY submitted_at DESC, contribution_id DESC", kSelectColumns,
                                        kSelectWhere[static_cast<std::size_t>(q)]);
    PgParams p;
    for (const auto& t : texts) p.text(t);
    if (epoch) p.integer(*epoch, pg_type::int8);
    auto client = pool_.get();
    if (!client) return std::unexpected(nv::Backend{fmt::format("pool: {}", client.error())});
    auto result = store::pg_execute(**client, sql.c_str(), p);
    if (!result) return std::unexpected(node_pg_error(grant_query_label(q), result.error()));
    return contribution_rows(result->get());
  }

  // The statement has no ORDER BY, so callers must not rely on the order of the grants.
  NodeResult<std::vector<AuthoredGrantRow>> authored_grants(const std::string& author_id) override {
    PgParams p;
    p.text(author_id);
    auto client = pool_.get();
    if (!client) return std::unexpected(nv::Backend{fmt::format("pool: {}", client.error())});
    auto result = store::pg_execute(**client, kAuthoredGrants, p);
    if (!result) return std::unexpected(node_pg_error("retire_key_grants list", result.error()));
    // Borrowed from result, which has to stay alive until the loop has copied the rows.
    const PGresult* res = result->get();
    std::vector<AuthoredGrantRow> rows;
    for (int i = 0; i < PQntuples(res); ++i) {
      const auto col = [&](int c) { return std::string(PQgetvalue(res, i, c), PQgetlength(res, i, c)); };
      rows.push_back({col(0), col(1), col(2), col(3)});
    }
    return rows;
  }

 private:
  // A reference into the backend, which therefore has to outlive the store.
  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<ContributionStore> postgres_contribution_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresContributions>(backend);
}

}  // namespace rodad::node_governance
