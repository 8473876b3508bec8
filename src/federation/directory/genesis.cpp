// Genesis seeding, written once over the directory interface: the holder inserts, then the checks
// of the holders, the family and the canonical servers, in their fixed order.
#include "federation/directory/genesis.h"
#include "logging/environment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "codec/row_hash.h"
#include "codec/writers.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/admission/delegation.h"
#include "federation/admission/key_standing.h"
#include "federation/admission/signed_fields.h"
#include "federation/records/key_record_json.h"
#include "json/writer.h"
#include "logging/log.h"
#include "verify/vocabularies.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

// Reads one list of signed records from the genesis file and keeps just the inner record of each.
// An absent list is an error when required and empty otherwise; a list that is present must decode
// in either case.
std::expected<std::vector<KeyRecord>, std::string> seed_list(const json::Value& file, std::string_view name,
                                                             bool required) {
  const json::Value* list = file.find(name);
  if (!list) {
    if (required) return std::unexpected(fmt::format("the genesis file has no `{}`", name));
    return std::vector<KeyRecord>{};
  }
  auto records = json::read_list(*list, json::Origin::tree, decode<SignedKeyRecord>);
  if (!records) return std::unexpected(fmt::format("{} must be valid [SignedKeyRecord]: {}", name, records.error().to_string()));
  std::vector<KeyRecord> out;
  for (auto& r : *records) out.push_back(std::move(r.record));
  return out;
}

// Every founder must have signed the genesis family; the signatures were verified when the file
// was read, and a document without them is not used as roots.
std::expected<void, std::string> check_founder_signatures(const verify::AccordGenesis& genesis) {
  // Tests only that both members are present in the document body; it does not verify a signature
  // itself.
  if (!genesis.document.body.find("family") || !genesis.document.body.find("founder_signatures"))
    return std::unexpected("the genesis document has no `founder_signatures`");
  return {};
}

bool in_anchor_set(const crypto::Bytes& key, const std::vector<crypto::Ed25519PublicKey>& anchors) {
  // The four-iterator form of equal also compares lengths, so a key of another size is a mismatch
  // and not an overread.
  return std::any_of(anchors.begin(), anchors.end(),
                     [&](const auto& a) { return std::equal(a.begin(), a.end(), key.begin(), key.end()); });
}

// Renders ids for error texts, in the set's sorted order: a and b give {"a", "b"}, and an empty
// set gives {}.
std::string sorted_set_text(const std::set<std::string>& ids) {
  std::string out = "{";
  for (const auto& id : ids) {
    // A size above 1 means an id already follows the opening brace, so a separator is due.
    if (out.size() > 1) out += ", ";
    out += '"' + id + '"';
  }
  return out + "}";
}

// Reads every holder back from the store, so what is checked is the row that is really there and
// not the seed just offered. Each row must match its seed's keys and be an anchor, and together
// the rows must cover the anchors.
std::expected<void, std::string> verify_holders(FederationDirectory& dir, const GenesisSeeds& seeds) {
  std::vector<crypto::Bytes> seen;
  for (const auto& seed : seeds.accord_holders) {
    auto stored = dir.lookup_public_key(seed.key_id);
    if (!stored) return std::unexpected(fmt::format("lookup {}: {}", seed.key_id, stored.error().message()));
    if (!*stored) return std::unexpected(fmt::format("accord holder {} not seeded", seed.key_id));
    // Both halves: a row that squats the holder's id with the right Ed25519 key but another
    // ML-DSA-65 key would otherwise sign for the holder wherever hybrid signatures are checked
    // against the directory.
    if ((*stored)->pubkey_ed25519_base64 != seed.pubkey_ed25519_base64 ||
        (*stored)->pubkey_ml_dsa_65_base64 != seed.pubkey_ml_dsa_65_base64)
      return std::unexpected(fmt::format("accord holder {} present with a divergent pubkey (anchor squatting)", seed.key_id));
    // The stored text equals the seed's by now; decoding gives the raw bytes in which the anchors
    // are held.
    auto key = crypto::base64_decode((*stored)->pubkey_ed25519_base64);
    if (!key) return std::unexpected(fmt::format("{} pubkey b64: {}", seed.key_id, key.error().to_string()));
    if (key->size() != 32) return std::unexpected(fmt::format("{} pubkey not 32 bytes", seed.key_id));
    if (!in_anchor_set(*key, seeds.anchors))
      return std::unexpected(fmt::format("seeded holder {} is not a pinned anchor key", seed.key_id));
    // Keys are collected without duplicates, so two holders sharing one key count once and cannot
    // stand in for a missing anchor.
    if (std::find(seen.begin(), seen.end(), *key) == seen.end()) seen.push_back(std::move(*key));
  }
  // Each key in `seen` is distinct and in the anchor set, so equal sizes mean that no anchor is
  // left out. Three anchors with holders covering only two of them give 2 against 3 and stop the
  // seeding.
  if (seen.size() != seeds.anchors.size())
    return std::unexpected(fmt::format("seeded anchor set (n={}) does not equal accord_holder_bootstrap_anchor() (n={})",
                                       seen.size(), seeds.anchors.size()));
  return {};
}

