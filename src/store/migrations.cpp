#include "store/migrations.h"

#include <openssl/params.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "logging/log.h"
#include "common/time.h"

namespace rodad::store {
namespace {

constexpr std::string_view kLogTarget = "rodad_ovizara::store::migrations";

// The checksum runs over every migration at every open; fetching the MAC once keeps that cheap.
EVP_MAC* siphash_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

// Fetched as the library loads: fetched by a process's first open, a child forked meanwhile finds
// the fetch half done (its static's guard taken for good) and its own open waits on it forever,
// on PostgreSQL holding the migration lock that its siblings then wait for.
const bool mac_fetched_at_load = (siphash_mac(), true);

MigrationError step_error(std::string_view step, const DbError& db_error) {
  return {fmt::format("`{}`, `{}`", step, db_error.message), db_error.sqlstate};
}

std::expected<std::vector<EmbeddedMigration>, MigrationError> parse_catalogue(
    std::span<const CatalogueEntry> entries) {
  std::vector<EmbeddedMigration> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    auto m = parse_entry(e);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// Migrations whose text was replaced after stores had applied it (the former text lost rows a
// caller stored). A store that recorded the former text's checksum has run that step and opens as
// it is; one that had not runs the text as it stands.
struct ReplacedText {
  Dialect dialect;
  int32_t version;
  uint64_t former_checksum;
};
// Version 167 shipped in a release as a bare drop of the ids copies arrived under (which lost the
// effect of withdrawals sent by those ids), then gained the step that keeps it, whose SQLite form
// was later made linear, and whose PostgreSQL form then analyses its tables before it reads them:
// a store that ran any earlier text has run the step.
constexpr ReplacedText kReplacedTexts[] = {
    {Dialect::sqlite, 146, 11261414525395444118ull},
    {Dialect::sqlite, 167, 14947689436897909834ull},
    {Dialect::postgres, 167, 4297382254781992643ull},
    {Dialect::sqlite, 167, 16879456518215019635ull},
    {Dialect::postgres, 167, 15582519739625305153ull},
    // Versions 180 and 185 keyed PostgreSQL's btrees by a payload's fields themselves, whose entries
    // hold a third of a page: on a store already holding a longer field their first run failed and
    // rolled back, recording nothing, and no later step runs before them, so the store could never
    // pass them. Their texts key the same rows by bounded forms now; a store that ran the former
    // texts has the same rows, and version 188 gives it the same keys.
    {Dialect::postgres, 180, 8786607243490854469ull},
    {Dialect::postgres, 185, 15103305079995825426ull},
    // Version 199 placed a PostgreSQL row whose window begins at an infinite instant (or past the
    // year 292,000) in a span it could not compute, so its first run failed on a store holding
    // such a row, and no later step runs before it. Its text gives such a row no span now; a store
    // that ran the former text holds none, and version 205 gives it the same function.
    {Dialect::postgres, 199, 8527614509890711776ull},
};

bool former_text_of(Dialect dialect, int64_t version, uint64_t checksum) {
  return std::any_of(std::begin(kReplacedTexts), std::end(kReplacedTexts), [&](const ReplacedText& r) {
    return r.dialect == dialect && r.version == version && r.former_checksum == checksum;
  });
}

}  // namespace

uint64_t migration_checksum(std::string_view name, int32_t version, std::string_view sql) {
  unsigned char key[16] = {};
  size_t out_size = 8;
  unsigned int c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t("size", &out_size),
      OSSL_PARAM_construct_uint("c-rounds", &c_rounds),
      OSSL_PARAM_construct_uint("d-rounds", &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  // libcrypto without SipHash (a configuration that loads other providers) answers no MAC, which
  // EVP_MAC_CTX_new does not take.
  EVP_MAC* mac = siphash_mac();
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (!ctx || !EVP_MAC_init(ctx, key, sizeof key, params))
    throw std::runtime_error("SipHash-1-3 is not available from libcrypto");
  const unsigned char ff = 0xFF;
  const uint32_t v = static_cast<uint32_t>(version);
  const unsigned char vb[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                               static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 24)};
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(name.data()), name.size());
  EVP_MAC_update(ctx, &ff, 1);
  EVP_MAC_update(ctx, vb, 4);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(sql.data()), sql.size());
  EVP_MAC_update(ctx, &ff, 1);
  unsigned char out[8];
  size_t len = 0;
  EVP_MAC_final(ctx, out, &len, sizeof out);
  EVP_MAC_CTX_free(ctx);
  uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | out[i];
  return r;
}

