// Identity occurrences: the checks both puts run and the admission of a signed occurrence, once
// for both stores; the stores supply only the two upserts and the reads.
#include <fmt/format.h>

#include <algorithm>

#include "codec/hashed_forms.h"
#include "codec/row_hash.h"
#include "codec/timestamp.h"
#include "codec/write_errors.h"
#include "codec/writers.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/admission/envelope.h"
#include "federation/admission/key_standing.h"
#include "federation/directory/directory.h"
#include "verify/transport_binding.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

constexpr std::string_view kDeviceClasses[] = {"phone", "laptop", "server", "embedded", "agent", "service"};

// The checks both puts run, then the record's own hash in place of the caller's. The hash covers
// the times as given, so a time the store would cut is refused rather than hashed.
FedResult<void> check_occurrence(codec::IdentityOccurrence& o) {
  if (auto ok = ids_within_bound({{"identity_key_id", o.identity_key_id}, {"occurrence_key_id", o.occurrence_key_id}});
      !ok)
    return ok;
  if (auto ok = validate_device_class(o.device_class); !ok) return ok;
  const std::pair<std::string_view, std::optional<Instant>> times[] = {{"asserted_at", o.asserted_at},
                                                                       {"valid_until", o.valid_until}};
  for (const auto& [field, t] : times)
    if (t)
      if (auto refused = codec::sub_microsecond_refusal(field, *t)) return std::unexpected(fe::InvalidArgument{*refused});
  if (o.encryption_pubkeys) {
    if (auto ok = decode_encryption_pubkey_field("x25519_base64", o.encryption_pubkeys->x25519_base64, 32); !ok)
      return ok;
    if (auto ok = decode_encryption_pubkey_field("ml_kem_768_base64", o.encryption_pubkeys->ml_kem_768_base64, 1184);
        !ok)
      return ok;
  }
  o.vazariv_row_hash = codec::identity_occurrence_row_hash(o);
  return {};
}

std::optional<std::string> binding_json(const codec::IdentityOccurrence& o) {
  if (!o.transport_binding) return std::nullopt;
  json::Writer w;
  codec::write_occurrence_transport_binding_json(w, *o.transport_binding);
  return w.take();
}

FederationError diverges(std::string_view member) {
  return fe::InvalidArgument{
      fmt::format("signed identity_occurrence: typed {} diverges from the signed envelope (rejected)", member)};
}

// A copy of the stored envelope itself whose envelope leaves its end unstated ends the binding no
// later than the sooner of the two ends, whichever copy came first: a relay may make a binding say
// less than its signer's copy does, never more. A copy dated no later than the stored row is the
// stored row with that end (the store writes it only when the end moved); a later-dated copy keeps
// the sooner end.
void weaken_by_stored_copy(codec::SignedIdentityOccurrence stored, codec::SignedIdentityOccurrence& s) {
  auto& copy = s.identity_occurrence;
  const auto& kept = stored.identity_occurrence;
  std::optional<Instant> end = copy.valid_until;
  if (kept.valid_until && (!end || *kept.valid_until < *end)) end = kept.valid_until;
  if (copy.asserted_at <= kept.asserted_at) {
    copy = std::move(stored.identity_occurrence);
    s.signature = std::move(stored.signature);
  }
  copy.valid_until = end;
}

