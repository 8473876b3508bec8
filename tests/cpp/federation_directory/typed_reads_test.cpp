// The reads about a key that ask for one kind of statement (its owner bindings, its stewards, its
// age band, an owner binding's admission) cost the same however many statements of other kinds
// strangers filed about it. The cost is what the back-end did, counted where it cannot vary with
// the machine: SQLite's virtual-machine steps on the connection, PostgreSQL's rows of the
// attestation table read by scans and index fetches.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "codec/timestamp.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "engine/attestation_lists.h"
#include "engine/cell.h"
#include "federation/admission/capacity_age.h"
#include "federation/admission/delegation.h"
#include "federation/directory/rows.h"
#include "federation/blobs/blobs.h"
#include "federation/blobs/store.h"
#include "federation/streams/store.h"
#include "store/pg_statement.h"
#include "store/postgres_pool.h"

#include "directory_support.h"

namespace rodad::federation {
namespace {

using test::Backend;
using test::Signer;

const Signer kNode(0x31), kUser(0x32), kStranger(0x33), kOther(0x34);

// A key whose own signed registration states its type: the only way a key is a node or a user.
KeyRecord typed_key(const Signer& s, const std::string& id, const std::string& type) {
  KeyRecord r = s.key_record(id, false, type);
  r.registration_envelope.set("identity_type", json::Value::from_string(type));
  r.original_content_hash = Signer::content_hash(r.registration_envelope);
  r.scrub_signature_classical = s.classical(r.registration_envelope);
  r.scrub_signature_pqc = s.pqc(r.registration_envelope);
  return r;
}

int count_step(void* steps) {
  ++*static_cast<std::uint64_t*>(steps);
  return 0;
}

// `tables`: one table, or several joined by commas, whose rows are summed.
std::uint64_t pg_rows_read(const std::string& dsn, const std::string& tables) {
  PGconn* c = PQconnectdb(dsn.c_str());
  const std::string sql = fmt::format(
      "SELECT sum(coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0)) FROM pg_stat_user_tables WHERE "
      "schemaname = 'reruzuver' AND relname = ANY(string_to_array('{}', ','))",
      tables);
  PGresult* r = PQexec(c, sql.c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  const std::uint64_t rows = PQntuples(r) == 1 && !PQgetisnull(r, 0, 0) ? std::stoull(PQgetvalue(r, 0, 0)) : 0;
  PQclear(r);
  PQfinish(c);
  return rows;
}

// What `read` made the back-end do: on PostgreSQL, the rows it read of `table`.
std::uint64_t cost_of(Backend& b, const std::string& pg_dsn, const std::function<void()>& read,
                      const std::string& table = "federation_attestations") {
  if (!b.postgres) {
    std::uint64_t steps = 0;
    b.dispatch.sqlite->with_conn([&](store::SqliteConn& c) { sqlite3_progress_handler(c.get(), 1, count_step, &steps); });
    read();
    b.dispatch.sqlite->with_conn([&](store::SqliteConn& c) { sqlite3_progress_handler(c.get(), 0, nullptr, nullptr); });
    return steps;
  }
  // A session's counts reach the shared statistics when it is told to flush them, before it
  // answers: every session of the pool is told, all of them held at once.
  auto flush = [&] {
    std::vector<store::PooledClient> held;
    for (auto open = b.dispatch.postgres->pool().open_connections(); held.size() < open;) {
      auto client = store::postgres_pool_get(b.dispatch.postgres->pool());
      ASSERT_TRUE(client) << client.error();
      ASSERT_TRUE(store::pg_execute(**client, "SELECT pg_stat_force_next_flush()"));
      held.push_back(std::move(*client));
    }
  };
  flush();
  const auto before = pg_rows_read(pg_dsn, table);
  read();
  flush();
  return pg_rows_read(pg_dsn, table) - before;
}

// `count` statements of one type by `attester` about `subject`, stored as a stranger's store would
// hold them, the newest a second old; on PostgreSQL the table is analysed after, unless `analyse`
// is false (a store whose planner has no statistics yet).
void file_rows(Backend& b, int count, const std::string& attester, const std::string& subject, const std::string& type,
               const std::string& envelope, bool analyse = true) {
  const std::string sql =
      b.postgres
          ? fmt::format(
                "INSERT INTO reruzuver.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                "attestation_type, weight, asserted_at, attestation_envelope, original_content_hash, "
                "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) SELECT "
                "gen_random_uuid(), '{0}', '{1}', '{2}', 1.0, now() - g * interval '1 second', "
                "'{3}', sha256(random()::text::bytea), 'sig', '{0}', now(), 'h' FROM "
                "generate_series(1, {4}) AS g",
                attester, subject, type, envelope, count)
          : fmt::format(
                "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < {4}) INSERT INTO "
                "federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
                "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
                "scrub_timestamp, vazariv_row_hash) SELECT lower(hex(randomblob(16))), '{0}', '{1}', '{2}', 1.0, "
                "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now', '-' || n || ' seconds'), "
                "'{3}', randomblob(32), 'sig', '{0}', "
                "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'), 'h' FROM g",
                attester, subject, type, envelope, count);
  ASSERT_EQ(b.raw_sql(sql), "");
  if (b.postgres && analyse) {
    ASSERT_EQ(b.raw_sql("ANALYZE reruzuver.federation_attestations"), "");
  }
}

// Statements of another kind about the node.
void file_stranger_scores(Backend& b, int count) {
  file_rows(b, count, "stranger", "node-v", "scores", R"({"dimension":"quality:v1"})");
}

struct Read {
  const char* name;
  std::function<void()> run;
};

// Each read costs the same after `file(1000)` as after a further `file(2000)` (or after each of
// `batches`); `listed` is what the count must see at least once `filed` rows were filed, so that it
// shows what a read goes through.
void expect_cost_unchanged(Backend& b, const std::string& pg_dsn, const std::vector<Read>& reads,
                           const std::function<void(int)>& file, const std::function<std::uint64_t()>& listed,
                           const std::function<std::uint64_t(int)>& at_least,
                           const std::vector<int>& batches = {1000, 2000},
                           const std::string& table = "federation_attestations") {
  // The server's own analysis of a growing table, whenever its timer fires, would change the plans
  // between the two sizes, and with them the rows a plan touches, whichever way: the test holds it
  // off on every table a filing grows or the count reads (the fillers analyse what they grow), so
  // that the two counts compare the reads alone.
  if (b.postgres) {
    auto client = store::postgres_pool_get(b.dispatch.postgres->pool());
    ASSERT_TRUE(client) << client.error();
    std::set<std::string> held{"federation_attestations", "federation_keys"};
    for (std::string_view rest = table; !rest.empty();) {
      const auto comma = rest.find(',');
      held.emplace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    for (const auto& t : held)
      ASSERT_TRUE(store::pg_execute(**client, fmt::format("ALTER TABLE reruzuver.{} SET (autovacuum_enabled = false)", t).c_str()));
  }
  std::vector<std::uint64_t> first;
  int stored = 0;
  for (const int filed : batches) {
    file(filed);
    stored += filed;
    EXPECT_GE(listed(), at_least(stored));
    for (const auto& r : reads) r.run();  // statements prepared, plans made
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const auto cost = cost_of(b, pg_dsn, reads[i].run, table);
      if (first.size() < reads.size()) first.push_back(cost);
      // Flat: twice the flood costs the read nothing more (a plan may touch fewer rows once more
      // are stored, never more).
      else EXPECT_LE(cost, first[i]) << reads[i].name << " on " << b.name;
    }
  }
}

// The database on_both made for this run: the one the directory's pool is connected to.
std::string pg_dsn_of(Backend& b) {
  if (!b.postgres) return "";
  const std::string admin = std::getenv("RODAD_TEST_PG_ADMIN_DSN");
  auto client = store::postgres_pool_get(b.dispatch.postgres->pool());
  EXPECT_TRUE(client);
  return admin.substr(0, admin.rfind('/') + 1) + PQdb((**client).get());
}

codec::Attestation owner_binding(const std::string& id) {
  codec::Attestation binding;
  binding.attestation_id = id;
  binding.attesting_key_id = "user-u";
  binding.attested_key_id = "node-v";
  binding.attestation_type = "delegates_to";
  binding.attestation_envelope = *json::parse(R"({"dimension":"ownership:responsible_party:node:v1"})");
  return binding;
}

TEST(TypedReads, ReadsAboutAKeyCostTheSameWhateverElseStrangersFiledAboutIt) {
  test::on_both("typed_reads", [&](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(typed_key(kNode, "node-v", "node")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kUser, "user-u", "user")));
    ASSERT_TRUE(dir.put_public_key(kStranger.key_record("stranger")));
    const std::string pg_dsn = pg_dsn_of(b);
    const codec::Attestation binding = owner_binding("binding-1");
    const std::vector<Read> reads{
        {"owner_of",
         [&] {
           auto owner = owner_of(dir, "node-v");
           EXPECT_TRUE(owner && !*owner);
         }},
        {"is_steward_bound",
         [&] {
           auto bound = admission::is_steward_bound(dir, "node-v");
           EXPECT_TRUE(bound && !*bound);
         }},
        {"age_band",
         [&] {
           auto band = admission::resolve_age_band(dir, "node-v", test::now_micros());
           EXPECT_TRUE(band && *band == admission::AgeVerdict::Unverified);
         }},
        {"owner binding admission", [&] { EXPECT_TRUE(admission::admit_delegation_attestation(dir, binding)); }},
    };
    // A read that went through the stranger's statements would cost at least one step or row more
    // for each.
    expect_cost_unchanged(
        b, pg_dsn, reads, [&](int filed) { file_stranger_scores(b, filed); },
        [&] { return cost_of(b, pg_dsn, [&] { EXPECT_TRUE(dir.list_attestations_for("node-v")); }); },
        [](int stored) { return static_cast<std::uint64_t>(stored); });
  });
}

// The owner of node-v (user-u) and whether it is steward-bound, as every flood about it must leave them.
std::vector<Read> owned_node_reads(FederationDirectory& dir) {
  return {{"owner_of",
           [&dir] {
             auto owner = owner_of(dir, "node-v");
             EXPECT_TRUE(owner && *owner == std::optional<std::string>("user-u"));
           }},
          {"is_steward_bound", [&dir] {
             auto bound = admission::is_steward_bound(dir, "node-v");
             EXPECT_TRUE(bound && *bound);
           }}};
}

// A retraction takes back only what its own signer said: the reads that weigh the owner's binding
// and assurances about the node read the owner's retractions about it, never a stranger's
// retractions about the node nor the owner's about other keys, however many are filed.
TEST(TypedReads, ReadsAboutAKeyCostTheSameWhateverRetractionsOthersFiled) {
  test::on_both("retraction_reads", [&](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(typed_key(kNode, "node-v", "node")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kUser, "user-u", "user")));
    ASSERT_TRUE(dir.put_public_key(kStranger.key_record("stranger")));
    ASSERT_TRUE(dir.put_public_key(kOther.key_record("other-key")));
    const std::string pg_dsn = pg_dsn_of(b);
    file_rows(b, 1, "user-u", "node-v", "delegates_to", R"({"dimension":"ownership:responsible_party:node:v1"})");
    file_rows(b, 1, "user-u", "node-v", "age_assurance:adult:v1", R"({"dimension":"age_assurance:adult:v1"})");
    file_rows(b, 1, "user-u", "node-v", "capacity_assurance:panel:medical:capacitated",
              R"({"dimension":"capacity_assurance:panel:medical:capacitated"})");
    const codec::Attestation binding = owner_binding("binding-2");
    std::vector<Read> reads = owned_node_reads(dir);
    reads.insert(reads.end(), {
        {"steward_binding_chain",
         [&] {
           auto chain = admission::steward_binding_chain(dir, "node-v");
           EXPECT_TRUE(chain && *chain == (std::vector<std::string>{"user-u", "node-v"}));
         }},
        {"age_band",
         [&] {
           auto band = admission::resolve_age_band(dir, "node-v", test::now_micros());
           EXPECT_TRUE(band && *band == admission::AgeVerdict::Adult);
         }},
        {"capacity_state",
         [&] {
           auto state = admission::resolve_capacity_state(dir, "node-v", "medical", test::now_micros());
           EXPECT_TRUE(state && *state == admission::CapacityState::Capacitated);
         }},
        {"owner binding admission", [&] { EXPECT_TRUE(admission::admit_delegation_attestation(dir, binding)); }},
    });
    const auto file = [&](int filed) {
      for (const std::string type : {"withdraws", "recants"}) {
        const std::string envelope = fmt::format(R"({{"kind":"{}"}})", type);
        file_rows(b, filed, "stranger", "node-v", type, envelope);
        file_rows(b, filed, "user-u", "other-key", type, envelope);
      }
    };
    // The count sees both piles: the stranger's about the node, the owner's about the other key.
    expect_cost_unchanged(
        b, pg_dsn, reads, file,
        [&] {
          return cost_of(b, pg_dsn, [&] {
            EXPECT_TRUE(dir.list_attestations_for("node-v"));
            EXPECT_TRUE(dir.list_attestations_for("other-key"));
          });
        },
        [](int stored) { return static_cast<std::uint64_t>(4 * stored); });
  });
}

