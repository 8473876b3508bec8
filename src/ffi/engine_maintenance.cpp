// Method rows of storage maintenance: named locks, retention, vacuum, archive, prune and
// `maintain`. The entries decode what the caller sent (lock metadata, the `now` and `before`
// instants) and encode the reports; everything else is the maintenance domain's.
#include <fmt/format.h>

#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"
#include "maintenance/maintenance.h"
#include "common/rfc3339_error.h"

namespace rodad::ffi {

// Gives the panic case of run_retention its own Python exception path, apart from ordinary
// maintenance errors. Declared ahead of the bodies so that it is known before anything
// instantiates the converter for this type.
template <>
struct ErrorConverter<maintenance::SweepPanic> {
  static PyObject* raise(maintenance::SweepPanic e) { return raise_caught_panic(e.text); }
};

namespace {

namespace mt = maintenance;
using mt::MaintenanceError;
using mt::MaintenanceLockError;

// Shared ending for the calls whose success is a single report: the error passes through with its
// type unchanged, otherwise the report goes to the encoder. T is deduced from both arguments, so a
// report paired with another report's encoder does not compile. Calls that can also answer None
// unwrap their result by hand instead.
template <class T, class E>
std::expected<std::string, E> as_json(std::expected<T, E> r, std::string (*encode)(const T&)) {
  if (!r) return std::unexpected(std::move(r.error()));
  return encode(*r);
}

// ---------------------------------------------------------------------------------------------
// Named locks

std::expected<std::optional<std::string>, std::variant<MaintenanceLockError, ValueErrorText>> lock_try_acquire_body(
    const engine::Handle& h, std::string lock_key, std::string locked_by, int32_t timeout_seconds,
    std::optional<std::string> metadata_json) {
  // Filled by position, and lock_key and locked_by are both strings, so swapping them would
  // compile and claim the wrong name. Metadata starts out absent and is set only if the caller
  // sent some.
  mt::LockClaim claim{std::move(lock_key), std::move(locked_by), timeout_seconds, std::nullopt};
  // The metadata is read before any other check, so malformed JSON is reported first (a NUL in it
  // is refused before, by the binding, as in every other argument).
  if (metadata_json) {
    // The claim gets the writer's rendering of the parsed value, not the caller's text, so spacing
    // may differ from what was sent. Python None skips this block and leaves the metadata absent,
    // whereas the JSON text null is parsed like any other value.
    auto value = mt::decode_metadata(*metadata_json);
    if (!value) return std::unexpected(ValueErrorText{"metadata_json decode: " + value.error()});
    json::Writer w;
    w.value(*value);
    claim.metadata = w.take();
  }
  auto lock = mt::lock_try_acquire(h.backend, claim);
  // The result has two layers. The outer one says whether the attempt itself worked; the inner one
  // is empty when another holder keeps the lock, which is a normal answer and becomes None rather
  // than an exception.
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return std::nullopt;
  // The first star opens the expected, the second the optional; both were tested just above.
  return mt::lock_json(**lock);
}

std::expected<bool, MaintenanceLockError> lock_release_body(const engine::Handle& h, std::string lock_key,
                                                            std::string locked_by) {
  return mt::lock_release(h.backend, lock_key, locked_by);
}

// The same three outcomes as in acquiring: an error, no row, or the row as JSON. Unlike acquiring,
// it takes no holder name, so it cannot tell the caller whether the lock is theirs.
std::expected<std::optional<std::string>, MaintenanceLockError> lock_get_body(const engine::Handle& h,
                                                                               std::string lock_key) {
  auto lock = mt::lock_get(h.backend, lock_key);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return std::nullopt;
  return mt::lock_json(**lock);
}

// ---------------------------------------------------------------------------------------------
// Retention

// The names are bounded and refused with a NUL as every other name is, before the identifier rule.
std::expected<void, MaintenanceError> set_retention_body(const engine::Handle& h, IdText table_name,
                                                         uint64_t min_keep_secs, std::string time_column,
                                                         std::optional<uint64_t> pressure_trigger_bytes,
                                                         std::optional<uint64_t> pressure_target_bytes,
                                                         uint64_t interval_secs) {
  // The policy is filled by position. Trigger and target have the same optional type, and both
  // durations are plain 64-bit counts of seconds, so an exchanged pair would compile and store a
  // wrong policy. The interval of 86400 in the Python signature is 24 * 60 * 60, one day.
  return mt::set_retention(h.backend, {std::move(table_name.value),
                                       {min_keep_secs, std::move(time_column), pressure_trigger_bytes,
                                        pressure_target_bytes, interval_secs}});
}

// A table without a policy is not an error: the inner optional is empty and the caller gets None.
std::expected<std::optional<std::string>, MaintenanceError> get_retention_body(const engine::Handle& h,
                                                                                std::string table_name) {
  auto policy = mt::get_retention(h.backend, table_name);
  if (!policy) return std::unexpected(std::move(policy.error()));
  if (!*policy) return std::nullopt;
  return mt::retention_policy_json(**policy);
}

std::expected<std::string, MaintenanceError> list_retention_body(const engine::Handle& h) {
  return as_json(mt::list_retention(h.backend), &mt::retention_policy_rows_json);
}

// Three kinds of failure can come out: bad `now` text, an ordinary maintenance error, and a caught
// panic. The sweep receives a single instant, so every policy in the call is measured against the
// same `now` however long the earlier ones take.
std::expected<std::string, std::variant<MaintenanceError, mt::SweepPanic, ValueErrorText>> run_retention_body(
    const engine::Handle& h, std::optional<std::string> now) {
  time::Instant at = time::now();
  if (now) {
    // Parsed before the sweep starts, so `now` given as "yesterday" raises and deletes nothing. A
    // failed parse carries no reason of its own here; the error text is worked out again from the
    // original string.
    auto parsed = time::parse_rfc3339(*now);
    if (!parsed)
      return std::unexpected(
          ValueErrorText{fmt::format("run_retention: `now` must be RFC 3339: {}", time::rfc3339_error_text(*now))});
    at = *parsed;
  }
  auto reports = mt::run_retention(h.backend, at);
  if (!reports)
    return std::unexpected(std::visit([](auto&& e) -> std::variant<MaintenanceError, mt::SweepPanic, ValueErrorText> {
      return std::move(e);
    }, std::move(reports.error())));
  return mt::sweep_report_json(*reports);
}

// ---------------------------------------------------------------------------------------------
// Vacuum, archive, prune, maintain

std::expected<std::string, MaintenanceError> maintenance_vacuum_body(const engine::Handle& h) {
  return as_json(mt::vacuum(h.backend), &mt::vacuum_report_json);
}

// The optional is handed on as it came: None stays empty and leaves the choice of ages to the
// archive step, while a number applies to all families. A given 0 is still a value, not the same
// as None.
std::expected<std::string, MaintenanceError> maintenance_archive_expired_body(const engine::Handle& h,
                                                                              std::optional<uint64_t> window_seconds) {
  return as_json(mt::archive_expired(h.backend, {window_seconds}), &mt::archive_report_json);
}

// Bad `before` text is the only failure this signature can report. The prune call returns its
// report directly rather than as an expected, which is why as_json is not used here.
std::expected<std::string, ValueErrorText> maintenance_prune_audit_chain_body(const engine::Handle& h,
                                                                              std::string tenant, std::string before) {
  // Checked before the domain call, so malformed text is refused even though the row's description
  // promises that nothing is removed.
  auto instant = time::parse_rfc3339(before);
  if (!instant)
    return std::unexpected(ValueErrorText{fmt::format("maintenance_prune_audit_chain: `before` must be RFC 3339: {}",
                                                      time::rfc3339_error_text(before))});
  return mt::prune_report_json(mt::prune_audit_chain(h.backend, tenant, *instant));
}

// Takes no window, so a caller who wants other ages has to call the archive row directly.
std::expected<std::string, MaintenanceError> maintain_body(const engine::Handle& h) {
  return as_json(mt::maintain(h.backend), &mt::maintenance_report_json);
}

}  // namespace

// The bodies here return values or errors and take the engine's handle, so they go into
// RODAD_METHOD as they are, without an adapter like the key-exchange table's Raising. They all
// reach the database through that handle, and the rows are marked checked.
std::vector<PyMethodDef> engine_maintenance_methods() {
  // Each signature string must list its parameters in the order of the body's C++ parameters after
  // the handle. The text is what Python callers see, so a changed body needs its row changed with
  // it.
  return {
      RODAD_METHOD(Engine, lock_try_acquire, "$self, lock_key, locked_by, timeout_seconds, metadata_json=None",
                   "Take, take over or refresh a named maintenance lock shared by every process on the "
                   "database. Returns the lock's JSON when the caller holds it afterwards, None while another "
                   "holder's claim is younger than its timeout (judged by the database's clock)."
                   "\n\nmetadata_json: any JSON value, stored with the lock, or None.",
                   lock_try_acquire_body, checked),
      RODAD_METHOD(Engine, lock_release, "$self, lock_key, locked_by",
                   "Release a lock on behalf of its recorded holder; True when this call released it, False when "
                   "no row has the key or another holder holds it.",
                   lock_release_body, checked),
      RODAD_METHOD(Engine, lock_get, "$self, lock_key",
                   "The lock's stored row as JSON, stale or released ones included; None when no row has the key.",
                   lock_get_body, checked),
      RODAD_METHOD(Engine, set_retention,
                   "$self, table_name, min_keep_secs, time_column, pressure_trigger_bytes=None, "
                   "pressure_target_bytes=None, interval_secs=86400",
                   "Create or replace the retention policy of a table: rows younger than min_keep_secs are never "
                   "swept; with both pressure values set, a sweep runs only once the database reaches the trigger "
                   "size. A table or time column that does not exist, a view, the database's own tables and the "
                   "tables retention never reaches are refused. table_name is the table's name in the store: on "
                   "PostgreSQL with its schema (reruzuver.tasks), on "
                   "SQLite as the file names it (reruzuver_tasks, or main.reruzuver_tasks).",
                   set_retention_body, checked),
      RODAD_METHOD(Engine, get_retention, "$self, table_name",
                   "The table's retention policy as JSON, or None.", get_retention_body, checked),
      RODAD_METHOD(Engine, list_retention, "$self",
                   "Every retention policy as a JSON array of {table_name, policy}, ordered by table name.",
                   list_retention_body, checked),
      RODAD_METHOD(Engine, run_retention, "$self, now=None",
                   "Sweep every table with a policy once, deleting rows older than now minus min_keep_secs "
                   "(now: RFC 3339, default the current time); returns one JSON report per policy. A policy that "
                   "fails leaves the others to run; the call then raises naming every failed policy, Transient "
                   "only when a retry may pass.",
                   run_retention_body, checked),
      RODAD_METHOD(Engine, maintenance_vacuum, "$self",
                   "Reclaim free space and refresh the planner's statistics across the whole database; returns "
                   "the dialect and the time it took as JSON.",
                   maintenance_vacuum_body, checked),
      RODAD_METHOD(Engine, maintenance_archive_expired, "$self, window_seconds=None",
                   "Delete expired telemetry observations, secrets access-log rows, closed incidents and expired "
                   "federation keys, each family by its own default age unless window_seconds is given; returns "
                   "the count per family as JSON. A telemetry observation goes only where a basic summary of its "
                   "tenant and metric covers its time; one no consolidation summarised stays.",
                   maintenance_archive_expired_body, checked),
      RODAD_METHOD(Engine, maintenance_prune_audit_chain, "$self, tenant, before",
                   "Accepted for compatibility: checks its arguments and removes nothing; returns "
                   "{\"entries_removed\":0,\"new_anchor_id\":null}.",
                   maintenance_prune_audit_chain_body, checked),
      RODAD_METHOD(Engine, maintain, "$self",
                   "Routine housekeeping in one call: a vacuum, then the archive of expired rows with the default "
                   "ages; returns both reports with the start time and the total duration as JSON.",
                   maintain_body, checked),
  };
}

}  // namespace rodad::ffi
