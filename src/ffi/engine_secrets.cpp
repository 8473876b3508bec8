// Method rows of the secrets store: direct encryption and decryption, the round-trip probe, the
// master-key lifecycle (rotation, re-encryption, the move to a hardware key), the vault and
// secret detection. The entries decode what the caller sent (the new key's base64, a
// MasterKeyRef, the listing filter, a filter update, a detected secret, a decapsulation request)
// with the interpreter lock held, then release it for the database work, and encode the results;
// everything else is the secrets domain's.
#include "crypto/encoding.h"
#include "ffi/errors_py.h"
#include "ffi/json_arguments.h"
#include "ffi/types.h"
#include "json/json.h"
#include "secrets/detection.h"
#include "secrets/secrets.h"

namespace rodad::ffi {
namespace {

namespace sc = secrets;
using errors::SecretsError;

// The entries that decode their arguments before releasing the interpreter lock refuse a NUL as
// the domain's invalid argument, like the others.
template <class = void>
SecretsError held_invalid_input(int);

// The encoder runs only on success, so a failed call keeps its SecretsError unchanged and no text
// is built for it. T is deduced from both arguments and must come out the same, so pairing a
// domain call with the encoder of another result type does not compile.
template <class T>
std::expected<std::string, SecretsError> as_json(std::expected<T, SecretsError> r, std::string (*encode)(const T&)) {
  // r is this function's own object, taken by value, so its error can be moved out without
  // disturbing anything the caller still holds.
  if (!r) return std::unexpected(std::move(r.error()));
  return encode(*r);
}

// Bodies that take the Handle touch no Python object: they return a std::expected, and the method
// row turns its value or its SecretsError into what the Python caller sees. Bodies that take the
// EngineObject return a finished PyObject pointer instead, because they can raise while decoding,
// before the domain is called.
std::expected<std::string, SecretsError> encrypt_body(const engine::Handle& h, FreeText plaintext) {
  return sc::direct_encrypt(h.backend, plaintext.value);
}

// The ciphertext goes on whole: the version prefix and key reference that a result of encrypt_body
// carries are not split off here.
std::expected<std::string, SecretsError> decrypt_body(const engine::Handle& h, std::string ciphertext) {
  return sc::direct_decrypt(h.backend, ciphertext);
}

// False is an answer and not a failure: it reaches the caller as False, while a SecretsError is
// raised. Code that asks whether encryption works has to handle both.
std::expected<bool, SecretsError> test_encryption_body(const engine::Handle& h) {
  return sc::test_encryption(h.backend);
}

// Works in two halves. With the interpreter lock held it decodes the optional key and can raise
// directly; run_released then does the database work without the lock. Bad base64 is therefore
// refused before the store is touched, and no key is created for it.
PyObject* rotate_master_key_body(EngineObject* self, std::optional<std::string> new_master_b64, std::string accessor) {
  // Stays empty when the caller passed None, which asks rotate_master_key for a random key. An
  // empty text is not None: it goes through the decoder like any other.
  std::optional<sc::SecretBytes> key;
  if (new_master_b64) {
    // Only the encoding is judged here. The documented 32 bytes arrive as 44 characters of padded
    // base64, eleven groups of four with one equals sign at the end; a text that decodes to
    // another length still goes on to rotate_master_key.
    auto decoded = crypto::base64_decode(*new_master_b64);
    if (!decoded) return raise(PyExc_ValueError, "new_master base64 decode: " + sc::base64_fault(decoded.error()));
    // The bytes are moved out, so decoded must not be read after this line.
    key = sc::SecretBytes(std::move(*decoded));
  }
  const engine::Handle& h = *self->handle;
  // The lambda captures by reference. That holds because run_released hands back the finished
  // Python result, so h, key and accessor are still alive while the lambda runs; deferring it past
  // this frame would leave them dangling.
  return run_released(
      h, [&] { return as_json(sc::rotate_master_key(h.backend, key, accessor), &sc::master_key_ref_json); });
}

// Takes a reference to a key, not key material. The JSON that rotate_master_key_body returns is of
// the same MasterKeyRef form, so the usual sequence is to rotate, which stages a later key, and
// then to pass that result here to move the secrets to it.
PyObject* reencrypt_all_body(EngineObject* self, std::string new_master_key_ref_json, std::string accessor) {
  auto ref = sc::master_key_ref_from_json(new_master_key_ref_json);
  // When decoded answers false the Python exception is already set, with the label naming the
  // argument, so a null return is all that is left to do. The test has to precede the dereference
  // of ref in the lambda, since reading the value of an expected that holds an error is undefined.
  if (!decoded(ref, "MasterKeyRef")) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return as_json(sc::reencrypt_all(h.backend, *ref, accessor), &sc::rotation_result_json); });
}

