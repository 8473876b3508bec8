// The ledgers, votes, governance records and delivery attestations on PostgreSQL: each body takes
// one pool client in a single checkout (no retry) and runs its one statement in autocommit (a
// promotion: its one transaction); the server's NOW() stamps the writes.
#include <stdexcept>

#include <fmt/format.h>

#include "codec/pg_column.h"
#include "crypto/encoding.h"
#include "node_ledgers/delivery.h"
#include "node_ledgers/governance.h"
#include "node_ledgers/ledgers.h"
#include "node_ledgers/votes.h"
#include "store/commit_outcome.h"
#include "store/keyset.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/postgres_pool.h"

namespace rodad::node_ledgers::postgres_body {
namespace {

namespace n = errors::nuvranode;
namespace pg_type = store::pg_type;
using codec::PgRow;
using store::PgParams;

// Upsert keyed by (contributor_id, domain, language, subject). $5 replaces the balance and is not
// added to it: a stored 5 written with 7 becomes 7, not 12, so the caller must pass the new total.
// Neither branch names created_at, so a later update leaves the time already in the row.
constexpr const char* kUpdateCredits =
    "INSERT INTO nuvranode.credits_ledger (contributor_id, domain, language, subject, balance, "
    "last_update_contribution, last_updated_at) VALUES ($1, $2, $3, $4, $5, $6, NOW()) ON CONFLICT (contributor_id, "
    "domain, language, subject) DO UPDATE SET balance = EXCLUDED.balance, last_update_contribution = "
    "EXCLUDED.last_update_contribution, last_updated_at = NOW()";
// get_credits reads these columns by position, so a change of order here needs the same change
// there. The contribution id is cast to text to be read as a string.
constexpr const char* kGetCredits =
    "SELECT contributor_id, domain, language, subject, balance, last_update_contribution::text, last_updated_at, "
    "created_at FROM nuvranode.credits_ledger WHERE contributor_id = $1 AND domain = $2 AND language = $3 AND "
    "subject = $4";
// The key has no subject here, so expertise is $4, where the credits upsert has its subject.
// Expertise and is_active are both overwritten, which means an update can also turn an active row
// inactive.
constexpr const char* kUpdateExpertise =
    "INSERT INTO nuvranode.expertise_ledger (contributor_id, domain, language, expertise, is_active, "
    "last_update_contribution, last_updated_at) VALUES ($1, $2, $3, $4, $5, $6, NOW()) ON CONFLICT (contributor_id, "
    "domain, language) DO UPDATE SET expertise = EXCLUDED.expertise, is_active = EXCLUDED.is_active, "
    "last_update_contribution = EXCLUDED.last_update_contribution, last_updated_at = NOW()";
// last_updated_at comes before last_update_contribution here, the reverse of kGetCredits.
// get_expertise reads them as columns 5 and 6 in this order.
constexpr const char* kGetExpertise =
    "SELECT contributor_id, domain, language, expertise, is_active, last_updated_at, "
    "last_update_contribution::text, created_at FROM nuvranode.expertise_ledger WHERE contributor_id = $1 AND "
    "domain = $2 AND language = $3";

// Fills $1 to $3 and, when the key has a subject, $4; whatever the caller appends takes the next
// numbers. A credits key must therefore carry a subject and an expertise key must not: PostgreSQL
// refuses a statement whose parameter count differs from its placeholders.
PgParams key_params(const LedgerKey& k) {
  PgParams p;
  p.text(k.contributor_id).text(k.domain).text(k.language);
  if (k.subject) p.text(*k.subject);
  return p;
}

// One statement on one client; its result, or the failure classified under `label`. A write
// (`commits`) commits by itself: without the server's answer, it may have, and says so.
NodeResult<store::PgResult> statement(store::PostgresBackend& b, const char* sql, const PgParams& p,
                                      std::string_view label, std::string_view missing, bool commits) {
  // The client is held only for this call. Callers read rows after it has gone out of scope, which
  // works because a libpq result is independent of the connection that produced it.
  auto client = b.pool().get();
  if (!client) return std::unexpected(NodeError(n::Backend{fmt::format("pool: {}", client.error())}));
  auto r = store::pg_execute(**client, sql, p);
  if (!r) {
    // Checked before the ordinary classification, because a connection lost after sending a write
    // leaves its outcome unknown. Reporting it as a plain failure would tell the caller that
    // nothing was stored when the row may be there. Failures on the pool checkout above come
    // before anything is sent, so they need no such wording.
    if (commits && store::pg_commit_unanswered(r.error(), (*client)->get()))
      return std::unexpected(NodeError(n::Backend{store::lost_commit_text(label, r.error().text())}));
    // `missing` is handed to the classifier as the text about a referenced row; callers with
    // nothing to name leave it empty.
    return std::unexpected(node_pg_error(label, r.error(), missing));
  }
  return std::move(*r);
}

// For statements that change nothing: a lost answer is then an ordinary error, since there is no
// commit to be in doubt about.
NodeResult<store::PgResult> run(store::PostgresBackend& b, const char* sql, const PgParams& p,
                                std::string_view label, std::string_view missing = {}) {
  return statement(b, sql, p, label, missing, false);
}

// For statements that change rows. Using run() for one of these would drop the warning that the
// write may have been committed.
NodeResult<store::PgResult> write(store::PostgresBackend& b, const char* sql, const PgParams& p,
                                  std::string_view label, std::string_view missing = {}) {
  return statement(b, sql, p, label, missing, true);
}

// Reads a column into `into`; the first failure's text, else none.
template <class T>
void take(std::optional<std::string>& failure, const PgRow& row, int column, T& into) {
  // Once one column has failed the rest are skipped, so a caller can list its columns without a
  // check between them and test `failure` once at the end. The type to decode comes from the
  // target field, so changing a field's type also changes how its column is read.
  if (failure) return;
  auto v = codec::pg_value<T>(row, column);
  if (!v) failure = std::move(v.error());
  else into = std::move(*v);
}

// Runs a lookup by ledger key and turns the first row into an Entry through `fill`, which returns
// the text of a failed column or nothing. No row is a normal result, an empty optional, so callers
// can tell "not recorded" from an error.
template <class Entry, class Fill>
NodeResult<std::optional<Entry>> select_one(store::PostgresBackend& b, const char* sql, std::string_view label,
                                            const LedgerKey& k, Fill fill) {
  auto r = run(b, sql, key_params(k), label);
  if (!r) return std::unexpected(std::move(r.error()));
  if (PQntuples(r->get()) == 0) return std::nullopt;
  Entry e;
  // A column that fails to decode discards the partly filled entry; the error carries the label
  // and the reason, as "get_credits_ledger: ...".
  if (auto failed = fill(PgRow{r->get(), 0}, e))
    return std::unexpected(NodeError(n::Backend{fmt::format("{}: {}", label, *failed)}));
  return e;
}

}  // namespace

// The key with its subject takes $1 to $4, so the balance becomes $5 and the contribution $6, as
// kUpdateCredits expects. The contribution is sent as a uuid, and its name goes along for the
// error text used when the store refuses the reference.
NodeResult<void> update_credits(store::PostgresBackend& b, const CreditsUpdate& u, const std::string& contribution) {
  PgParams p = key_params(LedgerKey{u.contributor_id, u.domain, u.language, u.subject});
  p.real(u.new_balance).text(contribution, pg_type::uuid);
  auto r = write(b, kUpdateCredits, p, "update_credits_ledger", contribution_named(contribution));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The key must have its subject set, because kGetCredits compares $4. Each index below is the
// position of the column in that SELECT.
NodeResult<std::optional<CreditsLedgerEntry>> get_credits(store::PostgresBackend& b, const LedgerKey& k) {
  return select_one<CreditsLedgerEntry>(b, kGetCredits, "get_credits_ledger", k,
                                        [](const PgRow& row, CreditsLedgerEntry& e) {
                                          std::optional<std::string> failure;
                                          take(failure, row, 0, e.contributor_id);
                                          take(failure, row, 1, e.domain);
                                          take(failure, row, 2, e.language);
                                          take(failure, row, 3, e.subject);
                                          take(failure, row, 4, e.balance);
                                          take(failure, row, 5, e.last_update_contribution);
                                          take(failure, row, 6, e.last_updated_at);
                                          take(failure, row, 7, e.created_at);
                                          return failure;
                                        });
}

// Passes no subject in the key, which leaves $4 free for the expertise value; $5 is the active
// flag and $6 the contribution.
NodeResult<void> update_expertise(store::PostgresBackend& b, const ExpertiseUpdate& u,
                                  const std::string& contribution) {
  PgParams p = key_params(LedgerKey{u.contributor_id, u.domain, u.language, std::nullopt});
  p.real(u.new_expertise).boolean(u.new_active_tier).text(contribution, pg_type::uuid);
  auto r = write(b, kUpdateExpertise, p, "update_expertise_ledger", contribution_named(contribution));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The key must come without a subject: kGetExpertise has three placeholders, and key_params would
// add a fourth value.
NodeResult<std::optional<ExpertiseLedgerEntry>> get_expertise(store::PostgresBackend& b, const LedgerKey& k) {
  return select_one<ExpertiseLedgerEntry>(b, kGetExpertise, "get_expertise_ledger", k,
                                          [](const PgRow& row, ExpertiseLedgerEntry& e) {
                                            std::optional<std::string> failure;
                                            take(failure, row, 0, e.contributor_id);
                                            take(failure, row, 1, e.domain);
                                            take(failure, row, 2, e.language);
                                            take(failure, row, 3, e.expertise);
                                            take(failure, row, 4, e.is_active);
                                            take(failure, row, 5, e.last_updated_at);
                                            take(failure, row, 6, e.last_update_contribution);
                                            take(failure, row, 7, e.created_at);
                                            return failure;
                                          });
}

// Reads credits and expertise for one key in a single query. The subselect of one constant row is
// the anchor: with the key tests in the ON clauses, a missing ledger row gives NULLs that COALESCE
// turns into 0 and FALSE. Moved to a WHERE clause, the same tests would drop the anchor row. The
// upserts' conflict keys are unique, so neither join can multiply it.
NodeResult<std::optional<Standing>> standing(store::PostgresBackend& b, const LedgerKey& k) {
  // One row whether or not either ledger row exists: both values come from one snapshot.
  constexpr const char* kStanding =
      "SELECT COALESCE(c.balance, 0)::float8 AS credits, COALESCE(e.expertise, 0)::float8 AS expertise, "
      "COALESCE(e.is_active, FALSE) AS is_active FROM (SELECT 1) _ LEFT JOIN nuvranode.credits_ledger c ON "
      "c.contributor_id = $1 AND c.domain = $2 AND c.language = $3 AND c.subject = $4 LEFT JOIN "
      "nuvranode.expertise_ledger e ON e.contributor_id = $1 AND e.domain = $2 AND e.language = $3";
  constexpr std::string_view kLabel = "read_vote_weight";
  // The key needs its subject, which is $4 of the credits join; the expertise join reuses $1 to $3
  // and ignores it.
  auto r = run(b, kStanding, key_params(k), kLabel);
  if (!r) return std::unexpected(std::move(r.error()));
  // The anchor row makes an empty result unexpected; this check keeps the reads below from
  // touching a row that is not there.
  if (PQntuples(r->get()) == 0) return std::nullopt;
  Standing st;
  std::optional<std::string> failure;
  const PgRow row{r->get(), 0};
  take(failure, row, 0, st.credits);
  take(failure, row, 1, st.expertise);
  take(failure, row, 2, st.active);
  if (failure) return std::unexpected(NodeError(n::Backend{fmt::format("{}: {}", kLabel, *failure)}));
  return st;
}

// Lists contributors for one domain and language, highest expertise first. Inactive rows and rows
// with zero or negative expertise are left out. Rows with equal expertise come in no fixed order,
// so callers must not rely on one.
NodeResult<std::vector<RoutableContributor>> routable(store::PostgresBackend& b, std::string_view domain,
                                                      std::string_view language) {
  constexpr std::string_view kLabel = "routable_contributors";
  auto r = run(b,
               "SELECT contributor_id, expertise FROM nuvranode.expertise_ledger WHERE domain = $1 AND language = $2 "
               "AND expertise > 0 AND is_active = TRUE ORDER BY expertise DESC",
               PgParams().text(domain).text(language), kLabel);
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<RoutableContributor> list;
  for (int i = 0; i < PQntuples(r->get()); ++i) {
    RoutableContributor c;
    std::optional<std::string> failure;
    const PgRow row{r->get(), i};
    take(failure, row, 0, c.contributor_id);
    take(failure, row, 1, c.expertise);
    // One unreadable row fails the whole call, so a caller does not get a list that is silently
    // short.
    if (failure) return std::unexpected(NodeError(n::Backend{fmt::format("{}: {}", kLabel, *failure)}));
    list.push_back(std::move(c));
  }
  return list;
}

// The order of the calls below is the order of $1 to $10. voter_id is sent twice, as $3 and as
// signing_key_id in $9, and the signature twice, as $8 and as vazariv_row_hash in $10.
// signature_verified is a literal TRUE and no signature is checked here, so that check belongs
// before the call.
NodeResult<void> insert_vote(store::PostgresBackend& b, const VoteEnvelope& v, const VoteRow& row) {
  PgParams p;
  p.text(row.vote_id, pg_type::uuid);
  // A vote without a contribution still has to fill $2, or the later values would each move down
  // by one. The NULL is sent with the uuid type, like the value it replaces.
  if (row.contribution_id) p.text(*row.contribution_id, pg_type::uuid);
  else p.null(pg_type::uuid);
  p.text(v.voter_id).text(v.cell.domain).text(v.cell.language).text(row.payload, node_governance::PG_SIGNED_JSON_TYPE);
  p.text(store::pg_time_text(v.cast_at), pg_type::timestamptz);
  p.text(v.signature.ed25519).text(v.voter_id).text(v.signature.ed25519);
  auto r = write(b,
               "INSERT INTO nuvranode.votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, "
               "signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, "
               "$8, $9, TRUE, $10)",
               p, "cast_vote", contribution_named(row.contribution_id.value_or("")));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Lists votes newest first, with the filters that are set in the query joined by AND. Only
// placeholders and fixed column names enter the SQL text; the values travel as parameters. With
// `domain` and `below` set, domain is $1, the cursor $2 and $3, and the limit $4.
NodeResult<std::vector<ListedVote>> select_votes(store::PostgresBackend& b, const VoteQuery& q) {
  std::vector<std::string> conditions;
  PgParams p;
  // Number of the last placeholder given out. It does not get in the way of n::Internal below,
  // because a name before :: is looked up only among namespaces, types and templates.
  int n = 0;
  // Each call must be matched by exactly one value appended to `p`, in the same order, or the
  // placeholders and values drift apart.
  const auto add = [&](std::string_view column) { conditions.push_back(fmt::format("{} = ${}", column, ++n)); };
  if (q.contribution_id) {
    add("contribution_id");
    p.text(*q.contribution_id, pg_type::uuid);
  }
  for (const auto& [column, value] : {std::pair<std::string_view, const std::optional<std::string>*>{"voter_id", &q.voter_id},
                                      {"domain", &q.domain},
                                      {"language", &q.language}})
    if (*value) {
      add(column);
      p.text(**value);
    }
  // Tests whether the filter is present, not its value: false asks for votes that are not
  // canonical, while an unset filter returns both kinds.
  if (q.is_canonical) {
    add("is_canonical");
    p.boolean(*q.is_canonical);
  }
  // Keyset paging: `below` holds the time and id of the last vote already seen. The row comparison
  // follows the same two columns as the ORDER BY, so votes cast at the same instant are separated
  // by vote_id and are neither skipped nor repeated between pages.
  if (q.below) {
    conditions.push_back(fmt::format("(cast_at, vote_id) < (${}, ${})", n + 1, n + 2));
    n += 2;
    p.text(store::pg_time_text(q.below->first), pg_type::timestamptz).text(q.below->second, pg_type::uuid);
  }
  // Added last because the LIMIT placeholder is numbered n + 1, after all the conditions.
  p.integer(q.limit, pg_type::int8);
  std::string where;
  // The first condition opens the clause with WHERE and later ones join with AND. Without
  // conditions the clause stays empty and the query covers all votes up to the limit.
  for (const auto& c : conditions) where += (where.empty() ? "WHERE " : " AND ") + c;
  const std::string sql = fmt::format(
      "SELECT vote_id::text, contribution_id::text, voter_id, domain, language, payload, cast_at, signature FROM "
      "nuvranode.votes {} ORDER BY cast_at DESC, vote_id DESC LIMIT ${}",
      where, n + 1);
  constexpr std::string_view kLabel = "list_votes";
  auto r = run(b, sql.c_str(), p, kLabel);
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<ListedVote> votes;
  for (int i = 0; i < PQntuples(r->get()); ++i) {
    ListedVote v;
    std::optional<std::string> failure;
    const PgRow row{r->get(), i};
    take(failure, row, 0, v.vote_id);
    take(failure, row, 1, v.contribution_id);
    take(failure, row, 2, v.voter_id);
    take(failure, row, 3, v.domain);
    take(failure, row, 4, v.language);
    take(failure, row, 5, v.payload);
    take(failure, row, 6, v.cast_at);
    take(failure, row, 7, v.signature);
    if (failure) return std::unexpected(NodeError(n::Internal{fmt::format("{}: {}", kLabel, *failure)}));
    votes.push_back(std::move(v));
  }
  return votes;
}

namespace {

// Indexed by the numeric value of GovernanceKind, so the order must follow that enum. The four
// statements share one layout, which lets insert_governance bind them all alike: $1 id, $2 the
// second column, $3 signer, $4 payload, $5 time, $6 signature, $7 signing key, $8 row hash.
constexpr const char* kGovernanceInsert[] = {
    "INSERT INTO nuvranode.moderation_events (moderation_id, target_contributor, accuser_id, payload, filed_at, "
    "signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, TRUE, $8)",
    "INSERT INTO nuvranode.slashing_attestations (slashing_id, moderation_id, adjudicator_id, payload, attested_at, "
    "signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, TRUE, $8)",
    "INSERT INTO nuvranode.reconsideration_requests (request_id, slashing_id, requester_id, payload, requested_at, "
    "signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, TRUE, $8)",
    "INSERT INTO nuvranode.reconsideration_attestations (reconsideration_id, request_id, adjudicator_id, payload, "
    "attested_at, signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, TRUE, $8)",
};

// Table and id column for each promotion kind, indexed by the enum value of PromotionRow's kind.
// SQL identifiers cannot be bound as parameters, so promote() formats these into its UPDATE; they
// must remain fixed names from this table.
constexpr std::pair<const char*, const char*> kPromotionTargets[] = {
    {"nuvranode.contributions", "contribution_id"},
    {"nuvranode.votes", "vote_id"},
    {"nuvranode.moderation_events", "moderation_id"},
    {"nuvranode.slashing_attestations", "slashing_id"},
    {"nuvranode.reconsideration_attestations", "reconsideration_id"},
};

// Type id sent with the array literal, so that the server reads the text as uuid[].
constexpr Oid kUuidArray = 2951;

// A uuid[] literal; the elements are parsed UUIDs, so nothing in them needs quoting.
std::string uuid_array(const std::vector<std::string>& ids) {
  // The length test puts a comma before each id except the first: ids a and b give "{a,b}", and an
  // empty list gives "{}", a valid empty array.
  std::string out = "{";
  for (const auto& id : ids) out += (out.size() > 1 ? "," : "") + id;
  return out + "}";
}

// Sends bytes in PostgreSQL's hex form: the bytes 1 and 16 become \x0110. Without the \x prefix
// the server would take the digits themselves as the content. Returns `p`, so further parameters
// can be chained.
PgParams& bytea(PgParams& p, crypto::ByteView b) { return p.text("\\x" + crypto::hex_encode(b), pg_type::bytea); }

// A column that does not read as its type is a fault of the store, not of the caller: it ends the
// call through the method's fault capture.
template <class T>
T column_or_fault(const PgRow& row, int column) {
  // Unlike take(), this throws on the first bad column, so its callers assign fields directly and
  // need no failure variable.
  auto v = codec::pg_value<T>(row, column);
  if (!v) throw std::runtime_error(fmt::format("error retrieving column {}: {}", column, v.error()));
  return std::move(*v);
}

}  // namespace

// Stores any of the four governance records; the kind picks the statement and the type of its
// second parameter. The values follow the layout shared by kGovernanceInsert, with the signer in
// both $3 and $7 and the signature in both $6 and $8.
NodeResult<void> insert_governance(store::PostgresBackend& b, const GovernanceRow& row) {
  const auto kind = static_cast<std::size_t>(row.kind);
  PgParams p;
  p.text(row.id, pg_type::uuid);
  // For a moderation event the second column is target_contributor, a plain text key. In the other
  // three it is the id of an earlier record, which is sent as a uuid.
  if (row.kind == GovernanceKind::moderation_event) p.text(row.second);
  else p.text(row.second, pg_type::uuid);
  p.text(row.signer).text(row.payload, node_governance::PG_SIGNED_JSON_TYPE).text(store::pg_time_text(row.at), pg_type::timestamptz);
  p.text(row.ed25519).text(row.signer).text(row.ed25519);
  auto r = write(b, kGovernanceInsert[kind], p, governance_label(row.kind));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Finds the payload of the moderation event behind an adjudication. A slashing attestation refers
// to the event directly; any other kind is treated as referring to a reconsideration request,
// followed through its slashing to the event. The joins are inner, so a break anywhere in that
// chain gives an empty result, not an error.
NodeResult<std::optional<std::string>> adjudicated_payload(store::PostgresBackend& b, GovernanceKind kind,
                                                           const std::string& referenced_id) {
  const char* sql = kind == GovernanceKind::slashing_attestation
                        ? "SELECT payload::text FROM nuvranode.moderation_events WHERE moderation_id = $1"
                        : "SELECT m.payload::text FROM nuvranode.reconsideration_requests r JOIN "
                          "nuvranode.slashing_attestations s ON s.slashing_id = r.slashing_id JOIN "
                          "nuvranode.moderation_events m ON m.moderation_id = s.moderation_id WHERE r.request_id = $1";
  const std::string label = fmt::format("{} moderation event", governance_label(kind));
  PgParams p;
  p.text(referenced_id, pg_type::uuid);
  auto r = run(b, sql, p, label);
  if (!r) return std::unexpected(std::move(r.error()));
  if (PQntuples(r->get()) == 0) return std::nullopt;
  auto payload = codec::pg_value<std::string>(PgRow{r->get(), 0}, 0);
  if (!payload) return std::unexpected(NodeError(n::Backend{fmt::format("{}: {}", label, payload.error())}));
  return std::move(*payload);
}

// Records a promotion and marks its targets canonical, both or neither. A transaction belongs to
// its connection, so all statements from BEGIN to COMMIT or ROLLBACK must go through this one
// client; the helpers above would check out another.
NodeResult<void> promote(store::PostgresBackend& b, const PromotionRow& row) {
  auto client = b.pool().get();
  if (!client) return std::unexpected(NodeError(n::Backend{fmt::format("pool: {}", client.error())}));
  auto& conn = **client;
  // If BEGIN fails no transaction was opened, so this returns without going through the ROLLBACK
  // below.
  if (auto begun = store::pg_execute(conn, "BEGIN"); !begun)
    return std::unexpected(NodeError(n::Backend{"begin: " + begun.error().text()}));
  auto body = [&]() -> NodeResult<void> {
    // Built from the targets as named, repeats included, and used both for the stored target_ids
    // and for the UPDATE.
    const std::string ids = uuid_array(row.targets);
    PgParams p;
    p.text(row.id, pg_type::uuid).text(promotion_target_name(row.kind)).text(ids, kUuidArray).text(row.signer);
    p.text(row.evidence, node_governance::PG_SIGNED_JSON_TYPE).text(store::pg_time_text(row.at), pg_type::timestamptz);
    p.text(row.ed25519).text(row.signer).text(row.ed25519);
    auto ins = store::pg_execute(
        conn,
        "INSERT INTO nuvranode.promotion_attestations (attestation_id, target_kind, target_ids, attested_by, "
        "aggregate_evidence, attested_at, signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES "
        "($1, $2, $3, $4, $5, $6, $7, $8, TRUE, $9)",
        p);
    if (!ins) return std::unexpected(node_pg_error("put_promotion_attestation", ins.error()));
    // The kind selects the table, so an id that exists in another table counts as missing here.
    const auto [table, column] = kPromotionTargets[static_cast<std::size_t>(row.kind)];
    const std::string update =
        fmt::format("UPDATE {} SET is_canonical = TRUE, canonicalized_at = NOW() WHERE {} = ANY($1::uuid[])", table, column);
    PgParams u;
    u.text(ids, kUuidArray);
    auto upd = store::pg_execute(conn, update.c_str(), u);
    if (!upd) return std::unexpected(node_pg_error("put_promotion_attestation UPDATE", upd.error()));
    // ANY matches a row once however often its id is listed, so the count is compared with the
    // distinct targets. For a, a, b the UPDATE must affect 2 rows; if b does not exist it affects
    // 1, and the call fails with "named 3 targets, UPDATE affected 1". Rows that are already
    // canonical match too, so they do not cause a failure but get a new canonicalized_at.
    const std::uint64_t affected = store::pg_affected_rows(upd->get());
    if (affected != row.distinct_targets.size())
      return std::unexpected(NodeError(n::InvalidArgument{fmt::format(
          "target_ids contains rows not present in {}: named {} targets, UPDATE affected {}", table, row.targets.size(),
          affected)}));
    // Reached only when both statements succeeded and the counts agree. A failure here may leave
    // the outcome unknown, so the text is built from the error together with the state of the
    // connection.
    if (auto committed = store::pg_execute(conn, "COMMIT"); !committed)
      return std::unexpected(
          NodeError(n::Backend{store::pg_commit_failure_text("promote", committed.error(), conn.get())}));
    return {};
  };
  auto result = body();
  // Covers each early return in `body`, so the client is not given up with a transaction still
  // open. The result is ignored because the first error is the one the caller needs.
  if (!result) (void)store::pg_execute(conn, "ROLLBACK");
  return result;
}

// Stores one delivery per announcement and peer. A repeat meets ON CONFLICT DO NOTHING: the first
// row stays unchanged and the call still succeeds, so success does not mean that a new row was
// written.
NodeResult<void> insert_delivery(store::PostgresBackend& b, const DeliveryRow& row) {
  PgParams p;
  p.text(row.announcement_id, pg_type::uuid);
  bytea(p, row.hash).text(row.peer_key_id).text(row.peer_pubkey);
  p.text(store::pg_time_text(row.received_at), pg_type::timestamptz).text(row.transport);
  bytea(p, row.signature);
  // The post-quantum signature is optional, but $8 must be filled in either case to keep the row
  // hash at $9.
  if (row.signature_pqc) bytea(p, *row.signature_pqc);
  else p.null(pg_type::bytea);
  p.text(row.row_hash);
  auto r = write(b,
               "INSERT INTO nuvranode.federation_delivery_attestations (announcement_id, announcement_canonical_hash, "
               "peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, signature_classical, signature_pqc, "
               "signature_verified, vazariv_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, TRUE, $9) ON CONFLICT "
               "(announcement_id, peer_key_id) DO NOTHING",
               p, "put_delivery_attestation", announcement_named(row.announcement_id));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Returns the deliveries of one announcement, latest received first; an announcement without any
// gives an empty list. A failed query is returned as an error, while an unreadable column throws
// from column_or_fault.
NodeResult<std::vector<DeliveryRow>> select_deliveries(store::PostgresBackend& b, const std::string& announcement_id) {
  PgParams p;
  p.text(announcement_id, pg_type::uuid);
  auto r = run(b,
               "SELECT announcement_id::text, announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, "
               "received_at, transport_id, signature_classical, signature_pqc FROM "
               "nuvranode.federation_delivery_attestations WHERE announcement_id = $1 ORDER BY received_at DESC",
               p, "list_delivery_attestations");
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<DeliveryRow> rows;
  for (int i = 0; i < PQntuples(r->get()); ++i) {
    const PgRow row{r->get(), i};
    DeliveryRow d;
    d.announcement_id = column_or_fault<std::string>(row, 0);
    d.hash = column_or_fault<crypto::Bytes>(row, 1);
    d.peer_key_id = column_or_fault<std::string>(row, 2);
    d.peer_pubkey = column_or_fault<std::string>(row, 3);
    d.received_at = column_or_fault<Instant>(row, 4);
    d.transport = column_or_fault<std::string>(row, 5);
    d.signature = column_or_fault<crypto::Bytes>(row, 6);
    // Read as an optional because insert_delivery stores NULL when there was no such signature.
    d.signature_pqc = column_or_fault<std::optional<crypto::Bytes>>(row, 7);
    rows.push_back(std::move(d));
  }
  return rows;
}

NodeResult<std::int64_t> count_deliveries(store::PostgresBackend& b, const std::string& announcement_id) {
  PgParams p;
  p.text(announcement_id, pg_type::uuid);
  auto r = run(b, "SELECT COUNT(*) FROM nuvranode.federation_delivery_attestations WHERE announcement_id = $1", p,
               "count_delivery_attestations");
  if (!r) return std::unexpected(std::move(r.error()));
  // COUNT(*) without grouping gives one row even when nothing matches, and the count is then 0.
  // Any other shape is reported before row 0 is read.
  if (PQntuples(r->get()) != 1)
    return std::unexpected(NodeError(n::Backend{"count_delivery_attestations: expected one row"}));
  return column_or_fault<std::int64_t>(PgRow{r->get(), 0}, 0);
}

}  // namespace rodad::node_ledgers::postgres_body
