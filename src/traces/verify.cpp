/*
 * Turns a decoded trace back into the bytes its signer signed and checks signatures over them. The
 * schema version picks the shape of a JSON value, and its major number then picks the canonical
 * writer that makes the bytes. A signer's key comes from the directory lookup, which has to run
 * first because the verify functions take the finished VerifyingKey and do not ask about its
 * standing again. The classical check, the hybrid check and the dry run that chains them differ in
 * which halves they demand, not in the bytes. Nothing is kept between calls.
 */
#include "traces/verify.h"

#include <charconv>

#include "codec/canonical_bytes.h"
#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "federation/admission/key_standing.h"
#include "json/canonical.h"
#include "json/jcs.h"
#include "logging/log.h"

namespace rodad::traces {

namespace {

using json::Value;
namespace verify_err = errors::verify;

// The URL-safe alphabet read through the standard decoder: '-' and '_' stand for '+' and '/'.
// With `padded`, the text must carry canonical padding; without, it must carry none.
std::expected<crypto::Bytes, crypto::Base64Error> decode_url_safe(std::string_view text, bool padded) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/') c = '!';  // not of this alphabet: the decoder refuses it
    else if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // An '=' in unpadded text is turned into '!' so that the decoder refuses it. Otherwise the
  // missing padding is added: 86 characters (a 64-byte signature) leave 2 over, so two '=' follow.
  // The outer % 4 makes a length that is already a multiple of 4 add none instead of four.
  if (!padded) {
    if (standard.find('=') != std::string::npos) standard.replace(standard.find('='), 1, "!");
    else standard.append((4 - standard.size() % 4) % 4, '=');
  }
  return crypto::base64_decode(standard);
}

}  // namespace

Value trace_signing_value_with_profile(const codec::CompleteTrace& t) {
  Value o = codec::trace_signing_value(t);
  // The components of the profile forms carry the agent that made each step.
  Value components = Value::array();
  // Points into o, so the loop must finish reading it before o.set replaces the components below.
  // Items are matched to t.components by index, which needs the base value to hold one item per
  // component in the same order.
  const Value* plain = o.find("components");
  for (std::size_t i = 0; i < t.components.size(); ++i) {
    Value c = plain->items()[i];
    const auto& own = t.components[i].agent_id_hash;
    // A component without an agent hash of its own takes the trace's, so the key is present in
    // each component.
    c.set("agent_id_hash", Value::from_string(own ? *own : t.agent_id_hash));
    components.push_back(std::move(c));
  }
  o.set("components", std::move(components));
  // Without a profile the deployment_profile key is left out altogether. Inside a profile, a
  // missing region keeps its key and gets a default Value. The two cases give different signed
  // bytes, so they must not be made alike.
  if (const auto& p = t.deployment_profile) {
    Value profile = Value::object();
    profile.set("agent_role", Value::from_string(p->agent_role));
    profile.set("agent_template", Value::from_string(p->agent_template));
    profile.set("deployment_domain", Value::from_string(p->deployment_domain));
    profile.set("deployment_type", Value::from_string(p->deployment_type));
    profile.set("deployment_region", p->deployment_region ? Value::from_string(*p->deployment_region) : Value());
    profile.set("deployment_trust_mode", Value::from_string(p->deployment_trust_mode));
    o.set("deployment_profile", std::move(profile));
  }
  return o;
}

// The match is on the whole version text, not on a range. "3.1.0" is refused here as unsupported
// although schema_major_at_least_3 would accept it, so a new version needs a branch here before
// anything of it can verify.
std::expected<Value, SignatureVerifyError> signing_value_for(const codec::CompleteTrace& t) {
  const auto v = t.trace_schema_version.text();
  if (v == codec::TraceSchemaVersion::V2_7_0) return codec::trace_signing_value(t);
  if (v == codec::TraceSchemaVersion::V2_7_9 || v == codec::TraceSchemaVersion::V3_0_0)
    return trace_signing_value_with_profile(t);
  if (v == codec::TraceSchemaVersion::V2_7_LEGACY) return codec::trace_component_signing_value(t);
  return std::unexpected(SignatureVerifyError(verify_err::UnsupportedSchemaVersion{std::string(v)}));
}

std::string vazariv_canonical_bytes(const Value& v) {
  std::string out;
  out.reserve(256);
  json::write_canonical_json(out, v);
  return out;
}

std::expected<std::string, SignatureVerifyError> jcs_canonical_bytes(const Value& v) {
  auto r = json::jcs_canonicalize(v);
  if (!r)
    return std::unexpected(
        SignatureVerifyError(verify_err::CanonicalizationInternal{"jcs (rfc 8785): " + r.error().to_string()}));
  return std::move(*r);
}

