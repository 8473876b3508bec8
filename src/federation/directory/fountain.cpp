// Held fountain content: the tiers, the range checks of a stored manifest, the held listing's row,
// and the two evictions, once for both stores.
#include <fmt/format.h>

#include "federation/directory/directory.h"
#include "federation/directory/rows.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

// Held as 64-bit values so that a signed 64-bit column is compared with them before it is
// narrowed.
constexpr std::int64_t kU16 = 65535;
constexpr std::int64_t kU32 = 4294967295LL;

// The fountain store's failures reach callers as the store error's text inside the back-end error.
FederationError store_failure(const FederationError& e) {
  // Only a back-end error is reworded: a detail of `disk full` becomes `backend: disk full`. Other
  // kinds pass through unchanged, so callers can still tell them apart.
  if (const auto* b = e.get_if<fe::Backend>()) return fe::Backend{"backend: " + b->detail};
  return e;
}

}  // namespace

// Turns a tier into the number of symbols to keep, from n source symbols, k repair symbols and m,
// the minimum viable count. The sum is taken in 64 bits, so two 32-bit counts cannot overflow it.
std::uint64_t fountain_tier_keep(FountainTier tier, std::uint64_t n, std::uint64_t k, std::uint64_t m) {
  switch (tier) {
    case FountainTier::full: return n + k;
    case FountainTier::t2: return n;
    case FountainTier::t3:
      // Drops half of the surplus over m, rounded down, but at least one symbol. With n = 10 and m
      // = 4 it keeps 7; with n = 10 and m = 9 half the surplus rounds to 0, so the n - 1 bound
      // makes it 9. As m < n here, n is at least 1 and the subtraction cannot wrap.
      if (m < n) return std::min(n - (n - m) / 2, n - 1);
      return n;
    // Keeps just the minimum, capped at n when a manifest states a larger m.
    case FountainTier::t4: return std::min(n, m);
    case FountainTier::t5: return 0;
  }
  return n + k;
}

// Builds a manifest from raw columns, or returns text naming the first column that fails. Both
// JSON columns are parsed before the number checks, so a row with several faults reports the JSON
// one.
std::expected<records::FountainManifestV1, std::string> manifest_from_columns(ManifestColumns c) {
  records::FountainManifestV1 m;
  auto hashes = claim_namespaces_from_json(c.symbol_hashes);
  if (!hashes) return std::unexpected(fmt::format("parse symbol_hashes: not a JSON array of strings"));
  auto envelope = json::parse(c.envelope);
  if (!envelope) return std::unexpected(fmt::format("parse envelope: {}", envelope.error().to_string()));
  if (c.manifest_version < 0 || c.manifest_version > kU16) return std::unexpected(std::string("manifest_version out of u16 range"));
  if (c.n_source < 0 || c.n_source > kU32) return std::unexpected(std::string("n_source out of u32 range"));
  if (c.k_repair < 0 || c.k_repair > kU32) return std::unexpected(std::string("k_repair out of u32 range"));
  if (c.symbol_size < 0 || c.symbol_size > kU32) return std::unexpected(std::string("symbol_size out of u32 range"));
  // Only the sign needs a check, since any non-negative signed 64-bit value fits in u64.
  if (c.original_content_length < 0) return std::unexpected(std::string("original_content_length out of u64 range"));
  if (c.min_viable_symbols < 0 || c.min_viable_symbols > kU32)
    return std::unexpected(std::string("min_viable_symbols out of u32 range"));
  // From here on nothing can fail: the casts below rely on the range checks above, and the strings
  // are moved out of the by-value argument.
  m.content_id = std::move(c.content_id);
  m.corpus_kind = std::move(c.corpus_kind);
  m.manifest_version = static_cast<std::uint16_t>(c.manifest_version);
  m.n_source = static_cast<std::uint32_t>(c.n_source);
  m.k_repair = static_cast<std::uint32_t>(c.k_repair);
  m.symbol_size = static_cast<std::uint32_t>(c.symbol_size);
  m.original_content_length = static_cast<std::uint64_t>(c.original_content_length);
  m.min_viable_symbols = static_cast<std::uint32_t>(c.min_viable_symbols);
  m.symbol_hashes = std::move(*hashes);
  m.envelope = std::move(*envelope);
  m.signature = std::move(c.signature);
  m.signature_ml_dsa_65 = std::move(c.signature_ml_dsa_65);
  m.pqc_key_id = std::move(c.pqc_key_id);
  return m;
}