std::string EmbeddedMigration::display() const { return fmt::format("V{}__{}", version, name); }

std::expected<EmbeddedMigration, MigrationError> parse_entry(const CatalogueEntry& entry) {
  const std::string_view full = entry.name;
  const auto bad_format = [] {
    return std::unexpected(MigrationError{"migration name must be in the format V{number}__{name}"});
  };
  if (full.size() < 4 || full[0] != 'V') return bad_format();
  const auto sep = full.find("__");
  if (sep == std::string_view::npos || sep < 2) return bad_format();
  const auto digits = full.substr(1, sep - 1);
  const auto name = full.substr(sep + 2);
  if (name.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      }))
    return bad_format();
  int32_t version = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (ec != std::errc() || p != digits.data() + digits.size())
    return std::unexpected(MigrationError{"migration version must be a valid integer"});
  EmbeddedMigration m{version, std::string(name), std::string(entry.sql), 0};
  m.checksum = migration_checksum(m.name, m.version, m.sql);
  return m;
}

MigrationRunner::MigrationRunner(Dialect dialect, std::vector<EmbeddedMigration> catalogue,
                                 std::string table)
    : dialect_(dialect), catalogue_(std::move(catalogue)), table_(std::move(table)) {}

std::expected<MigrationReport, MigrationError> MigrationRunner::run(MigrationConnection& conn) const {
  const bool sqlite = dialect_ == Dialect::sqlite;
  const std::string_view begin = sqlite ? "BEGIN DEFERRED" : "START TRANSACTION";
  const auto fail = [](std::string msg) { return std::unexpected(MigrationError{std::move(msg)}); };

  // Runs `body` in a transaction of its own; a failure rolls back and returns the database text.
  const auto in_tx = [&](auto&& body) -> std::expected<void, DbError> {
    if (auto r = conn.execute(begin); !r) return r;
    auto r = body();
    if (r) r = conn.execute("COMMIT");
    if (!r) (void)conn.execute("ROLLBACK");
    return r;
  };

  const std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n    version int4 PRIMARY KEY,\n    name VARCHAR(255),\n"
      "    applied_on VARCHAR(255),\n    checksum VARCHAR(255));",
      table_);
  if (auto r = in_tx([&] { return conn.execute(create); }); !r)
    return std::unexpected(step_error("error asserting migrations table", r.error()));

  std::vector<HistoryRow> rows;
  const std::string select = fmt::format(
      "SELECT version, name, applied_on, checksum FROM {} ORDER BY version ASC;", table_);
  if (auto r = in_tx([&]() -> std::expected<void, DbError> {
        auto h = conn.read_history(select);
        if (!h) return std::unexpected(h.error());
        rows = std::move(*h);
        return {};
      });
      !r)
    return std::unexpected(step_error("error getting applied migrations", r.error()));

  std::vector<const EmbeddedMigration*> sorted;
  for (const auto& m : catalogue_) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(),
            [](auto* a, auto* b) { return a->version < b->version; });
  std::map<int64_t, const EmbeddedMigration*> by_version;
  for (auto* m : sorted) by_version.emplace(m->version, m);

  // A store is never migrated back: one that another build migrated opens only with a build that has
  // every migration it records, as that build wrote them. Each refusal names the store's newest
  // migration, so that the operator knows which build that is.
  const auto remedy = [&] {
    const auto& last = rows.back();
    return fmt::format("this store's last migration is V{}__{}, and this build's is {}; open it with a build at "
                       "least as new as the one that wrote it (a store's migrations go one way: no older build "
                       "opens it again)",
                       last.version, last.name, sorted.empty() ? std::string("none") : sorted.back()->display());
  };

  std::map<int64_t, const HistoryRow*> recorded;
  for (const auto& row : rows) {
    if (!time::parse_rfc3339(row.applied_on))
      return fail(fmt::format("applied_on of migration {} is not RFC 3339: {}", row.version, row.applied_on));
    uint64_t checksum = 0;
    const auto [p, ec] =
        std::from_chars(row.checksum.data(), row.checksum.data() + row.checksum.size(), checksum);
    if (ec != std::errc() || p != row.checksum.data() + row.checksum.size())
      return fail("checksum must be a valid u64");
    const std::string row_display = fmt::format("V{}__{}", row.version, row.name);
    const auto it = by_version.find(row.version);
    if (it == by_version.end())
      return fail(fmt::format("migration {} is missing from the filesystem: {}", row_display, remedy()));
    if (it->second->name != row.name ||
        (it->second->checksum != checksum && !former_text_of(dialect_, row.version, checksum)))
      return fail(fmt::format(
          "applied migration {} is different than filesystem one {}: migration {} of this store was "
          "applied by another build of the engine, whose text of it this build does not have; {}, or restore a "
          "copy of the store made before that build opened it",
          row_display, it->second->display(), row.version, remedy()));
    recorded.emplace(row.version, &row);
  }

  const int64_t current = rows.empty() ? -1 : rows.back().version;
  std::vector<const EmbeddedMigration*> pending;
  for (auto* m : sorted) {
    if (recorded.contains(m->version)) continue;
    if (m->version <= current)
      return fail(fmt::format("migration {} is missing from the filesystem: another build of the engine migrated "
                              "this store past it without it; {}",
                              m->display(), remedy()));
    pending.push_back(m);
  }

  const auto record_statement = [&](const EmbeddedMigration& m) {
    const auto applied_on = time::format_rfc3339(time::now());
    return fmt::format("INSERT INTO {} (version, name, applied_on, checksum) VALUES ({}, '{}', '{}', '{}')",
                       table_, m.version, m.name, applied_on, m.checksum);
  };
  // SQLite stamps every row of one run with (nearly) the same instant, as databases migrated
  // earlier show; PostgreSQL stamps each migration as it is applied.
  std::vector<std::string> records;
  if (sqlite)
    for (auto* m : pending) records.push_back(record_statement(*m));

  MigrationReport report;
  for (size_t i = 0; i < pending.size(); ++i) {
    const auto& m = *pending[i];
    log::info(kLogTarget, fmt::format("nuvra-persist: applying migration {}", m.display()));
    const std::string record = sqlite ? records[i] : record_statement(m);
    auto r = in_tx([&]() -> std::expected<void, DbError> {
      if (auto e = conn.execute(m.sql); !e) return e;
      return conn.execute(record);
    });
    if (!r)
      return std::unexpected(step_error(sqlite ? std::string("error applying update")
                                               : fmt::format("error applying migration {}", m.display()),
                                        r.error()));
    report.push_back({m.version, m.name});
  }
  return report;
}

std::expected<MigrationRunner, MigrationError> sqlite_migrations() {
  auto c = parse_catalogue(sqlite_catalogue());
  if (!c) return std::unexpected(c.error());
  return MigrationRunner(Dialect::sqlite, std::move(*c), "schema_history");
}

std::expected<MigrationRunner, MigrationError> postgres_migrations() {
  auto c = parse_catalogue(postgres_catalogue());
  if (!c) return std::unexpected(c.error());
  return MigrationRunner(Dialect::postgres, std::move(*c), "rodad_ovizara_schema_history");
}

std::string applied_versions_text(const MigrationReport& report) {
  std::string out;
  for (const auto& m : report) {
    if (!out.empty()) out += ',';
    out += std::to_string(m.version);
  }
  return out;
}

}  // namespace rodad::store
