// The ledgers, votes, governance records and delivery attestations on SQLite: each body runs its
// one statement under the engine's connection lock and opens no transaction, except a promotion,
// which holds the lock for its whole BEGIN IMMEDIATE transaction. Writes bind both times themselves (the column defaults ask SQLite for a
// sub-second time that this SQLite does not give); reads parse the stored times after the lock is
// released, accepting the engine's form and the column default's.
#include <functional>

#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "json/json.h"
#include "node_ledgers/delivery.h"
#include "node_ledgers/governance.h"
#include "node_ledgers/ledgers.h"
#include "node_ledgers/votes.h"
#include "store/keyset.h"
#include "store/sqlite_backend.h"
#include "store/sqlite_conn.h"

namespace rodad::node_ledgers::sqlite_body {
namespace {

namespace n = errors::nuvranode;
using codec::SqliteRow;
using store::SqliteConn;
using store::SqliteStmt;

// On insert ?7 fills both times; on conflict only last_updated_at takes the new one. A row written
// first at t1 and again at t2 therefore has created_at t1 and last_updated_at t2. The balance is
// replaced by ?5, not added to.
constexpr const char* kUpdateCredits =
    "INSERT INTO nuvranode_credits_ledger (contributor_id, domain, language, subject, balance, "
    "last_update_contribution, last_updated_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT "
    "(contributor_id, domain, language, subject) DO UPDATE SET balance = excluded.balance, last_update_contribution "
    "= excluded.last_update_contribution, last_updated_at = excluded.last_updated_at";
// The column positions are used by get_credits, where 6 and 7 are the stored time texts.
constexpr const char* kGetCredits =
    "SELECT contributor_id, domain, language, subject, balance, last_update_contribution, last_updated_at, "
    "created_at FROM nuvranode_credits_ledger WHERE contributor_id = ?1 AND domain = ?2 AND language = ?3 AND "
    "subject = ?4";
// Without a subject in the key, ?4 is the expertise and ?5 the active flag; the contribution and
// the time stay at ?6 and ?7, as in the credits upsert.
constexpr const char* kUpdateExpertise =
    "INSERT INTO nuvranode_expertise_ledger (contributor_id, domain, language, expertise, is_active, "
    "last_update_contribution, last_updated_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT "
    "(contributor_id, domain, language) DO UPDATE SET expertise = excluded.expertise, is_active = "
    "excluded.is_active, last_update_contribution = excluded.last_update_contribution, last_updated_at = "
    "excluded.last_updated_at";
// Column 5 is the update time and column 6 the contribution, the other way round from kGetCredits.
constexpr const char* kGetExpertise =
    "SELECT contributor_id, domain, language, expertise, is_active, last_updated_at, last_update_contribution, "
    "created_at FROM nuvranode_expertise_ledger WHERE contributor_id = ?1 AND domain = ?2 AND language = ?3";

// Prepares, binds and steps one statement that returns no rows, all inside a single with_conn
// call. The plain inserts of votes and governance records use it as well as the ledger upserts.
// `bind` runs once, after a successful prepare, and must fill every placeholder, since SQLite
// treats an unbound one as NULL.
NodeResult<void> run_upsert(store::SqliteBackend& b, const char* sql, std::string_view label, std::string_view missing,
                            const std::function<void(SqliteStmt&)>& bind) {
  return b.with_conn([&](SqliteConn& conn) -> NodeResult<void> {
    auto s = SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(node_sqlite_error(label, conn.errcode(), s.error()));
    bind(*s);
    // A statement without result rows ends in SQLITE_DONE, so anything else is a failure. The code
    // and message are taken from the connection at once, because the next SQLite call on it may
    // replace them. `missing` is given only here, as a reference is tested when the statement
    // runs, not when it is prepared.
    if (s->step() != SQLITE_DONE)
      return std::unexpected(node_sqlite_error(label, conn.errcode(), conn.errmsg(), missing));
    return {};
  });
}

// Fills ?1 to ?3, and ?4 only for a key with a subject. Statements on the expertise ledger must be
// given a key without one, because their ?4 is another value or does not exist.
void bind_key(SqliteStmt& s, const LedgerKey& k) {
  s.bind(1, k.contributor_id);
  s.bind(2, k.domain);
  s.bind(3, k.language);
  if (k.subject) s.bind(4, *k.subject);
}

// The row's columns as read under the lock; times still as stored.
template <class Entry>
struct Read {
  // The time fields inside `entry` are not filled while the row is read; with_times sets them from
  // the two texts below.
  Entry entry;
  std::string last_updated_at, created_at;
};

// Looks up one row by ledger key and copies it out while the lock is held. The result still has
// its times as text, so it goes through with_times before it reaches a caller outside this file.
template <class Entry, class Fill>
NodeResult<std::optional<Read<Entry>>> select_one(store::SqliteBackend& b, const char* sql, std::string_view label,
                                                  const LedgerKey& k, Fill fill) {
  return b.with_conn([&](SqliteConn& conn) -> NodeResult<std::optional<Read<Entry>>> {
    auto s = SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(node_sqlite_error(label, conn.errcode(), s.error()));
    bind_key(*s, k);
    // Three outcomes: DONE at the first step means no such row and gives an empty optional, ROW
    // means there is one to read, and any other code is an error. Only the first row is read, as
    // the ledger keys are unique.
    const int rc = s->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(node_sqlite_error(label, conn.errcode(), conn.errmsg()));
    Read<Entry> r;
    // The columns must be copied out here: SQLite's column memory is valid only until the
    // statement is stepped, reset or finalized, and `s` ends with this lambda.
    if (auto failed = fill(SqliteRow(s->get()), r))
      return std::unexpected(NodeError(n::Backend{fmt::format("{}: {}", label, *failed)}));
    return r;
  });
}

// The two times, parsed now that the lock is released.
template <class Entry>
NodeResult<std::optional<Entry>> with_times(NodeResult<std::optional<Read<Entry>>> r) {
  // An error or an absent row passes straight through. The argument is a finished select_one
  // result, so its with_conn call has already returned and slow or failing parses do not hold up
  // other users of the connection.
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::nullopt;
  auto updated = codec::parse_sqlite_datetime_store((*r)->last_updated_at);
  if (!updated) return std::unexpected(NodeError(n::Backend{updated.error()}));
  auto created = codec::parse_sqlite_datetime_store((*r)->created_at);
  if (!created) return std::unexpected(NodeError(n::Backend{created.error()}));
  // Moved out only after both times have parsed, so an entry with just one of them set is not
  // returned.
  Entry e = std::move((*r)->entry);
  e.last_updated_at = *updated;
  e.created_at = *created;
  return e;
}

// Reads a column into `into`; the first failure's text, else none.
template <class T>
bool take(std::optional<std::string>& failure, std::expected<T, codec::SqliteError> v, T& into) {
  // After the first failure later columns are skipped, so the reported reason is that of the first
  // bad column. T is deduced from both the reader's result and the target, so the two must match
  // exactly: an optional field needs opt_text or opt_blob, and an integer column needs an
  // std::int64_t.
  if (failure) return false;
  if (!v) {
    failure = v.error().message();
    return false;
  }
  into = std::move(*v);
  return true;
}

// Every row of a bound statement, each read into a `Raw` by `read(row, failure, raw)` through
// take(); a column that does not read fails as "{label}: {reason}", a failed step under `label`.
template <class Raw, class Read>
NodeResult<std::vector<Raw>> collect_rows(SqliteConn& conn, SqliteStmt& s, std::string_view label, Read read) {
  // Inside this template Read is the type of the callable and hides the Read struct above.
  std::vector<Raw> out;
  int rc;
  // Keeps the last step code for the check after the loop, since the loop also ends on errors. The
  // SqliteRow is made anew for each step because stepping invalidates the previous column data.
  while ((rc = s.step()) == SQLITE_ROW) {
    const SqliteRow row(s.get());
    std::optional<std::string> failure;
    Raw r;
    read(row, failure, r);
    if (failure) return std::unexpected(NodeError(n::Backend{fmt::format("{}: {}", label, *failure)}));
    out.push_back(std::move(r));
  }
  // Without this test an error in the middle of the scan would look like the end of the data, and
  // the caller would get a shortened list as if it were complete.
  if (rc != SQLITE_DONE) return std::unexpected(node_sqlite_error(label, conn.errcode(), conn.errmsg()));
  return out;
}

}  // namespace

// `now` comes from the caller and becomes ?7, so it must be in a form that
// parse_sqlite_datetime_store accepts when get_credits reads the row back.
NodeResult<void> update_credits(store::SqliteBackend& b, const CreditsUpdate& u, const std::string& contribution,
                                const std::string& now) {
  return run_upsert(b, kUpdateCredits, "update_credits_ledger", contribution_named(contribution), [&](SqliteStmt& s) {
    // The key carries the subject, so it takes ?1 to ?4 and the balance starts at ?5.
    bind_key(s, LedgerKey{u.contributor_id, u.domain, u.language, u.subject});
    s.bind(5, u.new_balance);
    s.bind(6, std::string_view(contribution));
    s.bind(7, std::string_view(now));
  });
}

// The lookup runs as the argument of with_times, so it is complete, and the lock released, before
// the times are parsed. The key needs its subject: an unbound ?4 is NULL, and a comparison with
// NULL matches no row.
NodeResult<std::optional<CreditsLedgerEntry>> get_credits(store::SqliteBackend& b, const LedgerKey& k) {
  return with_times(select_one<CreditsLedgerEntry>(
      b, kGetCredits, "get_credits_ledger", k,
      [](const SqliteRow& row, Read<CreditsLedgerEntry>& r) {
        std::optional<std::string> failure;
        CreditsLedgerEntry& e = r.entry;
        take(failure, row.text(0), e.contributor_id);
        take(failure, row.text(1), e.domain);
        take(failure, row.text(2), e.language);
        take(failure, row.text(3), e.subject);
        take(failure, row.f64(4), e.balance);
        // The contribution may be NULL and is read as an optional, whereas a NULL in a column read
        // with text() is left to that reader to judge.
        take(failure, row.opt_text(5), e.last_update_contribution);
        take(failure, row.text(6), r.last_updated_at);
        take(failure, row.text(7), r.created_at);
        return failure;
      }));
}

// Replaces the expertise and the active flag for one contributor, domain and language, or creates
// the row.
NodeResult<void> update_expertise(store::SqliteBackend& b, const ExpertiseUpdate& u, const std::string& contribution,
                                  const std::string& now) {
  return run_upsert(b, kUpdateExpertise, "update_expertise_ledger", contribution_named(contribution),
                    [&](SqliteStmt& s) {
    // The empty subject keeps bind_key away from ?4, which holds the expertise in this statement.
    bind_key(s, LedgerKey{u.contributor_id, u.domain, u.language, std::nullopt});
    s.bind(4, u.new_expertise);
    // SQLite has no boolean type, so the flag is stored as 1 or 0. routable() relies on this with
    // its test is_active = 1.
    s.bind(5, static_cast<int64_t>(u.new_active_tier ? 1 : 0));
    s.bind(6, std::string_view(contribution));
    s.bind(7, std::string_view(now));
  });
}

// Expects a key without a subject, since this SELECT has no ?4.
NodeResult<std::optional<ExpertiseLedgerEntry>> get_expertise(store::SqliteBackend& b, const LedgerKey& k) {
  return with_times(select_one<ExpertiseLedgerEntry>(
      b, kGetExpertise, "get_expertise_ledger", k,
      [](const SqliteRow& row, Read<ExpertiseLedgerEntry>& r) {
        std::optional<std::string> failure;
        ExpertiseLedgerEntry& e = r.entry;
        // The column is read as an integer, because take() needs matching types, and is converted
        // to the bool field at the end.
        std::int64_t active = 0;
        take(failure, row.text(0), e.contributor_id);
        take(failure, row.text(1), e.domain);
        take(failure, row.text(2), e.language);
        take(failure, row.f64(3), e.expertise);
        take(failure, row.i64(4), active);
        take(failure, row.text(5), r.last_updated_at);
        take(failure, row.opt_text(6), e.last_update_contribution);
        take(failure, row.text(7), r.created_at);
        // If the flag could not be read this sets false, but then `failure` is set and select_one
        // discards the entry.
        e.is_active = active != 0;
        return failure;
      }));
}

// Reads credits and expertise with two queries inside one with_conn call, so no other body waiting
// for this connection can write between them. A missing ledger row is not an error, and the result
// here is a filled optional unless a query fails.
NodeResult<std::optional<Standing>> standing(store::SqliteBackend& b, const LedgerKey& k) {
  return b.with_conn([&](SqliteConn& conn) -> NodeResult<std::optional<Standing>> {
    // Starts out with its default values; a query that finds no row leaves its own fields at those
    // defaults.
    Standing st;
    // The first row of a statement through `read`; whether there was one.
    const auto first = [&](const char* sql, std::string_view label, bool with_subject,
                           auto read) -> NodeResult<bool> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(node_sqlite_error(label, conn.errcode(), s.error()));
      // The expertise query has three placeholders, so the subject is dropped from the key for it;
      // the credits query needs it as ?4.
      bind_key(*s, with_subject ? k : LedgerKey{k.contributor_id, k.domain, k.language, std::nullopt});
      const int rc = s->step();
      if (rc == SQLITE_DONE) return false;
      if (rc != SQLITE_ROW) return std::unexpected(node_sqlite_error(label, conn.errcode(), conn.errmsg()));
      std::optional<std::string> failure;
      read(SqliteRow(s->get()), failure);
      if (failure) return std::unexpected(NodeError(n::Backend{fmt::format("{}: {}", label, *failure)}));
      return true;
    };
    // Separate labels, "read_vote_weight credits" and "read_vote_weight expertise", show in an
    // error which of the two queries failed.
    auto credits = first("SELECT balance FROM nuvranode_credits_ledger WHERE contributor_id = ?1 AND domain = ?2 "
                         "AND language = ?3 AND subject = ?4",
                         "read_vote_weight credits", true,
                         [&](const SqliteRow& row, std::optional<std::string>& f) { take(f, row.f64(0), st.credits); });
    // Only an error stops here. The bool inside, whether a row existed, is not needed, because the
    // defaults in `st` already stand for a missing row.
    if (!credits) return std::unexpected(std::move(credits.error()));
    auto expertise = first(
        "SELECT expertise, is_active FROM nuvranode_expertise_ledger WHERE contributor_id = ?1 AND domain = ?2 AND "
        "language = ?3",
        "read_vote_weight expertise", false, [&](const SqliteRow& row, std::optional<std::string>& f) {
          std::int64_t active = 0;
          take(f, row.f64(0), st.expertise);
          take(f, row.i64(1), active);
          st.active = active != 0;
        });
    if (!expertise) return std::unexpected(std::move(expertise.error()));
    return st;
  });
}

