// Method rows of the federation key directory: publication, registration, adoption, replication,
// self-registration, PQC completion, lookups and consent roles. The entries decode what the caller
// sent and encode the results; the rules are the directory's and the engine's.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "codec/timestamp.h"
#include "common/time.h"
#include "crypto/hash.h"
#include "crypto/encoding.h"
#include "engine/key_directory.h"
#include "federation/directory/rows.h"
#include "federation/directory/topology.h"
#include "federation/records/attestation_json.h"
#include "federation/records/key_record_json.h"
#include "federation/records/revocation_json.h"
#include "ffi/error_map.h"
#include "json/canonical.h"
#include "json/jcs.h"
#include "ffi/errors_py.h"
#include "ffi/own_key_py.h"
#include "ffi/time_arguments.h"
#include "ffi/types.h"
#include "json/writer.h"
#include "scope/scope.h"

// The members of a signed key record, stated by every row that takes one.
#define RODAD_SIGNED_KEY_RECORD_SHAPE                                                                        \
  "\n\nsigned_key_record_json: a SignedKeyRecord object — required: record. Its record is a KeyRecord "      \
  "object — required: key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "   \
  "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, " \
  "vazariv_row_hash; optional: pubkey_ml_dsa_65_base64, valid_until, scrub_signature_pqc, "                  \
  "pqc_completed_at, roles, attestation_evidence, consent_role, additional_scrubs."

namespace rodad::ffi {
// A directory-backed verification failure: the token as the message, except that an unknown key
// is named as such.
struct DirectoryVerifyFailure {
  errors::HybridVerifyError error;
};

// Specializing the converter for this wrapper gives the directory-backed verifications a raise
// path of their own. The error goes through the common hybrid conversion, and at most the message
// text is changed afterwards.
template <>
struct ErrorConverter<DirectoryVerifyFailure> {
  static PyObject* raise(DirectoryVerifyFailure f) {
    // The token is searched for while f.error is still intact. The next statement moves the error
    // away, so testing after it would read a moved-from object and could miss the unknown key.
    const bool unknown = f.error.message().find("verify_unknown_key") != std::string::npos;
    ConvertedError c = hybrid_verify_error_to_python(std::move(f.error), "verify_hybrid_via_directory rejected",
                                                     binding_warn_enabled());
    // Just the message is replaced. The exception type and whatever else the conversion put into c
    // stay as they were, so callers can match the exact text "verify_unknown_key" without any
    // prefix.
    if (unknown) c.exception.message = "verify_unknown_key";
    return raise_converted(std::move(c));
  }
};

// The outcome dict of a verification; a type of this namespace so the binding finds its converter.
struct VerifyResult {
  verify::HybridVerifyOutcome outcome;
};

template <>
struct PyType<VerifyResult> {
  // The name has to agree with what to_py below builds: a dict with text keys and values of mixed
  // type.
  static std::string name() { return "dict[str, Any]"; }
};
// Returns a new reference that the caller owns, or nullptr with the Python error left set by the
// call that failed. The PyRef holders drop a half-built dict and its values on the early returns.
PyObject* to_py(const VerifyResult& result) {
  const auto& outcome = result.outcome;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef text = PyRef::steal(to_py(std::string(outcome.outcome_text())));
  // The age becomes one float of seconds: 2 secs and 500000000 nanos give 2.5. A missing age
  // becomes None, so the key is present either way. Py_NewRef is needed because steal takes over a
  // reference, and None has to be counted like the fresh float in the other branch.
  PyRef age = PyRef::steal(
      outcome.row_age ? PyFloat_FromDouble(static_cast<double>(outcome.row_age->secs) + outcome.row_age->nanos / 1e9)
                      : Py_NewRef(Py_None));
  // The null tests come first because PyDict_SetItemString must not be given a null value. That
  // call takes its own reference and does not steal, so text and age still release theirs when
  // they go out of scope.
  if (!text || !age || PyDict_SetItemString(dict.get(), "outcome", text.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "row_age_seconds", age.get()) < 0)
    return nullptr;
  // Gives the reference up to the caller; returning dict.get() instead would hand out an object
  // that the destructor of dict has just released.
  return dict.release();
}

namespace {

using errors::FederationError;
using FedFailure = std::variant<FederationError, ValueErrorText>;

}  // namespace

// The outcome of an agent signing-key registration, handed back as a dict.
struct AccordKeyRegistration {
  // One of "registered", "already_registered" or "rotation_collision", chosen in
  // register_public_key_body.
  std::string status;
  std::string key_id;
  // Filled in just for a rotation collision, where it identifies the key text that already holds
  // the id.
  std::optional<std::string> existing_key_fingerprint;
};

template <>
struct PyType<AccordKeyRegistration> {
  static std::string name() { return "dict[str, Any]"; }
};
// Same ownership rule as the conversion above: a new reference, or nullptr with the Python error
// set.
PyObject* to_py(const AccordKeyRegistration& r) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Converts and stores one text member. It is false when the conversion or the insertion failed,
  // and then the Python error is already set, so the callers just return nullptr.
  auto put = [&](const char* key, const std::string& value) {
    PyRef v = PyRef::steal(to_py(value));
    return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
  };
  if (!put("status", r.status) || !put("key_id", r.key_id)) return nullptr;
  // Without a fingerprint the key is left out of the dict altogether, unlike row_age_seconds in a
  // verification result, which is present as None.
  if (r.existing_key_fingerprint && !put("existing_key_fingerprint", *r.existing_key_fingerprint)) return nullptr;
  return dict.release();
}

