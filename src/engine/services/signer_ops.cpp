#include "engine/services/signer_ops.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <optional>

#include <unistd.h>

#include "json/decode.h"
#include "json/writer.h"

namespace rodad::engine::services {
namespace {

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

std::expected<SignerOp, json::ParseError> decode_op(const json::Value& v) {
  constexpr auto origin = json::Origin::text;
  // Externally tagged: an object with the operation's name as its only key. A bare name is a
  // unit variant, and every operation here carries a fields record.
  if (v.is_string()) {
    if (std::find(OP_NAMES.begin(), OP_NAMES.end(), v.as_string()) == OP_NAMES.end())
      return std::unexpected(json::unknown_variant(v.as_string(), OP_NAMES, v.span().end));
    return std::unexpected(json::ParseError("invalid type: unit variant, expected struct variant", v.span().end));
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "enum SignerOp", origin));
  if (v.members().size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key", origin));
  const auto& [name, fields] = v.members().front();
  const auto it = std::find(OP_NAMES.begin(), OP_NAMES.end(), name);
  if (it == OP_NAMES.end()) return std::unexpected(json::unknown_variant(name, OP_NAMES, fields.span().key_end));
  SignerOp op{static_cast<SignerOp::Kind>(it - OP_NAMES.begin()), {}};
  // The shared record reader puts "struct " before the name: "struct variant SignerOp::Sign".
  if (op.kind == SignerOp::Kind::Sign || op.kind == SignerOp::Kind::PqcSign) {
    auto read = json::decode_struct<DataFields>(fields, "variant SignerOp::" + std::string(name), DATA_FIELDS, origin);
    if (!read) return std::unexpected(read.error());
    op.data = std::move(read->data);
  } else {
    auto read = json::decode_struct<NoFields>(fields, "variant SignerOp::" + std::string(name), {}, origin);
    if (!read) return std::unexpected(read.error());
  }
  return op;
}

// `SignerOpResult` as compact JSON: one member named after the variant. The writer cannot fail.
std::string err_result(std::string_view text) {
  json::Writer w(128);
  w.begin_object().key("Err").string(text).end_object();
  return w.take();
}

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

// What a capsule's `data` holds: the identities and the process that built the capsule.
struct SignerData {
  KeyringSignerHandle handle;
  pid_t pid;
};

class SignerTask {
 public:
  SignerTask(KeyringSignerHandle handle, pid_t pid, std::expected<SignerOp, json::ParseError> op,
             SignerResultCallback callback, void* ctx)
      : handle_(std::move(handle)), pid_(pid), op_(std::move(op)), callback_(callback), ctx_(ctx) {}

  void run() {
    if (done_) return;
    done_ = true;
    std::string result;
    // Nothing may unwind into the consumer's runtime: a native failure becomes the answer.
    try {
      // A forked child must not drive the parent's signers (a TPM session, the parent's keys).
      if (::getpid() != pid_) result = err_result("signer op refused: capsule used across fork");
      else result = run_signer_op(handle_, op_);
    } catch (const std::exception& e) {
      result = err_result(e.what());
    } catch (...) {
      result = err_result("(opaque panic payload)");
    }
    callback_(ctx_, reinterpret_cast<const uint8_t*>(result.data()), result.size());
  }

 private:
  KeyringSignerHandle handle_;
  pid_t pid_;
  std::expected<SignerOp, json::ParseError> op_;
  SignerResultCallback callback_;
  void* ctx_;
  bool done_ = false;
};

void destroy_task(void* task) { static_cast<SignerTask*>(task)->~SignerTask(); }

uint8_t poll_task(void* task, void*) {
  static_cast<SignerTask*>(task)->run();
  return 0;
}

constexpr TaskVTable kTaskVTable{destroy_task, sizeof(SignerTask), alignof(SignerTask), poll_task};

// Never fails towards the consumer: every problem with the operation is reported through the
// callback once the task runs. Only an exhausted heap gives a null task.
TaskOpaque* signer_build_op(void* data, const uint8_t* op_json, uint64_t op_json_len, SignerResultCallback callback,
                            void* ctx) noexcept {
  try {
    const auto& signer = *static_cast<const SignerData*>(data);
    auto op = parse_signer_op(std::string_view(reinterpret_cast<const char*>(op_json), op_json_len));
    // The executor frees both cells with free(): the task after its destroy entry, the cell at spawn.
    void* storage = std::malloc(sizeof(SignerTask));
    auto* cell = static_cast<TaskOpaque*>(std::malloc(sizeof(TaskOpaque)));
    if (!storage || !cell) {
      std::free(storage);
      std::free(cell);
      return nullptr;
    }
    try {
      cell->task = new (storage) SignerTask(signer.handle, signer.pid, std::move(op), callback, ctx);
    } catch (...) {
      std::free(storage);
      std::free(cell);
      return nullptr;
    }
    cell->vtable = &kTaskVTable;
    return cell;
  } catch (...) {
    return nullptr;
  }
}

void signer_drop(void* data) noexcept { delete static_cast<SignerData*>(data); }

constexpr SignerVTable kVTable{SIGNER_ABI_VERSION, 0, signer_build_op, signer_drop};

}  // namespace

const SignerVTable& signer_vtable() { return kVTable; }

Signer* new_signer(KeyringSignerHandle handle) {
  return new Signer{new SignerData{std::move(handle), ::getpid()}, &kVTable};
}

std::expected<SignerOp, json::ParseError> parse_signer_op(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return decode_op(*value);
}

std::string run_signer_op(const KeyringSignerHandle& handle, const std::expected<SignerOp, json::ParseError>& op) {
  if (!op) return err_result("signer op parse failure: " + op.error().to_string());
  switch (op->kind) {
    case SignerOp::Kind::Sign: return result_of("Signature", handle.signer->sign(op->data));
    case SignerOp::Kind::PqcSign:
      if (!handle.pqc_signer) return bytes_result("MaybeSignature", std::nullopt);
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