// Stores the family if it is absent, then judges whatever the store holds. A family that already
// exists is never overwritten here; if it differs in protocol, entrenchment or members, seeding
// fails.
std::expected<void, std::string> seed_and_verify_family(FederationDirectory& dir, const GenesisSeeds& seeds) {
  const codec::Family family = accord_family_record(seeds);
  auto stored = dir.lookup_family(family.family_key_id);
  if (!stored) return std::unexpected(fmt::format("lookup_family: {}", stored.error().message()));
  if (!*stored) {
    if (auto put = dir.put_family(family); !put)
      return std::unexpected(fmt::format("seed accord family: {} (are A1/B1/C1 seeded first?)", put.error().message()));
  }
  // Read again even when the first lookup found the family, so both paths go through the same
  // checks on the stored row.
  stored = dir.lookup_family(family.family_key_id);
  if (!stored) return std::unexpected(fmt::format("lookup_family: {}", stored.error().message()));
  if (!*stored) return std::unexpected(fmt::format("accord family {} not seeded", family.family_key_id));
  // Refers into `stored`, which must not be reassigned while `got` is in use.
  const codec::Family& got = **stored;
  if (got.consensus_protocol != ACCORD_FAMILY_PROTOCOL || !got.consensus_protocol_entrenched)
    return std::unexpected(fmt::format("seeded accord family {} has non-entrenched / divergent protocol (got {}, entrenched={})",
                                       family.family_key_id, got.consensus_protocol, got.consensus_protocol_entrenched));
  // Compared as sets of key ids, so the order of the members does not matter, but an extra or
  // missing seat does.
  std::set<std::string> seats, founders;
  for (const auto& m : got.members) seats.insert(m.key_id);
  for (const auto& m : family.members) founders.insert(m.key_id);
  if (seats != founders)
    return std::unexpected(fmt::format("seeded accord family {} seats {} != the founder set {}", family.family_key_id,
                                       sorted_set_text(seats), sorted_set_text(founders)));
  return {};
}

// Whether the seed now speaks for its key. A row already stored under the seed's key id with other
// keys is another key's, which no seed replaces; the open goes on without that server, so adding
// a genesis file to a running store never makes it unopenable.
std::expected<bool, std::string> seed_canonical(FederationDirectory& dir, const KeyRecord& seed,
                                                const std::string& file) {
  // Puts the genesis file's name before the error when one is known. Seeds built without a file
  // leave it empty, and the text then starts at `seed canonical server`.
  const auto failed = [&](const FederationError& e) {
    const std::string named = file.empty() ? std::string() : fmt::format("accord genesis file {}: ", file);
    return std::unexpected(fmt::format(
        "{}seed canonical server {}: {} (check this server's canonical_seed record in the genesis file: it must be "
        "the founders' signed record of the key stored under this key id)",
        named, seed.key_id, e.message()));
  };
  auto stored = dir.lookup_public_key(seed.key_id);
  if (!stored) return std::unexpected(fmt::format("lookup canonical {}: {}", seed.key_id, stored.error().message()));
  if (!*stored) {
    if (auto put = dir.put_public_key(seed); !put) return failed(put.error());
    return true;
  }
  // This test must come before both update paths below, since they replace or adopt a row on the
  // footing that it already holds the seed's keys.
  if (!same_public_keys(seed, **stored)) {
    log::warn(GENESIS_LOG_TARGET,
              "genesis canonical seed: the stored row of this key id holds other keys than the seed — seed skipped, "
              "the row left as it is (remove or re-key that row to seed this canonical server)",
              {{"key_id", seed.key_id}, {"row_scrub_key_id", (*stored)->scrub_key_id}});
    return false;
  }
  // The server's own self-signed row is taken over by the founders' record through adoption. A row
  // signed by another key goes to the supersede path, which can decline.
  if (self_signed(**stored)) {
    if (auto adopt = dir.adopt_genesis_seed(seed); !adopt) return failed(adopt.error());
    return true;
  }
  auto outcome = dir.supersede_canonical_record(seed);
  if (!outcome) return failed(outcome.error());
  // A declined supersede is only logged. The function still returns true, so the row that stays is
  // checked by verify_canonical like a fresh one.
  if (*outcome == ReplicatedKeyOutcome::refused || *outcome == ReplicatedKeyOutcome::unchanged)
    log::warn(GENESIS_LOG_TARGET,
              "genesis canonical seed: baked record REFUSED over the existing anchor-scrubbed row (existing is "
              "same-or-newer) — skipping",
              {{"key_id", seed.key_id}});
  return true;
}

