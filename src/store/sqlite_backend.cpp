#include "store/sqlite_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/time.h"
#include "keyring/key_files.h"
#include "logging/log.h"
#include "logging/quote.h"
#include "store/migrations.h"
#include "store/timing_log.h"
#include "store/trace_shard.h"

namespace rodad::store {
namespace {

constexpr std::string_view kLogTarget = "rodad_ovizara::store::sqlite";

constexpr std::string_view kJournalMode = "PRAGMA journal_mode = WAL;";
constexpr std::string_view kPragmas =
    "PRAGMA foreign_keys = ON;\nPRAGMA synchronous = NORMAL;\nPRAGMA busy_timeout = 30000;";
constexpr int kBusyTimeoutMs = 30000;

// The runner's view of the locked SQLite connection. The migration phase runs inside one
// BEGIN IMMEDIATE transaction that the open holds, so that a second process waits for the first
// and then reads the history it wrote; the runner's own transactions become savepoints in it.
class SqliteMigrationConnection final : public MigrationConnection {
 public:
  explicit SqliteMigrationConnection(SqliteConn& conn) : conn_(conn) {}

  std::expected<void, DbError> execute(std::string_view sql) override {
    if (sql == "BEGIN DEFERRED") sql = "SAVEPOINT migration_step";
    else if (sql == "COMMIT") sql = "RELEASE migration_step";
    else if (sql == "ROLLBACK") sql = "ROLLBACK TO migration_step; RELEASE migration_step";
    auto r = conn_.exec(sql);
    if (!r) return std::unexpected(DbError{std::move(r.error()), {}});
    return {};
  }

  std::expected<std::vector<HistoryRow>, DbError> read_history(std::string_view sql) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      return std::unexpected(DbError{conn_.errmsg(), {}});
    std::vector<HistoryRow> rows;
    int rc;
    const auto text = [&](int col) {
      const auto* p = sqlite3_column_text(stmt, col);
      return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, col)) : std::string();
    };
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
      rows.push_back({sqlite3_column_int64(stmt, 0), text(1), text(2), text(3)});
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return std::unexpected(DbError{conn_.errmsg(), {}});
    return rows;
  }

 private:
  SqliteConn& conn_;
};

std::string backend_open_error(std::string_view detail) {
  return fmt::format("sqlite open: backend: {}", detail);
}

// A DSN's three slashes begin a path relative to the working folder, which a user who meant an
// absolute path does not expect: the failure names the file as the open resolved it.
std::string path_tried(const std::string& path) {
  if (path.starts_with('/')) return fmt::format("path {}", rodad::quoted(path));
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return fmt::format("path {} (relative to the working folder)", rodad::quoted(path));
  return fmt::format("path {} relative to the working folder, {} (an absolute path takes four slashes: sqlite:////…)",
                     rodad::quoted(path), rodad::quoted(absolute.string()));
}