constexpr const char* kOwnership = R"({"dimension":"ownership:responsible_party:node:v1"})";

// A node's owner and stewards are read only from the delegations of keys that could hold a power
// over it: an agent's delegations about the node, owner bindings and grants alike, however many,
// cost nothing but a look at the agent, whether the node is owned or not.
TEST(TypedReads, OwnerAndStewardReadsCostTheSameWhateverDelegationsKeysWithoutPowerFiled) {
  test::on_both("delegation_reads", [&](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(typed_key(kNode, "node-v", "node")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kOther, "node-w", "node")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kUser, "user-u", "user")));
    ASSERT_TRUE(dir.put_public_key(kStranger.key_record("stranger")));
    const std::string pg_dsn = pg_dsn_of(b);
    file_rows(b, 1, "user-u", "node-v", "delegates_to", kOwnership);
    const codec::Attestation binding = owner_binding("binding-3");
    const std::vector<Read> reads{
        {"owner_of owned",
         [&] {
           auto owner = owner_of(dir, "node-v");
           EXPECT_TRUE(owner && *owner == std::optional<std::string>("user-u"));
         }},
        {"is_steward_bound owned",
         [&] {
           auto bound = admission::is_steward_bound(dir, "node-v");
           EXPECT_TRUE(bound && *bound);
         }},
        {"steward_bindings_of owned",
         [&] {
           auto stewards = admission::steward_bindings_of(dir, "node-v");
           EXPECT_TRUE(stewards && *stewards == std::vector<std::string>{"user-u"});
         }},
        {"steward_binding_chain owned",
         [&] {
           auto chain = admission::steward_binding_chain(dir, "node-v");
           EXPECT_TRUE(chain && *chain == (std::vector<std::string>{"user-u", "node-v"}));
         }},
        {"owner binding admission", [&] { EXPECT_TRUE(admission::admit_delegation_attestation(dir, binding)); }},
        {"owner_of unowned",
         [&] {
           auto owner = owner_of(dir, "node-w");
           EXPECT_TRUE(owner && !*owner);
         }},
        {"is_steward_bound unowned",
         [&] {
           auto bound = admission::is_steward_bound(dir, "node-w");
           EXPECT_TRUE(bound && !*bound);
         }},
    };
    const auto file = [&](int filed) {
      for (const std::string node : {"node-v", "node-w"}) {
        file_rows(b, filed, "stranger", node, "delegates_to", kOwnership);
        file_rows(b, filed, "stranger", node, "delegates_to", R"({"dimension":"self:delegates_to:v1"})");
      }
    };
    expect_cost_unchanged(
        b, pg_dsn, reads, file,
        [&] {
          return cost_of(b, pg_dsn, [&] {
            EXPECT_TRUE(dir.list_attestations_for("node-v"));
            EXPECT_TRUE(dir.list_attestations_for("node-w"));
          });
        },
        [](int stored) { return static_cast<std::uint64_t>(4 * stored); });
  });
}

