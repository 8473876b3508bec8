#include "federation/admission/key_standing.h"

#include <algorithm>

#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/admission/accord_authority.h"
#include "federation/admission/delegation.h"
#include "federation/admission/signed_fields.h"
#include "json/jcs.h"
#include "logging/log.h"
#include "verify/accord_genesis.h"
#include "verify/hybrid.h"

namespace rodad::federation::admission {

std::string OutOfForce::reason() const {
  switch (why) {
    case Why::not_yet_valid: return "key is not valid before " + time::format_rfc3339(since);
    case Why::expired: return "key expired at " + time::format_rfc3339(since);
    case Why::revoked: return "key is revoked";
    case Why::window_unread: return "key's window does not parse (" + detail + ")";
  }
  return "key is revoked";
}

std::optional<OutOfForce> outside_validity(const KeyRecord& key, Instant at) {
  if (key.window_unread) {
    log::warn("rodad_ovizara::federation", "key row out of force: its window does not parse",
              {{"key_id", key.key_id}, {"reason", *key.window_unread}});
    return OutOfForce{OutOfForce::Why::window_unread, {}, *key.window_unread};
  }
  if (key.valid_from > at) return OutOfForce{OutOfForce::Why::not_yet_valid, key.valid_from};
  if (key.valid_until && *key.valid_until <= at) return OutOfForce{OutOfForce::Why::expired, *key.valid_until};
  return std::nullopt;
}

std::optional<OutOfForce> revoked_by(const std::vector<codec::Revocation>& revocations, Instant at) {
  std::optional<OutOfForce> earliest;
  for (const auto& r : revocations)
    if (r.effective_at <= at && (!earliest || r.effective_at < earliest->since))
      earliest = OutOfForce{OutOfForce::Why::revoked, r.effective_at};
  return earliest;
}

namespace {

// Whether the row carries, beside another key's scrub, its own key's signature over its
// registration: the bytes are then the holder's word whoever anchored them. An owner's anchor of
// its node's row keeps the node's own signature so (the directory's adopt), which is how the node's
// signed "node" outlives the upgrade its owner made. Checked against the row's own keys: a
// co-signature nobody verified on entry confers nothing until it verifies here.
bool holder_co_signed(const KeyRecord& row) {
  const codec::ScrubSig* own = own_co_signature(row);
  if (!own) return false;
  const auto canonical = json::jcs_canonicalize(row.registration_envelope);
  if (!canonical) return false;
  std::optional<std::string_view> pqc_sig;
  std::optional<std::string_view> pqc_pub;
  if (own->scrub_signature_pqc) {
    pqc_sig = *own->scrub_signature_pqc;
    if (!row.pubkey_ml_dsa_65_base64) return false;
    pqc_pub = *row.pubkey_ml_dsa_65_base64;
  }
  const verify::HybridPolicy policy = pqc_sig ? verify::HybridPolicy(verify::StrictPolicy{})
                                              : verify::HybridPolicy(verify::Ed25519FallbackPolicy{});
  return verify::verify_hybrid_encoded(crypto::as_bytes(*canonical), own->scrub_signature_classical, pqc_sig,
                                       row.pubkey_ed25519_base64, pqc_pub, policy, std::nullopt)
      .has_value();
}

}  // namespace

bool holder_signed_candidate(const KeyRecord& row) {
  if (row.scrub_signature_classical.empty()) return true;
  const codec::ScrubSig* own = own_co_signature(row);
  if (!own) return false;
  const auto canonical = json::jcs_canonicalize(row.registration_envelope);
  if (!canonical) return false;
  // The Ed25519 half alone: it is checked against the Ed25519 key, which no rewrite of the row
  // changes, while the ML-DSA-65 key it is judged with may come later (`attach_key_pqc_signature`).
  return verify::verify_hybrid_encoded(crypto::as_bytes(*canonical), own->scrub_signature_classical, std::nullopt,
                                       row.pubkey_ed25519_base64, std::nullopt, verify::Ed25519FallbackPolicy{},
                                       std::nullopt)
      .has_value();
}

bool accord_conferral_candidate(const KeyRecord& row) {
  if (!has_role(row.identity_type, "accord_holder")) return false;
  const auto& genesis = verify::accord_genesis();
  if (!genesis) return true;
  const auto canonical = json::jcs_canonicalize(row.registration_envelope);
  if (!canonical) return false;
  const auto founder_signed = [&](std::string_view scrub_key_id, std::string_view signature) {
    for (std::size_t i = 0; i < genesis->founders.size() && i < genesis->founder_keys.size(); ++i) {
      if (genesis->founders[i].member_id != scrub_key_id) continue;
      const std::string pinned = crypto::base64_encode(genesis->founder_keys[i]);
      if (verify::verify_hybrid_encoded(crypto::as_bytes(*canonical), signature, std::nullopt, pinned, std::nullopt,
                                        verify::Ed25519FallbackPolicy{}, std::nullopt))
        return true;
    }
    return false;
  };
  if (founder_signed(row.scrub_key_id, row.scrub_signature_classical)) return true;
  return std::ranges::any_of(row.additional_scrubs, [&](const codec::ScrubSig& s) {
    return founder_signed(s.scrub_key_id, s.scrub_signature_classical);
  });
}

KeyMarks key_marks(const KeyRecord& row) { return {holder_signed_candidate(row), accord_conferral_candidate(row)}; }

namespace {

// Whether a row that another key vouched for speaks for the holder of the key it holds: only the
// roster anchors another key's row for it (a pinned founder, or an accord holder the roster
// conferred); a row any other key vouched for is that key's word alone, and a revocation of it
// ends nothing else. Judging a conferral reads the standing of the roster's own keys, which may
// come back here; within that nested judgement only a founder's seat counts, so the walk ends.
class AnchorAuthority {
 public:
  explicit AnchorAuthority(FederationDirectory& dir) : dir_(dir) {}
  FedResult<bool> over(std::string_view anchor_key_id) {
    auto anchor = row_of(anchor_key_id);
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    return judge(anchor_key_id, *anchor);
  }
  // Whether the key's holder stands behind the row: it signed it (under the row's own id or
  // another one holding the key, or beside the anchor that scrubs the row) or the roster anchored it.
  FedResult<bool> stands_behind(const KeyRecord& row) {
    if (signer_on_its_face(row) == RegistrationSigner::holder || holder_co_signed(row)) return true;
    auto anchor = row_of(row.scrub_key_id);
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    if (*anchor && holds_the_keys_of(**anchor, row)) return true;
    return judge(row.scrub_key_id, *anchor);
  }