// Another local user who can rename a folder on the store's path can put another of this user's
// store folders in its place while SQLite opens the store by name and its side files later by
// theirs: every file it then meets is the engine's own, so no look at a descriptor tells one store
// from the other, and one store's pages meet the other's log. Every folder on the path is held to
// the data folder's rule: the store's own folder too, except that the group of a store shared with
// a group (see is_group_store) may write it, its members being the store's writers. The open walks
// the same folders again from descriptors.
std::optional<std::string> store_folder_refusal(const std::filesystem::path& store) {
  const uid_t me = ::geteuid();
  const auto folder = store.parent_path();
  const std::string at = folder.string();
  // The folders are taken by name, as the open will take them, never through what a link on the way
  // leads to now: a name another user controls may lead somewhere else at each look.
  struct stat st{}, file{};
  const bool has_store = ::lstat(store.c_str(), &file) == 0;
  if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      others_can_rename_in_store_folder(at, st, has_store ? &file : nullptr)) {
    const bool owner_trusted = st.st_uid == me || st.st_uid == 0;
    const auto writers = (st.st_mode & S_ISVTX) == 0 ? keyring::other_writers(at, st) : std::nullopt;
    const bool listed = (st.st_mode & S_IWGRP) != 0 && keyring::access_list_names_others(at);
    std::string who = !owner_trusted ? "its owner" : writers ? writers->who : "other users";
    std::string remedy;
    if (!owner_trusted) {
      remedy = fmt::format("`chown {} {}`{}", me, at,
                           writers ? fmt::format(" and `chmod {} {}`", writers->chmod, at) : std::string());
    } else if ((st.st_mode & S_IWOTH) == 0 && listed) {
      // The entries are what is wrong, not the group's write (a store shared with the group keeps it).
      who = "the users and groups its access list names";
      remedy = fmt::format("`setfacl -b {}`", at);
    } else {
      remedy = fmt::format("`chmod {} {}` (or `chmod +t {}`)", writers ? writers->chmod : "o-w", at, at);
      // A group that may write the folder may be meant to share the store: only the steps not taken yet.
      if ((st.st_mode & S_IWOTH) == 0) {
        const std::string shown = store.string();
        remedy += ", or, to share the store with that group, ";
        // A file made in a folder with a default access list takes its entries: the new store sheds them
        // before it is given its group, or the users and groups they name reach what it holds.
        const std::string shed = keyring::default_access_list_lets_others_in(at)
                                     ? fmt::format(", `setfacl -b {}`", shown)
                                     : std::string();
        remedy += has_store ? fmt::format("give the store file its group (gid {}) and mode 0660", st.st_gid)
                            : fmt::format("create the store file with `touch {0}`{2}, `chgrp {1} {0}` and `chmod 0660 {0}`",
                                          shown, st.st_gid, shed);
        if ((st.st_mode & S_ISGID) == 0) remedy += fmt::format(" and run `chmod g+s {}`", at);
      }
    }
    return fmt::format(
        "the store's folder {} is owned by uid {} with mode {:04o}, so {} can rename the store away and put another "
        "file in its place, another of this user's stores among them: if the folder is this deployment's own, run "
        "{}; otherwise keep the store in a folder of this user (uid {}) or root",
        rodad::quoted(at), st.st_uid, st.st_mode & 07777, who, remedy, me);
  }
  const auto above = keyring::folder_others_can_rename(folder.parent_path());
  if (!above) return std::nullopt;
  const std::string shown = above->folder.string();
  if (above->owner_trusted)
    return fmt::format(
        "the folder {} on the store's path is owned by uid {} with mode {:04o}, and {} can write it, so they can rename "
        "the folder in it that leads to the store away and put another in its place, another of this user's store "
        "folders among them: if that folder is this deployment's own, run `chmod {} {}` (or `chmod +t {}`); "
        "otherwise keep the store inside folders that only this user (uid {}) or root can write",
        rodad::quoted(shown), above->owner, above->mode, above->others, above->drop, shown, shown, me);
  return fmt::format(
      "the folder {} on the store's path is owned by uid {} with mode {:04o}, so its owner can rename the folder in it "
      "that leads to the store away and put another in its place, another of this user's store folders among them: "
      "if that folder is this deployment's own, run `chown {} {}`{}; otherwise keep the store inside folders that "
      "only this user (uid {}) or root can write",
      rodad::quoted(shown), above->owner, above->mode, me, shown,
      above->others.empty() ? std::string() : fmt::format(" and `chmod {} {}`", above->drop, shown), me);
}