// Gives the active contributors with expertise above zero for a domain and language, highest
// first. Equal expertise has no second sort key, so the order among such rows is not fixed.
NodeResult<std::vector<RoutableContributor>> routable(store::SqliteBackend& b, std::string_view domain,
                                                      std::string_view language) {
  return b.with_conn([&](SqliteConn& conn) -> NodeResult<std::vector<RoutableContributor>> {
    auto s = SqliteStmt::prepare(conn,
                                 "SELECT contributor_id, expertise FROM nuvranode_expertise_ledger WHERE domain = ?1 "
                                 "AND language = ?2 AND expertise > 0 AND is_active = 1 ORDER BY expertise DESC");
    // Prepare and row reading fail under different labels, "... prepare" and "... collect", which
    // tells a schema or SQL problem from one met while scanning.
    if (!s) return std::unexpected(node_sqlite_error("routable_contributors prepare", conn.errcode(), s.error()));
    s->bind(1, domain);
    s->bind(2, language);
    std::vector<RoutableContributor> list;
    constexpr std::string_view kCollect = "routable_contributors collect";
    int rc;
    while ((rc = s->step()) == SQLITE_ROW) {
      const SqliteRow row(s->get());
      std::optional<std::string> failure;
      RoutableContributor r;
      take(failure, row.text(0), r.contributor_id);
      take(failure, row.f64(1), r.expertise);
      if (failure) return std::unexpected(NodeError(n::Backend{fmt::format("{}: {}", kCollect, *failure)}));
      list.push_back(std::move(r));
    }
    // The loop also stops on an error, so the list is returned only if the last step was DONE.
    if (rc != SQLITE_DONE) return std::unexpected(node_sqlite_error(kCollect, conn.errcode(), conn.errmsg()));
    return list;
  });
}