namespace {

// The common entrance for the four rows that store a received record: publication, registration,
// adoption and replication. The text is decoded, then its times are checked, then its key id, and
// the first failure is returned as a ValueErrorText with one common prefix. Nothing reaches the
// engine unless the three steps pass.
std::expected<codec::KeyRecord, ValueErrorText> decode_signed_key_record(const std::string& text) {
  auto signed_record = federation::decode_json<federation::SignedKeyRecord>(text);
  if (!signed_record)
    return std::unexpected(ValueErrorText{"SignedKeyRecord JSON decode: " + signed_record.error().to_string()});
  // A received time finer than a microsecond is refused, not rounded: a fraction such as .1234567
  // has a seventh digit and fails, while .123456 passes. The message names the member at fault.
  // Compare valid_until in the self-registration below, which is a plain argument and is cut down
  // instead.
  if (auto field = federation::sub_micro_key_time(signed_record->record))
    return std::unexpected(ValueErrorText{
        fmt::format("SignedKeyRecord JSON decode: {} has digits below the microsecond", *field)});
  if (auto refusal = federation::key_record_id_refusal(signed_record->record))
    return std::unexpected(ValueErrorText{"SignedKeyRecord JSON decode: " + *refusal});
  // Just the inner record goes on; the wrapper object around it has no further use once it is
  // decoded.
  return std::move(signed_record->record);
}

std::string key_record_json(const codec::KeyRecord& r) { return federation::encode_json(r); }

// The two alternatives of FedFailure keep the causes apart: text that does not decode leaves as
// ValueErrorText, a refusal by the engine as FederationError. Success carries no value, hence the
// monostate.
std::expected<std::monostate, FedFailure> put_public_key_body(const engine::Handle& h, std::string json_text) {
  auto record = decode_signed_key_record(json_text);
  // The decode error is already a ValueErrorText and converts into the variant as it stands. The
  // same line opens each of the record-taking bodies, so the record may be dereferenced after it.
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto r = engine::publish_key(h, std::move(*record)); !r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// Differs from put_public_key_body in the engine call alone, and so in the rules the engine
// applies to the same decoded record.
std::expected<std::monostate, FedFailure> register_federation_key_body(const engine::Handle& h, std::string json_text) {
  auto record = decode_signed_key_record(json_text);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto r = engine::register_federation_key(h, std::move(*record)); !r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// Success here has more than one form, so the engine's outcome is returned as its text and not as
// None.
std::expected<std::string, FedFailure> adopt_scrub_upgrade_body(const engine::Handle& h, std::string json_text) {
  auto record = decode_signed_key_record(json_text);
  if (!record) return std::unexpected(std::move(record.error()));
  auto r = engine::adopt_scrub_upgrade(h, std::move(*record));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::string(federation::outcome_text(*r));
}

// Two things end as errors: a text that does not decode, and an error returned by the engine call.
// Anything the engine reports as an outcome is returned as text, so a caller has to read the
// result and cannot rely on an exception.
std::expected<std::string, FedFailure> apply_replicated_key_record_body(const engine::Handle& h,
                                                                       std::string json_text) {
  auto record = decode_signed_key_record(json_text);
  if (!record) return std::unexpected(std::move(record.error()));
  auto r = engine::apply_replicated_key_record(h, std::move(*record));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::string(federation::outcome_text(*r));
}

// Three layers are unwrapped in turn: r is the expected, *r the row if there is one, **r the
// record itself. They map to an error, to no value, and to the record's JSON.
std::expected<std::optional<std::string>, FederationError> lookup_public_key_body(const engine::Handle& h,
                                                                                 std::string key_id) {
  auto r = engine::directory_of(h)->lookup_public_key(key_id);
  if (!r) return std::unexpected(std::move(r.error()));
  // No such key is an answer and not a failure, so it must be told apart from the error above
  // before the row is dereferenced below.
  if (!*r) return std::nullopt;
  // A row that was found but whose window did not read is logged and reported as a backend error
  // carrying the stored reason. Answering with no value would look as if the key did not exist.
  // The list lookups treat such a row differently and leave it out.
  if ((*r)->window_unread) {
    federation::warn_window_unread(**r);
    return std::unexpected(errors::federation::Backend{"lookup federation_keys: " + *(*r)->window_unread});
  }
  return key_record_json(**r);
}

// An identity can have several keys, so the answer is a list. Rows whose window does not read are
// filtered out before encoding, so one such row does not cost the caller the others.
std::expected<std::string, FederationError> lookup_keys_for_identity_body(const engine::Handle& h,
                                                                         std::string identity_ref) {
  auto r = engine::directory_of(h)->lookup_keys_for_identity(identity_ref);
  if (!r) return std::unexpected(std::move(r.error()));
  json::Writer w;
  federation::encode_list(w, federation::rows_whose_window_reads(std::move(*r)));
  return w.take();
}

// Passes the three texts on unchanged; no check of the key or signature is made here, and a
// refusal comes back as the engine's FederationError.
std::expected<std::monostate, FederationError> attach_key_pqc_signature_body(const engine::Handle& h,
                                                                            std::string key_id, std::string pubkey,
                                                                            std::string signature) {
  if (auto r = engine::attach_key_pqc_signature(h, key_id, pubkey, signature); !r)
    return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// The answer is JSON text and not a bare role: a role named partner is returned with its quotes,
// as "partner", and the absence of one as the four letters null. The window of the row is not
// consulted here, so the role is answered even where lookup_public_key would report an error.
std::expected<std::string, FederationError> consent_role_json_body(const engine::Handle& h, std::string key_id) {
  auto r = engine::directory_of(h)->lookup_public_key(key_id);
  if (!r) return std::unexpected(std::move(r.error()));
  // A missing row and a row without a role give the same answer. The row test has to stay on the
  // left, since the right side dereferences it.
  if (!*r || !(*r)->consent_role) return std::string("null");
  json::Writer w;
  // Writing through the JSON writer and not by adding quotes by hand keeps the result valid JSON
  // whatever characters the role contains.
  w.string(*(*r)->consent_role);
  return w.take();
}

// An absent role is passed on as an empty optional, which clears the stored one. An empty text is
// a different argument and is passed on as a role.
std::expected<std::monostate, FederationError> set_consent_role_body(const engine::Handle& h, std::string key_id,
                                                                    std::optional<std::string> consent_role) {
  std::optional<std::string_view> role;
  // The view borrows from consent_role, a parameter that lives until this function returns, so it
  // stays valid for the whole directory call.
  if (consent_role) role = *consent_role;
  if (auto r = engine::directory_of(h)->set_consent_role(key_id, role); !r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// The arguments are decoded first, then the engine's own key is checked against the stored row,
// then the registration runs. The three failure types stay separate in the variant so that each
// reaches Python through its own conversion. Bad argument text is therefore reported before any
// question about the key.
std::expected<std::string, std::variant<FederationError, ValueErrorText, engine::OwnKeyRefusal>>
register_self_federation_key_body(
    const engine::Handle& h, std::string identity_type, std::string identity_ref,
    std::optional<std::string> valid_until, std::optional<std::string> registration_envelope_json,
    std::optional<std::vector<std::string>> roles) {
  // The initializers are positional and have to follow the member order of SelfRegistration.
  // valid_until and the envelope are set further down, once their texts have parsed. Absent roles
  // become an empty list, so the engine sees no difference between the two.
  engine::SelfRegistration in{std::move(identity_type), std::move(identity_ref), std::nullopt, std::nullopt,
                              roles.value_or(std::vector<std::string>{})};
  // The result is an optional inside an expected: the outer layer fails on a malformed time, the
  // inner one is empty when no time was given.
  auto valid = optional_rfc3339_argument("valid_until", valid_until);
  if (!valid) return std::unexpected(std::move(valid.error()));
  // Anything below the microsecond is cut off, so .1234567 is stored as .123456. Records received
  // from others are refused for such digits by decode_signed_key_record, so a row written here
  // must not carry them.
  if (*valid) in.valid_until = codec::truncate_to_micros(**valid);
  // The text null is given and parses, so it is set as a JSON null value; leaving the argument out
  // keeps the member empty. The engine receives these as two different requests.
  if (registration_envelope_json) {
    auto v = json::parse(*registration_envelope_json);
    if (!v) return std::unexpected(ValueErrorText{"registration_envelope JSON decode: " + v.error().to_string()});
    in.registration_envelope = std::move(*v);
  }
  // A row of the engine's key id holding another Ed25519 key is refused as every signing door
  // refuses it; one holding its Ed25519 key beside another ML-DSA-65 key is the registration's own
  // conflict, answered as it always was.
  if (auto refused = engine::own_key_refusal(h); refused && !refused->ml_dsa_65_only)
    return std::unexpected(std::move(*refused));
  auto r = engine::register_self_federation_key(h, std::move(in));
  if (!r) {
    // After a failure the own-key question is asked a second time. If a row with another Ed25519
    // key is reported now, though the check above did not report it, the caller gets that refusal
    // and not the registration's less specific error. The same exception for ml_dsa_65_only
    // applies as above.
    if (auto refused = engine::own_key_refusal_anew(h); refused && !refused->ml_dsa_65_only)
      return std::unexpected(std::move(*refused));
    return std::unexpected(std::move(r.error()));
  }
  return std::move(*r);
}

std::expected<std::string, FederationError> list_canonical_servers_body(const engine::Handle& h) {
  auto dir = engine::directory_of(h);
  auto r = federation::list_canonical_servers(*dir);
  if (!r) return std::unexpected(std::move(r.error()));
  // The roster shows each server's registration, not this node's consent to it or the scrubs
  // others added later.
  for (auto& k : *r) {
    // The members are cleared on the rows fetched for this call, before they are encoded; no write
    // to the directory follows.
    k.consent_role.reset();
    k.additional_scrubs.clear();
  }
  json::Writer w;
  federation::encode_list(w, *r);
  return w.take();
}

// The algorithms a registry row may name, with the length of their public key. The registry never
// overwrites a row, so a key text that is no key of its algorithm would hold its id for good: the
// real key would only ever meet a rotation collision.
struct RegistryAlgorithm {
  // Compared exactly, including case: "Ed25519" is found, "ed25519" is refused as unknown.
  std::string_view name;
  // Counts the decoded bytes and not the characters of the text: a 32-byte key is 44 base64
  // characters with padding and 43 without.
  std::size_t key_bytes;
};
// A further row here would also need the message in registry_key_refusal changed, because that
// text spells out Ed25519 and is not built from the table.
constexpr RegistryAlgorithm kRegistryAlgorithms[] = {{"Ed25519", 32}};

// The caller's key text checked against its algorithm. Base64 without its padding is taken too: the
// row keeps the text as given, and the same key written both ways stays two texts (a collision).
std::optional<ValueErrorText> registry_key_refusal(std::string_view key_b64, std::string_view algorithm) {
  // Returns nothing when the key is acceptable and the reason when it is not. The checks go from
  // the algorithm to the base64 to the length, since the expected length is known only once the
  // algorithm is found.
  const auto* known = std::find_if(std::begin(kRegistryAlgorithms), std::end(kRegistryAlgorithms),
                                   [&](const RegistryAlgorithm& a) { return a.name == algorithm; });
  if (known == std::end(kRegistryAlgorithms))
    return ValueErrorText{fmt::format("unknown algorithm \"{}\" (expected Ed25519)", algorithm)};
  // The completed text serves the decoding below and is then dropped; the caller's own text is
  // what register_public_key_body stores and compares.
  std::string padded(key_b64);
  // Brings an unpadded text up to a multiple of four. 43 characters leave 3 over and get one '=',
  // 42 leave 2 and get two. One character left over cannot be base64 at all, so it is left alone
  // for the decoder to refuse. A text that already contains '=' is taken as it is.
  if (padded.find('=') == std::string::npos && padded.size() % 4 > 1) padded.append(4 - padded.size() % 4, '=');
  auto key = crypto::base64_decode(padded);
  if (!key) return ValueErrorText{"public_key_b64 base64 decode: " + key.error().to_string()};
  // Valid base64 is not enough: 16 bytes decode without trouble but are no Ed25519 key, and the
  // message then says 32 bytes were expected and 16 found.
  if (key->size() != known->key_bytes)
    return ValueErrorText{
        fmt::format("public_key_b64 must decode to {} bytes for {}, got {}", known->key_bytes, known->name, key->size())};
  return std::nullopt;
}

// Everything the caller can get wrong is checked before the insert and leaves as ValueErrorText;
// RuntimeErrorText is kept for a failure of the insert itself. A row that is already there is a
// success with its own status.
std::expected<AccordKeyRegistration, std::variant<RuntimeErrorText, ValueErrorText>> register_public_key_body(
    const engine::Handle& h, IdText signature_key_id, std::string public_key_b64,
    std::optional<std::string> algorithm, std::optional<std::string> description,
    std::optional<std::string> expires_at, std::optional<std::string> added_by) {
  // The empty id names no agent's key a verification could ever look up: refused before the write.
  if (signature_key_id.value.empty())
    return std::unexpected(ValueErrorText{"invalid argument: signature_key_id must be non-empty"});
  auto expiry = optional_rfc3339_argument("expires_at", expires_at);
  if (!expiry) return std::unexpected(std::move(expiry.error()));
  // The default is resolved before the check and the insert, so the row is given the name Ed25519
  // and not a missing algorithm.
  const std::string algorithm_name = algorithm.value_or("Ed25519");
  if (auto refused = registry_key_refusal(public_key_b64, algorithm_name)) return std::unexpected(std::move(*refused));
  // The insert does not replace an existing row. It reports whether a row was written and, when it
  // was not, may hand back the key text already stored, which decides the status below.
  auto r = engine::directory_of(h)->insert_accord_public_key(signature_key_id.value, public_key_b64, algorithm_name,
                                                              description, *expiry, added_by);
  if (!r) return std::unexpected(RuntimeErrorText{fmt::format("register: backend: {}", r.error())});
  // Starts from the status for a fresh row; the branches below correct it when nothing was
  // inserted. The id is moved out here, so signature_key_id must not be read after this line.
  AccordKeyRegistration out{"registered", std::move(signature_key_id.value), std::nullopt};
  // Four cases: inserted keeps "registered"; not inserted with an equal stored text is
  // "already_registered"; with a different text it is "rotation_collision"; and with no stored
  // text it falls to the last branch.
  if (!r->inserted && r->stored_key) {
    // Compares the texts and not the decoded keys, so a key registered with 44 characters and sent
    // again as 43 without its '=' lands in the collision branch.
    if (*r->stored_key == public_key_b64) {
      out.status = "already_registered";
    } else {
      out.status = "rotation_collision";
      // The digest is taken over the characters of the stored base64 text, not over the 32 bytes
      // they decode to. Whoever wants to recompute it has to hash the same text, padding included
      // or not as stored. The result is 64 hex digits.
      out.existing_key_fingerprint = crypto::hex_encode(crypto::sha256(crypto::as_bytes(*r->stored_key)));
    }
  } else if (!r->inserted) {
    // There is no stored text to compare with, so neither a collision nor a fingerprint can be
    // stated; the row is reported as being there already.
    out.status = "already_registered";
  }
  return out;
}

// The filter's members; null is the same as absent, a repeated member is refused.
std::expected<federation::FederationKeyFilter, std::string> decode_key_filter(const std::string& text) {
  // The keys collected in seen below are views into this value, so v has to outlive the loop, as
  // it does here.
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().to_string());
  if (!v->is_object()) return std::unexpected(json::invalid_type(*v, "struct FederationKeyFilter", json::Origin::text).to_string());
  federation::FederationKeyFilter f;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : v->members()) {
    // Tested before the name is looked at, so a repeated member is refused even if the filter does
    // not know it: {"x": 1, "x": 2} fails, while {"x": 1} alone is ignored.
    if (!seen.insert(key).second) return std::unexpected(json::duplicate_field(key, value.span().key_end).to_string());
    // Maps the member name to the field it fills. An unknown name leaves both this pointer and
    // flag_member null, which is how it gets skipped below.
    std::optional<std::string>* text_member = key == "agent_id_hash" ? &f.agent_id_hash
                                              : key == "algorithm"   ? &f.algorithm
                                              : key == "cohort_scope" ? &f.cohort_scope
                                                                      : nullptr;
    std::optional<bool>* flag_member = key == "revoked" ? &f.revoked : key == "pqc_completed" ? &f.pqc_completed : nullptr;
    // A skipped member leaves its field unset, meaning no restriction. This has to come before the
    // typed reads, or an unknown member would reach the flag branch and write through a null
    // pointer.
    if ((!text_member && !flag_member) || value.is_null()) continue;
    if (text_member) {
      auto s = json::read_string(value, json::Origin::text);
      if (!s) return std::unexpected(s.error().to_string());
      *text_member = std::move(*s);
    } else {
      // The value must be a JSON boolean; a text such as "yes" is an error and not a guess. False
      // is a real setting that differs from leaving the member out.
      auto b = json::read_bool(value, json::Origin::text);
      if (!b) return std::unexpected(b.error().to_string());
      *flag_member = *b;
    }
  }
  return f;
}

// Reads back what list_federation_keys_body writes as next_cursor. Unlike in the filter, each of
// the three members is required and null gets no special treatment, because a page position with a
// part missing points nowhere.
std::expected<federation::FederationKeyCursor, std::string> decode_key_cursor(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().to_string());
  if (!v->is_object()) return std::unexpected(json::invalid_type(*v, "struct FederationKeyCursor", json::Origin::text).to_string());
  std::set<std::string_view> seen;
  // Repeats are refused over the whole object first, since the lookups by name below yield a
  // single value and would hide a second one.
  for (const auto& [key, value] : v->members())
    if (!seen.insert(key).second) return std::unexpected(json::duplicate_field(key, value.span().key_end).to_string());
  federation::FederationKeyCursor c;
  // Both text members go through the same steps, version first, so that is the one reported when
  // both are missing. The first pair is spelled out to fix the element type for the list. The
  // version is copied as given; no comparison with a known value is made here.
  for (auto [name, into] : {std::pair{"version", &c.version}, {"last_key_id", &c.last_key_id}}) {
    const json::Value* m = v->find(name);
    if (!m) return std::unexpected(json::missing_field(name, v->span().end).to_string());
    auto s = json::read_string(*m, json::Origin::text);
    if (!s) return std::unexpected(s.error().to_string());
    *into = std::move(*s);
  }
  // Handled outside the loop because it is read as a timestamp and not as plain text.
  const json::Value* from = v->find("last_valid_from");
  if (!from) return std::unexpected(json::missing_field("last_valid_from", v->span().end).to_string());
  auto t = codec::read_timestamp(*from, json::Origin::text);
  if (!t) return std::unexpected(t.error().to_string());
  c.last_valid_from = *t;
  return c;
}

using ListFailure = std::variant<errors::ReadError, ValueErrorText>;

// The checks run in a fixed order: filter, cursor, caller, limit, and then the read. With several
// wrong arguments the first in that order is the one reported. Decode and caller failures are
// ValueErrorText, while the limit and the read itself fail as ReadError.
std::expected<std::string, ListFailure> list_federation_keys_body(const engine::Handle& h, std::string filter_json,
                                                                 std::optional<std::string> cursor_json, int64_t limit,
                                                                 std::optional<std::string> caller_occurrence_key_id) {
  auto filter = decode_key_filter(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"FederationKeyFilter JSON decode: " + filter.error()});
  std::optional<federation::FederationKeyCursor> cursor;
  // No cursor means the first page. A given text must decode completely; it is not quietly treated
  // as a first page when it is wrong.
  if (cursor_json) {
    auto c = decode_key_cursor(*cursor_json);
    if (!c) return std::unexpected(ValueErrorText{"FederationKeyCursor JSON decode: " + c.error()});
    cursor = std::move(*c);
  }
  auto dir = engine::directory_of(h);
  // Key rows are federation-shared identity with no cohort of their own: the scope is resolved,
  // so an unresolvable caller is refused, but it narrows nothing.
  auto caller = scope::resolve_caller_scope(*dir, caller_occurrence_key_id, time::now());
  if (!caller) return std::unexpected(ValueErrorText{caller.error()});
  // Both ends are allowed: 1 and 10000 pass, 0 and 10001 are refused. The refusal comes before the
  // read, so the directory is not asked for a page of a size out of range.
  if (limit < 1 || limit > 10000)
    return std::unexpected(errors::ReadError(errors::read::InvalidArgument{fmt::format("limit must be in [1, 10000], got {}", limit)}));
  auto rows = dir->list_keys_page(*filter, cursor, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A full page goes on after its last row that reads: the rows after it are read again, and left
  // out again.
  const bool full = static_cast<int64_t>(rows->size()) == limit;
  // This moves the rows away, so the page size had to be compared with the limit beforehand. Take
  // limit 3 and three rows of which the last does not read: full is true, two rows are listed and
  // the cursor names the second. Counting after the filter would give 2 and end the listing early.
  const auto listed = federation::rows_whose_window_reads(std::move(*rows));
  json::Writer w(256);
  w.begin_object().key("items");
  federation::encode_list(w, listed);
  w.key("next_cursor");
  // When exactly limit rows remain, the page counts as full and still gets a cursor; the page
  // after it is then empty with a null cursor. The second test is needed because back() on an
  // empty list is undefined.
  if (full && !listed.empty()) {
    // The three member names here must stay the ones decode_key_cursor requires, since callers
    // send this object back as the next cursor.
    w.begin_object();
    w.key("version").string("v1");
    // The time is written in the codec's own text form, which read_timestamp has to accept on the
    // next call. Together with the key id it marks a single position, even among rows that share a
    // valid_from.
    w.key("last_valid_from").string(codec::timestamp_text(listed.back().valid_from));
    w.key("last_key_id").string(listed.back().key_id);
    w.end_object();
  } else {
    // The member is written in both cases, so a caller can end its loop on null without testing
    // whether the key exists.
    w.null();
  }
  w.end_object();
  return w.take();
}

// Follows the same pattern as decode_key_filter: unknown members are ignored and repeated ones
// refused, whether known or not.
std::expected<federation::FederationDirectoryFilter, std::string> decode_directory_filter(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().to_string());
  if (!v->is_object())
    return std::unexpected(json::invalid_type(*v, "struct FederationDirectoryFilter", json::Origin::text).to_string());
  federation::FederationDirectoryFilter f;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : v->members()) {
    if (!seen.insert(key).second) return std::unexpected(json::duplicate_field(key, value.span().key_end).to_string());
    // Handled ahead of the null test below, so a null here goes to read_bool and does not count as
    // absent, as it does for the three text members.
    if (key == "include_revoked") {
      auto b = json::read_bool(value, json::Origin::text);
      if (!b) return std::unexpected(b.error().to_string());
      f.include_revoked = *b;
      continue;
    }
    std::optional<std::string>* into = key == "granter_key"   ? &f.granter_key
                                       : key == "grantee_key" ? &f.grantee_key
                                       : key == "purpose"     ? &f.purpose
                                                              : nullptr;
    // An unknown name and a null are both passed over, and the field stays unset. A value of
    // another type under a known name goes on to read_string.
    if (!into || value.is_null()) continue;
    auto s = json::read_string(value, json::Origin::text);
    if (!s) return std::unexpected(s.error().to_string());
    *into = std::move(*s);
  }
  return f;
}

// Whether the filter names a granter or a grantee is not checked here. An object with neither
// decodes and goes on to the walk, whose error is passed through as a FederationError.
std::expected<std::string, FedFailure> federation_directory_query_body(const engine::Handle& h,
                                                                      std::string filter_json) {
  auto filter = decode_directory_filter(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"FederationDirectoryFilter decode: " + filter.error()});
  auto topology = federation::trust_topology_walk(*engine::directory_of(h), *filter);
  if (!topology) return std::unexpected(std::move(topology.error()));
  return federation::encode_json(*topology);
}