// Another local user who can plant a file, or a link, at the store's path would read and edit every
// row the engine writes there. Refused: an existing file that belongs to another user, whatever its
// mode (its owner can always open it up again), and a path through a link that another user owns
// or that sits in a folder someone other than this user can write (unless sticky), whatever it
// points at. The engine's own file, or one it shares with a group on purpose, opens as it always did.
// What the path leads to when it may be opened: the name the open must find the database under.
std::expected<std::string, std::string> planted_store_refusal(const std::string& dsn_path) {
  // A URI names the same file after its scheme and empty authority ("file:/x", "file:///x"), with
  // its %HH escapes read as SQLite reads them (a %00 ends the name).
  std::string path = dsn_path;
  if (path.starts_with("file:")) {
    path.erase(0, 5);
    if (path.starts_with("//")) path.erase(0, std::min(path.size(), path.find('/', 2)));
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
        const char octet = static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
        if (octet == '\0') break;
        decoded += octet;
        i += 2;
      } else {
        decoded += path[i];
      }
    }
    path = std::move(decoded);
  }
  const auto resolved = keyring::resolve_through_trusted_links(path);
  if (!resolved) {
    const auto* link = &resolved.error();
    const std::string owned = link->owner_untrusted ? fmt::format(" owned by uid {}", link->link_owner) : "";
    const std::string where = fmt::format("in the folder {} (owned by uid {}, mode {:04o}){}",
                                          rodad::quoted(link->folder.string()), link->folder_owner, link->folder_mode,
                                          link->folder_untrusted ? ", which others can write" : "");
    if (link->last)
      return std::unexpected(fmt::format(
          "the path is a symbolic link{} {}, so the link could lead anywhere: put the database file itself there, or "
          "keep the link in a folder only this user can write",
          owned, where));
    return std::unexpected(fmt::format(
        "the path goes through the symbolic link {}{} {}, so the link could lead anywhere: name the folder it leads "
        "to itself, or keep the link in a folder only this user can write",
        rodad::quoted(link->link.string()), owned, where));
  }
  if (auto refused = store_folder_refusal(*resolved)) return std::unexpected(std::move(*refused));
  struct stat file{};
  if (::stat(path.c_str(), &file) == 0 && file.st_uid != ::geteuid())
    if (auto refused = store_file_refusal(path, file, StoreFile::database)) return std::unexpected(std::move(*refused));
  // The side files SQLite would take as the store's own, under the names it gives them; none is
  // created here. The open examines each again through the descriptor it gets.
  const std::string full = sqlite_full_pathname(path);
  for (const StoreFile kind : {StoreFile::log, StoreFile::shared_memory, StoreFile::journal}) {
    const std::string side = full + std::string(store_file_suffix(kind));
    struct stat st{};
    if (::lstat(side.c_str(), &st) != 0) continue;
    if (auto refused = store_file_refusal(side, st, kind)) return std::unexpected(std::move(*refused));
  }
  return resolved->string();  // the file itself is examined through the descriptor the open gets
}