// Stores one vote through run_upsert, as a plain INSERT: an existing vote_id is not updated.
// signature_verified is the literal 1 and nothing is verified here, so the signature must be
// checked before the call.
NodeResult<void> insert_vote(store::SqliteBackend& b, const VoteEnvelope& v, const VoteRow& row) {
  // Made into a named string before the statement runs, so the lambda can refer to it until
  // run_upsert returns. select_votes uses the same function for its cursor, which is what lets the
  // two texts be compared.
  const std::string cast_at = store::sqlite_time_text(v.cast_at);
  return run_upsert(b,
                    "INSERT INTO nuvranode_votes (vote_id, contribution_id, voter_id, domain, language, payload, "
                    "cast_at, signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES (?1, ?2, ?3, "
                    "?4, ?5, ?6, ?7, ?8, ?9, 1, ?10)",
                    "cast_vote", contribution_named(row.contribution_id.value_or("")), [&](SqliteStmt& s) {
                      s.bind(1, std::string_view(row.vote_id));
                      // The optional itself is passed on, so ?2 is handled in one call for a vote
                      // with or without a contribution.
                      s.bind(2, row.contribution_id);
                      s.bind(3, std::string_view(v.voter_id));
                      s.bind(4, std::string_view(v.cell.domain));
                      s.bind(5, std::string_view(v.cell.language));
                      s.bind(6, std::string_view(row.payload));
                      s.bind(7, std::string_view(cast_at));
                      s.bind(8, std::string_view(v.signature.ed25519));
                      // voter_id is bound a second time as signing_key_id, and the signature a
                      // second time as vazariv_row_hash in ?10.
                      s.bind(9, std::string_view(v.voter_id));
                      s.bind(10, std::string_view(v.signature.ed25519));
                    });
}

