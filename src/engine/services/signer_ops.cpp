#include "engine/services/signer_ops.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <optional>

#include "engine/services/op_text.h"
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

std::expected<SignerOp, json::ParseError> decode_op(const json::Value& v, std::string_view text) {
  constexpr auto origin = json::Origin::text;
  // Externally tagged: an object with the operation's name as its only key. Every operation
  // carries a fields record, so a bare name is never one.
  if (v.is_string()) {
    if (std::find(OP_NAMES.begin(), OP_NAMES.end(), v.as_string()) == OP_NAMES.end())
      return std::unexpected(json::unknown_variant(v.as_string(), OP_NAMES, v.span().end));
    return std::unexpected(json::ParseError("invalid type: unit variant, expected struct variant"));
  }
  if (!v.is_object()) return std::unexpected(json::ParseError("expected value", v.span().begin));
  if (v.members().empty()) return std::unexpected(json::ParseError("expected value", v.span().end));
  const auto& [name, fields] = v.members().front();
  const auto it = std::find(OP_NAMES.begin(), OP_NAMES.end(), name);
  if (it == OP_NAMES.end()) return std::unexpected(json::unknown_variant(name, OP_NAMES, fields.span().key_end));
  SignerOp op{static_cast<SignerOp::Kind>(it - OP_NAMES.begin()), {}};
  // The shared record reader puts "struct " before the name: "struct variant SignerOp::Sign".
  const std::string variant = "variant SignerOp::" + std::string(name);
  if (op.kind == SignerOp::Kind::Sign || op.kind == SignerOp::Kind::PqcSign) {
    auto read = json::decode_struct<DataFields>(fields, variant, DATA_FIELDS, origin);
    if (!read) return std::unexpected(read.error());
    op.data = std::move(read->data);
  } else {
    auto read = json::decode_struct<NoFields>(fields, variant, {}, origin);
    if (!read) return std::unexpected(read.error());
  }
  // One operation per text: a second member is refused where its comma stands.
  if (v.members().size() > 1)
    return std::unexpected(json::ParseError("expected value", position_after(text, skip_space(text, byte_after(text, fields.span().end)) + 1)));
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

// What a capsule's `data` holds: the identities and the process of the engine they belong to.
struct SignerData {
  KeyringSignerHandle handle;
  uint32_t engine_pid;
};

void answer(SignerResultCallback callback, void* ctx, std::string_view result) {
  callback(ctx, reinterpret_cast<const uint8_t*>(result.data()), result.size());
}

class SignerTask {
 public:
  SignerTask(KeyringSignerHandle handle, uint32_t engine_pid, std::expected<SignerOp, json::ParseError> op,
             SignerResultCallback callback, void* ctx)
      : handle_(std::move(handle)), engine_pid_(engine_pid), op_(std::move(op)), callback_(callback), ctx_(ctx) {}

  void run() {
    if (done_) return;
    done_ = true;
    // A forked child must not drive the parent's signers (a TPM session, the parent's keys).
    if (used_across_fork(engine_pid_)) return answer(callback_, ctx_, FORK_ERROR_RESULT);
    std::string result;
    // Nothing may unwind into the consumer's runtime: a native failure becomes the answer.
    try {
      result = run_signer_op(handle_, op_);
    } catch (const std::exception& e) {
      result = err_result(e.what());
    } catch (...) {
      result = err_result("(opaque panic payload)");
    }
    answer(callback_, ctx_, result);
  }

  // Released unrun. In the engine's process that is a runtime shutting down, and the consumer
  // hears nothing; in a forked child it is the executor refusing the task, and the consumer gets
  // the fork answer rather than waiting for a callback that cannot come.
  void release() {
    if (!done_ && used_across_fork(engine_pid_)) run();
  }

 private:
  KeyringSignerHandle handle_;
  uint32_t engine_pid_;
  std::expected<SignerOp, json::ParseError> op_;
  SignerResultCallback callback_;
  void* ctx_;
  bool done_ = false;
};

void destroy_task(void* task) {
  auto* t = static_cast<SignerTask*>(task);
  t->release();
  t->~SignerTask();
}

uint8_t poll_task(void* task, void*) {
  static_cast<SignerTask*>(task)->run();
  return 0;
}

constexpr TaskVTable kTaskVTable{destroy_task, sizeof(SignerTask), alignof(SignerTask), poll_task};

// Never fails towards the consumer: every problem with the operation is reported through the
// callback once the task runs. The executor frees both cells with free(): the task object after
// its destroy entry, the cell at spawn.
TaskOpaque* signer_build_op(void* data, const uint8_t* op_json, uint64_t op_json_len, SignerResultCallback callback,
                            void* ctx) noexcept {
  const auto& signer = *static_cast<const SignerData*>(data);
  void* storage = std::malloc(sizeof(SignerTask));
  auto* cell = static_cast<TaskOpaque*>(std::malloc(sizeof(TaskOpaque)));
  // The engine cannot go on without memory, and a null task is no answer the consumer expects.
  if (!storage || !cell) std::abort();
  // In a forked child the text is not even read: the task only carries the fork answer.
  if (used_across_fork(signer.engine_pid)) {
    cell->task = new (storage)
        SignerTask({}, signer.engine_pid, std::unexpected(json::ParseError("")), callback, ctx);
  } else {
    cell->task = new (storage)
        SignerTask(signer.handle, signer.engine_pid,
                   parse_signer_op(std::string_view(reinterpret_cast<const char*>(op_json), op_json_len)), callback,
                   ctx);
  }
  cell->vtable = &kTaskVTable;
  return cell;
}

void signer_drop(void* data) noexcept { delete static_cast<SignerData*>(data); }

constexpr SignerVTable kVTable{SIGNER_ABI_VERSION, 0, signer_build_op, signer_drop};

}  // namespace

const SignerVTable& signer_vtable() { return kVTable; }

Signer* new_signer(KeyringSignerHandle handle, uint32_t engine_pid) {
  return new Signer{new SignerData{std::move(handle), engine_pid}, &kVTable};
}

std::expected<SignerOp, json::ParseError> parse_signer_op(std::string_view text) {
  // A value nested too deep for the reader is refused only where the operation reads it; one under
  // a key that is no field is skipped whatever its depth.
  auto value = json::parse(text, json::Deep::defer);
  if (!value) return std::unexpected(value.error());
  return decode_op(*value, text);
}

std::string run_signer_op(const KeyringSignerHandle& handle, const std::expected<SignerOp, json::ParseError>& op) {
  if (!op) return err_result("signer op parse failure: " + op.error().to_string());
  switch (op->kind) {
    case SignerOp::Kind::Sign:
      // Any module in the process may ask for signatures: each one is on record, the bytes are not.
      log::event(log::Level::debug, kLogTarget, "signer op Sign",
                 {{"key_id", handle.key_id}, {"data_len", std::to_string(op->data.size())}});
      return result_of("Signature", handle.signer->sign(op->data));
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