using VerifyFailure = std::variant<DirectoryVerifyFailure, ValueErrorText>;

// All four verification rows end here, whether the bytes came from the caller or from a record's
// envelope. A policy that does not parse is a ValueErrorText; a rejected signature is a
// DirectoryVerifyFailure. Nothing is stored on the way.
std::expected<VerifyResult, VerifyFailure> verify_via_directory(
    const engine::Handle& h, crypto::ByteView canonical, const std::string& key_id, const std::string& ed_sig,
    const std::optional<std::string>& pqc_sig, const std::string& policy, std::optional<Real> window,
    std::optional<Real> row_age_seconds) {
  // The window is judged together with the policy, before the directory is consulted, so a bad
  // policy is reported even for an unknown key.
  auto parsed = verify::parse_hybrid_policy(policy, window ? std::optional<double>(window->value) : std::nullopt);
  if (!parsed) return std::unexpected(ValueErrorText{parsed.error()});
  const std::optional<errors::LongDuration> row_age =
      row_age_seconds ? verify::duration_from_seconds(row_age_seconds->value) : std::nullopt;
  // Keeps an absent ML-DSA-65 signature distinct from an empty text. The view points into pqc_sig,
  // which the caller holds for the length of the call.
  std::optional<std::string_view> pqc;
  if (pqc_sig) pqc = *pqc_sig;
  auto dir = engine::directory_of(h);
  auto r = federation::verify_hybrid_via_directory(*dir, canonical, key_id, ed_sig, pqc, *parsed, row_age);
  // The wrapping selects the converter at the top of the file; the bare error would not get its
  // message for an unknown key.
  if (!r) return std::unexpected(DirectoryVerifyFailure{std::move(r.error())});
  return VerifyResult{*r};
}