// A binding that repeats a purpose member is judged by the member's last value, as every reader of
// an envelope judges it, whatever the values before it: the read of a node's owner bindings finds
// the one whose last member binds the node, and the one whose last member does not binds nothing.
TEST(TypedReads, AnOwnerBindingThatRepeatsAPurposeMemberIsJudgedByItsLastValue) {
  const std::vector<std::pair<std::string, bool>> cases{
      {R"({"dimension":null,"dimension":null,"dimension":"ownership:responsible_party:node:v1"})", true},
      {R"({"delegation_purpose":null,"delegation_purpose":null,"delegation_purpose":"owner_binding"})", true},
      {R"({"dimension":"x","dimension":"ownership:responsible_party:node:v1"})", true},
      {R"({"dimension":"ownership:responsible_party:node:v1","dimension":null})", false},
      {R"({"delegation_purpose":"owner_binding","delegation_purpose":"plain"})", false},
  };
  test::on_both("repeated_members", [&](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(typed_key(kUser, "user-u", "user")));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string node = fmt::format("node-{}", i);
      ASSERT_TRUE(dir.put_public_key(typed_key(Signer(static_cast<std::uint8_t>(0x50 + i)), node, "node")));
      file_rows(b, 1, "user-u", node, "delegates_to", cases[i].first);
      auto owner = owner_of(dir, node);
      ASSERT_TRUE(owner) << owner.error().message();
      EXPECT_EQ(*owner, cases[i].second ? std::optional<std::string>("user-u") : std::nullopt) << cases[i].first;
    }
  });
}

