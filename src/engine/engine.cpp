#include "engine/engine.h"

#include <unistd.h>

#include <fmt/format.h>

#include "audit/audit.h"
#include "common/process.h"
#include "logging/log.h"
#include "logging/quote.h"
#include "engine/identities.h"
#include "engine/pqc_sweep.h"
#include "engine/signing.h"
#include "engine/services/cell_services.h"
#include "federation/directory/genesis.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "store/trace_shard.h"

namespace rodad::engine {
namespace {

constexpr std::string_view kLogTarget = "rodad_ovizara::engine";

constexpr std::string_view kMismatch =
    "Engine already constructed in this process with a different config (DSN / signing-key-id). "
    "A process hosts exactly one persist engine — attach to the existing one, or close() it before "
    "constructing a differently-configured engine.";

class PassThroughScrubber final : public Scrubber {};

struct DsnChoice {
  store::BackendKind kind;
  bool in_memory;
};

std::optional<DsnChoice> recognise_dsn(std::string_view dsn) {
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://"))
    return DsnChoice{store::BackendKind::postgres, false};
  if (dsn == "sqlite::memory:") return DsnChoice{store::BackendKind::sqlite, true};
  if (dsn.starts_with("sqlite://"))
    return DsnChoice{store::BackendKind::sqlite, dsn == "sqlite://:memory:" || dsn == "sqlite:///:memory:"};
  return std::nullopt;
}

bool trace_shards_pending(const store::BackendDispatch& backend) {
  return store::trace_shards_of(backend).pending();
}

// The trace rows the open left without a shard get it here, one batch per step on the runtime,
// while the engine already serves. The steps end when a batch finds nothing, on a failure (the
// next open resumes where the batches stopped; ingest keeps deduplicating meanwhile), or when the
// engine closes; a runtime that goes joins the step in progress and drops the next.
void continue_trace_shard_backfill(const std::weak_ptr<Runtime>& runtime, const store::BackendDispatch& backend,
                                   const ClosedFlag& closed) {
  if (closed->load(std::memory_order_acquire)) return;
  std::expected<int, std::string> filled;
  {
    BackgroundStep step;
    filled = store::backfill_trace_shard_batch(backend);
  }
  // A batch that fails because the close let the store go under it is the close, not a fault.
  if (!filled && closed->load(std::memory_order_acquire)) return;
  if (!filled) {
    log::warn(kLogTarget, "trace shard_key backfill stopped; the next open resumes it", {{"error", filled.error()}});
    return;
  }
  if (*filled == 0) {
    log::info(kLogTarget, "trace shard_key backfill complete");
    return;
  }
  if (closed->load(std::memory_order_acquire)) return;
  const auto rest = store::trace_shards_of(backend).rest();
  auto next = [runtime, backend, closed] { continue_trace_shard_backfill(runtime, backend, closed); };
  if (auto rt = runtime.lock()) {
    // Whole milliseconds, at least one, once calls are coming: the timer's grain.
    if (rest.count() > 0)
      rt->spawn_after(std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(rest)),
                      std::move(next));
    else
      rt->spawn(std::move(next));
  }
}

// A closed engine keeps no file or session of its store, though Python handles of it live on; a
// capsule that carries the store keeps it until the capsule goes.
// Calls in flight pin the store (release_gate.h), so the release waits for the last of them.
// When nothing pins it, the file is let go before the close returns, whatever step of the engine's
// own start-up work still holds the connection: the next open of that name, after the store was
// removed or restored, must find no connection of this engine on the old file. A forked child
// (the engine's `pid` is another's) does not wait: the holder may be a parent thread that does not
// exist there.
void release_store(const store::BackendDispatch& backend, uint32_t pid) {
  const bool here = pid == static_cast<uint32_t>(::getpid());
  if (auto* db = backend.sqlite.get())
    if (db->release_gate().ask([db] { db->release(); }) && here) db->release_now();
  if (auto* db = backend.postgres.get()) db->release_gate().ask([db] { db->pool().close(); });
}

}  // namespace

std::shared_ptr<void> pin_store(const Handle& h) { return store::pin_store(h.backend); }

Handle handle_from_cell(const EngineCell& cell) {
  return Handle{cell.backend, cell.signing_key_id, cell.runtime,       cell.scrubber,
                cell.signer,  cell.closed,         cell.consumers,     cell.subscriptions,
                cell.local_signer, cell.pid,       cell.multimedia_config, cell.own_key_settled};
}

EngineSlot& engine_singleton() {
  static EngineSlot slot;
  // A constructor may hold the slot lock through a long open when another thread forks; the
  // child must still be able to reset and build afresh.
  static const bool registered = (recreate_in_forked_child(slot.mutex), true);
  (void)registered;
  return slot;
}

std::string config_fingerprint(const EngineConfig& c) {
  std::string fp;
  fp.reserve(c.dsn.size() + c.signing_key_id.size() + 32);
  fp.append("dsn=").append(c.dsn).push_back('\0');
  fp.append("sk=").append(c.signing_key_id).push_back('\0');
  fp.append("lk=").append(c.local_key_id.value_or("")).push_back('\0');
  fp.append("lpk=").append(c.local_pqc_key_id.value_or(""));
  return fp;
}