// The bytes are verified exactly as given, with no canonicalization, so the caller has to pass the
// very bytes that were signed.
std::expected<VerifyResult, VerifyFailure> verify_hybrid_via_directory_body(
    const engine::Handle& h, Bytes canonical_bytes, std::string signature_key_id, std::string ed25519_sig_b64,
    std::optional<std::string> ml_dsa_65_sig_b64, std::string policy, std::optional<Real> soft_freshness_window_seconds,
    std::optional<Real> row_age_seconds) {
  return verify_via_directory(h, crypto::as_bytes(canonical_bytes.data), signature_key_id, ed25519_sig_b64,
                              ml_dsa_65_sig_b64, policy, soft_freshness_window_seconds, row_age_seconds);
}

// Each record type is verified over the form its admission checks: RFC 8785 for key records and
// attestations, the persist form in which revocations are signed.
template <class Signed, class Inner>
std::expected<VerifyResult, VerifyFailure> verify_signed(
    const engine::Handle& h, std::string_view label, const std::string& text, Inner inner, bool jcs,
    const std::string& policy, std::optional<Real> window, std::optional<Real> row_age) {
  // The label appears in the error text alone; the type to decode comes from the template
  // argument.
  auto decoded = federation::decode_json<Signed>(text);
  if (!decoded) return std::unexpected(ValueErrorText{fmt::format("{} JSON decode: {}", label, decoded.error().to_string())});
  // inner returns a tuple of references into decoded, which therefore has to stay alive until the
  // verification is done. The order is envelope, key id, classical signature, PQC signature. The
  // key id and the classical signature are both texts, so swapping them would compile and then
  // verify against the wrong values.
  const auto& [envelope, key_id, ed_sig, pqc_sig] = inner(*decoded);
  std::string canonical;
  if (jcs) {
    auto c = json::jcs_canonicalize(envelope);
    // An envelope that cannot be put into canonical form is reported as a verification failure of
    // the crypto kind, not as a decode error, since the JSON itself was read without trouble.
    if (!c) return std::unexpected(DirectoryVerifyFailure{errors::verify_hybrid::Crypto{c.error().to_string()}});
    canonical = std::move(*c);
  } else {
    canonical = json::canonical_json(envelope);
  }
  // The call receives a view of canonical. The string is local to this function and outlives the
  // call, whichever branch filled it.
  return verify_via_directory(h, crypto::as_bytes(canonical), key_id, ed_sig, pqc_sig, policy, window, row_age);
}