// The switch to write-ahead logging answers "database is locked" at once, without the busy
// handler, while another process is creating or switching the same file; it is retried until the
// busy time-out has passed.
std::expected<void, std::string> enter_wal_mode(SqliteConn& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto r = conn.exec(kJournalMode);
    if (r) return r;
    const int primary = conn.errcode() & 0xFF;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
      return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The first commit into a log that the last close removed creates the log file and syncs its
// header and its folder: two syncs, about 10 ms on a disk, that would otherwise fall on the first
// call's commit. Writing the header field SQLite keeps for the application back unchanged dirties
// the first page, so the open's own commit pays them. Run inside the open's write transaction.
std::expected<void, std::string> start_log(SqliteConn& c) {
  auto read = SqliteStmt::prepare(c, "PRAGMA user_version");
  if (!read) return std::unexpected(read.error());
  if (read->step() != SQLITE_ROW) return std::unexpected(read->error());
  const auto version = sqlite3_column_int64(read->get(), 0);
  return c.exec(fmt::format("PRAGMA user_version = {}", version));
}

// The migration phase under the database's write lock, taken before the history is read.
// `copied` names what a copied schema brought with it, so that the timing log counts it.
std::expected<MigrationReport, std::string> migrate(SqliteConn& c, const MigrationReport& copied = {}) {
  const auto started = std::chrono::steady_clock::now();
  auto runner = sqlite_migrations();
  if (!runner) return std::unexpected(runner.error().message);
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  SqliteMigrationConnection mc(c);
  auto report = runner->run(mc);
  if (report) {
    if (auto started = start_log(c); !started) report = std::unexpected(MigrationError{fmt::format("start the log: {}", started.error())});
  }
  // What the runner applied before a failing migration stays applied, as it would have without
  // the enclosing transaction; the failing one was rolled back to its savepoint.
  if (auto committed = c.exec("COMMIT"); !committed) {
    if (c.in_transaction()) (void)c.exec("ROLLBACK");
    if (report) return std::unexpected(committed.error());
  }
  if (!report) return std::unexpected(report.error().message);
  report->insert(report->begin(), copied.begin(), copied.end());
  migration_timing_log("sqlite", std::chrono::steady_clock::now() - started, report->size(),
                       applied_versions_text(*report));
  return std::move(*report);
}

// A new in-memory database begins as a copy of one migrated from nothing, made once per process:
// SQLite parses its whole schema again after every table a migration alters, so migrating from
// nothing costs a quarter of a second, which every in-memory engine (one a job, one a test) paid.
// Nothing else is in the copy: no migration writes a row of its own.
struct MigratedImage {
  std::vector<unsigned char> bytes;
  MigrationReport report;
};

// Taken inside an open's ForkExclusion, yet the migration under it reads the environment through
// the interpreter lock, which pauses that scope: a fork from another thread may pass then, and the
// child must still build its own image. The image is set only inside the scope, never half set.
std::mutex image_mutex;
const bool image_mutex_recreated = (recreate_in_forked_child(image_mutex), true);

std::expected<std::shared_ptr<const MigratedImage>, std::string> migrated_image() {
  static std::shared_ptr<const MigratedImage> image;
  std::lock_guard lock(image_mutex);
  if (image) return image;
  auto c = SqliteConn::open(":memory:");
  if (!c) return std::unexpected(c.error());
  if (auto r = c->exec(kPragmas); !r) return std::unexpected(r.error());
  auto report = migrate(*c);
  if (!report) return std::unexpected(report.error());
  sqlite3_int64 size = 0;
  unsigned char* data = sqlite3_serialize(c->get(), "main", &size, 0);
  if (!data) return std::unexpected(std::string("serialize: out of memory"));
  auto made = std::make_shared<MigratedImage>();
  made->bytes.assign(data, data + size);
  sqlite3_free(data);
  made->report = std::move(*report);
  image = std::move(made);
  return image;
}

// Loads the copy into a new in-memory connection and stamps its history with this open's time,
// as a run of the migrations would have.
std::expected<void, std::string> load_image(SqliteConn& c, const MigratedImage& image) {
  const auto size = static_cast<sqlite3_int64>(image.bytes.size());
  auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(image.bytes.size()));
  if (!buffer) return std::unexpected(std::string("out of memory"));
  std::memcpy(buffer, image.bytes.data(), image.bytes.size());
  if (sqlite3_deserialize(c.get(), "main", buffer, size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK)
    return std::unexpected(c.errmsg());
  // A loaded database may grow to 1 GiB by default; an in-memory one is bounded by memory alone.
  sqlite3_int64 limit = std::numeric_limits<sqlite3_int64>::max() / 4;
  sqlite3_file_control(c.get(), "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
  const auto stamp = time::format_rfc3339(time::now());
  return c.exec(fmt::format("UPDATE schema_history SET applied_on = '{}'", stamp));
}

// The indexes the migrations leave in the schema, each with its table, read from their text in
// version order: a statement that makes or drops an index, drops a table (and its indexes with it)
// or renames one (its indexes go with it). Reads name some of them with INDEXED BY, and such a read
// fails to prepare when its index is gone; an operator may have dropped one.
std::vector<std::string> schema_index_names() {
  std::map<std::string, std::string> table_of;
  const auto word = [](std::string_view sql, size_t& at) {
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
    const size_t start = at;
    while (at < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[at])) || sql[at] == '_')) ++at;
    std::string w(sql.substr(start, at - start));
    std::ranges::transform(w, w.begin(), [](unsigned char c) { return std::tolower(c); });
    return w;
  };
  for (const auto& entry : sqlite_catalogue()) {
    const std::string_view sql = entry.sql;
    for (size_t at = 0; at < sql.size();) {
      const std::string first = word(sql, at);
      if (first.empty()) {
        ++at;
        continue;
      }
      if (first != "create" && first != "drop" && first != "alter") continue;
      size_t next = at;
      std::string kind = word(sql, next);
      if (first == "create" && kind == "unique") kind = word(sql, next);
      if (kind != "index" && kind != "table") continue;
      std::string name = word(sql, next);
      if (name == "if") {
        if (first == "create") word(sql, next);  // not
        word(sql, next);                         // exists
        name = word(sql, next);
      }
      at = next;
      if (first == "create" && kind == "index") {
        if (word(sql, next) == "on") table_of[name] = word(sql, next);
      } else if (first == "drop" && kind == "index") {
        table_of.erase(name);
      } else if (first == "drop" && kind == "table") {
        std::erase_if(table_of, [&](const auto& index) { return index.second == name; });
      } else if (first == "alter" && kind == "table" && word(sql, next) == "rename" && word(sql, next) == "to") {
        const std::string renamed = word(sql, next);
        for (auto& [index, table] : table_of)
          if (table == name) table = renamed;
      }
    }
  }
  std::vector<std::string> names;
  for (const auto& [name, _] : table_of) names.push_back(name);
  return names;
}

