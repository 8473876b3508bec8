// Method rows of session-key exchange (hybrid and classical) and content-key wrapping (versions
// 1 and 2): base64 and JSON at the boundary around the operations of crypto/hybrid_kex.h and
// crypto/key_grant.h. They read no engine state, so they answer on a closed engine and after a
// fork, and run with the interpreter lock held.
#include <fmt/format.h>

#include "crypto/encoding.h"
#include "crypto/hybrid_kex.h"
#include "crypto/key_grant.h"
#include "ffi/types.h"
#include "json/decode.h"
#include "json/writer.h"
#include "records/signature_json.h"

namespace rodad::ffi {
namespace {

// A refused call: ValueError for arguments, RuntimeError for the operation's own failure.
struct Refusal {
  // Borrowed pointer, never counted up or down. That holds because value_error and runtime_error
  // store only CPython's built-in exception objects, which live as long as the interpreter; a type
  // created at run time would need its own reference here.
  PyObject* type;
  std::string message;
};

}  // namespace

// Stands between two stretches of the unnamed namespace because an explicit specialisation must be
// declared in a scope where the primary template could be defined, and before the first use that
// would instantiate the general one. Refusal itself can stay file-local.
template <>
struct ErrorConverter<Refusal> {
  // The qualifier matters: a plain raise(...) here would find this one-argument member instead of
  // the namespace function that takes a type and a message.
  static PyObject* raise(Refusal r) { return ffi::raise(r.type, r.message); }
};

namespace {

using crypto::Bytes;
using crypto::X25519Key;

// Returns a bare std::unexpected, which converts to std::expected<T, Refusal> for whatever T the
// caller returns, so one helper serves the decoders and the method bodies alike. Use it for
// anything wrong with what the caller passed in; runtime_error is for a crypto operation that
// failed on arguments already decoded.
std::unexpected<Refusal> value_error(std::string message) {
  return std::unexpected(Refusal{PyExc_ValueError, std::move(message)});
}
std::unexpected<Refusal> runtime_error(std::string message) {
  return std::unexpected(Refusal{PyExc_RuntimeError, std::move(message)});
}

// Private keys decoded here are wiped when the call is done.
class Secret {
 public:
  explicit Secret(Bytes b) : bytes_(std::move(b)) {}
  // Declaring the move constructor also removes the implicit copy constructor, so a Secret can be
  // handed on but not duplicated by accident.
  Secret(Secret&& o) noexcept = default;
  // Runs on every way out of the owning scope, early refusals included, so a body needs no cleanup
  // code of its own before a return.
  ~Secret() { crypto::secure_zero(bytes_); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Fixed-size counterpart of Secret. It derives from std::array, so it can be passed wherever the
// crypto calls or the encoder expect a plain 32-byte array, while each instance still clears
// itself on destruction. Assigning one to a plain std::array leaves a copy that this type does not
// clear.
template <size_t N>
struct WipedArray : std::array<std::uint8_t, N> {
  WipedArray() = default;
  // Copies the bytes and leaves the source as it was, so code that builds a WipedArray from a
  // crypto result calls secure_zero on that result directly afterwards.
  explicit WipedArray(const std::array<std::uint8_t, N>& a) : std::array<std::uint8_t, N>(a) {}
  // Copying is allowed, since these values travel inside std::expected. The declared copy
  // constructor and destructor suppress the implicit move, so a "move" is a copy too, and source
  // and destination each wipe their own bytes.
  WipedArray(const WipedArray&) = default;
  ~WipedArray() { crypto::secure_zero(*this); }
};

std::string b64(crypto::ByteView b) { return crypto::base64_encode(b); }

// ---------------------------------------------------------------------------------------------
// Key exchange

std::expected<Bytes, Refusal> decode_b64_arg(std::string_view name, std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return value_error(fmt::format("{}: base64 decode failed: {}", name, bytes.error().to_string()));
  return std::move(*bytes);
}

// Decodes public and private keys alike, so each is handled as if it were secret. The length is
// checked after decoding: text that decodes to 31 bytes is refused with "X25519 key MUST be 32
// bytes (got 31)".
std::expected<WipedArray<32>, Refusal> decode_x25519_arg_b64(std::string_view name, std::string_view text) {
  auto bytes = decode_b64_arg(name, text);
  if (!bytes) return std::unexpected(bytes.error());
  // The decoded bytes move into a Secret before the length check, so they are wiped on the refusal
  // path as well as after the copy into key.
  Secret held(std::move(*bytes));
  if (held.bytes().size() != crypto::X25519_KEY_LEN)
    return value_error(fmt::format("{}: X25519 key MUST be 32 bytes (got {})", name, held.bytes().size()));
  WipedArray<32> key;
  // Stays within key only because the size check above has passed; std::copy itself does not look
  // at the destination's length.
  std::copy(held.bytes().begin(), held.bytes().end(), key.begin());
  return key;
}

// The handshake messages as they travel: every member a base64 or suite string.
struct HandshakeMsgB64 {
  std::string algorithm;
  std::string x25519_ephemeral_pub_b64;
  // Stays empty for a classical handshake, where parse_handshake does not offer this field to the
  // decoder.
  std::string mlkem768_ciphertext_b64;
};

// The member pointer is a template argument rather than a run-time value, so each instantiation is
// an ordinary function with the signature the field table stores. The target member is written
// only after the value has been read as a string.
template <std::string HandshakeMsgB64::*Member>
std::expected<void, json::DecodeError> read_member(const json::Value& v, json::Origin o, HandshakeMsgB64& into) {
  auto s = json::read_string(v, o);
  if (!s) return std::unexpected(s.error());
  into.*Member = std::move(*s);
  return {};
}

// Order matters: parse_handshake takes the first three rows for a hybrid message and the first two
// for a classical one. The ML-KEM row must therefore stay last, and a new member shared by both
// forms has to go before it with both counts raised.
constexpr json::Field<HandshakeMsgB64> HYBRID_MSG_FIELDS[] = {
    {"algorithm", true, read_member<&HandshakeMsgB64::algorithm>},
    {"x25519_ephemeral_pub_b64", true, read_member<&HandshakeMsgB64::x25519_ephemeral_pub_b64>},
    {"mlkem768_ciphertext_b64", true, read_member<&HandshakeMsgB64::mlkem768_ciphertext_b64>},
};

// Unknown members are ignored, so a whole initiation result (session key included) is accepted.
std::expected<HandshakeMsgB64, Refusal> parse_handshake(std::string_view text, bool hybrid) {
  // Broken JSON and a missing or mistyped member share this prefix and both end as ValueError;
  // only the text after the colon tells them apart.
  const auto failed = [](const json::ParseError& e) { return value_error("handshake_msg_json parse failed: " + e.to_string()); };
  auto value = json::parse(text);
  if (!value) return failed(value.error());
  // With hybrid false the span ends before mlkem768_ciphertext_b64, so a classical message may
  // lack that member, and one that carries it has it ignored like any other unknown member.
  const std::span<const json::Field<HandshakeMsgB64>> fields(HYBRID_MSG_FIELDS, hybrid ? 3 : 2);
  auto msg = json::decode_struct<HandshakeMsgB64>(*value, hybrid ? "HybridHandshakeMsgB64" : "ClassicalHandshakeMsgB64",
                                                  fields, json::Origin::text);
  if (!msg) return failed(msg.error());
  return std::move(*msg);
}

// Used by the two responders, whose whole result is the session key. The initiators write the key
// themselves, as one member of a larger object.
std::string session_key_json(const crypto::SessionKey& key) { return records::session_key_b64_json(key); }

// Decodes both public keys, runs the exchange, then writes the handshake members and the session
// key into one object. The member names are the ones HYBRID_MSG_FIELDS reads back on the
// responder's side, so a rename has to be made in both places. The engine argument is there only
// to fit the shape Raising matches.
std::expected<std::string, Refusal> initiate_hybrid_kex_body(EngineObject*, std::string recipient_x25519_pub_b64,
                                                              std::string recipient_mlkem768_pub_b64) {
  auto x_pub = decode_x25519_arg_b64("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
  if (!x_pub) return std::unexpected(x_pub.error());
  auto kem_pub = decode_b64_arg("recipient_mlkem768_pub_b64", recipient_mlkem768_pub_b64);
  if (!kem_pub) return std::unexpected(kem_pub.error());
  // Only the X25519 key has had its length checked by now. If the operation refuses the ML-KEM
  // key, the caller sees RuntimeError rather than the ValueError given for bad base64.
  auto init = crypto::initiate_hybrid_kex(*x_pub, *kem_pub);
  if (!init) return runtime_error("hybrid_kex initiate failed: " + init.error().to_string());
  // The session key moves to storage that wipes itself and the copy inside init is cleared at
  // once, while init's other members are still needed for the JSON below.
  WipedArray<32> key(init->session_key);
  crypto::secure_zero(init->session_key);
  json::Writer w(2048);
  w.begin_object()
      .key("algorithm").string(init->msg.algorithm)
      .key("x25519_ephemeral_pub_b64").string(b64(init->msg.x25519_ephemeral_pub))
      .key("mlkem768_ciphertext_b64").string(b64(init->msg.mlkem768_ciphertext))
      .key("session_key_b64").string(b64(key))
      .end_object();
  return w.take();
}

// Decodes in a fixed order: the X25519 private key, the ML-KEM private key, its public key, then
// the handshake and its members. With several bad inputs the first in that order is the one
// reported, and no crypto operation starts until all have decoded.
std::expected<std::string, Refusal> respond_hybrid_kex_body(EngineObject*, std::string recipient_x25519_priv_b64,
                                                            std::string recipient_mlkem768_priv_b64,
                                                            std::string recipient_mlkem768_pub_b64,
                                                            std::string handshake_msg_json) {
  auto x_priv = decode_x25519_arg_b64("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
  if (!x_priv) return std::unexpected(x_priv.error());
  auto kem_priv = decode_b64_arg("recipient_mlkem768_priv_b64", recipient_mlkem768_priv_b64);
  if (!kem_priv) return std::unexpected(kem_priv.error());
  // Taken over right after decoding, so the ML-KEM private key is also wiped when a later
  // argument, such as the handshake JSON, is refused.
  const Secret kem_secret(std::move(*kem_priv));
  auto kem_pub = decode_b64_arg("recipient_mlkem768_pub_b64", recipient_mlkem768_pub_b64);
  if (!kem_pub) return std::unexpected(kem_pub.error());
  auto msg = parse_handshake(handshake_msg_json, true);
  if (!msg) return std::unexpected(msg.error());
  // The name passed here is the JSON member's, not a Python argument's, so the error points inside
  // handshake_msg_json.
  auto eph = decode_x25519_arg_b64("x25519_ephemeral_pub_b64", msg->x25519_ephemeral_pub_b64);
  if (!eph) return std::unexpected(eph.error());
  auto ct = decode_b64_arg("mlkem768_ciphertext_b64", msg->mlkem768_ciphertext_b64);
  if (!ct) return std::unexpected(ct.error());
  // The message is built by position: algorithm, ephemeral key, ciphertext. The algorithm goes on
  // exactly as the peer sent it; parse_handshake has checked only that it is a string.
  auto key = crypto::respond_hybrid_kex(*x_priv, kem_secret.bytes(), *kem_pub,
                                        {std::move(msg->algorithm), *eph, std::move(*ct)});
  if (!key) return runtime_error("hybrid_kex respond failed: " + key.error().to_string());
  const WipedArray<32> held(*key);
  crypto::secure_zero(*key);
  // The JSON text is built before held goes out of scope, so the wipe in its destructor cannot
  // affect the result.
  return session_key_json(held);
}

// Same steps as the hybrid form without the ML-KEM key and ciphertext. Its JSON therefore has just
// the two members parse_handshake requires when hybrid is false, plus the session key.
std::expected<std::string, Refusal> initiate_classical_kex_body(EngineObject*, std::string recipient_x25519_pub_b64) {
  auto x_pub = decode_x25519_arg_b64("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
  if (!x_pub) return std::unexpected(x_pub.error());
  auto init = crypto::initiate_classical_kex(*x_pub);
  if (!init) return runtime_error("classical_kex initiate failed: " + init.error().to_string());
  WipedArray<32> key(init->session_key);
  crypto::secure_zero(init->session_key);
  json::Writer w;
  w.begin_object()
      .key("algorithm").string(init->msg.algorithm)
      .key("x25519_ephemeral_pub_b64").string(b64(init->msg.x25519_ephemeral_pub))
      .key("session_key_b64").string(b64(key))
      .end_object();
  return w.take();
}

// Passes false to parse_handshake, so a complete hybrid message also parses here and its
// ciphertext is dropped. The algorithm string it carries still reaches respond_classical_kex.
std::expected<std::string, Refusal> respond_classical_kex_body(EngineObject*, std::string recipient_x25519_priv_b64,
                                                               std::string handshake_msg_json) {
  auto x_priv = decode_x25519_arg_b64("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
  if (!x_priv) return std::unexpected(x_priv.error());
  auto msg = parse_handshake(handshake_msg_json, false);
  if (!msg) return std::unexpected(msg.error());
  auto eph = decode_x25519_arg_b64("x25519_ephemeral_pub_b64", msg->x25519_ephemeral_pub_b64);
  if (!eph) return std::unexpected(eph.error());
  auto key = crypto::respond_classical_kex(*x_priv, {std::move(msg->algorithm), *eph});
  if (!key) return runtime_error("classical_kex respond failed: " + key.error().to_string());
  const WipedArray<32> held(*key);
  crypto::secure_zero(*key);
  return session_key_json(held);
}

// ---------------------------------------------------------------------------------------------
// Content-key wrapping

std::expected<WipedArray<32>, Refusal> key32(std::string_view name, std::string_view text) {
  auto key = crypto::decode_b64_key32(text, name);
  if (!key) return value_error(std::move(key.error()));
  WipedArray<32> out(*key);
  crypto::secure_zero(*key);
  return out;
}

// Has no length rule, which suits the ciphertexts and ML-KEM keys. A caller that needs an exact
// size checks it afterwards, as nonce_of does.
std::expected<Bytes, Refusal> plain_b64(std::string_view name, std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return value_error(fmt::format("{} decode: {}", name, bytes.error().to_string()));
  return std::move(*bytes);
}

// Turns the envelope's nonce text into the fixed array the unwrap calls take. Sixteen base64
// characters without padding decode to 12 bytes and pass; text that decodes to 16 bytes is refused
// with "nonce must be 12 bytes, got 16".
std::expected<crypto::GcmNonce, Refusal> nonce_of(std::string_view text) {
  auto bytes = plain_b64("nonce_b64", text);
  if (!bytes) return std::unexpected(bytes.error());
  // Must come before the copy below: a longer input would write past the array, and a shorter one
  // would leave trailing zeros that pass for part of the nonce.
  if (bytes->size() != crypto::GcmNonce{}.size())
    return value_error(fmt::format("nonce must be 12 bytes, got {}", bytes->size()));
  crypto::GcmNonce nonce{};
  std::copy(bytes->begin(), bytes->end(), nonce.begin());
  return nonce;
}

// The envelope's members the unwrap needs, looked up in this order, each a string; the last of
// a repeated key counts, `algorithm` and other members are not read.
std::expected<std::vector<std::string>, Refusal> envelope_members(std::string_view wrap_json,
                                                                  std::initializer_list<std::string_view> names) {
  auto value = json::parse(wrap_json);
  if (!value) return value_error("wrap_json decode: " + value.error().to_string());
  std::vector<std::string> out;
  for (const std::string_view name : names) {
    const json::Value* member = value->find(name);
    // An absent member and one of another type, such as a number, give the same "missing" message.
    // The loop stops at the first such name, so only one is reported.
    if (!member || !member->is_string()) return value_error(fmt::format("wrap_json: missing {}", name));
    // Results keep the order of names, and callers index them by position: changing a caller's
    // list means changing its (*m)[i] uses too.
    out.push_back(member->as_string());
  }
  return out;
}

// The recipient key and the content key both pass key32, so a content key of any length but 32
// bytes is a ValueError. The members written below include the three that unwrap_dek_b64_body
// looks up by name.
std::expected<std::string, Refusal> wrap_dek_for_recipient_b64_body(EngineObject*, std::string recipient_x25519_pub_b64,
                                                                    std::string dek_b64) {
  auto pub = key32("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
  if (!pub) return std::unexpected(pub.error());
  auto dek = key32("dek_b64", dek_b64);
  if (!dek) return std::unexpected(dek.error());
  auto wrap = crypto::wrap_dek_for_recipient(*pub, *dek);
  if (!wrap) return runtime_error("key_grant wrap: " + wrap.error().to_string());
  json::Writer w;
  w.begin_object()
      .key("algorithm").string(crypto::KEY_GRANT_V1_ALGORITHM)
      .key("ciphertext_b64").string(b64(wrap->ciphertext))
      .key("ephemeral_public_key_b64").string(b64(wrap->ephemeral_public_key))
      .key("nonce_b64").string(b64(wrap->nonce))
      .end_object();
  return w.take();
}

// Reverses the wrap: private key first, then the envelope's members, then the operation. A
// malformed envelope is a ValueError; an envelope that decodes but that unwrap_dek refuses is a
// RuntimeError.
std::expected<std::string, Refusal> unwrap_dek_b64_body(EngineObject*, std::string recipient_x25519_priv_b64,
                                                        std::string wrap_json) {
  auto priv = key32("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
  if (!priv) return std::unexpected(priv.error());
  auto m = envelope_members(wrap_json, {"ephemeral_public_key_b64", "nonce_b64", "ciphertext_b64"});
  if (!m) return std::unexpected(m.error());
  auto eph = key32("ephemeral_public_key_b64", (*m)[0]);
  if (!eph) return std::unexpected(eph.error());
  auto nonce = nonce_of((*m)[1]);
  if (!nonce) return std::unexpected(nonce.error());
  auto ct = plain_b64("ciphertext_b64", (*m)[2]);
  if (!ct) return std::unexpected(ct.error());
  // The braces fill the wrap by position: ephemeral key, nonce, ciphertext.
  auto dek = crypto::unwrap_dek(*priv, {*eph, *nonce, std::move(*ct)});
  if (!dek) return runtime_error("key_grant unwrap: " + dek.error().to_string());
  // Same handover as for session keys: the content key is copied into a wiping array and the
  // result's own copy is cleared before the base64 is made.
  const WipedArray<32> held(*dek);
  crypto::secure_zero(*dek);
  return b64(held);
}

// Differs from the first version by the ML-KEM public key, whose length this layer does not check,
// and by the envelope it writes: ml_kem_ciphertext_b64 is added and the ephemeral key is called
// ephemeral_x25519_public_key_b64. A first-version envelope is thus refused by the second unwrap
// for a missing member.
std::expected<std::string, Refusal> wrap_dek_for_recipient_v2_b64_body(EngineObject*, std::string recipient_x25519_pub_b64,
                                                                       std::string recipient_ml_kem_pub_b64,
                                                                       std::string dek_b64) {
  auto pub = key32("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
  if (!pub) return std::unexpected(pub.error());
  auto kem_pub = plain_b64("recipient_ml_kem_pub_b64", recipient_ml_kem_pub_b64);
  if (!kem_pub) return std::unexpected(kem_pub.error());
  auto dek = key32("dek_b64", dek_b64);
  if (!dek) return std::unexpected(dek.error());
  auto wrap = crypto::wrap_dek_for_recipient_v2(*pub, *kem_pub, *dek);
  if (!wrap) return runtime_error("key_grant v2 wrap: " + wrap.error().to_string());
  json::Writer w(2048);
  w.begin_object()
      .key("algorithm").string(crypto::KEY_GRANT_V2_ALGORITHM)
      .key("ciphertext_b64").string(b64(wrap->ciphertext))
      .key("ephemeral_x25519_public_key_b64").string(b64(wrap->ephemeral_x25519_public_key))
      .key("ml_kem_ciphertext_b64").string(b64(wrap->ml_kem_ciphertext))
      .key("nonce_b64").string(b64(wrap->nonce))
      .end_object();
  return w.take();
}

// Both private keys are decoded, and so under wiping owners, before the envelope is parsed. The
// envelope list has four names here, which puts the nonce at index 2 and the ciphertext at 3, one
// further than in the first version.
std::expected<std::string, Refusal> unwrap_dek_v2_b64_body(EngineObject*, std::string recipient_x25519_priv_b64,
                                                           std::string recipient_ml_kem_priv_b64,
                                                           std::string recipient_ml_kem_pub_b64, std::string wrap_json) {
  auto priv = key32("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
  if (!priv) return std::unexpected(priv.error());
  auto kem_priv = plain_b64("recipient_ml_kem_priv_b64", recipient_ml_kem_priv_b64);
  if (!kem_priv) return std::unexpected(kem_priv.error());
  const Secret kem_secret(std::move(*kem_priv));
  auto kem_pub = plain_b64("recipient_ml_kem_pub_b64", recipient_ml_kem_pub_b64);
  if (!kem_pub) return std::unexpected(kem_pub.error());
  auto m = envelope_members(wrap_json,
                            {"ephemeral_x25519_public_key_b64", "ml_kem_ciphertext_b64", "nonce_b64", "ciphertext_b64"});
  if (!m) return std::unexpected(m.error());
  auto eph = key32("ephemeral_x25519_public_key_b64", (*m)[0]);
  if (!eph) return std::unexpected(eph.error());
  auto kem_ct = plain_b64("ml_kem_ciphertext_b64", (*m)[1]);
  if (!kem_ct) return std::unexpected(kem_ct.error());
  auto nonce = nonce_of((*m)[2]);
  if (!nonce) return std::unexpected(nonce.error());
  auto ct = plain_b64("ciphertext_b64", (*m)[3]);
  if (!ct) return std::unexpected(ct.error());
  // Positional again, with the ML-KEM ciphertext between the ephemeral key and the nonce.
  auto dek = crypto::unwrap_dek_v2(*priv, kem_secret.bytes(), *kem_pub, {*eph, std::move(*kem_ct), *nonce, std::move(*ct)});
  if (!dek) return runtime_error("key_grant v2 unwrap: " + dek.error().to_string());
  const WipedArray<32> held(*dek);
  crypto::secure_zero(*dek);
  return b64(held);
}

// The rows take bodies that return a Python object; these return values or refusals.
template <auto F>
struct Raising;
// Matches a function pointer and takes its argument types apart, so call has the same parameter
// list as the body and the binding can see the Python arguments in it. A body whose first
// parameter is not EngineObject* does not match and fails to compile.
template <class R, class... A, R (*F)(EngineObject*, A...)>
struct Raising<F> {
  static PyObject* call(EngineObject* self, A... args) { return result_to_py(F(self, std::move(args)...)); }
};

}  // namespace

// A macro rather than a constant because the rows join it to neighbouring string literals, which
// the language does only for literals. The leading space separates it from the sentence before; it
// is undefined again after the table.
#define RODAD_KEX_NOTE                                                                                        \
  " The exchange is one message and authenticates no initiator: anyone who knows the recipient's public " \
  "keys can produce a handshake, so callers sign the handshake message when they need to know who sent it."

// Each body goes through Raising, because these rows expect a function that returns a Python
// object. The rows are marked unchecked, which fits bodies that never touch their engine argument;
// one that starts to use the engine should not keep that mark. No empty closing row is added here,
// though CPython needs one at the end of a method table.
std::vector<PyMethodDef> engine_key_exchange_methods() {
  return {
      RODAD_METHOD_RETURNING(Engine, initiate_hybrid_kex_b64,
                   "$self, recipient_x25519_pub_b64, recipient_mlkem768_pub_b64",
                   "str",
                   "Start a hybrid X25519 + ML-KEM-768 key exchange with a recipient's public keys (standard "
                   "base64). Returns JSON {algorithm, x25519_ephemeral_pub_b64, mlkem768_ciphertext_b64, "
                   "session_key_b64}; keep session_key_b64 and send the peer only the other members." RODAD_KEX_NOTE,
                   Raising<initiate_hybrid_kex_body>::call, unchecked),
      RODAD_METHOD_RETURNING(Engine, respond_hybrid_kex_b64,
                   "$self, recipient_x25519_priv_b64, recipient_mlkem768_priv_b64, recipient_mlkem768_pub_b64, "
                   "handshake_msg_json", "str",
                   "Derive the session key of a hybrid handshake with the recipient's private keys and its "
                   "ML-KEM-768 public key (the 64-byte seed-form private key). Returns JSON {session_key_b64}; "
                   "wrong keys or a changed message give another key, not an error." RODAD_KEX_NOTE
                   "\n\nhandshake_msg_json: a HybridHandshakeMsgB64 object — required: algorithm, "
                   "x25519_ephemeral_pub_b64, mlkem768_ciphertext_b64 (other members, such as an initiation's "
                   "session key, are ignored).",
                   Raising<respond_hybrid_kex_body>::call, unchecked),
      RODAD_METHOD_RETURNING(Engine, initiate_classical_kex_b64, "$self, recipient_x25519_pub_b64", "str",
                   "Start an X25519-only key exchange, for peers without an ML-KEM-768 key. Returns JSON "
                   "{algorithm, x25519_ephemeral_pub_b64, session_key_b64}; keep session_key_b64." RODAD_KEX_NOTE,
                   Raising<initiate_classical_kex_body>::call, unchecked),
      RODAD_METHOD_RETURNING(Engine, respond_classical_kex_b64, "$self, recipient_x25519_priv_b64, handshake_msg_json",
                   "str",
                   "Derive the session key of a classical handshake with the recipient's X25519 private key. "
                   "Returns JSON {session_key_b64}." RODAD_KEX_NOTE
                   "\n\nhandshake_msg_json: a ClassicalHandshakeMsgB64 object — required: algorithm, "
                   "x25519_ephemeral_pub_b64 (other members are ignored).",
                   Raising<respond_classical_kex_body>::call, unchecked),
      RODAD_METHOD_RETURNING(Engine, wrap_dek_for_recipient_b64, "$self, recipient_x25519_pub_b64, dek_b64", "str",
                   "Wrap a 32-byte content key for an X25519 recipient; returns the KeyGrantWrap JSON.",
                   Raising<wrap_dek_for_recipient_b64_body>::call, unchecked),
      RODAD_METHOD_RETURNING(Engine, unwrap_dek_b64, "$self, recipient_x25519_priv_b64, wrap_json", "str",
                   "Open a KeyGrantWrap with the recipient's X25519 private key; returns the content key in "
                   "base64."
                   "\n\nwrap_json: a KeyGrantWrap object — required: ephemeral_public_key_b64, nonce_b64, "
                   "ciphertext_b64 (as wrap_dek_for_recipient_b64 gives it).",
                   Raising<unwrap_dek_b64_body>::call, unchecked),
      RODAD_METHOD_RETURNING(Engine, wrap_dek_for_recipient_v2_b64,
                   "$self, recipient_x25519_pub_b64, recipient_ml_kem_pub_b64, dek_b64", "str",
                   "Wrap a 32-byte content key for a hybrid X25519 + ML-KEM-768 recipient; returns the "
                   "KeyGrantWrapV2 JSON.",
                   Raising<wrap_dek_for_recipient_v2_b64_body>::call, unchecked),
      RODAD_METHOD_RETURNING(Engine, unwrap_dek_v2_b64,
                   "$self, recipient_x25519_priv_b64, recipient_ml_kem_priv_b64, recipient_ml_kem_pub_b64, wrap_json",
                   "str",
                   "Open a KeyGrantWrapV2 with the recipient's private keys and its ML-KEM-768 public key; "
                   "returns the content key in base64."
                   "\n\nwrap_json: a KeyGrantWrapV2 object — required: ephemeral_x25519_public_key_b64, "
                   "ml_kem_ciphertext_b64, nonce_b64, ciphertext_b64 (as wrap_dek_for_recipient_v2_b64 gives "
                   "it).",
                   Raising<unwrap_dek_v2_b64_body>::call, unchecked),
  };
}

#undef RODAD_KEX_NOTE

}  // namespace rodad::ffi