// Which of two signed bindings of one pair is the later is what their signatures say, where they
// say it: a binding that signs its `asserted_at` replaces the stored one only when strictly later,
// and one that signs no time takes no place a dated binding holds while that binding's signed end
// has not passed, since a relay could replay an older binding dated now over the newer one.
// Between bindings that sign no time, which is their usual wire form, arrival orders them, as the
// sender's time always did: an identity renews its binding so, and replaces a dated one that has
// ended. A binding whose signed end has already passed, dated or not, would only end the stored
// one and hand its key to whoever binds next (a relay replaying an ended binding over the current
// one), and is refused. A signer whose bindings' order must hold against a relay's replays signs
// `asserted_at`.
// A copy of the stored envelope itself is weakened by it, as above.
FedResult<void> order_against_stored(FederationDirectory& dir, codec::SignedIdentityOccurrence& s) {
  const Instant now = time::now();
  const bool dated = admission::envelope_states(s.signed_envelope, "asserted_at");
  const bool end_signed = admission::envelope_states(s.signed_envelope, "valid_until");
  auto& copy = s.identity_occurrence;
  const bool ended = end_signed && copy.valid_until && *copy.valid_until <= now;
  if (dated && end_signed && !ended) return {};
  auto stored = dir.list_signed_identity_occurrences_for(copy.identity_key_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // One row per pair: the first of this occurrence key is the stored binding.
  const auto row = std::ranges::find_if(*stored, [&](const codec::SignedIdentityOccurrence& r) {
    return r.identity_occurrence.occurrence_key_id == copy.occurrence_key_id;
  });
  if (row == stored->end()) return {};
  if (!(row->signed_envelope == s.signed_envelope)) {
    const auto& held = row->identity_occurrence;
    const bool held_ended = admission::envelope_states(row->signed_envelope, "valid_until") && held.valid_until &&
                            *held.valid_until <= now;
    if (!dated && admission::envelope_states(row->signed_envelope, "asserted_at") && !held_ended)
      return std::unexpected(fe::Conflict{fmt::format(
          "signed identity_occurrence: binding of occurrence {} to identity {} signs no asserted_at, so nothing "
          "orders it against the dated signed binding stored for that pair (a renewal of a dated binding signs "
          "its asserted_at)",
          copy.occurrence_key_id, copy.identity_key_id)});
    if (ended)
      return std::unexpected(fe::Conflict{fmt::format(
          "signed identity_occurrence: binding of occurrence {} to identity {} signs an end that has passed, so it "
          "would only end the signed binding stored for that pair",
          copy.occurrence_key_id, copy.identity_key_id)});
    return {};
  }
  // The same envelope under another signer (the identity's words, signed again by its occurrence)
  // states nothing the stored one does not, and is ordered as before.
  if (row->attesting_key_id != s.attesting_key_id || end_signed) return {};
  weaken_by_stored_copy(std::move(*row), s);
  return {};
}

// Whether the binding may take the occurrence key: a binding hands the identity the key's standing
// (its stewardship, its caller scope, the one identity its lookup answers). A key whose own
// registration (its holder's or the roster's word, as for its identity type) names an identity as
// `identity_key_id` is that identity's only. A key whose registration names none goes to the first
// identity that binds it, as unowned nodes do: while a binding of it names another identity, only
// the key itself may move it, so a stranger takes over no bound key (a renewal by the same identity
// stays admitted). A binding holds the key until it is revoked, its signer's holder puts the
// signer out of force (a revocation, or an end its own registration signs) or an end its signer
// signed passes: an end only a relay wrote beside a signature ends what the binding confers, and
// must not hand the key to the next identity that binds it. A key bound to itself needs nothing
// more. A key the directory lacks is left to the insert, which refuses it. The write takes the check
// again under its lock on the key (`put_identity_occurrence`), so of two identities binding one
// unbound key at the same moment one is stored.
FedResult<bool> occurrence_consents(FederationDirectory& dir, const codec::SignedIdentityOccurrence& s) {
  const auto& o = s.identity_occurrence;
  if (o.occurrence_key_id == o.identity_key_id) return true;
  auto named = dir.identity_named_by_key(o.occurrence_key_id);
  if (!named) return std::unexpected(std::move(named.error()));
  if (*named) return **named == o.identity_key_id;
  if (s.attesting_key_id == o.occurrence_key_id) return true;
  // The lookup answers only live, unrevoked bindings, the operator's own among them. The identity
  // it answers renews its binding whatever other rows a race left beside it.
  auto bound = dir.lookup_identity_for_occurrence(o.occurrence_key_id);
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (*bound && (*bound)->identity_key_id == o.identity_key_id) return true;
  auto others = dir.signed_bindings_to_others(o.occurrence_key_id, o.identity_key_id);
  if (!others) return std::unexpected(std::move(others.error()));
  admission::KeyStanding keys(dir, time::now());
  for (const auto& held : *others) {
    if (admission::envelope_lapsed(held.signed_envelope, keys.now())) continue;
    // A signer its holder put out of force holds nothing any more.
    auto gone = keys.out_of_force_by_its_holder(held.attesting_key_id);
    if (!gone) return std::unexpected(std::move(gone.error()));
    if (!*gone) return false;
  }
  // A live binding no signed row accounts for is the operator's own word.
  return !*bound || std::ranges::any_of(*others, [&](const codec::SignedIdentityOccurrence& held) {
    return held.identity_occurrence.identity_key_id == (*bound)->identity_key_id;
  });
}

}  // namespace