// Makes again, as the migrations made it, every index of the schema the store lacks, before the
// engine serves; the common store, which lacks none, costs one read of its catalogue.
std::expected<void, std::string> restore_schema_indexes(SqliteConn& store) {
  static const std::vector<std::string> expected = schema_index_names();
  std::vector<std::string> present;
  {
    auto listed = SqliteStmt::prepare(store, "SELECT lower(name) FROM sqlite_master WHERE type = 'index'");
    if (!listed) return std::unexpected(listed.error());
    while (listed->step() == SQLITE_ROW) present.push_back(listed->text(0));
  }
  std::ranges::sort(present);
  std::vector<std::string> missing;
  std::ranges::set_difference(expected, present, std::back_inserter(missing));
  if (missing.empty()) return {};
  // The definitions are read from the schema the migrations make from nothing.
  auto image = migrated_image();
  if (!image) return std::unexpected(image.error());
  auto made = SqliteConn::open(":memory:");
  if (!made) return std::unexpected(made.error());
  if (auto loaded = load_image(*made, **image); !loaded) return std::unexpected(loaded.error());
  auto definition = SqliteStmt::prepare(
      *made, "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND lower(name) = ?1 AND sql IS NOT NULL");
  if (!definition) return std::unexpected(definition.error());
  for (const auto& name : missing) {
    definition->bind(1, std::string_view(name));
    if (definition->step() == SQLITE_ROW) {
      const std::string index = definition->text(0);
      if (auto r = store.exec(definition->text(1)); !r)
        return std::unexpected(fmt::format("make the index {} again: {}", index, r.error()));
      log::warn(kLogTarget, "nuvra-persist: an index of the schema was missing from the store and is made again",
                {{"index", index}});
    }
    definition->reset();
  }
  return {};
}

}  // namespace

namespace {

// trace_dedup_shard_key(agent_id_hash, trace_id, thought_id, event_type, attempt_index) in SQL, so
// that one UPDATE fills a whole batch. A NULL agent_id_hash counts as empty text.
void sql_trace_dedup_shard_key(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto text = [argv](int i) {
    const auto* p = sqlite3_value_text(argv[i]);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(argv[i])))
             : std::string_view();
  };
  const std::string_view agent = text(0), trace = text(1), thought = text(2), event_type = text(3);
  sqlite3_result_int(ctx, trace_dedup_shard_key(agent, trace, thought, event_type,
                                                stored_attempt_index(sqlite3_value_int64(argv[4]))));
}

}  // namespace

