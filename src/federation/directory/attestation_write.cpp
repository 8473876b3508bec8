// The federation-tier attestation write, shared by both stores: admission, then one INSERT, or
// the write-back of the stored row of the same statement that the copy weakens.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "codec/hashed_forms.h"
#include "codec/row_hash.h"
#include "codec/timestamp.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "errors/lost_commit.h"
#include "federation/admission/delegation.h"
#include "federation/admission/envelope.h"
#include "federation/admission/grammar.h"
#include "federation/admission/key_standing.h"
#include "federation/admission/pipeline.h"
#include "federation/admission/replay.h"
#include "federation/admission/signed_fields.h"
#include "federation/directory/directory.h"
#include "federation/records/attestation_json.h"
#include "json/writer.h"
#include "logging/log.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

constexpr std::string_view kTarget = "rodad_ovizara::federation";

// A back-end failure once the row (or the kept retraction) is committed: the write is stored, and
// the failure says so.
FederationError after_commit(FederationError e) {
  if (!e.get_if<fe::Backend>()) return e;
  return fe::Backend{errors::after_commit_text("put_attestation", e.message())};
}

// The attestation a retraction names by reference, if it is one.
std::optional<std::string_view> retraction_target(const codec::Attestation& a) {
  if (!admission::is_retraction_type(a.attestation_type)) return std::nullopt;
  return admission::envelope_references_attestation_id(a.attestation_envelope);
}

// A retraction under the very id it names: only a sender's choice of id puts one there, since its
// target is its signer's own row under that id (or another key's it was bound to). Stored or kept,
// it would lock its signer's statement out of that id as a second one, or be dropped once that
// arrived while its signer's own copy waited as the same statement.
FedResult<void> refuse_its_targets_id(const codec::Attestation& a) {
  const auto target = retraction_target(a);
  if (!target || *target != a.attestation_id) return {};
  return std::unexpected(fe::InvalidArgument{fmt::format(
      "attestation {}: a retraction cannot take the id of the statement it names (rejected)", a.attestation_id)});
}

// A retraction sent ahead of its statement arrives within the gossip's reordering, seconds to days
// behind; thirty days outlasts a peer offline for weeks. One signer rarely retracts more than a few
// statements no node has seen yet: a hundred leaves honest bursts room, while no key can fill the
// store with retractions of ids that never arrive.
constexpr std::int64_t kPendingPerSigner = 100;
constexpr auto kPendingLifetime = std::chrono::days(30);

// Whether a row is bound to what its attester signed, or must wait for the statement it retracts.
// A row of another key's under the id it names is no target of one about another key: it waits for
// its signer's own, never released against that row.
// One that meets only its signer's row whose bytes do not state the id, about another key, waits for
// a statement of its signer's about the key it was sent about.
enum class Binding : std::uint8_t { bound, awaits_target, awaits_own, awaits_own_as_sent };