std::string mask_dsn_password(std::string_view dsn) {
  std::string out(dsn);
  if (const auto scheme = out.find("://"); scheme != std::string::npos) {
    const auto authority_start = scheme + 3;
    const auto authority_end = out.find_first_of("/?#", authority_start);
    const auto at = out.rfind('@', authority_end == std::string::npos ? out.size() : authority_end);
    if (at != std::string::npos && at > authority_start) {
      const auto colon = out.find(':', authority_start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
    return out;
  }
  // key=value form: mask the value of every password key, quoted or not.
  for (size_t pos = 0; (pos = out.find("password", pos)) != std::string::npos;) {
    const bool key_start = pos == 0 || out[pos - 1] == ' ' || out[pos - 1] == '\t';
    size_t eq = pos + 8;
    while (eq < out.size() && out[eq] == ' ') ++eq;
    if (!key_start || eq >= out.size() || out[eq] != '=') {
      pos += 8;
      continue;
    }
    size_t v = eq + 1;
    while (v < out.size() && out[v] == ' ') ++v;
    size_t end = v;
    if (end < out.size() && out[end] == '\'') {
      ++end;
      while (end < out.size() && out[end] != '\'') end += out[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, out.size());
    } else {
      while (end < out.size() && out[end] != ' ') ++end;
    }
    out.replace(v, end - v, "***");
    pos = v + 3;
  }
  return out;
}

std::expected<Handle, ConstructError> construct_engine(EngineConfig config) {
  const std::string fingerprint = config_fingerprint(config);
  auto& slot = engine_singleton();
  // A forked child inherits the parent's engine, whose runtime threads and sessions stay the
  // parent's: the child builds one of its own, whatever its configuration, as after
  // reset_engine(). The parent's cell is only let go (after the slot lock, declared below), not
  // closed, so that a handle made before the fork still says it was used across a fork.
  std::shared_ptr<EngineCell> parents;
  std::unique_lock slot_lock(slot.mutex);
  if (slot.cell && slot.cell->pid != static_cast<uint32_t>(::getpid())) parents = std::move(slot.cell);
  if (slot.cell && !slot.cell->closed->load()) {
    if (slot.cell->config_fingerprint == fingerprint) return handle_from_cell(*slot.cell);
    return std::unexpected(ConstructError{ConstructErrorKind::config_mismatch, std::string(kMismatch)});
  }

  auto runtime = Runtime::build();
  if (!runtime) return std::unexpected(runtime_error(fmt::format("build async runtime: {}", runtime.error())));

  const auto choice = recognise_dsn(config.dsn);
  if (!choice)
    return std::unexpected(value_error(fmt::format(
        "unrecognized dsn scheme: {} (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or `sqlite::memory:`)",
        rodad::quoted(mask_dsn_password(config.dsn)))));
  // A DSN whose form the open cannot read is the caller's to mend, as an unknown scheme is; nothing
  // has been opened yet.
  const auto form_refused = choice->kind == store::BackendKind::sqlite
                                ? (choice->in_memory ? std::nullopt : store::sqlite_dsn_refusal(config.dsn))
                                : store::postgres_dsn_refusal(config.dsn);
  if (form_refused) return std::unexpected(value_error(std::move(*form_refused)));

  // The files the engine trusts are examined before the store is created or migrated: a refused
  // data folder, key file or genesis file leaves no store behind.
  if (auto refused = federation::genesis_file_refusal()) return std::unexpected(runtime_error(std::move(*refused)));
  auto local_identity = examine_identity_files(config);
  if (!local_identity) return std::unexpected(std::move(local_identity.error()));

  std::expected<store::BackendDispatch, std::string> backend = (*runtime)->block_on(
      [&]() -> std::expected<store::BackendDispatch, std::string> {
        auto opened = choice->kind == store::BackendKind::sqlite
                          ? store::open_sqlite_backend(config.dsn, choice->in_memory)
                          : store::open_postgres_backend(config.dsn);
        if (!opened) return opened;
        // Every open ends with genesis: no engine runs over a directory whose anchors differ.
        if (auto seeded = federation::seed_genesis_at_open(*federation::directory_for(*opened)); !seeded)
          return std::unexpected(std::move(seeded.error()));
        return opened;
      });
  if (!backend) return std::unexpected(runtime_error(std::move(backend.error())));

  auto identities = establish_identities(config, std::move(*local_identity));
  if (!identities) return std::unexpected(std::move(identities.error()));

  // The start-up sweeps and the directory install take their places here, before the cache
  // settings.
  auto replication = services::resolve_cache_settings(
      {config.cache_mode, config.max_cache_bytes, config.cache_ttl_seconds}, services::process_env);
  if (!replication) return std::unexpected(value_error(std::move(replication.error())));

  auto cell = std::make_shared<EngineCell>();
  cell->backend = std::move(*backend);
  cell->signing_key_id = config.signing_key_id;
  cell->config_fingerprint = fingerprint;
  cell->runtime = std::move(*runtime);
  cell->scrubber = config.scrubber ? std::move(config.scrubber) : std::make_shared<PassThroughScrubber>();
  cell->signer = std::move(identities->signer);
  cell->local_signer = std::move(identities->local_signer);
  cell->consumers = std::make_shared<ConsumerRegistry>();
  cell->subscriptions = std::make_shared<SubscriptionRegistry>();
  cell->multimedia_config = std::make_shared<detection::MultimediaConfigCell>();
  cell->own_key_settled = std::make_shared<std::atomic<bool>>(false);
  cell->closed = std::make_shared<std::atomic<bool>>(false);
  cell->pid = static_cast<uint32_t>(::getpid());

  cell->replication.replace(std::move(*replication));

  if (config.replication_sweeper_enabled) services::start_eviction_sweeper(*cell, cell->replication.read());
  if (auto monitor = services::install_disk_pressure_monitor(*cell, config.disk_pressure, services::process_env); !monitor)
    return std::unexpected(monitor.error().lookup_failed
                               ? ConstructError{ConstructErrorKind::binding_error, {}}
                               : value_error(std::move(monitor.error().message)));

  if (trace_shards_pending(cell->backend))
    cell->runtime->spawn([runtime = std::weak_ptr<Runtime>(cell->runtime), backend = cell->backend,
                          closed = cell->closed] { continue_trace_shard_backfill(runtime, backend, closed); });

  // The boot self-check of the audit chains only reads and logs; construction does not wait. It
  // holds a fork back only for one page's read inside SQLite, never for the whole walk. A close
  // stops it within a page: the store it walked is let go.
  cell->runtime->spawn([backend = cell->backend, closed = cell->closed,
                        keys = tree_head_signer(cell->local_signer, cell->signer).keys_only()] {
    audit::boot_audit_self_check(backend, keys, [&closed] { return closed->load(std::memory_order_acquire); });
  });

  Handle handle = handle_from_cell(*cell);
  // Spawned once everything that can still fail has passed: a failed construction must not leave
  // a sweep holding the runtime it is tearing down.
  if (config.pqc_sweep_on_init) spawn_startup_pqc_sweep(handle);
  auto previous = std::exchange(slot.cell, std::move(cell));
  previous.reset();  // a closed engine it replaces lets go under the lock
  slot_lock.unlock();
  log::info(kLogTarget, "nuvra-persist: engine constructed");
  return handle;
}

audit::TreeHeadSigner tree_head_signer(const std::shared_ptr<const LocalSigner>& local,
                                       const std::shared_ptr<keyring::HardwareSigner>& signer) {
  if (!local) return {};
  const auto& classical = local->public_key();
  std::string key_id;
  if (signer)
    if (auto id = local_derived_key_id(*signer)) key_id = std::move(*id);
  if (!local->pqc_signer)
    return audit::TreeHeadSigner::classical_only(crypto::Bytes(classical.begin(), classical.end()), std::move(key_id));
  crypto::Bytes pqc;
  if (auto key = local->pqc_signer->public_key()) pqc = std::move(*key);
  return {[local](crypto::ByteView bytes) -> std::expected<codec::HybridSignature, std::string> {
            auto sig = sign_hybrid(*local, bytes);
            if (!sig) return std::unexpected(sig.error().message());
            return std::move(*sig);
          },
          crypto::Bytes(classical.begin(), classical.end()), std::move(pqc), std::move(key_id)};
}

std::expected<void, std::string> close_engine(const Handle& handle, bool force) {
  {
    std::lock_guard registry(handle.consumers->mutex);
    const auto& entries = handle.consumers->entries;
    if (!force && !entries.empty()) {
      std::string names;
      for (const auto& [name, _] : entries) {  // std::map keeps byte order
        if (!names.empty()) names += ", ";
        names += name;
      }
      return std::unexpected(fmt::format(
          "close() refused — {} consumer(s) still registered: [{}]. Each adapter must "
          "deregister_consumer() on teardown, or pass force=True to close anyway.",
          entries.size(), names));
    }
    handle.closed->store(true, std::memory_order_release);
  }
  auto& slot = engine_singleton();
  std::shared_ptr<EngineCell> dropped;
  {
    std::lock_guard slot_lock(slot.mutex);
    if (slot.cell && slot.cell->closed == handle.closed) {
      services::stop_background_tasks(*slot.cell);
      dropped = std::move(slot.cell);
    }
  }
  release_store(handle.backend, handle.pid);
  return {};
}

void reset_engine() {
  auto& slot = engine_singleton();
  std::shared_ptr<EngineCell> taken;
  {
    std::lock_guard slot_lock(slot.mutex);
    taken = std::move(slot.cell);
    if (taken) taken->closed->store(true, std::memory_order_release);
  }
  // In a forked child the parent's engine is only let go, as a construction there does: its
  // store's locks may be held by parent threads that do not exist here (a pool's lock taken at
  // the fork's moment would hold the child for good), and its sessions and files stay the parent's.
  if (taken && taken->pid == static_cast<uint32_t>(::getpid())) release_store(taken->backend, taken->pid);
  taken.reset();  // outside the slot lock: tearing the runtime down waits for its workers
}

}  // namespace rodad::engine