FedResult<void> validate_device_class(std::string_view device_class) {
  for (auto c : kDeviceClasses)
    if (device_class == c) return {};
  return std::unexpected(fe::DeviceClassRejected{std::string(device_class)});
}

FedResult<void> decode_encryption_pubkey_field(std::string_view label, std::string_view text, std::size_t expected) {
  auto raw = crypto::base64_decode(text);
  if (!raw)
    return std::unexpected(fe::InvalidArgument{
        fmt::format("encryption_pubkeys.{} not valid base64: {}", label, raw.error().to_string())});
  if (raw->size() != expected)
    return std::unexpected(fe::InvalidArgument{
        fmt::format("encryption_pubkeys.{} must be {} raw bytes, got {}", label, expected, raw->size())});
  return {};
}

FedResult<void> verify_signed_identity_occurrence(FederationDirectory& dir, const codec::SignedIdentityOccurrence& s) {
  const auto& o = s.identity_occurrence;
  const json::Value& env = s.signed_envelope;
  const json::Value* dest = env.is_object() ? env.find("transport_destination") : nullptr;
  if (!dest)
    return std::unexpected(
        fe::InvalidArgument{"signed identity_occurrence must carry a transport_destination (occurrence-KEX #418)"});

  // A transport_destination that is not an object lacks its first member.
  const json::Value empty = json::Value::object();
  const json::Value& d = dest->is_object() ? *dest : empty;
  codec::OccurrenceTransportBinding signed_binding;
  for (auto [member, field] : {std::pair{"reticulum_x25519_pubkey", &signed_binding.reticulum_x25519_pubkey_base64},
                               std::pair{"reticulum_ed25519_pubkey", &signed_binding.reticulum_ed25519_pubkey_base64},
                               std::pair{"destination_hash", &signed_binding.destination_hash_base64},
                               std::pair{"app_name", &signed_binding.app_name}}) {
    auto v = codec::envelope_missing_field_error(d, member);
    if (!v) return std::unexpected(std::move(v.error()));
    *field = std::move(*v);
  }
  const json::Value* aspects = d.find("aspects");
  if (aspects && aspects->is_array()) signed_binding.aspects = *codec::json_string_members(aspects);

  std::optional<codec::EncryptionPubkeys> signed_keys;
  if (const json::Value* k = env.find("encryption_pubkeys"); k && !k->is_null()) {
    auto x = codec::envelope_missing_field_error(*k, "x25519_base64");
    if (!x) return std::unexpected(std::move(x.error()));
    auto ml = codec::envelope_missing_field_error(*k, "ml_kem_768_base64");
    if (!ml) return std::unexpected(std::move(ml.error()));
    signed_keys = codec::EncryptionPubkeys{std::move(*x), std::move(*ml)};
  }

  for (auto [member, typed] : {std::pair{"identity_key_id", &o.identity_key_id},
                               std::pair{"occurrence_key_id", &o.occurrence_key_id}}) {
    auto v = codec::envelope_missing_field_error(env, member);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v != *typed) return std::unexpected(diverges(member));
  }
  const auto& tb = o.transport_binding;
  if (!tb || tb->reticulum_x25519_pubkey_base64 != signed_binding.reticulum_x25519_pubkey_base64 ||
      tb->reticulum_ed25519_pubkey_base64 != signed_binding.reticulum_ed25519_pubkey_base64 ||
      tb->destination_hash_base64 != signed_binding.destination_hash_base64)
    return std::unexpected(diverges("transport_destination"));
  if (o.encryption_pubkeys != signed_keys) return std::unexpected(diverges("encryption_pubkeys"));
  // Where the signature covers the binding's times, the row's are what it states: a sender could
  // otherwise drop a signed end, or date a binding ahead of the identity's later one.
  admission::EnvelopeMatch times(env, "signed identity_occurrence", admission::EnvelopeMatch::Members::where_stated);
  times.time("asserted_at", o.asserted_at);
  times.opt_time("valid_until", o.valid_until);
  if (auto ok = times.result(); !ok) return ok;

  auto signer = dir.lookup_public_key(s.attesting_key_id);
  if (!signer) return std::unexpected(std::move(signer.error()));
  if (!*signer)
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "signed identity_occurrence: attesting_key_id {} is not a registered federation key", s.attesting_key_id)});

  const verify::ThresholdMember member{s.attesting_key_id, (*signer)->pubkey_ed25519_base64,
                                       (*signer)->pubkey_ml_dsa_65_base64, std::nullopt};
  verify::TransportBindingInput input{
      s.attesting_key_id, signed_binding, s.signature,
      signed_keys ? std::optional<std::string>(signed_keys->x25519_base64) : std::nullopt, env};
  auto verdict = verify::check_transport_binding(input, std::span(&member, 1));
  if (!verdict)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("signed identity_occurrence canonicalize: {}", verdict.error().to_string())});
  if (verdict->reason != verify::TransportBindingReason::Verified)
    return std::unexpected(fe::SignatureInvalid{fmt::format("signed identity_occurrence for {} not authentic: {}",
                                                            o.occurrence_key_id,
                                                            verify::transport_binding_reason_name(verdict->reason))});

  // A signer out of force binds nothing, whichever key it signs for.
  auto out = admission::out_of_force(dir, **signer, time::now());
  if (!out) return std::unexpected(std::move(out.error()));
  if (*out)
    return std::unexpected(fe::SignatureInvalid{fmt::format("signed identity_occurrence: signer {} is out of force: {}",
                                                            s.attesting_key_id, (*out)->reason())});
  if (s.attesting_key_id != o.identity_key_id) {
    // The lookup answers only live, unrevoked bindings.
    auto bound = dir.lookup_identity_for_occurrence(s.attesting_key_id);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound || (*bound)->identity_key_id != o.identity_key_id)
      return std::unexpected(fe::SignatureInvalid{
          fmt::format("signed identity_occurrence: signer {} is neither identity {} nor an active occurrence of it",
                      s.attesting_key_id, o.identity_key_id)});
  }
  auto consents = occurrence_consents(dir, s);
  if (!consents) return std::unexpected(std::move(consents.error()));
  if (!*consents)
    return std::unexpected(fe::SignatureInvalid{fmt::format(
        "signed identity_occurrence: occurrence {} has not signed that it speaks for identity {} (its own "
        "registration names another identity, or its binding to another identity holds it until that binding's "
        "signed end passes, the binding is revoked, or the binding's signer is put out of force by its holder)",
        o.occurrence_key_id, o.identity_key_id)});
  return {};
}