// The caller names no key, only the accessor. The result has the same form as that of
// rotate_master_key_body, so both can be read by the same code.
std::expected<std::string, SecretsError> migrate_body(const engine::Handle& h, std::string accessor) {
  return as_json(sc::migrate_to_hardware_key(h.backend, accessor), &sc::master_key_ref_json);
}

// The key here is the secret's name, not an encryption key. Success carries no value, so the
// caller gets no identifier back and needs the same name, unchanged, to find the secret through
// retrieve_secret_body.
std::expected<void, SecretsError> store_secret_body(const engine::Handle& h, std::string key, std::string value,
                                                    std::string accessor) {
  return sc::store_secret(h.backend, key, value, accessor);
}

// Two layers keep absence and failure apart: the expected holds a SecretsError, the optional says
// whether there was a secret. An unknown name is thus a success that becomes None. After two
// stores under one name, the later plaintext is the one returned.
std::expected<std::optional<std::string>, SecretsError> retrieve_secret_body(const engine::Handle& h, std::string key,
                                                                             std::string accessor) {
  return sc::retrieve_secret(h.backend, key, accessor);
}

// Three of the parameters are adjacent strings, so swapping uuid, purpose and accessor would
// compile without a word; their order here, in the domain call and in the row's signature text has
// to agree. Unlike retrieve_secret_body, a missing secret is reported inside the JSON and not as
// None.
std::expected<std::string, SecretsError> recall_secret_body(const engine::Handle& h, std::string uuid,
                                                            std::string purpose, std::string accessor, bool decrypt) {
  return as_json(sc::recall_secret(h.backend, uuid, purpose, accessor, decrypt), &sc::recall_result_json);
}

// Forgetting the same identifier twice in a row gives True and then False; the second call is no
// error.
std::expected<bool, SecretsError> forget_secret_body(const engine::Handle& h, std::string uuid, std::string accessor) {
  return sc::forget_secret(h.backend, uuid, accessor);
}

// The filter is decoded before the lock is released, so a malformed one never reaches the
// database. The limit is passed on as given and the documented cap applies further down: 20 yields
// at most 20 references, 50000 at most 10000.
PyObject* list_stored_body(EngineObject* self, uint64_t limit, std::string filter_json) {
  auto filter = sc::decode_list_filter(filter_json);
  if (!decoded(filter, "SecretsListFilter JSON")) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] {
    return as_json(sc::list_stored_secrets(h.backend, *filter, limit), &sc::write_secret_references_json);
  });
}

// Only a missing secret_uuid selects the log of all secrets. An empty text is passed on as an
// identifier and does not mean the same as None.
std::expected<std::string, SecretsError> access_logs_body(const engine::Handle& h, std::optional<std::string> secret_uuid,
                                                          uint64_t limit) {
  return as_json(sc::get_access_logs(h.backend, secret_uuid, limit), &sc::write_access_log_entries_json);
}

std::expected<std::string, SecretsError> service_stats_body(const engine::Handle& h) {
  return as_json(sc::get_service_stats(h.backend), &sc::service_stats_json);
}

// An error from the domain is raised and does not read as False, so a monitoring caller needs to
// expect both.
std::expected<bool, SecretsError> is_healthy_body(const engine::Handle& h) { return sc::is_healthy(h.backend); }

// Succeeds even before a configuration was written; version 0 is what tells that case from a
// stored configuration that happens to be an empty object.
std::expected<std::string, SecretsError> get_filter_config_body(const engine::Handle& h) {
  return as_json(sc::get_filter_config(h.backend), &sc::filter_config_json);
}

// Only a request that decoded reaches update_filter_config, so JSON of the wrong shape leaves the
// stored configuration and its version as they were.
PyObject* update_filter_config_body(EngineObject* self, std::string updates_json, std::string accessor) {
  auto request = sc::decode_filter_update_request(updates_json);
  if (!decoded(request, "FilterUpdateRequest")) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] {
    return as_json(sc::update_filter_config(h.backend, *request, accessor), &sc::filter_update_result_json);
  });
}

// The outcome has two parts, the rewritten text and the references, and its encoder takes them as
// two arguments. That does not fit the one-argument encoder of as_json, so the error is passed on
// by hand.
std::expected<std::string, SecretsError> process_incoming_text_body(const engine::Handle& h, std::string text,
                                                                    std::string source_message_id,
                                                                    std::string accessor) {
  auto filtered = sc::process_incoming_text(h.backend, text, source_message_id, accessor);
  if (!filtered) return std::unexpected(std::move(filtered.error()));
  return sc::filtered_text_envelope_json(filtered->text, filtered->refs);
}