// Reads "3.0.0" as 3 (true) and "2.7.9" as 2 (false). Text that does not parse counts as below 3:
// "3" has no dot, ".3" has an empty major, and "3a.0" has a non-digit. One leading '+' is dropped,
// so "+3.0" is true and "++3.0" is not.
bool schema_major_at_least_3(std::string_view version) {
  const auto dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view major = version.substr(0, dot);
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return false;
  for (const char c : major)
    if (c < '0' || c > '9') return false;
  std::uint32_t value = 0;
  // The digits are already checked, so what can still fail is the range: a major of 4294967296
  // does not fit 32 bits and yields false, not a wrapped value.
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (ec != std::errc() || end != major.data() + major.size()) return false;
  return value >= 3;
}

// The signing value is built first, so an unsupported version ends here and never reaches the
// choice of canonical form. "2.7.legacy" has major 2 and takes the persist form.
std::expected<std::string, SignatureVerifyError> ingest_canonical_bytes(const codec::CompleteTrace& t) {
  auto value = signing_value_for(t);
  if (!value) return std::unexpected(value.error());
  if (schema_major_at_least_3(t.trace_schema_version.text())) return jcs_canonical_bytes(*value);
  return vazariv_canonical_bytes(*value);
}

// Three outcomes have to be kept apart by callers: a key, an empty optional (unknown or out of
// force, not told apart), and an error. The error's store flag is true when a directory call
// failed and false when the row was read but its key is unusable. Standing is checked before the
// key is decoded, so a malformed key that is out of force comes back as not found.
std::expected<std::optional<VerifyingKey>, KeyLookupError> lookup_verifying_key(federation::FederationDirectory& dir,
                                                                             std::string_view key_id,
                                                                             codec::Instant now) {
  auto row = dir.lookup_public_key(key_id);
  if (!row) return std::unexpected(KeyLookupError{true, "lookup_public_key: " + row.error().message()});
  if (!*row) return std::nullopt;
  const auto& record = **row;
  // A key out of force at the instant of ingest (before its validity, from its end, or once a
  // revocation of it has taken effect) verifies nothing; both back-ends hand the times back as
  // instants, so it is refused from that instant, not from the end of its day.
  auto out = federation::admission::out_of_force(dir, record, now);
  if (!out) return std::unexpected(KeyLookupError{true, "revocations_for: " + out.error().message()});
  if (*out) return std::nullopt;
  auto decoded = crypto::base64_decode(record.pubkey_ed25519_base64);
  if (!decoded) return std::unexpected(KeyLookupError{false, "public_key_base64 decode: " + decoded.error().to_string()});
  if (decoded->size() != 32)
    return std::unexpected(
        KeyLookupError{false, fmt::format("public_key_base64 wrong length: got {}, expected 32", decoded->size())});
  // A key that is no curve point fails every signature; name it here rather than as a mismatch.
  const crypto::Bytes probe(64, 0);
  // Only whether the call returns an error matters here; its true or false verdict on the probe
  // signature is ignored.
  if (auto point = crypto::ed25519_verify(*decoded, {}, probe); !point)
    return std::unexpected(KeyLookupError{false, "public_key parse: " + point.error().message()});
  VerifyingKey key;
  // The text is encoded before the next line moves the bytes away. Swapping the two would encode a
  // moved-from buffer.
  key.ed25519_base64 = crypto::base64_encode(*decoded);
  key.ed25519 = std::move(*decoded);
  key.ml_dsa_65_base64 = record.pubkey_ml_dsa_65_base64;
  key.key_id = record.key_id;
  return key;
}