// Builds the SQL first, then binds and reads under the lock, then parses payloads and times after
// it. The conditions are added in one place and bound in another, so both must test the same
// filters in the same order. With `domain` and `is_canonical` set, domain is ?1, is_canonical ?2
// and the limit ?3.
NodeResult<std::vector<ListedVote>> select_votes(store::SqliteBackend& b, const VoteQuery& q) {
  std::vector<std::string> conditions;
  // The last placeholder number used; `add` raises it before writing, so numbering starts at ?1.
  // The name does not disturb n::Backend, as lookup before :: ignores variables.
  int n = 0;
  const auto add = [&](std::string_view column) { conditions.push_back(fmt::format("{} = ?{}", column, ++n)); };
  if (q.contribution_id) add("contribution_id");
  if (q.voter_id) add("voter_id");
  if (q.domain) add("domain");
  if (q.language) add("language");
  if (q.is_canonical) add("is_canonical");
  if (q.below) {
    // Selects the votes after the cursor in the descending order: an earlier time, or the same
    // time with a smaller id. The time placeholder is used twice but bound once: with no other
    // filter this reads (cast_at < ?1 OR (cast_at = ?1 AND vote_id < ?2)). The times are compared
    // as text, so their stored form has to sort by time.
    conditions.push_back(fmt::format("(cast_at < ?{0} OR (cast_at = ?{0} AND vote_id < ?{1}))", n + 1, n + 2));
    // The condition uses two numbers, which leaves n + 1 for the limit.
    n += 2;
  }
  std::string where;
  for (const auto& c : conditions) where += (where.empty() ? "WHERE " : " AND ") + c;
  const std::string sql = fmt::format(
      "SELECT vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature FROM "
      "nuvranode_votes {} ORDER BY cast_at DESC, vote_id DESC LIMIT ?{}",
      where, n + 1);
  // A vote whose payload and time are still text, as they come out of the locked read.
  struct Raw {
    ListedVote vote;
    std::string payload, cast_at;
  };
  auto raws = b.with_conn([&](SqliteConn& conn) -> NodeResult<std::vector<Raw>> {
    auto s = SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(node_sqlite_error("list_votes prepare", conn.errcode(), s.error()));
    int i = 0;
    // Must follow the order of the add() calls above: contribution, voter, domain, language. `i`
    // moves only for filters that are set, just as n did.
    for (const auto* v : {&q.contribution_id, &q.voter_id, &q.domain, &q.language})
      if (*v) s->bind(++i, std::string_view(**v));
    if (q.is_canonical) s->bind(++i, static_cast<int64_t>(*q.is_canonical ? 1 : 0));
    // Declared outside the block so that the text is still alive when collect_rows steps the
    // statement.
    std::string below_ts;
    if (q.below) {
      below_ts = store::sqlite_time_text(q.below->first);
      s->bind(++i, std::string_view(below_ts));
      s->bind(++i, std::string_view(q.below->second));
    }
    // Bound last, at the number that the LIMIT clause was given.
    s->bind(++i, static_cast<int64_t>(q.limit));
    return collect_rows<Raw>(conn, *s, "list_votes collect",
                             [](const SqliteRow& row, std::optional<std::string>& failure, Raw& r) {
                               take(failure, row.text(0), r.vote.vote_id);
                               take(failure, row.opt_text(1), r.vote.contribution_id);
                               take(failure, row.text(2), r.vote.voter_id);
                               take(failure, row.text(3), r.vote.domain);
                               take(failure, row.text(4), r.vote.language);
                               take(failure, row.text(5), r.payload);
                               take(failure, row.text(6), r.cast_at);
                               take(failure, row.text(7), r.vote.signature);
                             });
  });
  if (!raws) return std::unexpected(std::move(raws.error()));
  std::vector<ListedVote> votes;
  for (auto& r : *raws) {
    // JSON parsing is done here, outside the lock, since payloads may be large. One payload that
    // does not parse fails the whole listing, and the error text includes the raw stored payload.
    auto payload = json::parse(r.payload);
    if (!payload)
      return std::unexpected(
          NodeError(n::Backend{fmt::format("json decode: {} (raw={})", payload.error().to_string(), r.payload)}));
    auto cast_at = codec::parse_sqlite_datetime_store(r.cast_at);
    if (!cast_at) return std::unexpected(NodeError(n::Backend{cast_at.error()}));
    r.vote.payload = std::move(*payload);
    r.vote.cast_at = *cast_at;
    // Rows are moved in the order in which they were read, so the newest-first order of the query
    // is kept.
    votes.push_back(std::move(r.vote));
  }
  return votes;
}