// The identifier comes from the agent, inside the payload. An already claimed plaintext is a
// success and not an error, so the caller has to look at the outcome before relying on the
// identifier it sent.
PyObject* store_detected_secret_body(EngineObject* self, std::string payload_json, std::string accessor) {
  auto payload = sc::decode_detected_secret(payload_json);
  if (!decoded(payload, "DetectedSecret")) return nullptr;
  const engine::Handle& h = *self->handle;
  // The return type is spelled out because the lambda returns a std::unexpected on one path and a
  // string on the other, from which no common type can be deduced.
  return run_released(h, [&]() -> std::expected<std::string, SecretsError> {
    auto claimed = sc::store_detected_secret(h.backend, *payload, accessor);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    return sc::detected_secret_envelope_json(claimed->outcome, claimed->ref);
  });
}

// Both JSON arguments are decoded before the lock is released, in this order: when both are
// malformed, the exception names action_params and ctx_json is not looked at.
PyObject* decapsulate_body(EngineObject* self, std::string action_type, std::string action_params_json,
                           std::string ctx_json) {
  // Any valid JSON value passes here, whether object, array or scalar; only the context has
  // required members.
  auto params = json::parse(action_params_json);
  if (!decoded(params, "action_params")) return nullptr;
  auto context = sc::decode_decapsulation_context(ctx_json);
  if (!decoded(context, "DecapsulationContext")) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return sc::decapsulate(h.backend, action_type, *params, *context); });
}

}  // namespace

