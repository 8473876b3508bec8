#include "maintenance/maintenance.h"

#include <algorithm>
#include <chrono>

#include "errors/lost_commit.h"
#include "logging/log.h"

namespace rodad::maintenance {
namespace {

constexpr std::string_view kTarget = "rodad_ovizara::maintenance";

std::unique_ptr<MaintenanceStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_maintenance_store(*backend.postgres);
  return sqlite_maintenance_store(*backend.sqlite);
}

// What one policy did in a pass: its report, and where it did not run, why. A policy that is not
// due (its pressure trigger not reached) is not looked at further and cannot fail; one that cannot
// run (a name or table the rules refuse, a table or column gone, a cutoff outside the date range)
// or whose statements fail reports as not swept.
struct PolicyRun {
  RetentionReport report;
  std::optional<SweepError> error;
};

PolicyRun sweep_policy(SweepSession& session, const RetentionPolicyRow& row, time::Instant now) {
  const RetentionPolicy& p = row.policy;
  PolicyRun run{RetentionReport{row.table_name, false, 0, 0, false}, std::nullopt};
  const auto not_swept = [&](SweepError e) {
    run.error = std::move(e);
    return std::move(run);
  };
  auto size_before = session.database_size();
  if (!size_before) return not_swept(size_before.error());
  run.report.db_size_bytes = *size_before;
  // Stored by another writer, a name may fail the rules set_retention applies; it must not
  // reach the SQL text, and it fails its policy the same way on both back-ends.
  if (auto ok = check_policy_names(row.table_name, p.time_column); !ok) return not_swept(ok.error());
  if (p.pressure_gated() && *size_before < *p.pressure_trigger_bytes) return run;
  // A policy stored before its table and column were checked, or whose table changed since,
  // must not reach a DELETE that cannot run or reads rows as older than they are.
  auto column = session.check_target(row.table_name, p.time_column);
  if (!column) return not_swept(column.error());
  auto cutoff = retention_cutoff(now, p.min_keep_secs);
  if (!cutoff) return not_swept(MaintenanceError(errors::maintenance::InvalidArgument{std::move(cutoff.error())}));
  auto deleted = session.delete_before(row.table_name, p.time_column, *column, *cutoff);
  if (!deleted) return not_swept(deleted.error());
  run.report.swept = true;
  run.report.rows_deleted = *deleted;
  if (p.pressure_gated()) {
    auto size_after = session.database_size();
    // The rows are gone: the report says so, and only the measure after is missing.
    if (!size_after) {
      run.error = size_after.error();
      return run;
    }
    run.report.exhausted = *size_after >= *p.pressure_target_bytes;
  }
  return run;
}

// Whether a policy's failure is a lost commit's: its rows may be gone.
bool lost_commit(const SweepError& e) {
  const auto* error = std::get_if<MaintenanceError>(&e);
  return error && errors::names_lost_commit(error->message());
}

// A policy that failed in a pass.
struct PolicyFailure {
  std::string table_name;
  SweepError error;
};

// Only a back-end failure may pass on a later try; a refused policy or a cutoff beyond the date
// range fails the same way every time.
bool retry_can_help(const SweepError& e) {
  const auto* error = std::get_if<MaintenanceError>(&e);
  return error && error->get_if<errors::maintenance::Backend>();
}

bool same_kind(const SweepError& a, const SweepError& b) {
  if (a.index() != b.index()) return false;
  const auto* x = std::get_if<MaintenanceError>(&a);
  return !x || x->index() == std::get<MaintenanceError>(b).index();
}

// The detail of a failure, or its whole text where it is shown under another kind (a panic's
// text is whole either way).
std::string shown_under(const SweepError& e, const SweepError& lead) {
  if (const auto* panic = std::get_if<SweepPanic>(&e)) return panic->text;
  const auto& error = std::get<MaintenanceError>(e);
  if (!same_kind(e, lead)) return error.message();
  return std::visit([](const auto& v) { return v.detail; }, error.variant());
}

// What a pass answers when no policy could run: every failed policy by name, under the kind of the
// first one that a retry can mend (the retry then runs it), else of the first.
SweepError pass_failure(const std::vector<PolicyFailure>& failures) {
  auto lead_at = std::find_if(failures.begin(), failures.end(),
                              [](const PolicyFailure& f) { return retry_can_help(f.error); });
  const SweepError& lead = (lead_at == failures.end() ? failures.front() : *lead_at).error;
  // A policy whose DELETE may have committed makes the pass's answer the lost commit's, the
  // policies named inside it.
  const bool lost = std::any_of(failures.begin(), failures.end(), [](const PolicyFailure& f) { return lost_commit(f.error); });
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += "; ";
    const std::string shown = shown_under(f.error, lead);
    text += policy_prefix(f.table_name);
    text += lost ? errors::unmarked_commit_detail(shown) : std::string_view(shown);
  }
  if (lost) text = std::string(errors::LOST_COMMIT_PREFIX) + text + std::string(errors::LOST_COMMIT_SUFFIX);
  if (std::holds_alternative<SweepPanic>(lead)) return SweepPanic{std::move(text)};
  return std::visit([&](const auto& v) -> SweepError {
    return MaintenanceError(std::remove_cvref_t<decltype(v)>{std::move(text)});
  }, std::get<MaintenanceError>(lead).variant());
}

}  // namespace