// `count` keys, ids `prefix` and a number from `first` on, each registered as `template_id` is
// (by itself, as a stranger makes as many keys as it likes) and each filing one plain delegation
// about `subject`, written straight in: signing that many keys would take most of a minute.
void file_keys_each_delegating(Backend& b, const std::string& prefix, const std::string& template_id, int first,
                               int count, const std::string& subject) {
  std::string columns, picked;
  for (std::string_view rest = KEY_COLUMNS; !rest.empty();) {
    const auto comma = rest.find(", ");
    const std::string column(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    columns += (columns.empty() ? "" : ", ") + column;
    picked += (picked.empty() ? "" : ", ") +
              (column == "key_id" || column == "scrub_key_id" ? fmt::format("'{}' || g.n", prefix) : "t." + column);
  }
  const std::string schema = b.postgres ? "reruzuver." : "";
  const std::string numbers =
      b.postgres ? fmt::format("(SELECT generate_series({0}, {1}) AS n) AS g", first, first + count - 1)
                 : fmt::format("(WITH RECURSIVE s(n) AS (SELECT {0} UNION ALL SELECT n + 1 FROM s WHERE n < {1}) "
                               "SELECT n FROM s) AS g",
                               first, first + count - 1);
  ASSERT_EQ(b.raw_sql(fmt::format("INSERT INTO {0}federation_keys ({1}) SELECT {2} FROM {0}federation_keys t, {3} "
                                  "WHERE t.key_id = '{4}'",
                                  schema, columns, picked, numbers, template_id)),
            "");
  const std::string rows =
      b.postgres
          ? fmt::format(
                "INSERT INTO reruzuver.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                "attestation_type, weight, asserted_at, attestation_envelope, original_content_hash, "
                "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) SELECT "
                "gen_random_uuid(), '{0}' || g.n, '{1}', 'delegates_to', 1.0, now() - interval '1 second', "
                "'{{\"dimension\":\"self:delegates_to:v1\"}}', sha256(random()::text::bytea), 'sig', '{0}' || g.n, "
                "now(), 'h' FROM {2}",
                prefix, subject, numbers)
          : fmt::format(
                "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                "attestation_type, weight, asserted_at, attestation_envelope, original_content_hash, "
                "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) SELECT "
                "lower(hex(randomblob(16))), '{0}' || g.n, '{1}', 'delegates_to', 1.0, "
                "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now', '-1 seconds'), "
                "'{{\"dimension\":\"self:delegates_to:v1\"}}', randomblob(32), 'sig', '{0}' || g.n, "
                "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'), 'h' FROM {2}",
                prefix, subject, numbers);
  ASSERT_EQ(b.raw_sql(rows), "");
  if (b.postgres) {
    ASSERT_EQ(b.raw_sql("ANALYZE reruzuver.federation_keys, reruzuver.federation_attestations"), "");
  }
}

const Signer kUserTemplate(0x35), kAgentTemplate(0x36), kRival(0x37);

// An owned node's owner, and whether it is steward-bound, are read from its owner's bindings:
// keys are free, and the plain delegations that any number of them file about the node (users'
// and powerless agents' alike) cost neither read a look at each key. The users' delegations still
// count where they should: each of them stewards the node.
TEST(TypedReads, AnOwnedNodesOwnerAndStewardReadsCostTheSameHoweverManyKeysDelegateToIt) {
  test::on_both("owned_node_reads", [&](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(typed_key(kNode, "node-v", "node")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kUser, "user-u", "user")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kRival, "user-r", "user")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kUserTemplate, "tmpl-user", "user")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kAgentTemplate, "tmpl-agent", "agent")));
    const std::string pg_dsn = pg_dsn_of(b);
    file_rows(b, 1, "user-u", "node-v", "delegates_to", kOwnership);
    const codec::Attestation rebinding = owner_binding("binding-4");
    codec::Attestation rival = owner_binding("binding-5");
    rival.attesting_key_id = "user-r";
    std::vector<Read> reads = owned_node_reads(dir);
    reads.insert(reads.end(), {
        {"the owner binding again", [&] { EXPECT_TRUE(admission::admit_delegation_attestation(dir, rebinding)); }},
        {"a rival's owner binding",
         [&] {
           auto refused = admission::admit_delegation_attestation(dir, rival);
           EXPECT_TRUE(!refused && refused.error().get_if<errors::federation::NodeAlreadyOwned>());
         }},
    });
    int users = 0;
    const auto file = [&](int filed) {
      file_keys_each_delegating(b, "stranger-user-", "tmpl-user", users, filed / 2, "node-v");
      file_keys_each_delegating(b, "stranger-agent-", "tmpl-agent", users, filed / 2, "node-v");
      users += filed / 2;
    };
    expect_cost_unchanged(
        b, pg_dsn, reads, file,
        [&] { return cost_of(b, pg_dsn, [&] { EXPECT_TRUE(dir.list_attestations_for("node-v")); }); },
        [](int stored) { return static_cast<std::uint64_t>(stored); }, {300, 2700});
    // The strangers are what they claim: each user stewards the node beside its owner, no agent does.
    auto stewards = admission::steward_bindings_of(dir, "node-v");
    ASSERT_TRUE(stewards);
    EXPECT_EQ(stewards->size(), static_cast<std::size_t>(users) + 1);
    EXPECT_TRUE(std::ranges::binary_search(*stewards, std::string("user-u")));
    EXPECT_TRUE(std::ranges::binary_search(*stewards, std::string("stranger-user-0")));
    EXPECT_FALSE(std::ranges::binary_search(*stewards, std::string("stranger-agent-0")));
  });
}

// An unowned node's stewards are read from the delegations of keys whose rows name the role user:
// the plain delegations that any number of agent keys, holding no power over it, file about a node
// cost none of the steward reads a look at each key, and a user's grant still stewards the node.
// Self-registered users' grants do steward a node, each of them: the first steward found answers,
// and a user's own nodes are found through its own grants, whatever others granted.
TEST(TypedReads, AnUnownedNodesStewardReadsCostTheSameHoweverManyKeysWithoutPowerDelegateToIt) {
  test::on_both("unowned_node_reads", [&](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(typed_key(kNode, "node-w", "node")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kOther, "node-x", "node")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kRival, "node-z", "node")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kUser, "user-h", "user")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kUserTemplate, "tmpl-user", "user")));
    ASSERT_TRUE(dir.put_public_key(typed_key(kAgentTemplate, "tmpl-agent", "agent")));
    const std::string pg_dsn = pg_dsn_of(b);
    for (const std::string node : {"node-w", "node-x"})
      file_rows(b, 1, "user-h", node, "delegates_to", R"({"dimension":"self:delegates_to:v1"})");
    const auto stewards_of = [&](const std::string& node, const std::vector<std::string>& expected) {
      auto stewards = admission::steward_bindings_of(dir, node);
      ASSERT_TRUE(stewards) << stewards.error().message();
      EXPECT_EQ(*stewards, expected) << node;
    };
    const std::vector<Read> reads{
        {"is_steward_bound", [&] {
           for (const auto& [node, bound] : {std::pair{"node-w", true}, {"node-x", true}, {"node-z", false}}) {
             auto answer = admission::is_steward_bound(dir, node);
             ASSERT_TRUE(answer) << answer.error().message();
             EXPECT_EQ(*answer, bound) << node;
           }
         }},
        {"steward_bindings_of", [&] {
           stewards_of("node-w", {"user-h"});
           stewards_of("node-z", {});
         }},
        {"steward_binding_chain", [&] {
           auto chain = admission::steward_binding_chain(dir, "node-w");
           EXPECT_TRUE(chain && *chain == (std::vector<std::string>{"user-h", "node-w"}));
           auto none = admission::steward_binding_chain(dir, "node-z");
           EXPECT_TRUE(none && none->empty());
         }},
        {"nodes_stewarded_by", [&] {
           auto nodes = admission::nodes_stewarded_by(dir, "user-h");
           EXPECT_TRUE(nodes && *nodes == (std::vector<std::string>{"node-w", "node-x", "user-h"}));
         }},
        {"owner_of", [&] {
           auto owner = owner_of(dir, "node-w");
           EXPECT_TRUE(owner && !*owner);
         }},
    };
    int filed = 0;
    const auto file = [&](int count) {
      for (const std::string node : {"node-w", "node-x", "node-z"})
        file_keys_each_delegating(b, "agent-" + node + "-", "tmpl-agent", filed, count, node);
      file_keys_each_delegating(b, "user-x-", "tmpl-user", filed, count, "node-x");
      filed += count;
    };
    expect_cost_unchanged(
        b, pg_dsn, reads, file,
        [&] { return cost_of(b, pg_dsn, [&] { EXPECT_TRUE(dir.list_attestations_for("node-z")); }); },
        [](int stored) { return static_cast<std::uint64_t>(stored); }, {300, 2700},
        "federation_attestations,federation_keys");
    // The users are what they claim: each stewards node-x beside the honest one; no agent does.
    auto stewards = admission::steward_bindings_of(dir, "node-x");
    ASSERT_TRUE(stewards);
    EXPECT_EQ(stewards->size(), static_cast<std::size_t>(filed) + 1);
    EXPECT_TRUE(std::ranges::binary_search(*stewards, std::string("user-h")));
    EXPECT_TRUE(std::ranges::binary_search(*stewards, std::string("user-x-0")));
    EXPECT_FALSE(std::ranges::binary_search(*stewards, std::string("agent-node-x-0")));
  });
}