std::expected<void, std::string> register_trace_shard_function(SqliteConn& conn) {
  if (sqlite3_create_function_v2(conn.get(), "trace_dedup_shard_key", 5,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                 sql_trace_dedup_shard_key, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(conn.errmsg());
  return {};
}

std::expected<int, std::string> backfill_trace_shard_batch(SqliteConn& conn, int rows) {
  // One statement, and so one transaction, per batch; the partial index on event_id over the rows
  // still lacking a shard finds each batch without passing the rows already filled.
  auto update = SqliteStmt::prepare(
      conn, "UPDATE trace_events SET shard_key = trace_dedup_shard_key(agent_id_hash, trace_id, thought_id, "
            "event_type, attempt_index) WHERE event_id IN (SELECT event_id FROM trace_events WHERE shard_key IS NULL "
            "LIMIT ?1)");
  if (!update) return std::unexpected(update.error());
  update->bind(1, int64_t{rows});
  if (update->step() != SQLITE_DONE) return std::unexpected(update->error());
  return sqlite3_changes(conn.get());
}

std::expected<void, std::string> shard_stored_rows_of_traces(SqliteConn& conn, const std::vector<std::string>& trace_ids) {
  auto update = SqliteStmt::prepare(
      conn, "UPDATE trace_events SET shard_key = trace_dedup_shard_key(agent_id_hash, trace_id, thought_id, "
            "event_type, attempt_index) WHERE trace_id = ?1 AND shard_key IS NULL");
  if (!update) return std::unexpected(update.error());
  for (const auto& trace_id : trace_ids) {
    update->bind(1, std::string_view(trace_id));
    if (update->step() != SQLITE_DONE) return std::unexpected(update->error());
    update->reset();
  }
  return {};
}

void SqliteBackend::release() {
  release_asked_.store(true);
  release_if_asked();
}

void SqliteBackend::release_now() {
  release_asked_.store(true);
  ForkExclusion inside_sqlite;
  std::lock_guard guard(mutex_);
  release_locked();
}

void SqliteBackend::release_if_asked() {
  if (!release_asked_.load()) return;
  ForkExclusion inside_sqlite;
  std::unique_lock guard(mutex_, std::try_to_lock);
  if (guard.owns_lock()) release_locked();
}

SqliteConn* SqliteBackend::walk_conn_locked() {
  if (walk_released_ || walk_path_.empty()) return nullptr;
  if (!walk_conn_) {
    auto opened = SqliteConn::open(walk_path_, walk_path_);
    if (!opened) return nullptr;
    sqlite3_busy_timeout(opened->get(), kBusyTimeoutMs);
    if (!opened->exec("PRAGMA query_only = ON")) return nullptr;
    walk_conn_ = std::move(*opened);
  }
  return &*walk_conn_;
}

void SqliteBackend::release_locked() {
  if (released_) return;
  released_ = true;
  {
    // A page in progress ends first; the walk's next page finds no connection of its own.
    std::lock_guard walk(walk_mutex_);
    walk_released_ = true;
    walk_conn_.reset();
  }
  // The worker's connection goes first, so that the writer's close is the file's last and still
  // checkpoints the log and removes it.
  checkpointer_.reset();
  auto empty = SqliteConn::open(":memory:");
  if (empty) conn_ = std::move(*empty);
  else conn_ = SqliteConn();
}

namespace {

// The engine reads no query parameters of a SQLite DSN, and SQLite would take them as part of
// the file's name (`app.db?mode=ro` opened read-write, under that name): refused, each named.
std::string query_refusal(std::string_view path) {
  const auto question = path.find('?');
  if (question == std::string_view::npos) return {};
  std::string names;
  std::string_view rest = path.substr(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    const std::string_view name = item.substr(0, item.find('='));
    if (!name.empty()) {
      if (!names.empty()) names += ", ";
      names += rodad::quoted(name);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return fmt::format("the DSN carries a query string, which the engine does not read (parameters: {}); "
                     "give the database file's path alone",
                     names.empty() ? std::string("none named") : names);
}

// A fragment would become part of the file's name too.
std::string fragment_refusal(std::string_view path) {
  const auto hash = path.find('#');
  if (hash == std::string_view::npos) return {};
  return fmt::format("the DSN carries a fragment ({}), which the engine does not read; give the database file's "
                     "path alone",
                     rodad::quoted(path.substr(hash)));
}

}  // namespace

std::string sqlite_path_from_dsn(std::string_view dsn) {
  if (dsn.starts_with("sqlite:///")) return std::string(dsn.substr(10));
  if (dsn.starts_with("sqlite://")) return std::string(dsn.substr(9));
  return std::string(dsn);
}

std::optional<std::string> sqlite_dsn_refusal(std::string_view dsn) {
  const std::string path = sqlite_path_from_dsn(dsn);
  if (path.find('\0') != std::string::npos) return std::string("sqlite open: path contains a NUL byte");
  // An empty path (a DSN built from a variable that is unset) would open SQLite's private
  // temporary database, and everything written would be gone at the close.
  if (path.empty())
    return std::string(
        "sqlite open: the DSN names no database file; give its path (sqlite:///app.db for ./app.db, "
        "sqlite:////var/lib/app.db for an absolute one), or sqlite::memory: for a database in memory");
  if (auto refused = query_refusal(path); !refused.empty()) return fmt::format("sqlite open: {}", refused);
  if (auto refused = fragment_refusal(path); !refused.empty()) return fmt::format("sqlite open: {}", refused);
  return std::nullopt;
}

std::expected<BackendDispatch, std::string> open_sqlite_backend(std::string_view dsn, bool in_memory) {
  ForkExclusion opening;  // the open runs inside SQLite throughout, as every operation does
  SqliteConn conn;
  std::shared_ptr<SqliteBackend> backend;
  std::shared_ptr<const MigratedImage> image;
  std::optional<CreatedFile> created;  // the store file this open made, if it made it
  std::string made_at;                 // the name it made it under
  // A failed open leaves no store of its own making: an empty file would be taken for the store at
  // the next start, beside whatever was planted at its side files meanwhile. The file goes only
  // while it holds nothing committed and this open shuts every other connection out; one that
  // another client has open, or committed into, stays, and the failure says so.
  const auto failed = [&](std::string message) -> std::unexpected<std::string> {
    if (created) {
      std::optional<std::string> left;
      const auto discard = [&](SqliteConn* c) { left = discard_created_store_file(c, made_at, *created); };
      if (backend) backend->with_conn([&](SqliteConn& c) { discard(&c); });
      else discard(conn.get() != nullptr ? &conn : nullptr);
      backend.reset();
      conn = SqliteConn();
      if (left)
        message += fmt::format("; the store file {} that this open made is left in place, since {}",
                               rodad::quoted(made_at), *left);
    }
    return std::unexpected(std::move(message));
  };
  if (in_memory) {
    auto c = SqliteConn::open(":memory:");
    if (!c) return std::unexpected(backend_open_error(fmt::format("sqlite open in-memory: {}", c.error())));
    conn = std::move(*c);
    auto made = migrated_image();
    if (!made) return std::unexpected(fmt::format("migrations: migration: sqlite migrations: {}", made.error()));
    image = std::move(*made);
    if (auto loaded = load_image(conn, *image); !loaded)
      return std::unexpected(backend_open_error(fmt::format("sqlite open in-memory: {}", loaded.error())));
  } else {
    const std::string path = sqlite_path_from_dsn(dsn);
    if (auto refused = sqlite_dsn_refusal(dsn)) return std::unexpected(backend_open_error(*refused));
    const auto resolved = planted_store_refusal(path);
    if (!resolved)
      return std::unexpected(
          backend_open_error(fmt::format("sqlite open: refused: {}: {}", resolved.error(), path_tried(path))));
    // SQLite would make the file once the folder is there, whoever made the folder meanwhile: a start
    // fails on a missing folder here, as the open that follows fails on one that went in between.
    struct stat folder{};
    const std::string folder_name = std::filesystem::path(*resolved).parent_path().string();
    if (::stat(folder_name.empty() ? "." : folder_name.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
      return std::unexpected(
          backend_open_error(fmt::format("sqlite open: {}: {}", sqlite3_errstr(SQLITE_CANTOPEN), path_tried(path))));
    auto c = SqliteConn::open(path, *resolved);
    created = take_created_store_file();
    made_at = *resolved;  // the open goes on only where SQLite named the file as the check resolved it
    if (!c) {
      if (auto refused = take_store_file_refusal())
        return failed(backend_open_error(fmt::format("sqlite open: refused: {}: {}", *refused, path_tried(path))));
      return failed(backend_open_error(fmt::format("sqlite open: {}: {}", c.error(), path_tried(path))));
    }
    conn = std::move(*c);
  }
  const char* held = in_memory ? nullptr : sqlite3_db_filename(conn.get(), "main");
  const std::string held_name = held ? held : "";
  if (!held_name.empty()) made_at = held_name;
  // A side file refused during the open (one planted at once beside a new store) is named, not
  // SQLite's text for the failure it caused.
  const auto refused_side_file = [&]() -> std::optional<std::string> {
    auto refused = take_store_file_refusal();
    if (!refused) return std::nullopt;
    return backend_open_error(fmt::format("sqlite open: refused: {}: {}", *refused, path_tried(sqlite_path_from_dsn(dsn))));
  };
  // A file that is not a database is first found out here; the failure names the file it tried.
  const auto pragma_failure = [&](const std::string& error) {
    if (in_memory) return backend_open_error(fmt::format("sqlite pragmas: {}", error));
    // The first statements open the side files; one the check refused is named, not SQLite's text.
    if (auto refused = refused_side_file()) return *refused;
    return backend_open_error(fmt::format("sqlite pragmas: {}: {}", error, path_tried(sqlite_path_from_dsn(dsn))));
  };
  // The batch sets the busy time-out last, after journal_mode, which needs the file's lock: another
  // process writing, or closing its last connection, would fail this open at once. The handler is
  // installed first so the batch waits as every later statement does; the batch then sets the same value.
  sqlite3_busy_timeout(conn.get(), kBusyTimeoutMs);
  if (auto r = enter_wal_mode(conn); !r) return failed(pragma_failure(r.error()));
  if (auto r = conn.exec(kPragmas); !r) return failed(pragma_failure(r.error()));
  // A first read opens the write-ahead log and its shared memory, so that a side file the checks
  // refuse ends the open here, before a migration has written anything.
  if (!in_memory) {
    if (auto r = conn.exec("SELECT count(*) FROM sqlite_master"); !r) return failed(pragma_failure(r.error()));
  }

  backend = std::make_shared<SqliteBackend>(std::move(conn));
  auto migrated = backend->with_conn([&](SqliteConn& c) -> std::expected<void, std::string> {
    auto report = migrate(c, image ? image->report : MigrationReport{});
    if (!report) return std::unexpected(report.error());
    return {};
  });
  if (!migrated) {
    if (auto refused = refused_side_file()) return failed(std::move(*refused));
    return failed(fmt::format("migrations: migration: sqlite migrations: {}", migrated.error()));
  }
  if (!in_memory)
    if (auto restored = backend->with_conn([](SqliteConn& c) { return restore_schema_indexes(c); }); !restored)
      return failed(backend_open_error(fmt::format("sqlite open: {}: {}", restored.error(),
                                                   path_tried(sqlite_path_from_dsn(dsn)))));
  // The first batch runs here, so a table the backfill cannot write fails the open; the engine
  // fills the rest in the background.
  auto filled = backend->with_conn([](SqliteConn& c) -> std::expected<int, std::string> {
    if (auto registered = register_trace_shard_function(c); !registered) return std::unexpected(registered.error());
    return backfill_trace_shard_batch(c);
  });
  if (!filled) return failed(fmt::format("migrations: backend: backfill trace shard_key: {}", filled.error()));
  backend->trace_shards().set_pending(*filled > 0);
  // The worker's connection opens the file by the name the engine's holds it under, and only that.
  if (!in_memory) backend->checkpoint_in_background(held_name);

  // Genesis seeding joins here with the federation tables it writes.
  return BackendDispatch{BackendKind::sqlite, std::move(backend), nullptr};
}

}  // namespace rodad::store