// The row says what its attester signed: every typed field the envelope also states must equal
// it. An envelope that names no subject (`attested_key_id`, or the delegate of a delegation)
// attests its own signer only, unless it is a retraction by reference: the statement it withdraws
// is signed and stored, so its subject is bound through it and the row must name that subject;
// while that statement is not stored the row is bound to nothing yet and waits for it.
// Otherwise one signed envelope could be stored again under a new id about any other key, with
// any weight and expiry.
FedResult<Binding> bind_to_envelope(FederationDirectory& dir, const codec::Attestation& a) {
  if (auto ok = admission::check_signed_fields(admission::ATTESTATION_FIELDS, a.attestation_envelope, a,
                                              admission::Vouching::self);
      !ok)
    return std::unexpected(std::move(ok.error()));
  if (admission::envelope_states(a.attestation_envelope, "attested_key_id") ||
      admission::envelope_states(a.attestation_envelope, "delegate_key_id"))
    return Binding::bound;
  if (const auto referenced = retraction_target(a)) {
    auto target = admission::referenced_statement(dir, a);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!*target) return Binding::awaits_target;
    // The signer's own row of another type than the one this signs, whose bytes do not state the
    // id, is none it names, whatever key a sender put it beside: a relay may have filed it under
    // the id of the statement that signs it, which this waits for, as a withdrawal of an id no row
    // holds does.
    if (admission::names_another_of_its_signers_rows(a, **target)) return Binding::awaits_own;
    if ((*target)->attested_key_id == a.attested_key_id) return Binding::bound;
    // A holder claim is about its signer, whichever of the signer's key ids its row names: the
    // signer's withdrawal naming any key id that holds its keys names the claim's subject.
    if (admission::is_holder_claim(**target) && admission::same_signer(**target, a)) {
      auto named = dir.lookup_public_key(a.attested_key_id);
      if (!named) return std::unexpected(std::move(named.error()));
      if (*named && admission::signer_of(**named) == admission::signer_of(**target)) return Binding::bound;
    }
    // Another key's row under the id, about another key than this one: it is not the statement
    // this names, which may be its signer's own not stored here yet; it waits for that one.
    if (!admission::same_signer(**target, a)) return Binding::awaits_own;
    // The signer's statement the id names only because a copy of it came under that id: the id is
    // the sender's word, so a withdrawal about another key waits for the statement it may name.
    if ((*target)->attestation_id != *referenced) return Binding::awaits_own_as_sent;
    // The row first stored under the id may be a relay's filing of another statement of the
    // signer's there: the signer's own statement kept aside under the id, about the key this names,
    // admits it, whichever row took the id first.
    auto about = dir.attestations_about_under(*referenced, a.attested_key_id);
    if (!about) return std::unexpected(std::move(about.error()));
    if (std::ranges::any_of(*about, [&a](const codec::Attestation& row) { return admission::same_signer(row, a); }))
      return Binding::bound;
    // Nor is a row whose bytes do not state the id refusing this: a relay may have filed it there
    // first, ahead of the statement this names, which it waits for as one sent ahead does.
    if (!admission::envelope_states((*target)->attestation_envelope, "attestation_id"))
      return Binding::awaits_own_as_sent;
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "attestation: typed attested_key_id diverges from the signed envelope (rejected): the referenced "
        "attestation {} is about {}, not {}",
        *referenced, (*target)->attested_key_id, a.attested_key_id)});
  }
  if (a.attested_key_id != a.attesting_key_id)
    return std::unexpected(fe::InvalidArgument{
        fmt::format("attestation: typed attested_key_id diverges from the signed envelope (rejected): the envelope "
                    "names no subject, so it attests only its signer {}, not {}",
                    a.attesting_key_id, a.attested_key_id)});
  return Binding::bound;
}

// The row's scrub is the signature that verified, the attester's; and that signature counts only
// from a key in force when the statement was made: at its assertion time where the envelope signs
// it, else at arrival, since a time the sender alone vouches for could be set to before a
// revocation or expiry.
FedResult<void> signer_in_force(FederationDirectory& dir, const codec::Attestation& a, Instant arrived) {
  if (a.scrub_key_id != a.attesting_key_id)
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "attestation {}: scrub_key_id {} is not the key whose signature verified ({}) (rejected)", a.attestation_id,
        a.scrub_key_id, a.attesting_key_id)});
  const Instant at = admission::envelope_states(a.attestation_envelope, "asserted_at") ? a.asserted_at : arrived;
  auto standing = admission::key_standing(dir, a.attesting_key_id, at);
  if (!standing) return std::unexpected(std::move(standing.error()));
  if (standing->record) {
    auto own = admission::holders_own_id(dir, *standing->record);
    if (!own) return std::unexpected(std::move(own.error()));
    if (*own)
      return std::unexpected(fe::InvalidArgument{fmt::format(
          "attestation {}: attesting_key_id {} holds the key of {} on {}'s word alone; the statement is {}'s "
          "(rejected)",
          a.attestation_id, a.attesting_key_id, **own, standing->record->scrub_key_id, **own)});
  }
  if (standing->refusal)
    return std::unexpected(fe::FederationTierUnverified{
        a.attestation_id, a.attesting_key_id,
        fmt::format("the attester is out of force at {}: {}", time::format_rfc3339(at), standing->refusal->reason())});
  return {};
}