 private:
  FedResult<std::optional<KeyRecord>> row_of(std::string_view key_id) {
    if (const auto it = rows_.find(key_id); it != rows_.end()) return it->second;
    auto row = dir_.lookup_public_key(key_id);
    if (!row) return std::unexpected(std::move(row.error()));
    return rows_.emplace(std::string(key_id), std::move(*row)).first->second;
  }

  FedResult<bool> judge(std::string_view anchor_key_id, const std::optional<KeyRecord>& row) {
    if (const auto it = holders_.find(anchor_key_id); it != holders_.end()) return it->second;
    bool holds = false;
    if (row) {
      if (is_pinned_founder(*row)) {
        holds = true;
      } else if (!judging_ && has_role(row->identity_type, "accord_holder")) {
        judging_ = true;
        auto powers = holds_accord_powers(dir_, *row);
        judging_ = false;
        if (!powers) return std::unexpected(std::move(powers.error()));
        holds = *powers;
      }
    }
    holders_.emplace(std::string(anchor_key_id), holds);
    return holds;
  }

  static thread_local bool judging_;
  FederationDirectory& dir_;
  std::map<std::string, std::optional<KeyRecord>, std::less<>> rows_;
  std::map<std::string, bool, std::less<>> holders_;
};

thread_local bool AnchorAuthority::judging_ = false;

// A revocation ends the key, not one of its names, but only under a name its holder stands
// behind: the revocations of `key_id` itself, and those of every other row holding the Ed25519
// key that the holder signed or an authority over it anchored. A row a stranger registered with
// the key's public halves is the stranger's word, and its revocation ends only that row.
// One statement reads them all, so the check costs the same whatever the number of rows holding
// the key; only a revoked row that another key vouched for is looked at further.
// Whether `r`, revoking another row that holds the key, is signed by the key's Ed25519 half without
// the key's ML-DSA-65 half beside it: a leaked Ed25519 seed alone (with no ML-DSA-65 half, or with
// one of another key's) registers and ends a row of its own, and that speaks for no key whose row
// holds an ML-DSA-65 key.
bool ed25519_half_alone(const codec::Revocation& r, std::string_view pubkey_ed25519_base64,
                        std::string_view pubkey_ml_dsa_65_base64) {
  auto canonical = json::jcs_canonicalize(r.revocation_envelope);
  if (!canonical) return false;
  const auto bytes = crypto::as_bytes(*canonical);
  if (!verify::verify_hybrid_encoded(bytes, r.scrub_signature_classical, std::nullopt, pubkey_ed25519_base64,
                                     std::nullopt, verify::Ed25519FallbackPolicy{}, std::nullopt))
    return false;
  std::optional<std::string_view> pqc_sig;
  if (r.scrub_signature_pqc) pqc_sig = *r.scrub_signature_pqc;
  return !verify::verify_hybrid_encoded(bytes, r.scrub_signature_classical, pqc_sig, pubkey_ed25519_base64,
                                        pubkey_ml_dsa_65_base64, verify::StrictPolicy{}, std::nullopt);
}

// `unanchored` (where given): the revocations of rows holding the key that no authority anchors. The
// roster's among them end a key whose holder stands behind no row, as the roster's word on a key no
// row of its holder's speaks for; the caller, which knows whether that is so, asks `roster_signed`
// for them, so that a key its holder stands behind pays no look-up of their signers.
FedResult<std::vector<codec::Revocation>> revocations_of_holder(
    FederationDirectory& dir, std::string_view key_id, std::string_view pubkey_ed25519_base64,
    std::optional<std::string_view> pubkey_ml_dsa_65_base64 = std::nullopt,
    std::vector<codec::Revocation>* unanchored = nullptr) {
  auto rows = dir.revocations_of_holder(key_id, pubkey_ed25519_base64);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<codec::Revocation> out;
  std::optional<AnchorAuthority> authority;
  for (auto& row : *rows) {
    if (pubkey_ml_dsa_65_base64 && row.revocation.revoked_key_id != key_id &&
        ed25519_half_alone(row.revocation, pubkey_ed25519_base64, *pubkey_ml_dsa_65_base64))
      continue;
    if (!row.holder_signed) {
      if (!authority) authority.emplace(dir);
      auto anchored = authority->over(row.row_scrub_key_id);
      if (!anchored) return std::unexpected(std::move(anchored.error()));
      if (!*anchored) {
        if (unanchored) unanchored->push_back(std::move(row.revocation));
        continue;
      }
    }
    out.push_back(std::move(row.revocation));
  }
  return out;
}

// Adds to `out` those of `unanchored` that the roster signed.
FedResult<void> add_roster_signed(FederationDirectory& dir, std::vector<codec::Revocation>& unanchored,
                                  std::vector<codec::Revocation>& out) {
  if (unanchored.empty()) return {};
  AnchorAuthority authority(dir);
  for (auto& revocation : unanchored) {
    auto by_roster = authority.over(revocation.scrub_key_id);
    if (!by_roster) return std::unexpected(std::move(by_roster.error()));
    if (*by_roster) out.push_back(std::move(revocation));
  }
  return {};
}

// The revocations that end the key `key` holds, asked by its id: those its holder stands behind,
// and, where the holder stands behind no row (an operator's agent, named by whichever id holds it),
// the roster's of any row holding the key, as its public key is judged.
FedResult<std::vector<codec::Revocation>> revocations_of_the_key(FederationDirectory& dir, const KeyRecord& key) {
  std::optional<std::string_view> ml_dsa;
  if (key.pubkey_ml_dsa_65_base64) ml_dsa = *key.pubkey_ml_dsa_65_base64;
  std::vector<codec::Revocation> unanchored;
  auto revocations = revocations_of_holder(dir, key.key_id, key.pubkey_ed25519_base64, ml_dsa, &unanchored);
  if (!revocations || unanchored.empty()) return revocations;
  auto signer = registration_signer(dir, key);
  if (!signer) return std::unexpected(std::move(signer.error()));
  if (*signer == RegistrationSigner::holder) return revocations;
  auto own = holders_own_id(dir, key);
  if (!own) return std::unexpected(std::move(own.error()));
  if (!*own) {
    auto added = add_roster_signed(dir, unanchored, *revocations);
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return revocations;
}

// What the window seeks answer, from every row holding the key (and `ml_dsa` where given), each
// judged as it is read: asked only where the seeks found no row, which on a store in step means no
// row holds the key, so that a row the seeks cannot see (a text of its window they do not read, or
// what they read edited beside the engine) still answers for the key, and does not leave it to its
// signature.
FedResult<std::optional<OutOfForce>> outside_every_row(FederationDirectory& dir, std::string_view pubkey_ed25519_base64,
                                                       std::optional<std::string_view> ml_dsa, Instant at) {
  auto rows = dir.list_keys_by_ed25519(pubkey_ed25519_base64);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::optional<OutOfForce> ended, not_begun;
  for (const auto& row : *rows) {
    if (ml_dsa && row.pubkey_ml_dsa_65_base64 != ml_dsa) continue;
    auto outside = outside_validity(row, at);
    if (!outside) return std::optional<OutOfForce>{};
    if (outside->why == OutOfForce::Why::expired) {
      if (!ended || outside->since > ended->since) ended = outside;
    } else if (!not_begun || outside->since < not_begun->since) {
      not_begun = outside;
    }
  }
  return ended ? ended : not_begun;
}

// Why a key that stands on every row holding it is out of force at `at`, or none while one of the
// rows is in its window: the ended row that ended last, else the row that begins first. Where
// `keys_of` is given, only rows holding its keys count (a row holding the Ed25519 key beside
// another ML-DSA-65 key is another signer, and keeps this one in force no more than a row it
// never had), and the seeks read no other: set aside after them, such a row answering a seek would
// hide the row holding both, or leave no row to say why the key is out; no row at all leaves the
// key to its signature.
FedResult<std::optional<OutOfForce>> outside_every_window(FederationDirectory& dir,
                                                          std::string_view pubkey_ed25519_base64,
                                                          const KeyRecord* keys_of, Instant at) {
  std::optional<std::string_view> ml_dsa;
  if (keys_of && keys_of->pubkey_ml_dsa_65_base64) ml_dsa = *keys_of->pubkey_ml_dsa_65_base64;
  auto windows = dir.windows_by_ed25519(pubkey_ed25519_base64, ml_dsa, at);
  if (!windows) return std::unexpected(std::move(windows.error()));
  std::optional<OutOfForce> outside_all;
  bool any = false;
  for (const auto& row : *windows) {
    any = true;
    auto outside = outside_validity(row, at);
    if (!outside) return std::optional<OutOfForce>{};
    if (!outside_all) outside_all = outside;
  }
  if (!any) return outside_every_row(dir, pubkey_ed25519_base64, ml_dsa, at);
  return outside_all;
}

FedResult<bool> a_holders_row_in_window(FederationDirectory& dir, const KeyRecord& key, Instant at);

// The windows that bind the key a row holds: where its holder stands behind this row or another
// holding the key, the rows it stands behind (a key it rotated to another id stays in force under
// either id while one of its rows is in its window; a stranger's row neither keeps it in force nor
// takes it out); where it stands behind none (an operator's agent), every row holding the key, as
// a signature judged by the public key alone is, so a statement signed under this row's id and one
// signed by the bare key get one answer. Asked only of a row outside its own window, whose reason
// stands when no row the holder stands behind is in its window.
FedResult<std::optional<OutOfForce>> window_of_the_key(FederationDirectory& dir, const KeyRecord& key, Instant at,
                                                       OutOfForce outside) {
  auto signer = registration_signer(dir, key);
  if (!signer) return std::unexpected(std::move(signer.error()));
  bool holders = *signer == RegistrationSigner::holder;
  if (!holders) {
    auto own = holders_own_id(dir, key);
    if (!own) return std::unexpected(std::move(own.error()));
    holders = own->has_value();
  }
  if (!holders) return outside_every_window(dir, key.pubkey_ed25519_base64, &key, at);
  auto in_window = a_holders_row_in_window(dir, key, at);
  if (!in_window) return std::unexpected(std::move(in_window.error()));
  if (*in_window) return std::optional<OutOfForce>{};
  return outside;
}

}  // namespace

FedResult<std::optional<OutOfForce>> out_of_force(FederationDirectory& dir, const KeyRecord& key, Instant at) {
  if (auto outside = outside_validity(key, at)) {
    auto window = window_of_the_key(dir, key, at, *outside);
    if (!window || *window) return window;
  }
  auto revocations = revocations_of_the_key(dir, key);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  return revoked_by(*revocations, at);
}

FedResult<KeyStandingAt> key_standing(FederationDirectory& dir, std::string_view key_id, Instant at) {
  auto record = dir.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  KeyStandingAt standing;
  if (!*record) return standing;
  auto refusal = out_of_force(dir, **record, at);
  if (!refusal) return std::unexpected(std::move(refusal.error()));
  standing.record = std::move(**record);
  standing.refusal = std::move(*refusal);
  return standing;
}

FedResult<RegistrationSigner> registration_signer(FederationDirectory& dir, const KeyRecord& row) {
  if (signer_on_its_face(row) == RegistrationSigner::holder) return RegistrationSigner::holder;
  auto behind = AnchorAuthority(dir).stands_behind(row);
  if (!behind) return std::unexpected(std::move(behind.error()));
  return *behind ? RegistrationSigner::holder : RegistrationSigner::third_party;
}

namespace {

constexpr std::size_t kRowsPage = 16;

// What a visit of the rows holding a key does after one row: the next row, the next way, or stop.
enum class Next : std::uint8_t { row, way, done };

// The marked rows that earn their mark (`earns`). A mark set where it could not be checked (by the
// upgrade that brought it, or by a write where the process had no genesis to check a founder's
// signature against) may stand on a stranger's row; each such row is dropped from the mark once
// read here, so that it is read once, not on every put. Taking it off is an economy: where it
// fails, the row stays marked and is judged again the next time.
std::vector<KeyRecord> drop_unearned_marks(FederationDirectory& dir, FederationDirectory::KeyMark mark,
                                           bool (*earns)(const KeyRecord&), std::vector<KeyRecord> rows) {
  std::vector<std::string> ids, hashes;
  std::erase_if(rows, [&](const KeyRecord& row) {
    if (earns(row)) return false;
    ids.push_back(row.key_id);
    hashes.push_back(row.vazariv_row_hash);
    return true;
  });
  if (!ids.empty()) (void)dir.clear_key_marks(mark, ids, hashes);
  return rows;
}

// The scrub keys the roster may seat: the founders' seats of the process's accord genesis, and the
// rows a founder signed claiming the accord's powers. None without a genesis, which seats no one.
FedResult<std::vector<std::string>> seatable_scrub_keys(FederationDirectory& dir) {
  const auto& genesis = verify::accord_genesis();
  if (!genesis) return std::vector<std::string>{};
  std::vector<std::string> ids;
  for (const auto& founder : genesis->founders) ids.push_back(founder.member_id);
  auto candidates = dir.accord_conferral_candidates();
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  for (auto& row : drop_unearned_marks(dir, FederationDirectory::KeyMark::accord_conferral_candidate,
                                       accord_conferral_candidate, std::move(*candidates)))
    ids.push_back(std::move(row.key_id));
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Visits the rows that may be ones the key's holder stands behind, way by way: the rows marked as
// their holder's by a signature of their own (an operator's row, or one carrying the holder's
// co-signature), the rows whose scrub key's row holds the key (marked as either row is written), and
// the rows under each scrub key the roster may seat. Each way is read through an index of the rows
// it may hold, in key_id order, `kRowsPage` a page, so neither the key ids a stranger files holding
// the key nor the keys of its own it has vouch for them are read or stepped over; whoever visits
// judges each row as it is read. Answers whether a visit stopped the walk.
template <typename Visit>
FedResult<bool> visit_rows_the_holder_may_stand_behind(FederationDirectory& dir, std::string_view key, Visit visit) {
  const auto in_pages = [&](auto page) -> FedResult<Next> {
    std::optional<std::string> after;
    for (;;) {
      FedResult<std::vector<KeyRecord>> rows = page(after);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        FedResult<Next> next = visit(row);
        if (!next || *next != Next::row) return next;
      }
      if (rows->size() < kRowsPage) return Next::way;
      after = rows->back().key_id;
    }
  };
  auto signed_beside = dir.holder_signed_keys_by_ed25519(key);
  if (!signed_beside) return std::unexpected(std::move(signed_beside.error()));
  auto kept = drop_unearned_marks(dir, FederationDirectory::KeyMark::holder_signed_candidate, holder_signed_candidate,
                                  std::move(*signed_beside));
  // The marked rows come in one read, as one page.
  auto next = in_pages([&](const std::optional<std::string>& after) -> FedResult<std::vector<KeyRecord>> {
    if (after) return std::vector<KeyRecord>{};
    return std::move(kept);
  });
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Next::done) return true;
  next = in_pages([&](const std::optional<std::string>& after) {
    return dir.keys_by_ed25519_scrubbed_by_its_key(key, after, kRowsPage);
  });
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Next::done) return true;
  auto seatable = seatable_scrub_keys(dir);
  if (!seatable) return std::unexpected(std::move(seatable.error()));
  // A key the roster does not seat costs one seek, and its rows stand only where another way
  // finds them too.
  for (const auto& scrub_key_id : *seatable) {
    next = in_pages([&](const std::optional<std::string>& after) {
      return dir.keys_by_ed25519_scrubbed_by(key, scrub_key_id, after, kRowsPage);
    });
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == Next::done) return true;
  }
  return false;
}

}  // namespace