namespace {

// Statements by governance kind, in GovernanceKind order.
constexpr const char* kGovernanceInsert[] = {
    "INSERT INTO nuvranode_moderation_events (moderation_id, target_contributor, accuser_id, payload, filed_at, "
    "signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8)",
    "INSERT INTO nuvranode_slashing_attestations (slashing_id, moderation_id, adjudicator_id, payload, attested_at, "
    "signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8)",
    "INSERT INTO nuvranode_reconsideration_requests (request_id, slashing_id, requester_id, payload, requested_at, "
    "signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8)",
    "INSERT INTO nuvranode_reconsideration_attestations (reconsideration_id, request_id, adjudicator_id, payload, "
    "attested_at, signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, 1, ?8)",
};

// Promotion targets by PromotionTargetKind: table and id column.
constexpr std::pair<const char*, const char*> kPromotionTargets[] = {
    {"nuvranode_contributions", "contribution_id"},
    {"nuvranode_votes", "vote_id"},
    {"nuvranode_moderation_events", "moderation_id"},
    {"nuvranode_slashing_attestations", "slashing_id"},
    {"nuvranode_reconsideration_attestations", "reconsideration_id"},
};

}  // namespace

// The kind selects the statement; all four take ?1 to ?8 in the same order, so one set of binds
// serves them. The second column is bound as text whether it is a contributor or the id of another
// record, as the ids are stored as text here.
NodeResult<void> insert_governance(store::SqliteBackend& b, const GovernanceRow& row) {
  const std::string at = store::sqlite_time_text(row.at);
  // The empty argument is `missing`: no referenced row is named in the error for these inserts.
  return run_upsert(b, kGovernanceInsert[static_cast<std::size_t>(row.kind)], governance_label(row.kind), {},
                    [&](SqliteStmt& s) {
                      s.bind(1, std::string_view(row.id));
                      s.bind(2, std::string_view(row.second));
                      s.bind(3, std::string_view(row.signer));
                      s.bind(4, std::string_view(row.payload));
                      s.bind(5, std::string_view(at));
                      s.bind(6, std::string_view(row.ed25519));
                      // The signer fills both ?3 and signing_key_id, and the signature both ?6 and
                      // vazariv_row_hash.
                      s.bind(7, std::string_view(row.signer));
                      s.bind(8, std::string_view(row.ed25519));
                    });
}