// `count` heads of other keys at the producer's size and root, as a store that took them all would
// hold them (each signing key a head), written straight in.
void file_strangers_heads(Backend& b, int first, int count, const std::string& root_hex) {
  const std::string sql =
      b.postgres
          ? fmt::format(
                "INSERT INTO reruzuver.federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, "
                "producer_key_id, signature_blob, witness_signatures, producer_key, arrival_rank) SELECT 's', 2, 0, "
                "'\\x{0}'::bytea, now(), 'stranger-' || g, 'sig'::bytea, '[]', 'stranger-key-' || g, 100 + g FROM "
                "generate_series({1}, {2}) AS g",
                root_hex, first, first + count - 1)
          : fmt::format(
                "WITH RECURSIVE g(n) AS (SELECT {1} UNION ALL SELECT n + 1 FROM g WHERE n < {2}) INSERT INTO "
                "federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, producer_key_id, "
                "signature_blob, witness_signatures, producer_key, arrival_rank) SELECT 's', 2, 0, x'{0}', "
                "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'), 'stranger-' || n, x'00', '[]', 'stranger-key-' || n, "
                "100 + n FROM g",
                root_hex, first, first + count - 1);
  ASSERT_EQ(b.raw_sql(sql), "");
  if (b.postgres) {
    ASSERT_EQ(b.raw_sql("ANALYZE reruzuver.federation_stream_sth"), "");
  }
}

// A stream's latest head, a head put (the producer's again, a new key's, one with another root)
// and a delivery receipt's gate read the first head stored at a size by index: heads others store
// at the producer's size and root, however many, cost none of them anything, and each still
// answers as it did.
TEST(TypedReads, StreamHeadReadsAndPutsCostTheSameHoweverManyHeadsStrangersStoreAtTheSize) {
  test::on_both("stream_heads", [&](Backend& b) {
    auto heads = streams::stream_store(b.dispatch);
    const std::string pg_dsn = pg_dsn_of(b);
    blobs::Hash32 root{}, other{};
    root.fill(0xab);
    other.fill(0xcd);
    const auto head = [&](std::string key, const blobs::Hash32& r) {
      return streams::HeadRow{"s", 2, r, test::now_micros(), key, key + "-ed", "producer's signature", "[]"};
    };
    const streams::HeadRow own = head("producer", root);
    // What a write answered, its failure shown.
    const auto answer = [](auto written) {
      EXPECT_TRUE(written) << written.error().message();
      return written.value_or(std::remove_cvref_t<decltype(*written)>{});
    };
    ASSERT_EQ(answer(heads->insert_head(own)), streams::HeadWrite::inserted);
    int fresh = 0;
    const std::vector<Read> reads{
        {"latest head",
         [&] {
           auto first = heads->heads_newest_first("s", 1);
           ASSERT_TRUE(first) << first.error().message();
           ASSERT_EQ(first->size(), 1u);
           EXPECT_EQ(first->front().producer_key_id, "producer");
           auto latest = heads->head_of("s", first->front(), 32, 1 << 18);
           ASSERT_TRUE(latest && *latest);
           EXPECT_EQ((*latest)->tree_size, 2);
           EXPECT_EQ((*latest)->signature_blob, "producer's signature");
         }},
        // What a read judges when the latest head's producer is out of force: a bounded number.
        {"the heads a read judges past the first",
         [&] {
           auto judged = heads->heads_newest_first("s", 32);
           ASSERT_TRUE(judged) << judged.error().message();
           ASSERT_EQ(judged->size(), 32u);
           EXPECT_EQ(judged->front().producer_key_id, "producer");
         }},
        {"the head a receipt leans on",
         [&] {
           auto leaned = heads->heads_of_root("s", root, 1, 1);
           ASSERT_TRUE(leaned) << leaned.error().message();
           ASSERT_EQ(leaned->size(), 1u);
           EXPECT_EQ(leaned->front().tree_size, 2);
         }},
        {"the producer's head again",
         [&] { EXPECT_EQ(answer(heads->insert_head(own)), streams::HeadWrite::same_root); }},
        {"a new key's head",
         [&] {
           EXPECT_EQ(answer(heads->insert_head(head(fmt::format("new-{}", ++fresh), root))),
                     streams::HeadWrite::inserted);
         }},
        {"a head with another root",
         [&] {
           EXPECT_EQ(answer(heads->insert_head(head("equivocator", other))),
                     streams::HeadWrite::other_root);
         }},
        {"a receipt of the published root",
         [&] {
           const streams::ReceiptRow receipt{"s", fmt::format("subscriber-{}", ++fresh), 0, 1, root, "sig",
                                             test::now_micros(), own.producer_key};
           EXPECT_EQ(answer(heads->insert_receipt(receipt)),
                     streams::ReceiptWrite::inserted);
         }},
        {"a receipt of a root no head published",
         [&] {
           const streams::ReceiptRow receipt{"s", "subscriber", 0, 1, other, "sig", test::now_micros(),
                                             own.producer_key};
           EXPECT_EQ(answer(heads->insert_receipt(receipt)),
                     streams::ReceiptWrite::no_head);
         }},
    };
    int stored = 0;
    expect_cost_unchanged(
        b, pg_dsn, reads,
        [&](int filed) {
          file_strangers_heads(b, stored, filed, crypto::hex_encode(root));
          stored += filed;
        },
        [&] {
          return cost_of(
              b, pg_dsn,
              [&] {
                if (!b.postgres) {
                  ASSERT_EQ(b.raw_sql("SELECT count(signature_blob) FROM federation_stream_sth"), "");
                  return;
                }
                auto client = store::postgres_pool_get(b.dispatch.postgres->pool());
                ASSERT_TRUE(client) << client.error();
                ASSERT_TRUE(store::pg_execute(**client, "SELECT count(signature_blob) FROM reruzuver.federation_stream_sth"));
              },
              "federation_stream_sth");
        },
        [](int stored) { return static_cast<std::uint64_t>(stored); }, {300, 2700}, "federation_stream_sth");
  });
}