// Whether a kept record is a copy of `a`: its signature, not the id a sender filed it under, makes
// a statement.
bool kept_copy_of(std::string_view kept_json, const codec::Attestation& a) {
  auto kept = decode_json<codec::Attestation>(kept_json);
  return kept && kept->original_content_hash == a.original_content_hash &&
         kept->scrub_signature_classical == a.scrub_signature_classical;
}

// Whether `a`, kept, stands beside its signer's row or kept record under the same id, as stored
// rows do: it signs the id and that one does not, whose id was only a sender's word.
bool stands_beside(const codec::Attestation& a, const json::Value& other_envelope) {
  return admission::envelope_states(a.attestation_envelope, "attestation_id") &&
         !admission::envelope_states(other_envelope, "attestation_id");
}

}  // namespace

FedResult<void> FederationDirectory::put_attestation(codec::Attestation a) {
  // One spelling of the id on both back-ends, else one statement could be listed under several.
  // A row stored before ids had one form keeps the text it was stored under: the statement sent
  // again under that text is answered as the stored row is, not refused for its spelling.
  if (auto refusal = codec::uuid_form_refusal("attestation_id", a.attestation_id)) {
    auto stored = attestation_stored_as(a.attestation_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(fe::InvalidArgument{*refusal});
  }
  // The texts the store indexes: a longer one would be stored on SQLite and fail PostgreSQL's index
  // as a back-end error, so both refuse it as the caller's, before any write.
  if (auto ok = ids_within_bound({{"attesting_key_id", a.attesting_key_id},
                                   {"attested_key_id", a.attested_key_id},
                                   {"attestation_type", a.attestation_type},
                                   {"scrub_key_id", a.scrub_key_id},
                                   {"cohort_scope", a.cohort_scope}});
      !ok)
    return ok;
  for (std::size_t i = 0; i < a.subject_key_ids.size(); ++i)
    if (auto ok = ids_within_bound({{fmt::format("subject_key_ids[{}]", i), a.subject_key_ids[i]}}); !ok) return ok;
  // Times enter the row hash; one the store cannot give back unchanged would make the stored hash
  // describe another row.
  const std::pair<std::string_view, std::optional<Instant>> times[] = {{"asserted_at", a.asserted_at},
                                                                       {"expires_at", a.expires_at},
                                                                       {"scrub_timestamp", a.scrub_timestamp},
                                                                       {"pqc_completed_at", a.pqc_completed_at}};
  if (auto refusal = codec::sub_microsecond_refusal(times)) return std::unexpected(fe::InvalidArgument{*refusal});

  auto written = write_attestation(std::move(a), admission_gate(), time::now());
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// An owner binding over a node: the single-owner check decides its write.
bool binds_an_owner(const codec::Attestation& a) {
  return a.attestation_type == "delegates_to" && admission::is_owner_binding(a.attestation_envelope);
}

// Bindings another writer stored between the single-owner check and the write; the write then
// runs its admission again, which sees them.
constexpr int kOwnerCheckRuns = 4;

FedResult<FederationDirectory::AttestationWrite> FederationDirectory::write_attestation(
    codec::Attestation a, std::shared_ptr<const verify::AdmissionGate> gate, Instant arrived, bool kept_first) {
  // The signer is the key that verifies the signature, whichever of its key ids the record names:
  // every comparison with stored rows compares that, as the store records it beside each row.
  if (auto key = lookup_public_key(a.attesting_key_id); !key) return std::unexpected(std::move(key.error()));
  else if (*key) a.signer_key = admission::signer_of(**key);
  if (!binds_an_owner(a)) return write_attestation_once(std::move(a), std::move(gate), arrived, nullptr, kept_first);
  for (int run = 1;; ++run) {
    // What the check is about to judge: the node's owner bindings by other granters, read before
    // the check reads them itself, so that none the check judged is mistaken for a newcomer.
    auto about = list_attestations_for_type(a.attested_key_id, "delegates_to", TypeMatch::exact);
    if (!about) return std::unexpected(std::move(about.error()));
    // Each known by its signer and signature as well as its id: another granter's binding stored
    // meanwhile under the id of one judged here is a newcomer all the same.
    std::set<StatementKey> judged;
    for (const auto& b : *about)
      if (binds_an_owner(b) && !admission::same_signer(b, a)) judged.insert(statement_of(b));
    bool newcomer = false;
    OwnerGate owner_gate{a.attested_key_id, [&](const std::vector<codec::Attestation>& stored) -> FedResult<void> {
                           for (const auto& b : stored)
                             if (binds_an_owner(b) && !judged.contains(statement_of(b))) {
                               newcomer = true;
                               return std::unexpected(fe::Conflict{fmt::format(
                                   "node {} was bound by {} while this binding was checked", a.attested_key_id,
                                   b.attesting_key_id)});
                             }
                           return {};
                         }};
    auto written = write_attestation_once(a, gate, arrived, &owner_gate, kept_first);
    if (written || !newcomer || run == kOwnerCheckRuns) return written;
  }
}

FedResult<FederationDirectory::AttestationWrite> FederationDirectory::write_attestation_once(
    codec::Attestation a, std::shared_ptr<const verify::AdmissionGate> gate, Instant arrived,
    const OwnerGate* owner_gate, bool kept_first) {
  admission::AttestationAdmissionContext context;
  context.gate = std::move(gate);
  context.retraction_stored = [this](std::string_view type, std::string_view by, std::string_view ref) {
    return federation_retraction_stored(type, by, ref);
  };
  auto admitted = admission::admit_attestation(*this, a, context);
  if (!admitted) {
    // Judged against another key's row under the id it names, a withdrawal ends nothing; but the
    // statement it names may be its signer's own, not stored here yet, so it is kept for that one
    // as a withdrawal sent ahead of its target is, and answered as that one is. Only where another
    // key's row under the id is about the key it was sent about, which it names as sent, is it
    // refused (kept all the same). A kept one judged again now that a row arrived is dropped.
    if (admitted.error().get_if<fe::WithdrawsNotAdmitted>() && !kept_first) {
      auto kept = keep_refused_withdrawal(a, arrived);
      if (!kept) return std::unexpected(std::move(kept.error()));
      if (*kept) return AttestationWrite::kept;
    }
    return std::unexpected(std::move(admitted.error()));
  }
  if (*admitted == admission::AttestationAdmission::duplicate_retraction) return AttestationWrite::unchanged;
  if (auto r = refuse_its_targets_id(a); !r) return std::unexpected(std::move(r.error()));
  auto binding = bind_to_envelope(*this, a);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (auto r = signer_in_force(*this, a, arrived); !r) return std::unexpected(std::move(r.error()));
  if (*binding == Binding::awaits_target) return keep_until_target(a, arrived);
  if (*binding == Binding::awaits_own) return keep_until_target(a, arrived, /*release_found=*/false);
  if (*binding == Binding::awaits_own_as_sent)
    return keep_until_target(a, arrived, /*release_found=*/false, /*as_sent=*/true);
  if (auto r = admission::admit_claim_after_withdrawals(*this, a); !r) return std::unexpected(std::move(r.error()));

  // A first copy weakens itself: what its envelope leaves unstated takes effect no later than its
  // arrival (a retraction's time, which decides what it withdraws).
  admission::weaken_unstated(admission::ATTESTATION_FIELDS, a.attestation_envelope, a, a,
                             codec::truncate_to_micros(arrived));
  // The row is stored at the federation tier without a promotion time; its hash describes it so.
  a.tier = "federation";
  a.promoted_at.reset();
  a.vazariv_row_hash = codec::attestation_row_hash(a);
  auto content_hash = crypto::hex_decode(a.original_content_hash);
  if (!content_hash)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("original_content_hash hex decode: {}", content_hash.error().to_string())});
  json::Writer envelope;
  envelope.value(a.attestation_envelope);
  auto subjects_value = json::Value::array();
  for (const auto& s : a.subject_key_ids) subjects_value.push_back(json::Value::from_string(s));
  json::Writer subjects;
  subjects.value(subjects_value);
  const Instant arrival = codec::truncate_to_micros(arrived);
  // A copy of a stored statement sent under another id than its row's is that row, which keeps the
  // id it came under too: its signer's withdrawal kept waiting for that id is released against it.
  bool copy_under_another_id = false;
  if (auto r = insert_federation_attestation(
          a, envelope.take(), subjects.take(), *content_hash,
          [&a, arrival, &copy_under_another_id](const std::vector<codec::Attestation>& same_statement) {
            auto answered = admission::admit_once(a, same_statement, arrival);
            copy_under_another_id =
                answered && !answered->empty() && std::ranges::none_of(*answered, [&a](const codec::Attestation& row) {
                  return row.attestation_id == a.attestation_id;
                });
            return answered;
          },
          owner_gate, kept_first);
      !r)
    return std::unexpected(std::move(r.error()));
  if (copy_under_another_id) {
    if (auto r = release_withdrawals_of(a.attestation_id, a.attesting_key_id, a.original_content_hash); !r)
      return std::unexpected(after_commit(std::move(r.error())));
    return AttestationWrite::stored;
  }
  // The row is committed: a failure of what follows leaves it stored, and says so.
  // A copy kept while its target was missing is this row now; another statement of the signer's
  // kept under the id, which this one stands beside, still waits for its own.
  if (const auto target = retraction_target(a)) {
    auto kept = pending_withdrawals_of(*target, a.attesting_key_id);
    if (!kept) return std::unexpected(after_commit(std::move(kept.error())));
    for (const PendingWithdrawal& w : *kept)
      if (kept_copy_of(w.record_json, a))
        if (auto r = drop_pending_withdrawal(w.attestation_id, w.attesting_key_id); !r)
          return std::unexpected(after_commit(std::move(r.error())));
  }
  if (auto r = release_withdrawals_for(a); !r) return std::unexpected(after_commit(std::move(r.error())));
  return AttestationWrite::stored;
}