// Most keys have no binding at all, and most bindings are to the identity the key names, if any:
// the key's registration is read only once a binding is found, and the bindings are read again
// only when the one found is to another identity.
FedResult<std::optional<codec::IdentityOccurrence>> FederationDirectory::lookup_identity_for_occurrence(
    std::string_view occurrence_key_id) {
  auto found = live_binding_of(occurrence_key_id, std::nullopt);
  if (!found || !*found) return found;
  auto named = identity_named_by_key(occurrence_key_id);
  if (!named) return std::unexpected(std::move(named.error()));
  if (!*named || **named == (*found)->identity_key_id) return found;
  return live_binding_of(occurrence_key_id, *named);
}

FedResult<std::optional<std::string>> FederationDirectory::identity_named_by_key(std::string_view occurrence_key_id) {
  auto row = lookup_public_key(occurrence_key_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  const auto named = admission::envelope_member_text((*row)->registration_envelope, "identity_key_id");
  if (!named) return std::nullopt;
  auto signer = admission::registration_signer(*this, **row);
  if (!signer) return std::unexpected(std::move(signer.error()));
  if (*signer != admission::RegistrationSigner::holder) return std::nullopt;
  return std::string(*named);
}

// Bindings of the key another writer stored between the check and the write; the put then runs
// its checks again, which see them.
constexpr int kBindingCheckRuns = 4;

FedResult<void> FederationDirectory::put_identity_occurrence(codec::SignedIdentityOccurrence s) {
  const std::string key_id = s.identity_occurrence.occurrence_key_id;
  for (int run = 1;; ++run) {
    // What the checks are about to judge, read before they read it themselves, so that the write
    // sees whether another binding of the key came in between.
    auto judged = bindings_of_occurrence(key_id);
    if (!judged) return std::unexpected(std::move(judged.error()));
    bool newcomer = false;
    const OccurrenceGate gate{key_id, [&](const std::vector<codec::IdentityOccurrence>& stored) -> FedResult<void> {
                                if (stored == *judged) return {};
                                newcomer = true;
                                return std::unexpected(fe::Conflict{fmt::format(
                                    "occurrence {} was bound while this binding was checked", key_id)});
                              }};
    auto written = put_signed_occurrence_once(s, gate);
    if (written || !newcomer || run == kBindingCheckRuns) return written;
  }
}

FedResult<void> FederationDirectory::put_signed_occurrence_once(codec::SignedIdentityOccurrence s,
                                                                const OccurrenceGate& gate) {
  if (auto ok = verify_signed_identity_occurrence(*this, s); !ok) return ok;
  // A later binding replaces an earlier one. A time only its sender vouches for is no later than
  // its arrival, so a copy dated ahead cannot hold back the identity's next signed binding.
  if (!admission::envelope_states(s.signed_envelope, "asserted_at"))
    s.identity_occurrence.asserted_at =
        std::min(s.identity_occurrence.asserted_at, codec::truncate_to_micros(time::now()));
  if (auto ok = order_against_stored(*this, s); !ok) return ok;
  if (auto ok = check_occurrence(s.identity_occurrence); !ok) return ok;
  OccurrenceRow row;
  row.attesting_key_id = s.attesting_key_id;
  json::Writer env;
  env.value(s.signed_envelope);
  row.signed_envelope_json = env.take();
  json::Writer sig;
  codec::write_transport_binding_signature_json(sig, s.signature);
  row.signature_json = sig.take();
  row.transport_binding_json = binding_json(s.identity_occurrence);
  row.occurrence = std::move(s.identity_occurrence);
  return upsert_signed_occurrence(row, gate);
}

FedResult<void> FederationDirectory::put_identity_occurrence_local(codec::IdentityOccurrence o) {
  if (auto ok = check_occurrence(o); !ok) return ok;
  OccurrenceRow row;
  row.transport_binding_json = binding_json(o);
  row.occurrence = std::move(o);
  return upsert_local_occurrence(row);
}

}  // namespace rodad::federation