// A blob's holders are read key by key: once a key's live claim is found, its further claims on the
// blob, however many it filed, are passed over on both back-ends. Both holders stay listed.
TEST(TypedReads, ABlobsHoldersCostWhatTheHoldersAreHoweverManyClaimsOneOfThemFiles) {
  test::on_both("holder_reads", [&](Backend& b) {
    ASSERT_TRUE(b.dir->put_public_key(kStranger.key_record("holder-a")));
    ASSERT_TRUE(b.dir->put_public_key(kOther.key_record("holder-b")));
    auto blobs = blobs::blob_storage(b.dispatch);
    const std::string pg_dsn = pg_dsn_of(b);
    blobs::Hash32 address{};
    address.fill(0x5c);
    const std::string claim = fmt::format(R"({{"evidence_refs":["{}"],"kind":"holds_bytes"}})",
                                          crypto::hex_encode(address));
    file_rows(b, 1, "holder-b", "holder-b", blobs::holds_bytes_tag(address), claim);
    std::vector<std::uint64_t> costs;
    int filed = 0;
    for (const int claims : {250, 2000}) {
      file_rows(b, claims - filed, "holder-a", "holder-a", blobs::holds_bytes_tag(address), claim);
      filed = claims;
      const auto read = [&] {
        auto holders = blobs->list_holders(address, test::now_micros(), blobs::OwnHolder{"own-key", std::nullopt});
        ASSERT_TRUE(holders) << holders.error().message();
        EXPECT_EQ(std::set<std::string>(holders->begin(), holders->end()),
                  (std::set<std::string>{"holder-a", "holder-b"}));
      };
      read();
      costs.push_back(cost_of(b, pg_dsn, read));
    }
    // The further claims are not read at all (a read of each would cost a step or a row for each).
    if (b.postgres) EXPECT_LE(costs[1], costs[0] + 10) << costs[0];
    else EXPECT_LT(costs[1], costs[0] + 100) << costs[0];
  });
}

// A page of what is said about a key reads the page, not every row about it, on a store whose
// planner has no statistics yet (a table never analysed), even where the stranger dated all its
// rows alike.
TEST(TypedReads, APageAboutAKeyCostsThePageOnAFreshStore) {
  test::on_both("page_reads", [&](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(typed_key(kNode, "node-v", "node")));
    ASSERT_TRUE(dir.put_public_key(kStranger.key_record("stranger")));
    const std::string pg_dsn = pg_dsn_of(b);
    engine::Handle h;
    h.backend = b.dispatch;
    const std::vector<Read> reads{{"list_attestations_for limit 10", [&] {
                                     auto page = engine::list_attestations_for(h, "node-v", std::nullopt, 10,
                                                                               scope::CallerScope{});
                                     ASSERT_TRUE(page) << page.error().message();
                                     EXPECT_EQ(page->items.size(), 10U);
                                   }}};
    expect_cost_unchanged(
        b, pg_dsn, reads,
        [&](int filed) {
          file_rows(b, filed, "stranger", "node-v", "scores", R"({"dimension":"quality:v1"})", false);
          const std::string table = b.postgres ? "reruzuver.federation_attestations" : "federation_attestations";
          ASSERT_EQ(b.raw_sql(fmt::format("UPDATE {0} SET asserted_at = (SELECT min(asserted_at) FROM {0}) WHERE "
                                          "attesting_key_id = 'stranger'",
                                          table)),
                    "");
        },
        [&] { return cost_of(b, pg_dsn, [&] { EXPECT_TRUE(dir.list_attestations_for("node-v")); }); },
        [](int stored) { return static_cast<std::uint64_t>(stored); });
  });
}

// A statement `signer` signed about `about`, as its own store would send it: a score, or a withdrawal
// of `withdrawn` in the three-member wire form.
codec::Attestation signed_statement(const Signer& signer, const std::string& by, const std::string& about,
                                    const std::optional<std::string>& withdrawn = std::nullopt) {
  codec::Attestation a;
  a.attestation_id = crypto::uuid_to_string(crypto::uuid_v4());
  a.attesting_key_id = by;
  a.attested_key_id = about;
  a.asserted_at = test::now_micros() - std::chrono::seconds(1);
  a.attestation_type = withdrawn ? "withdraws" : "scores";
  a.attestation_envelope =
      withdrawn ? *json::parse(fmt::format(
                      R"({{"kind":"withdraws","references_attestation_id":"{}","references_attestation_type":"scores"}})",
                      *withdrawn))
                : *json::parse(fmt::format(R"({{"dimension":"quality:v1","attested_key_id":"{}","asserted_at":"{}"}})",
                                           about, time::format_rfc3339(a.asserted_at)));
  a.original_content_hash = Signer::content_hash(a.attestation_envelope);
  a.scrub_signature_classical = signer.classical(a.attestation_envelope);
  a.scrub_signature_pqc = signer.pqc(a.attestation_envelope);
  a.scrub_key_id = by;
  a.scrub_timestamp = a.asserted_at;
  a.pqc_completed_at = a.asserted_at;
  return a;
}

// Withdrawals that `count` keys other than its signer keep waiting for the statement `target`
// (only its signer's withdrawal ends it), written in as a store that kept them would hold them.
void keep_strangers_withdrawals(Backend& b, int count, const std::string& target) {
  const std::string sql =
      b.postgres
          ? fmt::format(
                "INSERT INTO reruzuver.federation_pending_withdrawals (attestation_id, references_attestation_id, "
                "attestation_record, received_at, attesting_key_id) SELECT gen_random_uuid()::text, '{0}', '{{}}', "
                "now(), 'stranger-' || g FROM generate_series(1, {1}) AS g",
                target, count)
          : fmt::format(
                "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < {1}) INSERT INTO "
                "federation_pending_withdrawals (attestation_id, references_attestation_id, attestation_record, "
                "received_at, attesting_key_id) SELECT lower(hex(randomblob(16))), '{0}', '{{}}', "
                "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'stranger-' || n FROM g",
                target, count);
  ASSERT_EQ(b.raw_sql(sql), "");
}