// Run on the servers for which seed_canonical returned true. It reads the row back and fails the
// whole seeding if the row is absent, has another Ed25519 key or lacks the role.
std::expected<void, std::string> verify_canonical(FederationDirectory& dir, const KeyRecord& seed) {
  auto stored = dir.lookup_public_key(seed.key_id);
  if (!stored) return std::unexpected(fmt::format("lookup {}: {}", seed.key_id, stored.error().message()));
  if (!*stored) return std::unexpected(fmt::format("canonical server {} not seeded", seed.key_id));
  if ((*stored)->pubkey_ed25519_base64 != seed.pubkey_ed25519_base64)
    return std::unexpected(fmt::format("canonical server {} present with a divergent pubkey (squatting)", seed.key_id));
  // identity_type is a comma-separated list, matched by whole entries: `a, canonical` passes,
  // while `canonical2` does not.
  const auto roles = verify::split_comma_trimmed((*stored)->identity_type);
  if (std::find(roles.begin(), roles.end(), "canonical") == roles.end())
    return std::unexpected(fmt::format("seeded canonical server {} lost its `canonical` role (identity_type={})",
                                       seed.key_id, (*stored)->identity_type));
  return {};
}

}  // namespace

// Checks a holder's record and inserts it. The record is taken by value because its row hash is
// filled in here, which leaves the caller's seed untouched. The cheap shape checks run first, and
// nothing is written until every check has passed.
FedResult<void> FederationDirectory::seed_accord_holder(KeyRecord record) {
  if (auto k = decode_key_record_ed25519(record); !k) return std::unexpected(std::move(k.error()));
  if (record.algorithm != "hybrid")
    return std::unexpected(
        fe::InvalidArgument{fmt::format("genesis seed algorithm must be 'hybrid' (got '{}')", record.algorithm)});
  if (!self_signed(record))
    return std::unexpected(fe::InvalidArgument{fmt::format("genesis seed {} must be self-scrubbed", record.key_id)});
  if (auto gate = check_key_registration(*this, record); !gate) return gate;
  // Computed here and put over whatever hash the record came with, so the stored hash matches the
  // record being inserted.
  record.vazariv_row_hash = codec::key_record_row_hash(record);
  // The insert takes this hash as raw bytes, so hex that does not decode must stop the record
  // before the write.
  auto hash = crypto::hex_decode(record.original_content_hash);
  if (!hash)
    return std::unexpected(fe::InvalidArgument{fmt::format("original_content_hash hex decode: {}", hash.error().to_string())});
  if (auto ok = verify::parse_consent_role(record.consent_role); !ok) return std::unexpected(fe::InvalidArgument{ok.error()});
  // Stays empty when the record has no evidence, which keeps absence distinct from an evidence
  // value that is itself JSON null.
  std::optional<std::string> evidence;
  if (record.attestation_evidence) evidence = compact_json(*record.attestation_evidence);
  auto r = insert_key_row(record, compact_json(record.registration_envelope), evidence, *hash,
                          codec::additional_scrubs_to_json(record.additional_scrubs),
                          admission::key_marks(record));
  if (!r) {
    std::string cause = r.error().message();
    // Removes the 9 characters of `backend: ` so that rewrapping the error below does not bury the
    // prefix in the middle of the text.
    if (cause.starts_with("backend: ")) cause.erase(0, 9);
    return std::unexpected(fe::Backend{fmt::format("genesis seed insert {}: {}", record.key_id, cause)});
  }
  return {};
}