FedResult<std::optional<std::string>> holders_own_id(FederationDirectory& dir, const KeyRecord& named) {
  AnchorAuthority authority(dir);
  auto behind = authority.stands_behind(named);
  if (!behind) return std::unexpected(std::move(behind.error()));
  if (*behind) return std::nullopt;
  // Of the first standing row of each way, the first in key_id order is the answer, the row a
  // listing of every row holding the key comes to first. Each row under a seatable key is judged
  // as it is read, its anchor among it (once, whatever its rows).
  std::vector<std::string> found;
  auto walked = visit_rows_the_holder_may_stand_behind(dir, named.pubkey_ed25519_base64,
                                                       [&](const KeyRecord& row) -> FedResult<Next> {
    // A row holding the Ed25519 key beside another ML-DSA-65 key than the named row's is another
    // signer's, and says nothing of who stands behind the named row's keys.
    if (row.key_id == named.key_id || !holds_the_keys_of(row, named)) return Next::row;
    auto own = authority.stands_behind(row);
    if (!own) return std::unexpected(std::move(own.error()));
    if (!*own) return Next::row;
    found.push_back(row.key_id);
    return Next::way;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (found.size() <= 1) return found.empty() ? std::nullopt : std::optional<std::string>(std::move(found.front()));
  return dir.first_in_key_order(found);
}

namespace {

// Whether a row the holder of `key` stands behind, holding its keys, is in its window at `at`.
FedResult<bool> a_holders_row_in_window(FederationDirectory& dir, const KeyRecord& key, Instant at) {
  AnchorAuthority authority(dir);
  return visit_rows_the_holder_may_stand_behind(dir, key.pubkey_ed25519_base64,
                                                [&](const KeyRecord& row) -> FedResult<Next> {
    if (!holds_the_keys_of(row, key) || outside_validity(row, at)) return Next::row;
    auto behind = authority.stands_behind(row);
    if (!behind) return std::unexpected(std::move(behind.error()));
    return *behind ? Next::done : Next::row;
  });
}

}  // namespace

FedResult<std::optional<OutOfForce>> public_key_out_of_force(FederationDirectory& dir,
                                                            std::string_view pubkey_ed25519_base64, Instant at) {
  // Where the key's holder stands behind a row holding it, those rows speak for it: one inside its
  // window keeps the key in force unless it is revoked; with none, the first row's window says why.
  // A row a stranger registered with the key's public halves neither keeps it in force nor takes it
  // out.
  AnchorAuthority authority(dir);
  bool own = false;
  std::optional<OutOfForce> why;
  auto in_window = visit_rows_the_holder_may_stand_behind(dir, pubkey_ed25519_base64,
                                                          [&](const KeyRecord& row) -> FedResult<Next> {
    auto behind = authority.stands_behind(row);
    if (!behind) return std::unexpected(std::move(behind.error()));
    if (!*behind) return Next::row;
    own = true;
    auto outside = outside_validity(row, at);
    if (!outside) return Next::done;
    if (!why) why = outside;
    return Next::row;
  });
  if (!in_window) return std::unexpected(std::move(in_window.error()));
  if (own && !*in_window) return why;
  if (!own) {
    // A key no row of its holder's holds stands on every row holding it (an operator's agent, whose
    // operator's row the engine cannot tell from a stranger's): it is in force while any of them is
    // in its window, whichever was filed first, and out once none is. A row anyone files so gives
    // the key no more than its holder's own registration would, and takes away nothing another row
    // gives it.
    auto outside_all = outside_every_window(dir, pubkey_ed25519_base64, nullptr, at);
    if (!outside_all) return std::unexpected(std::move(outside_all.error()));
    if (*outside_all) return outside_all;
  }
  // No key id is asked about: every row holding the key is judged as another name of it, and only a
  // revocation the key's holder stands behind (one it signed, or of a row it stands behind) ends it,
  // whether or not a row of its own holds it; where it stands behind none, the roster's revocation
  // of any row holding it too.
  std::vector<codec::Revocation> unanchored;
  auto revocations = revocations_of_holder(dir, {}, pubkey_ed25519_base64, std::nullopt, &unanchored);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  if (!own) {
    auto added = add_roster_signed(dir, unanchored, *revocations);
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return revoked_by(*revocations, at);
}

FedResult<std::string> signed_identity_type(FederationDirectory& dir, const KeyRecord& row) {
  auto signer = registration_signer(dir, row);
  if (!signer) return std::unexpected(std::move(signer.error()));
  return std::string(stated_identity_type(row, *signer));
}

FedResult<std::vector<verify::ThresholdMember>> members_in_force(FederationDirectory& dir,
                                                                 std::span<const verify::ThresholdMember> roster,
                                                                 Instant at) {
  std::vector<verify::ThresholdMember> out;
  for (const auto& member : roster) {
    auto standing = key_standing(dir, member.member_id, at);
    if (!standing) return std::unexpected(std::move(standing.error()));
    if (!standing->refusal) out.push_back(member);
  }
  return out;
}

FedResult<bool> KeyStanding::revoked(std::string_view key_id) {
  if (const auto it = revoked_.find(key_id); it != revoked_.end()) return it->second;
  auto record = dir_.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  return revoked(key_id, *record);
}

FedResult<bool> KeyStanding::revoked(std::string_view key_id, const std::optional<KeyRecord>& record) {
  if (const auto it = revoked_.find(key_id); it != revoked_.end()) return it->second;
  // A key the directory does not hold is known by its id alone.
  auto revocations = record ? revocations_of_the_key(dir_, *record) : dir_.revocations_for(key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const bool in_effect = revoked_by(*revocations, now_).has_value();
  revoked_.emplace(std::string(key_id), in_effect);
  return in_effect;
}

FedResult<std::optional<KeyRecord>> KeyStanding::active(std::string_view key_id) {
  auto record = dir_.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record || outside_validity(**record, now_)) return std::optional<KeyRecord>();
  auto gone = revoked(key_id, *record);
  if (!gone) return std::unexpected(std::move(gone.error()));
  if (*gone) return std::optional<KeyRecord>();
  return record;
}

FedResult<bool> KeyStanding::out_of_force(std::string_view key_id) {
  auto record = dir_.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record && outside_validity(**record, now_)) return true;
  return revoked(key_id, *record);
}

FedResult<bool> KeyStanding::out_of_force_by_its_holder(std::string_view key_id) {
  auto record = dir_.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  return out_of_force_by_its_holder(key_id, *record);
}

FedResult<bool> KeyStanding::out_of_force_by_its_holder(std::string_view key_id,
                                                        const std::optional<KeyRecord>& record) {
  if (record) {
    const bool before = record->valid_from > now_, after = record->valid_until && *record->valid_until <= now_;
    if (before || after) {
      auto signer = registration_signer(dir_, *record);
      if (!signer) return std::unexpected(std::move(signer.error()));
      if ((before && registration_states(*record, "valid_from", *signer)) ||
          (after && registration_states(*record, "valid_until", *signer)))
        return true;
    }
  }
  return revoked(key_id, record);
}

FedResult<bool> KeyStanding::user_place(std::string_view key_id) {
  auto record = dir_.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  auto gone = out_of_force_by_its_holder(key_id, *record);
  if (!gone) return std::unexpected(std::move(gone.error()));
  if (*gone || !*record) return false;
  auto type = signed_identity_type(dir_, **record);
  if (!type) return std::unexpected(std::move(type.error()));
  return has_role(*type, "user");
}

FedResult<bool> KeyStanding::user_role(std::string_view key_id) {
  auto record = active(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return false;
  // The power of a user key is its own registration's word, not the row's column alone.
  auto type = signed_identity_type(dir_, **record);
  if (!type) return std::unexpected(std::move(type.error()));
  return has_role(*type, "user");
}

}  // namespace rodad::federation::admission