std::expected<FountainHeldMeta, std::string> held_meta_from_columns(const ManifestColumns& c, std::string admitted_at,
                                                                   std::int64_t held) {
  // The listing reports what is stored; a count outside its range is a damaged row, not a number.
  const auto u32 = [](std::int64_t v, std::string_view column) -> std::expected<std::uint32_t, std::string> {
    if (v < 0 || v > kU32) return std::unexpected(fmt::format("{} out of u32 range", column));
    return static_cast<std::uint32_t>(v);
  };
  FountainHeldMeta h;
  h.content_id = c.content_id;
  h.corpus_kind = c.corpus_kind;
  h.pqc_key_id = c.pqc_key_id;
  h.admitted_at = std::move(admitted_at);
  // The same lower bound as in the manifest reader, checked before the cast would turn a negative
  // length into a huge one.
  if (c.original_content_length < 0) return std::unexpected(std::string("original_content_length out of u64 range"));
  h.original_content_length = static_cast<std::uint64_t>(c.original_content_length);
  DIRECTORY_ROW_TRY(n, u32(c.n_source, "n_source"));
  DIRECTORY_ROW_TRY(k, u32(c.k_repair, "k_repair"));
  DIRECTORY_ROW_TRY(m, u32(c.min_viable_symbols, "min_viable_symbols"));
  DIRECTORY_ROW_TRY(size, u32(c.symbol_size, "symbol_size"));
  DIRECTORY_ROW_TRY(count, u32(held, "held_symbols"));
  h.n_source = n;
  h.k_repair = k;
  h.min_viable_symbols = m;
  h.symbol_size = size;
  h.held_symbols = count;
  // Widened before multiplying: 65536 symbols of 65536 bytes are 4294967296 bytes, which would
  // wrap to 0 in 32 bits.
  h.content_bytes = static_cast<std::uint64_t>(size) * count;
  h.recoverable = count >= m;
  // An envelope that does not parse, or has no string `cohort_scope`, leaves the scope at its
  // default and does not fail the row, unlike in manifest_from_columns.
  if (auto envelope = json::parse(c.envelope); envelope && envelope->is_object())
    if (const json::Value* scope = envelope->find("cohort_scope"); scope && scope->is_string())
      h.cohort_scope = scope->as_string();
  return h;
}

// Reads the manifest for its counts, turns the tier into a keep count and returns what the delete
// reports. Content without a manifest gives 0, not an error.
FedResult<std::uint64_t> FederationDirectory::evict_fountain_content_to_tier(std::string_view content_id,
                                                                             std::string_view corpus_kind,
                                                                             FountainTier tier) {
  auto manifest = read_content_manifest(content_id, corpus_kind);
  if (!manifest) return std::unexpected(store_failure(manifest.error()));
  if (!*manifest) return 0;
  const auto keep = fountain_tier_keep(tier, (*manifest)->n_source, (*manifest)->k_repair,
                                       (*manifest)->min_viable_symbols);
  auto n = delete_fountain_symbols(content_id, keep, "evict_fountain_content_to_tier");
  if (!n) return std::unexpected(store_failure(n.error()));
  return *n;
}

FedResult<std::uint64_t> FederationDirectory::evict_fountain_content_hard_delete(std::string_view content_id,
                                                                                 std::string_view corpus_kind) {
  auto manifest = read_content_manifest(content_id, corpus_kind);
  if (!manifest) return std::unexpected(store_failure(manifest.error()));
  if (!*manifest) return 0;
  // No keep count is passed here, whereas tier t5 passes an explicit 0.
  auto n = delete_fountain_symbols(content_id, std::nullopt, "evict_fountain_content_hard_delete");
  if (!n) return std::unexpected(store_failure(n.error()));
  return *n;
}

}  // namespace rodad::federation