FedResult<bool> FederationDirectory::keep_refused_withdrawal(const codec::Attestation& a, Instant arrived) {
  const auto target = retraction_target(a);
  if (!target || !refuse_its_targets_id(a)) return false;
  // Only a signature that verifies, from a signer in force, is kept.
  if (auto r = admission::check_original_content_hash(*this, a); !r) return false;
  if (auto r = signer_in_force(*this, a, arrived); !r) return false;
  // The row it was refused against is no target of it: nothing is released for that row here.
  auto kept = keep_until_target(a, arrived, /*release_found=*/false);
  if (!kept) {
    if (kept.error().get_if<fe::Backend>()) return std::unexpected(std::move(kept.error()));
    return false;
  }
  if (*kept != AttestationWrite::kept) return false;
  // Its signer's own statement under the id would have been judged first; any row about the key
  // it was sent about is another key's, one it holds no power over and names as sent.
  auto about = attestations_about_under(*target, a.attested_key_id);
  if (!about) return std::unexpected(after_commit(std::move(about.error())));
  return about->empty();
}

FedResult<FederationDirectory::AttestationWrite> FederationDirectory::keep_until_target(const codec::Attestation& a,
                                                                                          Instant arrived,
                                                                                          bool release_found,
                                                                                          bool as_sent) {
  const std::string target(*retraction_target(a));
  // A kept retraction takes an id as a row does: only its signer's own row under it that signs the
  // id (the one that would sign it reads first) is a conflict; beside one whose bytes state no id,
  // filed there on a sender's word, it is kept all the same.
  auto taken = attestation_of_signer(a.attestation_id, a.attesting_key_id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken && (*taken)->attestation_id == a.attestation_id &&
      admission::envelope_states((*taken)->attestation_envelope, "attestation_id"))
    return std::unexpected(fe::Conflict{fmt::format("attestation_id {} is already stored", a.attestation_id)});
  const Instant at = codec::truncate_to_micros(arrived);
  // Its signature, not the id a sender filed it under, makes a statement: a copy of one already
  // kept is kept already, or a relay could fill the signer's count with one withdrawal.
  const auto is_this_statement = [&a](std::string_view kept_json) { return kept_copy_of(kept_json, a); };
  const auto beside_kept = [&a](std::string_view kept_json) {
    auto kept = decode_json<codec::Attestation>(kept_json);
    return kept && stands_beside(a, kept->attestation_envelope);
  };
  auto kept = keep_pending_withdrawal({a.attestation_id, target, a.attesting_key_id, encode_json(a), at},
                                      {kPendingPerSigner, at - kPendingLifetime, is_this_statement, beside_kept});
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept == PendingKeep::signer_full)
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "attestation {}: its target {} is not stored and {} already keeps {} withdrawals waiting for theirs (rejected)",
        a.attestation_id, target, a.attesting_key_id, kPendingPerSigner)});
  // A copy of one kept under another of the signer's key ids is kept already, and its id holds it
  // too: an erasure of the other id then leaves it kept.
  auto content_hash = crypto::hex_decode(a.original_content_hash);
  if (!content_hash)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("original_content_hash hex decode: {}", content_hash.error().to_string())});
  if (auto held = keep_copy_key_id(a.attesting_key_id, target, *content_hash); !held)
    return std::unexpected(after_commit(std::move(held.error())));
  // The target may have been stored since it was looked for, its writer finding nothing kept yet;
  // so may the signer's own statement under the id, while another key's row was judged. A row of
  // the signer's that this was kept beside as not the one it names releases nothing. The kept
  // retraction is committed by now.
  auto arrived_meanwhile = admission::referenced_statement(*this, a);
  if (!arrived_meanwhile) return std::unexpected(after_commit(std::move(arrived_meanwhile.error())));
  if (*arrived_meanwhile &&
      (release_found || (admission::same_signer(**arrived_meanwhile, a) &&
                         !admission::names_another_of_its_signers_rows(a, **arrived_meanwhile) &&
                         (!as_sent || (*arrived_meanwhile)->attested_key_id == a.attested_key_id)))) {
    // A statement whose copy came under the id since is found by that id, its row by another: the
    // kept retraction waits under the id it names.
    codec::Attestation named = std::move(**arrived_meanwhile);
    named.attestation_id = target;
    if (auto r = release_withdrawals_for(named); !r) return std::unexpected(after_commit(std::move(r.error())));
  }
  return AttestationWrite::kept;
}