// For a slashing attestation the id is that of the moderation event itself; for any other kind it
// is a request id, which is followed from request to slashing to event. If a link is missing the
// inner joins give no row, and the result is an empty optional.
NodeResult<std::optional<std::string>> adjudicated_payload(store::SqliteBackend& b, GovernanceKind kind,
                                                           const std::string& referenced_id) {
  const char* sql = kind == GovernanceKind::slashing_attestation
                        ? "SELECT payload FROM nuvranode_moderation_events WHERE moderation_id = ?1"
                        : "SELECT m.payload FROM nuvranode_reconsideration_requests r JOIN "
                          "nuvranode_slashing_attestations s ON s.slashing_id = r.slashing_id JOIN "
                          "nuvranode_moderation_events m ON m.moderation_id = s.moderation_id WHERE r.request_id = ?1";
  const std::string label = fmt::format("{} moderation event", governance_label(kind));
  return b.with_conn([&](SqliteConn& conn) -> NodeResult<std::optional<std::string>> {
    auto s = SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(node_sqlite_error(label, conn.errcode(), s.error()));
    s->bind(1, std::string_view(referenced_id));
    const int rc = s->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(node_sqlite_error(label, conn.errcode(), conn.errmsg()));
    // The payload is returned as the stored text, without parsing it.
    auto payload = SqliteRow(s->get()).text(0);
    if (!payload) return std::unexpected(NodeError(n::Backend{fmt::format("{}: {}", label, payload.error().message())}));
    return std::move(*payload);
  });
}

