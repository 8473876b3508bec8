#include "engine/services/signer_ops.h"

#include <algorithm>
#include <array>
#include <optional>

#include "engine/services/op_task.h"
#include "engine/services/op_text.h"
#include "engine/signing.h"
#include "json/decode.h"
#include "json/writer.h"
#include "logging/log.h"

namespace rodad::engine::services {
namespace {

constexpr std::string_view kLogTarget = "rodad_ovizara::signer_ops";

constexpr std::array<std::string_view, 5> OP_NAMES = {"Sign", "PqcSign", "PublicKey", "PqcPublicKey", "KeyId"};

struct DataFields {
  std::vector<std::uint8_t> data;
};
constexpr json::Field<DataFields> DATA_FIELDS[] = {
    {"data", true, [](const json::Value& v, json::Origin o, DataFields& into) -> std::expected<void, json::DecodeError> {
       auto bytes = json::read_bytes(v, o);
       if (!bytes) return std::unexpected(bytes.error());
       into.data = std::move(*bytes);
       return {};
     }}};

struct NoFields {};

// The fields of the operation `kind`: `data` for the two signing operations, none for the others.
std::expected<SignerOp, json::ParseError> decode_fields(SignerOp::Kind kind, const json::Value& fields) {
  constexpr auto origin = json::Origin::text;
  SignerOp op{kind, {}};
  // The shared record reader puts "struct " before the name: "struct variant SignerOp::Sign".
  const std::string variant = "variant SignerOp::" + std::string(OP_NAMES[static_cast<size_t>(kind)]);
  if (kind == SignerOp::Kind::Sign || kind == SignerOp::Kind::PqcSign) {
    auto read = json::decode_struct<DataFields>(fields, variant, DATA_FIELDS, origin);
    if (!read) return std::unexpected(read.error());
    op.data = std::move(read->data);
  } else {
    auto read = json::decode_struct<NoFields>(fields, variant, {}, origin);
    if (!read) return std::unexpected(read.error());
  }
  return op;
}

// `SignerOpResult` as compact JSON: one member named after the variant. The writer cannot fail.
std::string err_result(std::string_view text) { return op_err_result(text); }

// Bytes, or null for the "Maybe" variants when there is no ML-DSA-65 signer.
std::string bytes_result(std::string_view variant, const std::optional<keyring::Bytes>& bytes) {
  json::Writer w(128);
  w.begin_object().key(variant);
  if (bytes)
    w.bytes(*bytes);
  else
    w.null();
  w.end_object();
  return w.take();
}

// A signer's answer: the keyring error's own text on failure.
std::string result_of(std::string_view variant, const std::expected<keyring::Bytes, keyring::KeyringError>& r) {
  if (!r) return err_result(r.error().to_string());
  return bytes_result(variant, *r);
}

// What a capsule's `data` holds: the identities and the process of the engine they belong to.
struct SignerData {
  KeyringSignerHandle handle;
  uint32_t engine_pid;
};

// One Signer operation with the identities it runs on.
struct SignerWork {
  KeyringSignerHandle handle;
  std::expected<SignerOp, json::ParseError> op;
  std::string operator()() const { return run_signer_op(handle, op); }
};

// Never fails towards the consumer: every problem with the operation is reported through the
// callback once the task runs.
TaskOpaque* signer_build_op(void* data, const uint8_t* op_json, uint64_t op_json_len, SignerResultCallback callback,
                            void* ctx) noexcept {
  const auto& signer = *static_cast<const SignerData*>(data);
  return new_op_task<SignerWork>(
      signer.engine_pid,
      [&] {
        return SignerWork{signer.handle,
                          parse_signer_op(std::string_view(reinterpret_cast<const char*>(op_json), op_json_len))};
      },
      callback, ctx);
}

void signer_drop(void* data) noexcept { delete static_cast<SignerData*>(data); }

constexpr SignerVTable kVTable{SIGNER_ABI_VERSION, 0, signer_build_op, signer_drop};

}  // namespace

const SignerVTable& signer_vtable() { return kVTable; }

Signer* new_signer(KeyringSignerHandle handle, uint32_t engine_pid) {
  return new Signer{new SignerData{std::move(handle), engine_pid}, &kVTable};
}

std::expected<SignerOp, json::ParseError> parse_signer_op(std::string_view text) {
  auto read = read_op_text(text, OP_NAMES);
  if (!read) return std::unexpected(read.error());
  return settle_op_text(*read, decode_fields(static_cast<SignerOp::Kind>(read->variant), read->fields));
}

std::string run_signer_op(const KeyringSignerHandle& handle, const std::expected<SignerOp, json::ParseError>& op) {
  if (!op) return err_result("signer op parse failure: " + op.error().to_string());
  switch (op->kind) {
    case SignerOp::Kind::Sign:
      // Any module in the process may ask for signatures: each one is on record, the bytes are not.
      log::event(log::Level::debug, kLogTarget, "signer op Sign",
                 {{"key_id", handle.key_id}, {"data_len", std::to_string(op->data.size())}});
      if (auto refusal = raw_signing_refusal(op->data, Half::classical)) return err_result(*refusal);
      return result_of("Signature", handle.signer->sign(op->data));
    case SignerOp::Kind::PqcSign:
      if (!handle.pqc_signer) return bytes_result("MaybeSignature", std::nullopt);
      if (auto refusal = raw_signing_refusal(op->data, Half::post_quantum)) return err_result(*refusal);
      return result_of("MaybeSignature", handle.pqc_signer->sign(op->data));
    case SignerOp::Kind::PublicKey: return result_of("PublicKey", handle.signer->public_key());
    case SignerOp::Kind::PqcPublicKey:
      if (!handle.pqc_signer) return bytes_result("MaybePublicKey", std::nullopt);
      return result_of("MaybePublicKey", handle.pqc_signer->public_key());
    case SignerOp::Kind::KeyId: break;
  }
  json::Writer w(128);
  w.begin_object().key("KeyId").string(handle.key_id).end_object();
  return w.take();
}

}  // namespace rodad::engine::services