// Decodes through verify_signed and not through decode_signed_key_record, so the checks on
// sub-microsecond times and on the key id are not applied here. The record is judged by its
// signature alone.
std::expected<VerifyResult, VerifyFailure> verify_signed_key_record_body(
    const engine::Handle& h, std::string signed_key_record_json, std::string policy,
    std::optional<Real> soft_freshness_window_seconds, std::optional<Real> row_age_seconds) {
  return verify_signed<federation::SignedKeyRecord>(
      h, "SignedKeyRecord", signed_key_record_json,
      [](const federation::SignedKeyRecord& s) {
        const auto& r = s.record;
        // Only the envelope becomes the verified bytes. Other members of the record, such as its
        // roles, do not enter them, so a difference there does not change the outcome.
        return std::tie(r.registration_envelope, r.scrub_key_id, r.scrub_signature_classical, r.scrub_signature_pqc);
      },
      true, policy, soft_freshness_window_seconds, row_age_seconds);
}

std::expected<VerifyResult, VerifyFailure> verify_signed_attestation_body(
    const engine::Handle& h, std::string signed_attestation_json, std::string policy,
    std::optional<Real> soft_freshness_window_seconds, std::optional<Real> row_age_seconds) {
  return verify_signed<federation::SignedAttestation>(
      h, "SignedAttestation", signed_attestation_json,
      [](const federation::SignedAttestation& s) {
        const auto& r = s.attestation;
        // The key id tied here is the signer's, under which the directory is asked for keys.
        return std::tie(r.attestation_envelope, r.scrub_key_id, r.scrub_signature_classical, r.scrub_signature_pqc);
      },
      true, policy, soft_freshness_window_seconds, row_age_seconds);
}

