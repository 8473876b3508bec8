// The PostgreSQL store: the DSN and the connection pool every PostgreSQL operation borrows
// from, and its open (pool, migration phase under an advisory lock).
//
// Thread-safety: the pool serves any thread; the DSN is immutable.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "store/backend.h"
#include "store/perceptual_hash.h"
#include "store/shared_slot.h"
#include "store/postgres_pool.h"
#include "store/release_gate.h"
#include "store/trace_shard.h"

namespace rodad::verify {
struct AdmissionGate;
}  // namespace rodad::verify
namespace rodad::scoring {
struct AnalyticCaches;
}  // namespace rodad::scoring

namespace rodad::store {

// The advisory-lock key of the migration phase: the bytes of "nuvrapsr", most significant first.
inline constexpr int64_t MIGRATION_LOCK_ID = 0x6e75767261707372;

class PostgresBackend {
 public:
  PostgresBackend(std::string dsn, size_t pool_size)
      : dsn_(std::move(dsn)), pool_(std::make_shared<PostgresPool>(dsn_, pool_size)) {}

  const std::string& dsn() const { return dsn_; }
  PostgresPool& pool() const { return *pool_; }

  // The matcher the blob store consults; shared by every handle of the engine.
  void set_perceptual_hash_matcher(std::shared_ptr<const PerceptualHashMatcher> matcher) {
    matcher_.set(std::move(matcher));
  }
  std::shared_ptr<const PerceptualHashMatcher> perceptual_hash_matcher() const { return matcher_.get(); }

  // The trust admission gate the federation writes consult; none until a native host installs one.
  void set_admission_gate(std::shared_ptr<const verify::AdmissionGate> gate) { admission_gate_.set(std::move(gate)); }
  std::shared_ptr<const verify::AdmissionGate> admission_gate() const { return admission_gate_.get(); }

  // The analytic result caches of the scoring reads, made on their first use.
  SharedSlot<scoring::AnalyticCaches>& analytic_caches() { return analytic_caches_; }

  // When the engine's close ends the pool's sessions (release_gate.h).
  ReleaseGate& release_gate() { return release_gate_; }

  // Whether trace rows without a shard may remain (see trace_shard.h).
  TraceShardBackfill& trace_shards() { return trace_shards_; }

 private:
  TraceShardBackfill trace_shards_;
  SharedSlot<scoring::AnalyticCaches> analytic_caches_;
  PerceptualHashMatcherSlot matcher_;
  SharedSlot<const verify::AdmissionGate> admission_gate_;
  std::string dsn_;
  std::shared_ptr<PostgresPool> pool_;
  ReleaseGate release_gate_;
};

// Parses the DSN, builds the pool (no connection yet) and runs the migration phase. The error is
// the whole layered message the constructor raises.
// What is wrong with the form of a DSN (a NUL, text libpq does not parse), found without connecting;
// nullopt when libpq reads it.
std::optional<std::string> postgres_dsn_refusal(std::string_view dsn);
std::expected<BackendDispatch, std::string> open_postgres_backend(std::string_view dsn);

}  // namespace rodad::store