// A seed's identity type and roles are only what its signed envelope states: the founders'
// signatures cover the family alone, so a member of the file outside the envelope is nobody's
// word. A role only the accord may confer (`canonical`, `infra:attest`) must carry a majority of
// the pinned founders' signatures over that envelope.
std::expected<void, std::string> check_seed_roles(std::string_view seed_kind, const KeyRecord& seed,
                                                  const verify::AccordGenesis& genesis) {
  // Every refusal names the kind of seed and its key id, because the same checks serve both lists.
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("{} {}: {}", seed_kind, seed.key_id, why));
  };
  // The record's fields are checked against its envelope first; the tests below then ask whether
  // the envelope states the members at all.
  if (auto bound = admission::check_key_record_fields(seed); !bound) return refuse(bound.error().message());
  if (!admission::envelope_states(seed.registration_envelope, "identity_type"))
    return refuse("its signed envelope states no identity_type");
  // Empty roles claim nothing, so the envelope need not mention them.
  if (!seed.roles.empty() && !admission::envelope_states(seed.registration_envelope, "roles"))
    return refuse("its roles are not in its signed envelope");
  // The two roles are looked up in different places: `canonical` in the identity type and
  // `infra:attest` in the roles list. A seed with neither is done without a count of founders'
  // signatures.
  const bool conferred_role = admission::has_role(seed.identity_type, "canonical") ||
                              std::find(seed.roles.begin(), seed.roles.end(), "infra:attest") != seed.roles.end();
  if (!conferred_role) return {};
  if (auto majority = majority_signed(seed, genesis.founders, {}); !majority)
    return refuse(fmt::format("claims a role the founders did not confer: {}", majority.error()));
  return {};
}

// Turns a read genesis into seeds, or says why it cannot be used. It touches no store, so a bad
// file is refused before anything is written. The `file` member is left for the caller to set.
std::expected<GenesisSeeds, std::string> genesis_seeds(const verify::AccordGenesis& genesis) {
  if (auto ok = check_founder_signatures(genesis); !ok) return std::unexpected(ok.error());
  GenesisSeeds seeds;
  auto holders = seed_list(genesis.file, "accord_holder_seed", true);
  if (!holders) return std::unexpected(holders.error());
  // Canonical servers are optional: a file without the list seeds the holders and the family
  // alone.
  auto canonical = seed_list(genesis.file, "canonical_seed", false);
  if (!canonical) return std::unexpected(canonical.error());
  // The holders are the founders, seat by seat, with the founders' pinned keys.
  if (holders->size() != genesis.founders.size())
    return std::unexpected(fmt::format("accord_holder_seed holds {} records for {} founders", holders->size(),
                                       genesis.founders.size()));
  // Compared by position, so the same founders in another order are refused. The size check above
  // keeps the index within `founders`. Seats are reported from 1, so index 0 reads as seat 1.
  for (std::size_t i = 0; i < holders->size(); ++i) {
    const auto& h = (*holders)[i];
    const auto& f = genesis.founders[i];
    if (h.key_id != f.member_id || h.pubkey_ed25519_base64 != f.ed25519_public_key_base64 ||
        h.pubkey_ml_dsa_65_base64 != f.mldsa65_public_key_base64)
      return std::unexpected(fmt::format("accord holder seed {} is not the founder pinned at seat {} ({})", h.key_id,
                                         i + 1, f.member_id));
  }
  // Role checks come after the seat checks, and all of them before the lists are moved into the
  // result.
  for (const auto& h : *holders)
    if (auto ok = check_seed_roles("accord holder seed", h, genesis); !ok) return std::unexpected(ok.error());
  for (const auto& c : *canonical)
    if (auto ok = check_seed_roles("canonical seed", c, genesis); !ok) return std::unexpected(ok.error());
  seeds.accord_holders = std::move(*holders);
  seeds.canonical_servers = std::move(*canonical);
  // verify_holders later measures the stored holder keys against these anchors.
  seeds.anchors = genesis.founder_keys;
  return seeds;
}