// The put of a statement reads the withdrawals kept for it by the keys that may withdraw it, never
// those other keys keep: it costs the same however many strangers keep waiting for its id, and the
// signer's own kept withdrawal still ends it.
TEST(TypedReads, APutCostsTheSameWhateverWithdrawalsOtherKeysKeepOfIt) {
  test::on_both("kept_withdrawals", [&](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(typed_key(kNode, "node-v", "node")));
    ASSERT_TRUE(dir.put_public_key(kOther.key_record("other-key")));
    const std::string pg_dsn = pg_dsn_of(b);
    std::vector<std::uint64_t> costs;
    for (const int kept : {1000, 2000}) {
      const codec::Attestation statement = signed_statement(kOther, "other-key", "node-v");
      const codec::Attestation withdrawal = signed_statement(kOther, "other-key", "node-v", statement.attestation_id);
      ASSERT_TRUE(dir.put_attestation(withdrawal));  // kept: its target is not stored yet
      keep_strangers_withdrawals(b, kept, statement.attestation_id);
      costs.push_back(cost_of(
          b, pg_dsn, [&] { EXPECT_TRUE(dir.put_attestation(statement)); }, "federation_pending_withdrawals"));
      auto withdrawn = dir.list_retractions_about_by("node-v", "other-key");
      ASSERT_TRUE(withdrawn);
      EXPECT_TRUE(std::ranges::any_of(
          *withdrawn, [&](const codec::Attestation& r) { return r.attestation_id == withdrawal.attestation_id; }));
    }
    // Reading a kept withdrawal costs at least a step or a row; a thousand more cost nothing.
    if (b.postgres) EXPECT_EQ(costs[1], costs[0]);
    else EXPECT_LT(costs[1], costs[0] + 100) << costs[0];
  });
}

// A kept withdrawal by a key that holds a power over the statement without signing it (a subject
// its signed bytes name) is judged when the statement arrives, and the put costs the same whether
// 300 or 3,000 other keys keep withdrawals waiting for the same id.
TEST(TypedReads, AKeptWithdrawalOfAKeyWithPowerIsJudgedAtACostFlatInStrangersKeptWithdrawals) {
  test::on_both("kept_by_power", [&](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(typed_key(kNode, "node-v", "node")));
    ASSERT_TRUE(dir.put_public_key(kOther.key_record("other-key")));
    ASSERT_TRUE(dir.put_public_key(kUser.key_record("subject-key")));
    const std::string pg_dsn = pg_dsn_of(b);
    std::vector<std::uint64_t> costs;
    for (const int kept : {300, 3000}) {
      codec::Attestation statement = signed_statement(kOther, "other-key", "node-v");
      statement.attestation_envelope.set("subject_key_ids", *json::parse(R"(["subject-key"])"));
      statement.subject_key_ids = {"subject-key"};
      statement.original_content_hash = Signer::content_hash(statement.attestation_envelope);
      statement.scrub_signature_classical = kOther.classical(statement.attestation_envelope);
      statement.scrub_signature_pqc = kOther.pqc(statement.attestation_envelope);
      codec::Attestation withdrawal = signed_statement(kUser, "subject-key", "node-v", statement.attestation_id);
      ASSERT_TRUE(dir.put_attestation(withdrawal));  // kept: its target is not stored yet
      keep_strangers_withdrawals(b, kept, statement.attestation_id);
      costs.push_back(cost_of(
          b, pg_dsn, [&] { EXPECT_TRUE(dir.put_attestation(statement)); }, "federation_pending_withdrawals"));
      auto withdrawn = dir.list_retractions_about_by("node-v", "subject-key");
      ASSERT_TRUE(withdrawn);
      EXPECT_TRUE(std::ranges::any_of(*withdrawn, [&](const codec::Attestation& r) {
        return r.attestation_id == withdrawal.attestation_id && r.withdraws_admission_rule == 2;
      }));
    }
    if (b.postgres) EXPECT_EQ(costs[1], costs[0]);
    else EXPECT_LT(costs[1], costs[0] + 100) << costs[0];
  });
}

// Keys `first` to `first + count - 1` of other signers, each registered and holding one statement of
// its own (a score of the node), as their stores would hold them; then analysed on PostgreSQL. With
// `same_text` (a content hash, hex), each statement is a copy of that one signed text: what honest
// endorsers of one subject, or a stranger signing a copy of another key's text under many keys,
// leave in a store.
void file_one_statement_per_key(Backend& b, int first, int count,
                                const std::optional<std::string>& same_text = std::nullopt) {
  const int last = first + count - 1;
  const std::string keys =
      b.postgres
          ? fmt::format("INSERT INTO reruzuver.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                        "identity_ref, valid_from, registration_envelope, original_content_hash, "
                        "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) SELECT "
                        "'spread-' || g, 'pk-spread-' || g, 'hybrid', 'agent', 'spread-' || g, now(), '{{}}', "
                        "'\\x00'::bytea, 'sig', 'spread-' || g, now(), 'h' FROM generate_series({}, {}) AS g",
                        first, last)
          : fmt::format("WITH RECURSIVE g(n) AS (SELECT {} UNION ALL SELECT n + 1 FROM g WHERE n < {}) INSERT INTO "
                        "federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
                        "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
                        "scrub_key_id, scrub_timestamp, vazariv_row_hash) SELECT 'spread-' || n, 'pk-spread-' || n, "
                        "'hybrid', 'agent', 'spread-' || n, '2026-01-01T00:00:00Z', '{{}}', x'00', 'sig', "
                        "'spread-' || n, '2026-01-01T00:00:00Z', 'h' FROM g",
                        first, last);
  ASSERT_EQ(b.raw_sql(keys), "");
  const std::string statements =
      b.postgres
          ? fmt::format("INSERT INTO reruzuver.federation_attestations (attestation_id, attesting_key_id, "
                        "attested_key_id, attestation_type, weight, asserted_at, attestation_envelope, "
                        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
                        "vazariv_row_hash) SELECT gen_random_uuid(), 'spread-' || g, 'node-v', 'scores', 1.0, "
                        "now() - interval '1 hour', '{{\"dimension\":\"quality:v1\"}}', "
                        "{}, 'sig', 'spread-' || g, now(), 'h' FROM generate_series({}, {}) AS g",
                        same_text ? fmt::format("decode('{}', 'hex')", *same_text) : "sha256(('spread-' || g)::bytea)",
                        first, last)
          : fmt::format("WITH RECURSIVE g(n) AS (SELECT {} UNION ALL SELECT n + 1 FROM g WHERE n < {}) INSERT INTO "
                        "federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                        "attestation_type, weight, asserted_at, attestation_envelope, original_content_hash, "
                        "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) SELECT "
                        "lower(hex(randomblob(16))), 'spread-' || n, 'node-v', 'scores', 1.0, "
                        "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now', '-1 hour'), '{{\"dimension\":\"quality:v1\"}}', "
                        "{}, 'sig', 'spread-' || n, strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'), 'h' FROM g",
                        first, last, same_text ? fmt::format("x'{}'", *same_text) : "randomblob(32)");
  ASSERT_EQ(b.raw_sql(statements), "");
  if (b.postgres) {
    ASSERT_EQ(b.raw_sql("ANALYZE reruzuver.federation_keys"), "");
    ASSERT_EQ(b.raw_sql("ANALYZE reruzuver.federation_attestations"), "");
  }
}