// Inserts the attestation and marks the targets canonical in one transaction. All texts are
// prepared before the lock is taken, and the UPDATE is built from the fixed table and column
// names, which cannot be bound as parameters.
NodeResult<void> promote(store::SqliteBackend& b, const PromotionRow& row) {
  // Writes the named targets, repeats included, as a JSON array: ids a and b give ["a","b"], and
  // no targets give []. The ids are put between quotes without escaping, so they must not contain
  // quotes or backslashes; UUID text does not.
  std::string targets = "[";
  for (const auto& t : row.targets) targets += (targets.size() > 1 ? ",\"" : "\"") + t + "\"";
  targets += "]";
  const std::string at = store::sqlite_time_text(row.at);
  // Read once, before the lock: every target of this promotion gets the same time.
  const std::string now = store::sqlite_time_text(codec::truncate_to_micros(time::now()));
  const auto [table, column] = kPromotionTargets[static_cast<std::size_t>(row.kind)];
  const std::string update = fmt::format("UPDATE {} SET is_canonical = 1, canonicalized_at = ?1 WHERE {} = ?2", table, column);
  return b.with_conn([&](SqliteConn& conn) -> NodeResult<void> {
    // IMMEDIATE takes SQLite's write lock at the start. With a plain BEGIN it would be taken at
    // the first write, and a busy database would then fail the promotion part-way.
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun)
      return std::unexpected(node_sqlite_error("put_promotion_attestation begin", conn.errcode(), begun.error()));
    // Its early returns leave the transaction open on purpose; the code after the call ends it in
    // one place.
    auto body = [&]() -> NodeResult<void> {
      constexpr std::string_view kLabel = "put_promotion_attestation";
      auto ins = SqliteStmt::prepare(
          conn,
          "INSERT INTO nuvranode_promotion_attestations (attestation_id, target_kind, target_ids, attested_by, "
          "aggregate_evidence, attested_at, signature, signing_key_id, signature_verified, vazariv_row_hash, "
          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10)");
      if (!ins) return std::unexpected(node_sqlite_error(kLabel, conn.errcode(), ins.error()));
      ins->bind(1, std::string_view(row.id));
      ins->bind(2, promotion_target_name(row.kind));
      ins->bind(3, std::string_view(targets));
      ins->bind(4, std::string_view(row.signer));
      ins->bind(5, std::string_view(row.evidence));
      ins->bind(6, std::string_view(at));
      ins->bind(7, std::string_view(row.ed25519));
      ins->bind(8, std::string_view(row.signer));
      ins->bind(9, std::string_view(row.ed25519));
      // The same `now` is used for created_at here and for canonicalized_at in the updates.
      ins->bind(10, std::string_view(now));
      if (ins->step() != SQLITE_DONE) return std::unexpected(node_sqlite_error(kLabel, conn.errcode(), conn.errmsg()));
      auto upd = SqliteStmt::prepare(conn, update);
      if (!upd)
        return std::unexpected(node_sqlite_error("put_promotion_attestation UPDATE prepare", conn.errcode(), upd.error()));
      std::int64_t affected = 0;
      // SQLite cannot bind a list to one parameter, so a single prepared UPDATE runs once per
      // target. It goes over the distinct targets because a repeated id would be updated and
      // counted twice.
      for (const auto& t : row.distinct_targets) {
        // A statement that has been stepped must be reset before it can be bound again; on the
        // first pass this has no effect.
        upd->reset();
        upd->bind(1, std::string_view(now));
        upd->bind(2, std::string_view(t));
        if (upd->step() != SQLITE_DONE)
          return std::unexpected(node_sqlite_error("put_promotion_attestation UPDATE", conn.errcode(), conn.errmsg()));
        // changes() covers only the latest statement, so it is added up after each step: 1 for an
        // id that exists, 0 for one that does not.
        affected += conn.changes();
      }
      // With targets a, a, b, two updates run; if b has no row the sum is 1 instead of 2, and the
      // promotion is refused with "named 3 targets, UPDATE affected 1". The attestation inserted
      // above is then rolled back as well.
      if (affected != static_cast<std::int64_t>(row.distinct_targets.size()))
        return std::unexpected(NodeError(n::InvalidArgument{
            fmt::format("target_ids contains rows not present in {}: named {} targets, UPDATE affected {}", table,
                        row.targets.size(), affected)}));
      if (auto committed = conn.exec("COMMIT"); !committed)
        return std::unexpected(NodeError(n::Backend{"commit: " + committed.error()}));
      return {};
    };
    auto result = body();
    // Asks the connection rather than testing `result`: after a commit there is nothing to undo,
    // some SQLite errors have already rolled back by themselves, and a failed COMMIT can leave the
    // transaction open. By now the statements in `body` have been destroyed, and the first error
    // is kept even if the rollback fails.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return result;
  });
}