// Builds the expected family purely from the seeds and constants, so the same seeds give the same
// record at each open. It serves both as the record to insert and as the yardstick for a stored
// one.
codec::Family accord_family_record(const GenesisSeeds& seeds) {
  codec::Family f;
  f.family_key_id = std::string(verify::ACCORD_FAMILY_KEY_ID);
  f.family_name = std::string(ACCORD_FAMILY_NAME);
  // Dereferenced without a test, so the constant must stay a valid RFC 3339 time. It has to be set
  // before the loop, which copies it into every member as the joining time.
  f.founded_at = *time::parse_rfc3339(ACCORD_FAMILY_FOUNDED_AT);
  for (const auto& h : seeds.accord_holders) f.members.push_back({h.key_id, f.founded_at, "founder"});
  f.consensus_protocol = std::string(ACCORD_FAMILY_PROTOCOL);
  f.consensus_protocol_entrenched = true;
  return f;
}

// Runs the stages in an order they depend on: holders are inserted and verified before the family
// that names them, and canonical servers come last. The first failure ends the run, and rows
// written by earlier stages are not undone here.
std::expected<void, std::string> seed_genesis(FederationDirectory& dir, const GenesisSeeds& seeds) {
  for (const auto& holder : seeds.accord_holders)
    if (auto r = dir.seed_accord_holder(holder); !r) return std::unexpected(r.error().message());
  if (auto r = verify_holders(dir, seeds); !r) return r;
  if (auto r = seed_and_verify_family(dir, seeds); !r) return r;
  // Holds pointers into the caller's seeds, which outlive this call. A server skipped because its
  // key id holds other keys is left out, otherwise the check below would fail the open that the
  // skip was meant to save.
  std::vector<const KeyRecord*> seeded;
  for (const auto& server : seeds.canonical_servers) {
    auto r = seed_canonical(dir, server, seeds.file);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) seeded.push_back(&server);
  }
  // A second pass, after all servers are seeded, so each row is checked as it stands at the end.
  for (const KeyRecord* server : seeded)
    if (auto r = verify_canonical(dir, *server); !r) return r;
  return {};
}

// Gives the reason a configured genesis cannot be used. No value means either that none is
// configured or that it was read well, so callers who need to tell these apart must look at the
// setting themselves.
std::optional<std::string> genesis_file_refusal() {
  const auto setting = environment::read(verify::ACCORD_GENESIS_SETTING);
  if (!setting || setting->empty()) return std::nullopt;
  const auto& genesis = verify::accord_genesis();
  if (!genesis) return "genesis seed: " + genesis.error();
  return std::nullopt;
}

// Entry point that ties reading, checking and seeding together. An unset or empty setting is a
// normal start without a genesis: it is logged and succeeds. With a setting in place, any failure
// is returned as an error.
std::expected<void, std::string> seed_genesis_at_open(FederationDirectory& dir) {
  const auto setting = environment::read(verify::ACCORD_GENESIS_SETTING);
  if (!setting || setting->empty()) {
    log::info(GENESIS_LOG_TARGET, "genesis seed: no deployment genesis (RODAD_OVIZARA_ACCORD_GENESIS is not set); "
                                  "no accord holders, accord family or canonical servers are seeded");
    return {};
  }
  // Must stay ahead of the dereference of `genesis` below, which is valid only once the read is
  // known to have succeeded.
  if (auto refused = genesis_file_refusal()) return std::unexpected(std::move(*refused));
  const auto& genesis = verify::accord_genesis();
  // What the file itself says is refused with the file named, as reading it is.
  const auto in_file = [&](const std::string& why) {
    return std::unexpected(fmt::format("genesis seed: accord genesis file {}: {}", *setting, why));
  };
  auto seeds = genesis_seeds(*genesis);
  if (!seeds) return in_file(seeds.error());
  // Set before seeding so that a canonical server's failure can name the file it came from.
  seeds->file = *setting;
  // Store failures get the short prefix only, because the fault may lie in the stored rows and not
  // in the file; seed_canonical adds the file's name itself where its record is in question.
  if (auto r = seed_genesis(dir, *seeds); !r) return std::unexpected("genesis seed: " + r.error());
  return {};
}

}  // namespace rodad::federation