// The node and the other key registered, and on PostgreSQL the server's own analysis held off: it
// would change the plans between the counts whenever its timer fired.
void register_node_and_other_key(Backend& b) {
  ASSERT_TRUE(b.dir->put_public_key(typed_key(kNode, "node-v", "node")));
  ASSERT_TRUE(b.dir->put_public_key(kOther.key_record("other-key")));
  if (b.postgres) {
    for (const char* t : {"federation_attestations", "federation_keys"})
      ASSERT_EQ(b.raw_sql(fmt::format("ALTER TABLE reruzuver.{} SET (autovacuum_enabled = false)", t)), "");
  }
}

// What the other key's fresh statement about the node and then its withdrawal cost to put; the
// withdrawal is listed after.
std::pair<std::uint64_t, std::uint64_t> statement_and_withdrawal_costs(Backend& b, const std::string& pg_dsn) {
  FederationDirectory& dir = *b.dir;
  const codec::Attestation statement = signed_statement(kOther, "other-key", "node-v");
  const codec::Attestation withdrawal = signed_statement(kOther, "other-key", "node-v", statement.attestation_id);
  const std::uint64_t put = cost_of(b, pg_dsn, [&] { EXPECT_TRUE(dir.put_attestation(statement)); });
  const std::uint64_t withdrawn = cost_of(b, pg_dsn, [&] { EXPECT_TRUE(dir.put_attestation(withdrawal)); });
  auto listed = dir.list_retractions_about_by("node-v", "other-key");
  EXPECT_TRUE(listed);
  if (listed) {
    EXPECT_TRUE(std::ranges::any_of(
        *listed, [&](const codec::Attestation& r) { return r.attestation_id == withdrawal.attestation_id; }));
  }
  return {put, withdrawn};
}

// A put reads the stored rows of its own signed statement, under every key id holding its signer's
// key, by the statement's content hash: an honest statement and its withdrawal cost the same with a
// thousand other keys' statements stored as with ten thousand, each of another key (the case in
// which the planner, given a read by signer, would read the whole table).
TEST(TypedReads, APutAndItsWithdrawalCostTheSameHoweverManyOtherKeysStoredStatements) {
  test::on_both("spread_signers", [&](Backend& b) {
    register_node_and_other_key(b);
    const std::string pg_dsn = pg_dsn_of(b);
    std::vector<std::uint64_t> puts, withdrawals;
    int stored = 0;
    for (const int filed : {1000, 9000}) {
      file_one_statement_per_key(b, stored, filed);
      stored += filed;
      const auto [put, withdrawal] = statement_and_withdrawal_costs(b, pg_dsn);
      puts.push_back(put);
      withdrawals.push_back(withdrawal);
    }
    fmt::print("{}: read per put at 1,000 and 10,000 stored {}, {}; per withdrawal {}, {}\n", b.name, puts[0],
               puts[1], withdrawals[0], withdrawals[1]);
    EXPECT_LE(puts[1], 2 * puts[0]) << b.name;
    EXPECT_LE(withdrawals[1], 2 * withdrawals[0]) << b.name;
  });
}

// A withdrawal stored asks whether a statement of its signer's was first stored under the id it
// names, which is a seek of that id: it costs the same beside a thousand more statements of the
// signer's own about another key, filed since the server last analysed the table (fewer than its
// analysis waits for), as beside ten. The probe by the signer's key read each of them (on
// PostgreSQL 10 to 12 rows beside ten and 650 to 730 beside a thousand, on SQLite 1,300 steps
// against 14,000).
TEST(TypedReads, AWithdrawalCostsTheSameHoweverManyStatementsItsSignerMade) {
  test::on_both("own_statements", [&](Backend& b) {
    register_node_and_other_key(b);
    const std::string pg_dsn = pg_dsn_of(b);
    file_one_statement_per_key(b, 0, 10000);
    std::vector<std::uint64_t> withdrawals;
    for (const int own : {10, 1000}) {
      file_rows(b, own, "other-key", "spread-1", "scores", R"({"dimension":"quality:v1"})", false);
      withdrawals.push_back(statement_and_withdrawal_costs(b, pg_dsn).second);
    }
    fmt::print("{}: read per withdrawal beside 10 and 1,010 of the signer's statements {}, {}\n", b.name,
               withdrawals[0], withdrawals[1]);
    EXPECT_LE(withdrawals[1], 2 * withdrawals[0]) << b.name;
  });
}

// A put reads the stored rows of its own statement from its signer's side (the key ids holding its
// Ed25519 key, then the content hash): with a thousand other keys' copies of the same signed text
// stored it reads what it reads with ten thousand, on PostgreSQL the rows of the attestation table,
// on SQLite the steps of the statements. The put is the statement's first and its resend.
TEST(TypedReads, APutCostsTheSameHoweverManyOtherKeysSignedTheSameText) {
  test::on_both("copied_text", [&](Backend& b) {
    FederationDirectory& dir = *b.dir;
    ASSERT_TRUE(dir.put_public_key(typed_key(kNode, "node-v", "node")));
    ASSERT_TRUE(dir.put_public_key(kOther.key_record("other-key")));
    const std::string pg_dsn = pg_dsn_of(b);
    if (b.postgres) {
      for (const char* t : {"federation_attestations", "federation_keys"})
        ASSERT_EQ(b.raw_sql(fmt::format("ALTER TABLE reruzuver.{} SET (autovacuum_enabled = false)", t)), "");
    }
    std::vector<std::uint64_t> puts, resends;
    int filed = 0;
    for (const int copies : {1000, 10000}) {
      const codec::Attestation statement = signed_statement(kOther, "other-key", "node-v");
      file_one_statement_per_key(b, filed, copies, statement.original_content_hash);
      filed += copies;
      puts.push_back(cost_of(b, pg_dsn, [&] { EXPECT_TRUE(dir.put_attestation(statement)); }));
      resends.push_back(cost_of(b, pg_dsn, [&] { EXPECT_TRUE(dir.put_attestation(statement)); }));
    }
    fmt::print("{}: read per put beside 1,000 and 10,000 copies {}, {}; per resend {}, {}\n", b.name, puts[0],
               puts[1], resends[0], resends[1]);
    // Flat, not merely sublinear: ten times the copies may cost no more than a few steps or rows.
    EXPECT_LE(puts[1], puts[0] + puts[0] / 10) << b.name;
    EXPECT_LE(resends[1], resends[0] + resends[0] / 10) << b.name;
  });
}

}  // namespace
}  // namespace rodad::federation