// Stores a delivery once. OR IGNORE skips a row that breaks a uniqueness rule and the step still
// ends in DONE, so a repeated delivery succeeds and leaves the earlier row as it was. Foreign key
// failures are not covered by OR IGNORE and reach `failed`.
NodeResult<void> insert_delivery(store::SqliteBackend& b, const DeliveryRow& row) {
  const std::string received_at = store::sqlite_time_text(row.received_at);
  // Bound as inserted_at, the time of this call, as distinct from received_at, which comes from
  // the row.
  const std::string now = store::sqlite_time_text(codec::truncate_to_micros(time::now()));
  return b.with_conn([&](SqliteConn& conn) -> NodeResult<void> {
    constexpr std::string_view kLabel = "put_delivery_attestation";
    auto s = SqliteStmt::prepare(
        conn,
        "INSERT OR IGNORE INTO nuvranode_federation_delivery_attestations (announcement_id, "
        "announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, "
        "signature_classical, signature_pqc, signature_verified, vazariv_row_hash, inserted_at) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, 1, ?9, ?10)");
    // A constraint refusal (in practice: no such announcement) is the caller's fault here.
    const auto failed = [&](std::string_view text) {
      // Must be called straight after the failing call, while errcode() still belongs to it. An
      // error classified as a conflict is rewritten as InvalidArgument; duplicates have already
      // been ignored by the statement, so a conflict here is some other constraint. All other
      // errors pass through unchanged.
      NodeError e = node_sqlite_error(kLabel, conn.errcode(), text, announcement_named(row.announcement_id));
      if (e.code() == "nuvranode_conflict") return NodeError(n::InvalidArgument{fmt::format("{}: {}", kLabel, text)});
      return e;
    };
    if (!s) return std::unexpected(failed(s.error()));
    s->bind(1, std::string_view(row.announcement_id));
    s->bind_blob(2, row.hash);
    s->bind(3, std::string_view(row.peer_key_id));
    s->bind(4, std::string_view(row.peer_pubkey));
    s->bind(5, std::string_view(received_at));
    s->bind(6, std::string_view(row.transport));
    s->bind_blob(7, row.signature);
    // ?8 is the optional second signature, stored as NULL when absent; select_deliveries reads it
    // back with opt_blob.
    if (row.signature_pqc) s->bind_blob(8, *row.signature_pqc);
    else s->bind_null(8);
    s->bind(9, std::string_view(row.row_hash));
    s->bind(10, std::string_view(now));
    if (s->step() != SQLITE_DONE) return std::unexpected(failed(conn.errmsg()));
    return {};
  });
}

// Returns the deliveries of one announcement, latest first, in two phases: rows are copied under
// the lock, and their times are parsed afterwards. The ORDER BY compares the stored time text. No
// deliveries give an empty list.
NodeResult<std::vector<DeliveryRow>> select_deliveries(store::SqliteBackend& b, const std::string& announcement_id) {
  // A delivery whose received_at is still text; the field of the same name inside `row` is set
  // after parsing.
  struct Raw {
    DeliveryRow row;
    std::string received_at;
  };
  auto raws = b.with_conn([&](SqliteConn& conn) -> NodeResult<std::vector<Raw>> {
    auto s = SqliteStmt::prepare(
        conn,
        "SELECT announcement_id, announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, received_at, "
        "transport_id, signature_classical, signature_pqc FROM nuvranode_federation_delivery_attestations WHERE "
        "announcement_id = ?1 ORDER BY received_at DESC");
    if (!s) return std::unexpected(node_sqlite_error("list_delivery_attestations prepare", conn.errcode(), s.error()));
    s->bind(1, std::string_view(announcement_id));
    return collect_rows<Raw>(conn, *s, "list_delivery_attestations collect",
                             [](const SqliteRow& row, std::optional<std::string>& failure, Raw& r) {
                               take(failure, row.text(0), r.row.announcement_id);
                               take(failure, row.blob(1), r.row.hash);
                               take(failure, row.text(2), r.row.peer_key_id);
                               take(failure, row.text(3), r.row.peer_pubkey);
                               take(failure, row.text(4), r.received_at);
                               take(failure, row.text(5), r.row.transport);
                               take(failure, row.blob(6), r.row.signature);
                               take(failure, row.opt_blob(7), r.row.signature_pqc);
                             });
  });
  if (!raws) return std::unexpected(std::move(raws.error()));
  std::vector<DeliveryRow> rows;
  for (auto& r : *raws) {
    // A time that does not parse fails the whole call, so a delivery is not left out unnoticed.
    auto at = codec::parse_sqlite_datetime_store(r.received_at);
    if (!at) return std::unexpected(NodeError(n::Backend{at.error()}));
    r.row.received_at = *at;
    rows.push_back(std::move(r.row));
  }
  return rows;
}

NodeResult<std::int64_t> count_deliveries(store::SqliteBackend& b, const std::string& announcement_id) {
  return b.with_conn([&](SqliteConn& conn) -> NodeResult<std::int64_t> {
    constexpr std::string_view kLabel = "count_delivery_attestations";
    auto s = SqliteStmt::prepare(
        conn, "SELECT COUNT(*) FROM nuvranode_federation_delivery_attestations WHERE announcement_id = ?1");
    if (!s) return std::unexpected(node_sqlite_error(kLabel, conn.errcode(), s.error()));
    s->bind(1, std::string_view(announcement_id));
    // COUNT(*) gives a row even when nothing matches, with the value 0, so here DONE is an error
    // too and not an empty result.
    if (s->step() != SQLITE_ROW) return std::unexpected(node_sqlite_error(kLabel, conn.errcode(), conn.errmsg()));
    auto count = SqliteRow(s->get()).i64(0);
    if (!count) return std::unexpected(NodeError(n::Backend{fmt::format("{}: {}", kLabel, count.error().message())}));
    return *count;
  });
}

}  // namespace rodad::node_ledgers::sqlite_body