std::expected<void, SignatureVerifyError> verify_complete_trace(const codec::CompleteTrace& t, const VerifyingKey& key) {
  // The standard alphabet is tried first, then URL-safe without padding, then URL-safe with it. If
  // all three fail, the text reported is that of the last attempt.
  auto signature = crypto::base64_decode(t.signature);
  if (!signature) signature = decode_url_safe(t.signature, false);
  if (!signature) signature = decode_url_safe(t.signature, true);
  if (!signature) return std::unexpected(SignatureVerifyError(verify_err::InvalidSignature{signature.error().to_string()}));
  if (signature->size() != 64)
    return std::unexpected(SignatureVerifyError(
        verify_err::InvalidSignature{fmt::format("expected {}-byte signature, got {}", 64, signature->size())}));
  auto value = signing_value_for(t);
  if (!value) return std::unexpected(value.error());
  log::info("federation_canonical_match", "federation_canonical_match_total",
            {{"wire", std::string(t.trace_schema_version.text())}, {"trace_id", t.trace_id}});
  // The bytes ingest verifies: a signature over other bytes would pass here and fail there.
  std::string bytes;
  // The same choice as in ingest_canonical_bytes, so a change to the rule has to be made in both
  // places.
  if (schema_major_at_least_3(t.trace_schema_version.text())) {
    auto jcs = jcs_canonical_bytes(*value);
    if (!jcs) return std::unexpected(jcs.error());
    bytes = std::move(*jcs);
  } else {
    bytes = vazariv_canonical_bytes(*value);
  }
  auto ok = crypto::ed25519_verify_strict(key.ed25519, crypto::as_bytes(bytes), *signature);
  // An error from the verifier and a plain false verdict both come out as SignatureMismatch.
  if (!ok || !*ok) return std::unexpected(SignatureVerifyError(verify_err::SignatureMismatch{}));
  return {};
}

namespace {

// The ML-DSA-65 key the trace is checked against; nothing where the trace carries none, so that
// the verifier names the incomplete pair.
std::expected<std::optional<std::string>, std::string> ml_dsa_key_for(const codec::CompleteTrace& t,
                                                                      const VerifyingKey& key) {
  // With no registered key, the trace's own key is used, which may itself be absent.
  if (!key.ml_dsa_65_base64) return t.pubkey_ml_dsa_65;
  if (t.pqc_key_id && *t.pqc_key_id != key.key_id)
    return std::unexpected(fmt::format("pqc_key_id {} is not the signer's registered key", *t.pqc_key_id));
  // The comparison is between base64 texts, not decoded bytes, so the trace has to spell the key
  // exactly as the directory does.
  if (t.pubkey_ml_dsa_65 && *t.pubkey_ml_dsa_65 != *key.ml_dsa_65_base64)
    return std::unexpected("pubkey_ml_dsa_65 is not the signer's registered ML-DSA-65 key");
  if (!t.pubkey_ml_dsa_65) return std::nullopt;
  return key.ml_dsa_65_base64;
}

// The view borrows from the optional passed in, which must outlive it. Below, the trace and ml_key
// both last beyond the verifier call; a temporary would leave the view dangling.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

std::expected<void, HybridTraceRefusal> verify_complete_trace_hybrid(const codec::CompleteTrace& t,
                                                                     const VerifyingKey& key) {
  auto failed = [](std::string_view code, std::string text) {
    return std::unexpected(
        HybridTraceRefusal{SignatureVerifyError(verify_err::HybridFailed{std::move(text)}), std::string(code)});
  };
  auto bytes = ingest_canonical_bytes(t);
  if (!bytes) return failed("verify_hybrid_crypto", "crypto: canonicalize: " + bytes.error().message());
  auto ml_key = ml_dsa_key_for(t, key);
  if (!ml_key) return failed("verify_hybrid_crypto", "crypto: " + ml_key.error());
  auto outcome = verify::verify_hybrid_encoded(crypto::as_bytes(*bytes), t.signature, view(t.signature_ml_dsa_65),
                                               key.ed25519_base64, view(*ml_key), verify::StrictPolicy{}, std::nullopt);
  if (outcome) return {};
  // A pending rejection alone becomes HybridRequired, with an empty code. Other failures keep the
  // verifier's code and text inside HybridFailed.
  if (outcome.error().get_if<errors::verify_hybrid::PendingRejected>())
    return std::unexpected(HybridTraceRefusal{SignatureVerifyError(verify_err::HybridRequired{}), ""});
  return failed(outcome.error().code(), outcome.error().message());
}

std::expected<void, SignatureVerifyError> verify_trace_against_key(const codec::CompleteTrace& t,
                                                                   const VerifyingKey& key) {
  // The classical check runs first so that a bad Ed25519 half is reported with its own error, not
  // wrapped in HybridFailed.
  if (auto classical = verify_complete_trace(t, key); !classical) return classical;
  // A signer that registered an ML-DSA-65 key signs with both halves: its Ed25519 key alone
  // must not make a trace that passes here and that ingest refuses.
  if (!key.ml_dsa_65_base64) return {};
  // Only the verdict is passed on; the hybrid code is dropped because this return type has no
  // place for it.
  if (auto both = verify_complete_trace_hybrid(t, key); !both) return std::unexpected(std::move(both.error().verdict));
  return {};
}

}  // namespace rodad::traces
