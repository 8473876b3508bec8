// The perceptual-hash matcher the blob store consults before it admits content, and the slot in
// which each back-end store holds the one installed matcher.
//
// The matcher belongs to the host (its databases, matching and thresholds); the engine only asks
// it about a body and reads its answer. Every `Engine` handle of one engine shares the store, so
// installing through one handle installs for all.
//
// Thread-safety: the slot is guarded by a read-write lock taken for writing only while the held
// matcher is swapped, so a write consulting it at the same time sees the previous matcher or the
// new one. A matcher is called from any thread; it serialises itself (the Python-backed one takes
// the interpreter lock).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "store/shared_slot.h"

namespace rodad::store {

struct PerceptualHashMatch {
  std::string database;
  double score = 0;
  double threshold = 0;
};

// Why a matcher gave no verdict: it refused the body as input (`rejected`), or could not be asked
// (`unreachable`; whether the write then goes on is the matcher's `fails_open`).
struct MatcherFailure {
  enum class Kind : std::uint8_t { rejected, unreachable };
  Kind kind = Kind::unreachable;
  std::string message;
};

// What a match does to the write: refuse it, or only raise an alert.
enum class HitPolicy : std::uint8_t { refuse, alert_only };

class PerceptualHashMatcher {
 public:
  virtual ~PerceptualHashMatcher() = default;
  // `sha256_hex`: the body's SHA-256 as lowercase hex. None: no match.
  virtual std::expected<std::optional<PerceptualHashMatch>, MatcherFailure> check(std::string_view sha256_hex,
                                                                                 crypto::ByteView body) const = 0;
  virtual HitPolicy hit_policy() const { return HitPolicy::refuse; }
  virtual bool fails_open() const { return false; }
};

using PerceptualHashMatcherSlot = SharedSlot<const PerceptualHashMatcher>;

}  // namespace rodad::store