// The one caller that passes false, which selects the persist form. With true the envelope could
// be written out as different bytes, and a signature made over the persist form would then fail.
std::expected<VerifyResult, VerifyFailure> verify_signed_revocation_body(
    const engine::Handle& h, std::string signed_revocation_json, std::string policy,
    std::optional<Real> soft_freshness_window_seconds, std::optional<Real> row_age_seconds) {
  return verify_signed<federation::SignedRevocation>(
      h, "SignedRevocation", signed_revocation_json,
      [](const federation::SignedRevocation& s) {
        const auto& r = s.revocation;
        return std::tie(r.revocation_envelope, r.scrub_key_id, r.scrub_signature_classical, r.scrub_signature_pqc);
      },
      false, policy, soft_freshness_window_seconds, row_age_seconds);
}

}  // namespace

// Each row joins a Python name, its argument text, its help text and the body that runs. The
// argument text lists the body's parameters in order, leaving out the engine handle, so a
// parameter that is added, removed or moved has to change in both places. An optional parameter
// without "=None", such as cursor_json, must still be passed, if need be as None.
std::vector<PyMethodDef> engine_key_directory_methods() {
  return {
      RODAD_METHOD(Engine, put_public_key, "$self, signed_key_record_json",
                   "Publish a signed key record ({\"record\": KeyRecord}). Its scrub signature is verified against "
                   "the record's own key or a registered signer; the ML-DSA-65 half may follow later. A row this "
                   "engine scrubbed is completed in the background when the engine holds an ML-DSA-65 key. The same "
                   "registration again answers None: what its signed envelope does not state is the sender's, so a "
                   "copy differing only there changes nothing but the roles (the row keeps those every copy "
                   "names), and an unstated identity_type, identity_ref, valid_from, valid_until or "
                   "scrub_timestamp stays the first copy's (state a bound in the envelope for it to hold); a copy "
                   "may also bring the ML-DSA-65 half or other keys' co-signatures the row lacks. Other content "
                   "under the key id (another envelope or key) is ValueError \"federation_conflict\"."
                   RODAD_SIGNED_KEY_RECORD_SHAPE,
                   put_public_key_body, checked),
      RODAD_METHOD(Engine, lookup_public_key, "$self, key_id",
                   "The KeyRecord JSON of the key id, or None. No filter by validity, revocation or pending state.",
                   lookup_public_key_body, checked),
      RODAD_METHOD(Engine, lookup_keys_for_identity, "$self, identity_ref",
                   "A JSON array of every KeyRecord whose identity_ref is the text, in no promised order.",
                   lookup_keys_for_identity_body, checked),
      RODAD_METHOD(Engine, register_federation_key, "$self, signed_key_record_json",
                   "Register a key record after verifying its content hash and its complete hybrid scrub signature "
                   "(strict: both halves) by its own key or a registered, unexpired signer."
                   RODAD_SIGNED_KEY_RECORD_SHAPE,
                   register_federation_key_body, checked),
      RODAD_METHOD(Engine, adopt_scrub_upgrade, "$self, signed_key_record_json",
                   "Replace a self-signed key row with the same key's anchor-scrubbed record after the registration "
                   "gate verified it; \"upgraded\" or \"already_adopted\"."
                   RODAD_SIGNED_KEY_RECORD_SHAPE,
                   adopt_scrub_upgrade_body, checked),
      RODAD_METHOD(Engine, apply_replicated_key_record, "$self, signed_key_record_json",
                   "Apply a replicated key record: \"inserted\", \"upgraded\", \"unchanged\", \"refused\" or "
                   "\"superseded\". Refusals, unverifiable signatures included, are outcomes, not exceptions."
                   RODAD_SIGNED_KEY_RECORD_SHAPE,
                   apply_replicated_key_record_body, checked),
      RODAD_METHOD(Engine, register_self_federation_key,
                   "$self, identity_type, identity_ref, valid_until=None, registration_envelope_json=None, roles=None",
                   "Register the engine's own signing key, self-signed over the RFC 8785 form of the envelope, "
                   "hybrid when the engine holds an ML-DSA-65 key. Returns the derived key id; the same inputs again "
                   "return it without writing, also over the registration an earlier build stored for them and over "
                   "the one stored while the engine ran with its Ed25519 key alone, once the engine's ML-DSA-65 key "
                   "is added (the row's missing ML-DSA-65 half is then added, as run_pqc_sweep adds it); a row "
                   "holding another ML-DSA-65 key is ValueError \"federation_conflict\"."
                   "\n\nidentity_type: one role or a comma-separated list of accord_holder, agent, canonical, "
                   "infra:attest, node, partner, primitive, steward, substrate_vazariv, tavimesh_detector, "
                   "trusted_publisher, user, witness; any other (a misspelling, the empty text) is ValueError "
                   "\"federation_invalid_argument\" before anything is stored."
                   "\n\nregistration_envelope_json: any JSON value, signed and stored as the key's registration "
                   "envelope; None for an empty object.",
                   register_self_federation_key_body, checked),
      RODAD_METHOD(Engine, attach_key_pqc_signature, "$self, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc",
                   "Attach the ML-DSA-65 half to a hybrid-pending key row. The half must verify over the row's "
                   "canonical envelope followed by its Ed25519 signature; a row that has a PQC half keeps it.",
                   attach_key_pqc_signature_body, checked),
      RODAD_METHOD(Engine, consent_role_json, "$self, key_id",
                   "The key's consent role as JSON: a string, or null for no role or no row.",
                   consent_role_json_body, checked),
      RODAD_METHOD(Engine, set_consent_role, "$self, key_id, consent_role=None",
                   "Assign, overwrite or (None, \"unregistered\") clear a key's consent role. The row hash is "
                   "unchanged.",
                   set_consent_role_body, checked),
      RODAD_METHOD(Engine, list_canonical_servers, "$self",
                   "The canonical bootstrap servers: a JSON array of the KeyRecords whose identity_type holds the "
                   "role canonical, by key_id.",
                   list_canonical_servers_body, checked),
      RODAD_METHOD(Engine, register_public_key,
                   "$self, signature_key_id, public_key_b64, algorithm=None, description=None, expires_at=None, "
                   "added_by=None",
                   "Record an agent's trace-signing key in the older registry (never overwritten): a dict with "
                   "status \"registered\", \"already_registered\" or \"rotation_collision\" (then with "
                   "existing_key_fingerprint, the SHA-256 of the stored key text) and key_id. algorithm is \"Ed25519\" (the "
                   "default) and public_key_b64 its 32-byte key in standard base64, padded or not; any other "
                   "algorithm, a text that is not base64, a key of another length or an empty signature_key_id raises "
                   "ValueError and stores nothing.",
                   register_public_key_body, checked),
      RODAD_METHOD(Engine, list_federation_keys, "$self, filter_json, cursor_json, limit, caller_occurrence_key_id",
                   "One page of key records, newest (valid_from, key_id) first: {\"items\": [...], \"next_cursor\": "
                   "...}. Filter members: agent_id_hash, algorithm, revoked, pqc_completed, cohort_scope. limit in "
                   "[1, 10000]. caller_occurrence_key_id is trusted as given: the host must pass only an id it has "
                   "authenticated."
                   "\n\nfilter_json: a FederationKeyFilter object — optional: agent_id_hash, algorithm, "
                   "cohort_scope, revoked, pqc_completed. Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   list_federation_keys_body, checked),
      RODAD_METHOD(Engine, federation_directory_query, "$self, filter_json",
                   "The one-hop trust topology around granter_key and/or grantee_key as JSON {\"nodes\", "
                   "\"edges\"}: scoring attestations folded into weighted direct, delegated or adversarial edges."
                   "\n\nfilter_json: a FederationDirectoryFilter object — optional: granter_key, grantee_key, purpose, "
                   "include_revoked. At least one of granter_key and grantee_key must be given (else ValueError "
                   "\"federation_invalid_argument\"). Other members are ignored: a misspelt one filters nothing.",
                   federation_directory_query_body, checked),
      RODAD_METHOD(Engine, verify_hybrid_via_directory,
                   "$self, canonical_bytes, signature_key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, policy, "
                   "soft_freshness_window_seconds=None, row_age_seconds=None",
                   "Verify a hybrid signature with the keys the directory holds for signature_key_id. Returns "
                   "{'outcome', 'row_age_seconds'}; ValueError \"verify_unknown_key\" for a key it does not hold, "
                   "else the failure's token. The policy is one of 'strict', 'soft_freshness' or "
                   "'ed25519_fallback' (another is ValueError).",
                   verify_hybrid_via_directory_body, checked),
      RODAD_METHOD(Engine, verify_signed_key_record,
                   "$self, signed_key_record_json, policy, soft_freshness_window_seconds=None, row_age_seconds=None",
                   "Verify a signed key record's scrub signature over the RFC 8785 form of its registration "
                   "envelope with the directory's keys for its scrub_key_id; stores nothing. The policy is one of "
                   "'strict', 'soft_freshness' or 'ed25519_fallback' (another is ValueError)."
                   RODAD_SIGNED_KEY_RECORD_SHAPE,
                   verify_signed_key_record_body, checked),
      RODAD_METHOD(Engine, verify_signed_attestation,
                   "$self, signed_attestation_json, policy, soft_freshness_window_seconds=None, row_age_seconds=None",
                   "Verify a signed attestation's scrub signature over the RFC 8785 form of its envelope with the "
                   "directory's keys for its scrub_key_id; stores nothing. The policy is one of 'strict', "
                   "'soft_freshness' or 'ed25519_fallback' (another is ValueError)."
                   "\n\nsigned_attestation_json: a SignedAttestation object — required: attestation (an "
                   "Attestation object, with the members put_attestation states).",
                   verify_signed_attestation_body, checked),
      RODAD_METHOD(Engine, verify_signed_revocation,
                   "$self, signed_revocation_json, policy, soft_freshness_window_seconds=None, row_age_seconds=None",
                   "Verify a signed revocation's scrub signature over the persist canonical form of its envelope "
                   "(the form revocations are signed in) with the directory's keys for its scrub_key_id. The "
                   "policy is one of 'strict', 'soft_freshness' or 'ed25519_fallback' (another is ValueError)."
                   "\n\nsigned_revocation_json: a SignedRevocation object — required: revocation (a Revocation"
                   " object, with the members put_revocation states).",
                   verify_signed_revocation_body, checked),
  };
}

}  // namespace rodad::ffi