std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> lock_try_acquire(
    const store::BackendDispatch& backend, const LockClaim& claim) {
  if (auto ok = check_lock_key(claim.lock_key); !ok) return std::unexpected(ok.error());
  if (auto ok = check_locked_by(claim.locked_by); !ok) return std::unexpected(ok.error());
  if (auto ok = check_timeout(claim.timeout_seconds); !ok) return std::unexpected(ok.error());
  return store_of(backend)->try_acquire_lock(claim);
}

std::expected<bool, MaintenanceLockError> lock_release(const store::BackendDispatch& backend,
                                                       std::string_view lock_key, std::string_view locked_by) {
  if (auto ok = check_lock_key(lock_key); !ok) return std::unexpected(ok.error());
  if (auto ok = check_locked_by(locked_by); !ok) return std::unexpected(ok.error());
  return store_of(backend)->release_lock(lock_key, locked_by);
}

std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> lock_get(const store::BackendDispatch& backend,
                                                                             std::string_view lock_key) {
  if (auto ok = check_lock_key(lock_key); !ok) return std::unexpected(ok.error());
  return store_of(backend)->get_lock(lock_key);
}

std::expected<void, MaintenanceError> set_retention(const store::BackendDispatch& backend,
                                                    const RetentionPolicyRow& row) {
  if (auto ok = check_policy(row); !ok) return ok;
  // A floor whose cutoff already lies outside the date range could never serve a pass run now or
  // later.
  if (auto cutoff = retention_cutoff(time::now(), row.policy.min_keep_secs); !cutoff)
    return std::unexpected(MaintenanceError(errors::maintenance::InvalidArgument{std::move(cutoff.error())}));
  return store_of(backend)->set_retention(row);
}

std::expected<std::optional<RetentionPolicy>, MaintenanceError> get_retention(const store::BackendDispatch& backend,
                                                                              std::string_view table_name) {
  // Only bound as a parameter, so any name may be asked for, except one that PostgreSQL would
  // receive cut short at a NUL byte; both back-ends refuse it alike.
  if (table_name.find('\0') != std::string_view::npos)
    return std::unexpected(MaintenanceError(errors::maintenance::InvalidArgument{"table_name holds a NUL byte"}));
  return store_of(backend)->get_retention(table_name);
}

std::expected<std::vector<RetentionPolicyRow>, MaintenanceError> list_retention(
    const store::BackendDispatch& backend) {
  return store_of(backend)->list_retention();
}

std::expected<std::vector<RetentionReport>, SweepError> run_retention(const store::BackendDispatch& backend,
                                                                       time::Instant now) {
  auto store = store_of(backend);
  auto policies = store->list_retention();
  if (!policies) return std::unexpected(policies.error());
  std::vector<RetentionReport> reports;
  reports.reserve(policies->size());
  // One policy that cannot run never keeps the others from running, nor hides what they deleted:
  // it reports as not swept and is logged, and the pass raises only when no policy ran at all.
  auto swept = store->sweep([&](SweepSession& session) -> std::expected<void, SweepError> {
    std::vector<PolicyFailure> failures;
    bool any_swept = false;
    for (const auto& row : *policies) {
      PolicyRun run = sweep_policy(session, row, now);
      any_swept = any_swept || run.report.swept;
      if (run.error) {
        const std::string error = shown_under(*run.error, SweepPanic{}), policy = row.table_name;
        log::warn(kTarget, "retention policy not swept", {{"policy", policy}, {"error", error}});
        failures.push_back({row.table_name, std::move(*run.error)});
      }
      reports.push_back(std::move(run.report));
    }
    // What the other policies deleted is gone either way; a policy whose rows may be gone
    // without a count is not answered as swept or as not.
    const bool lost = std::any_of(failures.begin(), failures.end(), [](const PolicyFailure& f) { return lost_commit(f.error); });
    if (failures.empty() || (any_swept && !lost)) return {};
    return std::unexpected(pass_failure(failures));
  });
  if (!swept) return std::unexpected(std::move(swept.error()));
  return reports;
}

std::expected<VacuumReport, MaintenanceError> vacuum(const store::BackendDispatch& backend) {
  return store_of(backend)->vacuum();
}

std::expected<ArchiveReport, MaintenanceError> archive_expired(const store::BackendDispatch& backend,
                                                               const ArchiveWindow& window) {
  if (auto ok = check_archive_window(window); !ok) return std::unexpected(ok.error());
  return store_of(backend)->archive_expired(window);
}

PruneReport prune_audit_chain(const store::BackendDispatch&, std::string_view, time::Instant) { return {}; }

std::expected<MaintenanceReport, MaintenanceError> maintain(const store::BackendDispatch& backend) {
  auto store = store_of(backend);
  const time::Instant started_at = time::now();
  const auto started = std::chrono::steady_clock::now();
  auto vacuumed = store->vacuum();
  if (!vacuumed) return std::unexpected(vacuumed.error());
  auto archived = store->archive_expired(ArchiveWindow{});
  if (!archived) return std::unexpected(archived.error());
  return MaintenanceReport{*vacuumed, *archived, started_at, elapsed_ms(std::chrono::steady_clock::now() - started)};
}

}  // namespace rodad::maintenance