FedResult<std::optional<std::string>> FederationDirectory::kept_retraction_id(
    std::string_view target_attestation_id, std::string_view attesting_key_id,
    const std::function<bool(const codec::Attestation&)>& is_it) {
  auto kept = pending_withdrawals_of(target_attestation_id, attesting_key_id);
  if (!kept) return std::unexpected(std::move(kept.error()));
  for (const PendingWithdrawal& w : *kept)
    // The id it was sent under: the store may keep it under a key of its own.
    if (auto record = decode_json<codec::Attestation>(w.record_json); record && is_it(*record))
      return std::optional<std::string>(record->attestation_id);
  return std::optional<std::string>();
}

FedResult<void> FederationDirectory::release_withdrawals_of(std::string_view target_attestation_id,
                                                            std::string_view attesting_key_id,
                                                            std::string_view original_content_hash) {
  auto target = attestation_of_signer(target_attestation_id, attesting_key_id);
  if (!target) return std::unexpected(std::move(target.error()));
  // Only the statement the id names: a row of another statement of the signer's under the id
  // releases nothing here. A copy's row is named by the id the copy came under, which the
  // withdrawals kept for it name.
  if (!*target || (*target)->original_content_hash != original_content_hash) return {};
  codec::Attestation named = std::move(**target);
  named.attestation_id = target_attestation_id;
  return release_withdrawals_for(named);
}