// The vector holds no terminating null row. CPython needs one at the end of a type's method table,
// so it has to be added when the rows are put together.
std::vector<PyMethodDef> engine_secrets_methods() {
  // RODAD_METHOD goes with bodies that return a std::expected. RODAD_METHOD_RETURNING goes with
  // those that return a PyObject pointer, whose C++ type says nothing about the Python result, so
  // the row names it. The names in the signature text follow the body's parameters in order.
  return {
      RODAD_METHOD(Engine, secrets_encrypt, "$self, plaintext",
                   "Direct AES-GCM encrypt. Returns\n`v2:{key_ref}:base64(salt || nonce || ciphertext)`.", encrypt_body,
                   checked),
      RODAD_METHOD(Engine, secrets_decrypt, "$self, ciphertext", "Direct AES-GCM decrypt.", decrypt_body, checked),
      RODAD_METHOD(Engine, secrets_test_encryption, "$self", "Encrypt-decrypt round-trip health check.",
                   test_encryption_body, checked),
      RODAD_METHOD_RETURNING(Engine, secrets_rotate_master_key, "$self, new_master_b64, accessor", "str",
                   "Create a software master key from the base64 of 32 bytes, or a random one for None. The first "
                   "key becomes active at once; later ones are staged until secrets_reencrypt_all moves the store "
                   "to them. Returns the key's MasterKeyRef as JSON.",
                   rotate_master_key_body, checked),
      RODAD_METHOD_RETURNING(Engine, secrets_reencrypt_all, "$self, new_master_key_ref_json, accessor", "str",
                   "Re-encrypt every stored secret under the given master key and, when none failed, make it the one "
                   "active key. Returns the RotationResult as JSON."
                   "\n\nnew_master_key_ref_json: a MasterKeyRef object — required: kind (Software or "
                   "Hardware), value ({handle} for Software, {key_id, descriptor} for Hardware).",
                   reencrypt_all_body, checked),
      RODAD_METHOD(Engine, secrets_migrate_to_hardware_key, "$self, accessor",
                   "Move the secrets store to the hardware-backed master key of the data directory and re-encrypt "
                   "every secret under it. Returns the new key's MasterKeyRef as JSON.",
                   migrate_body, checked),
      RODAD_METHOD(Engine, secrets_store_secret, "$self, key, value, accessor",
                   "Store a secret under a name of the caller's choosing, encrypted under the active master key. "
                   "The name is no id: any text, the empty text included and of any length, kept as given "
                   "(secrets_retrieve_secret finds it by exact comparison); only the accessor is held to the "
                   "512-byte id bound.",
                   store_secret_body, checked),
      RODAD_METHOD(Engine, secrets_retrieve_secret, "$self, key, accessor",
                   "The plaintext of the newest secret stored under the name, or None.", retrieve_secret_body, checked),
      RODAD_METHOD(Engine, secrets_recall_secret, "$self, uuid, purpose, accessor, decrypt",
                   "Whether a secret with this identifier exists and, with decrypt, its plaintext; returns "
                   "{found, value, error} as JSON; {\"found\":false,\"value\":null,\"error\":null} when no secret has "
                   "the identifier.",
                   recall_secret_body, checked),
      RODAD_METHOD(Engine, secrets_forget_secret, "$self, uuid, accessor",
                   "Delete a secret by its identifier; True when there was one, False when no secret "
                   "has it.", forget_secret_body, checked),
      RODAD_METHOD_RETURNING(Engine, secrets_list_stored, "$self, limit, filter_json", "str",
                   "The metadata of stored secrets, newest first, at most min(limit, 10000), under a filter of "
                   "sensitivity, pattern, source message and creation time; a JSON array."
                   "\n\nfilter_json: a SecretsListFilter object — optional: sensitivity, pattern, "
                   "source_message_id, created_after, created_before. "
                   "Other members are ignored: a misspelt one filters nothing.",
                   list_stored_body, checked),
      RODAD_METHOD(Engine, secrets_get_access_logs, "$self, secret_uuid, limit",
                   "The access log newest first, of one secret or of all (None), at most min(limit, 10000) rows; a "
                   "JSON array. A row says a call was made, not what it found: a retrieve or recall that found "
                   "no secret is logged with success true.",
                   access_logs_body, checked),
      RODAD_METHOD(Engine, secrets_get_service_stats, "$self",
                   "Counts of secrets, filters, recent stores and recalls and retired keys, the latest filter change "
                   "and rotation, and whether encryption is usable now and on a hardware key; JSON.",
                   service_stats_body, checked),
      RODAD_METHOD(Engine, secrets_is_healthy, "$self",
                   "Whether the back-end answers and the active master key can be loaded.", is_healthy_body, checked),
      RODAD_METHOD(Engine, secrets_get_filter_config, "$self",
                   "The \"global\" filter configuration as JSON: {config_id, config_value, version, updated_at, "
                   "updated_by}; version 0 and an empty object while none was written.",
                   get_filter_config_body, checked),
      RODAD_METHOD_RETURNING(Engine, secrets_update_filter_config, "$self, updates_json, accessor", "str",
                   "Write the configuration {config_id, new_config} under its id, counting its version up by one. "
                   "Detection reads only the configuration \"global\": it is refused, and nothing stored, when it "
                   "is not an object, names other members but no patterns, or holds a catalogue that does not "
                   "decode or compile; its other members are kept as given. Configurations under other ids are "
                   "stored as given and never used by detection. Returns {new_version, updated_at} as JSON."
                   "\n\nupdates_json: a FilterUpdateRequest object — required: config_id, new_config (for \"global\","
                   " an object whose member patterns is an array of CatalogPattern objects — required: regex, "
                   "description; optional: pattern_id, sensitivity, auto_decapsulate_for_actions).",
                   update_filter_config_body, checked),
      RODAD_METHOD(Engine, secrets_process_incoming_text, "$self, text, source_message_id, accessor",
                   "Match the text against the patterns of the \"global\" configuration, store each secret found "
                   "(once per plaintext, at most 64 distinct values a call) and replace each span that a pattern "
                   "matched (overlapping matches as one), then every other occurrence of a stored value, by "
                   "{SECRET:<uuid>:<description>}. Returns {filtered_text, refs} as JSON; the "
                   "references never hold a secret's value.",
                   process_incoming_text_body, checked),
      RODAD_METHOD_RETURNING(Engine, secrets_store_detected_secret, "$self, payload_json, accessor", "str",
                   "Store a secret an agent detected itself under its own identifier, unless a row already holds "
                   "the same plaintext. Returns {outcome: stored | already_claimed, ref} as JSON."
                   "\n\npayload_json: a DetectedSecret object — required: secret_uuid, value, description, "
                   "sensitivity, detected_pattern; optional: context_hint, source_message_id, "
                   "auto_decapsulate_for_actions, manual_access_only. sensitivity is low, medium, high or "
                   "critical.",
                   store_detected_secret_body, checked),
      RODAD_METHOD_RETURNING(Engine, secrets_decapsulate, "$self, action_type, action_params_json, ctx_json", "str",
                   "Replace the secret placeholders in an action's parameters by their values. The pipeline is "
                   "not built: every well-formed request is refused with Permanent."
                   "\n\naction_params_json: any JSON value holding the placeholders."
                   "\nctx_json: a DecapsulationContext object — required: action_type, accessor, purpose; "
                   "optional: trace_id, thought_id.",
                   decapsulate_body, checked),
  };
}

}  // namespace rodad::ffi