// Only the keys that hold a power over the target are read for: its signer, whose withdrawal ends
// it, the subjects its signed bytes name, and the keys a live consent-revocation delegation chain
// leads from into either. What any other key keeps about it stays kept until it ages out, so that
// no number of strangers' withdrawals of an honest id slows its put; and a statement no withdrawal
// waits for reads nothing more.
FedResult<void> FederationDirectory::release_withdrawals_for(const codec::Attestation& target) {
  auto waiting = pending_withdrawals_wait_for(target.attestation_id);
  if (!waiting) return std::unexpected(std::move(waiting.error()));
  if (!*waiting) return {};
  std::set<std::string, std::less<>> targets{target.attesting_key_id};
  for (const auto& subject : admission::stated_subject_key_ids(target)) targets.insert(subject);
  auto holders = admission::consent_revocation_holders(*this, targets);
  if (!holders) return std::unexpected(std::move(holders.error()));
  std::vector<std::string> signers{target.attesting_key_id};
  for (const auto& key : targets)
    if (key != target.attesting_key_id) signers.push_back(key);
  signers.insert(signers.end(), holders->begin(), holders->end());
  for (const std::string& signer : signers)
    if (auto r = release_withdrawals_by(target, signer); !r) return r;
  return {};
}

FedResult<void> FederationDirectory::release_withdrawals_by(const codec::Attestation& target,
                                                            std::string_view signer) {
  auto kept = pending_withdrawals_of(target.attestation_id, signer);
  if (!kept) return std::unexpected(std::move(kept.error()));
  for (const PendingWithdrawal& w : *kept) {
    auto record = decode_json<codec::Attestation>(w.record_json);
    std::optional<std::string> refusal;
    if (!record) {
      refusal = "its kept record does not decode: " + record.error().to_string();
    } else {
      // Kept under any of the key ids of the target's signer, it is that signer's.
      auto key = lookup_public_key(record->attesting_key_id);
      if (!key) return std::unexpected(std::move(key.error()));
      if (*key) record->signer_key = admission::signer_of(**key);
      const bool its_own = admission::same_signer(*record, target);
      // Kept under a key id another key vouched for holding the signer's keys, it verified under
      // those keys: it is the signer's withdrawal, filed now under the row the signer stands behind
      // (under the vouched id it would be the voucher's word, and refused as such).
      if (its_own && *key) {
        auto own = admission::holders_own_id(*this, **key);
        if (!own) return std::unexpected(std::move(own.error()));
        if (*own) {
          if (record->attested_key_id == record->attesting_key_id) record->attested_key_id = **own;
          record->attesting_key_id = record->scrub_key_id = **own;
        }
      }
      // A retraction whose envelope names no subject is about what its target is about: the
      // subject beside the signature is a sender's word, and the copy kept may be a relay's, the
      // signer's own copies of it answered as that one. Judged by the relay's word it would be
      // dropped, and the signer's withdrawal with it. Another key's is no word about this target,
      // though it names that key as its subject or is about or names its minor: any such row under
      // the id, a stranger's perhaps, would take it from the statement it names, which it waits for
      // beside the key it was sent about.
      // Nor is the signer's own row of another type under the id, one whose bytes do not state
      // it, the statement it names: it waits on for the one that signs the id.
      if (its_own && admission::names_another_of_its_signers_rows(*record, target)) continue;
      if (its_own && !admission::envelope_states(record->attestation_envelope, "attested_key_id") &&
          !admission::envelope_states(record->attestation_envelope, "delegate_key_id"))
        record->attested_key_id = target.attested_key_id;
      // The trust gate judged it when it arrived. It was kept under an id no row of its signer's
      // held then; one stored there since, while it waited, does not drop it.
      auto written = write_attestation(std::move(*record), nullptr, w.received_at, /*kept_first=*/true);
      if (!written && written.error().get_if<fe::Backend>()) return std::unexpected(std::move(written.error()));
      if (written && *written == AttestationWrite::kept) continue;
      if (!written) refusal = fmt::format("{} ({})", written.error().message(), written.error().code());
    }
    if (refusal)
      log::warn(kTarget, "kept withdrawal refused now that its target is stored; dropped",
                {{"attestation_id", w.attestation_id}, {"references_attestation_id", w.references_attestation_id},
                 {"reason", *refusal}});
    if (auto r = drop_pending_withdrawal(w.attestation_id, w.attesting_key_id); !r)
      return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace rodad::federation
