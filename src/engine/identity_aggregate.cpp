#include "engine/identity_aggregate.h"

#include <chrono>

#include <fmt/format.h>

#include "common/time.h"
#include "content_kem/content_kem.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "engine/local_signer.h"
#include "json/writer.h"

namespace rodad::engine {
namespace {

constexpr std::string_view kDomainTag = "LocalIdentityAggregate:v1.0";

errors::BlobError refused(std::string text) { return errors::blob::Backend{std::move(text)}; }

void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void append_role(std::string& out, std::string_view label, const std::optional<std::string>& value) {
  out.append(label).push_back('\0');
  if (!value) {
    out.push_back('\0');
    return;
  }
  out.push_back('\x01');
  append_le(out, value->size(), 8);
  out.append(*value);
}

// The transport pair: both or neither, each standard base64 of 32 bytes. Judged before the content
// KEM identity is loaded, which mints and stores it on first use: a refusal stores nothing.
std::expected<void, errors::BlobError> check_transport_form(const AggregateInput& in) {
  if (in.transport_x25519_b64.has_value() != in.transport_ed25519_b64.has_value())
    return std::unexpected(refused(
        "local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one of "
        "transport_x25519_b64 / transport_ed25519_b64)"));
  if (!in.transport_x25519_b64) return {};
  for (auto [name, text] : {std::pair{"transport x25519", &*in.transport_x25519_b64},
                            std::pair{"transport ed25519", &*in.transport_ed25519_b64}}) {
    auto decoded = crypto::base64_decode(*text);
    if (!decoded)
      return std::unexpected(
          refused(fmt::format("local_identity_aggregate: {} base64: {}", name, decoded.error().to_string())));
    if (decoded->size() != 32)
      return std::unexpected(
          refused(fmt::format("local_identity_aggregate: {} is {} bytes, expected 32", name, decoded->size())));
  }
  return {};
}

// Never the content KEM's X25519 key (one key serving two protocols would let either be turned
// against the other). A key freshly minted cannot equal one given before, so this refusal comes
// only where the identity was stored already.
std::expected<void, errors::BlobError> check_transport_distinct(const AggregateInput& in,
                                                                const std::string& content_x25519) {
  if (in.transport_x25519_b64 && *in.transport_x25519_b64 == content_x25519)
    return std::unexpected(refused(
        "local_identity_aggregate: RET-transport x25519 equals the content-KEM x25519 — cross-protocol key reuse "
        "(ZDT §5.6.8.8.2)"));
  return {};
}

}  // namespace

std::string aggregate_identity_hash(const LocalIdentityAggregate& a) {
  std::string input;
  input.reserve(4600);
  input.append(kDomainTag).push_back('\0');
  append_le(input, a.aggregate_version, 4);
  append_role(input, "sign.ed25519", a.ed25519_pubkey_b64);
  append_role(input, "sign.ml_dsa_65", a.ml_dsa_65_pubkey_b64);
  append_role(input, "ret.x25519", a.reticulum_x25519_pubkey_b64);
  append_role(input, "ret.ed25519", a.reticulum_ed25519_pubkey_b64);
  append_role(input, "kem.x25519", a.content_x25519_pubkey_b64);
  append_role(input, "kem.ml_kem_768", a.content_ml_kem_768_pubkey_b64);
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(input)));
}

std::expected<LocalIdentityAggregate, AggregateError> build_local_identity_aggregate(const Handle& h,
                                                                                    AggregateInput in) {
  LocalIdentityAggregate a;
  if (h.local_signer) {
    auto pqc = pqc_public_key_b64(*h.local_signer);
    if (!pqc) return std::unexpected(std::move(pqc.error()));
    a.ml_dsa_65_pubkey_b64 = std::move(*pqc);
  }
  if (auto ok = check_transport_form(in); !ok) return std::unexpected(std::move(ok.error()));
  auto content = content_kem::load_or_init_content_kem_identity(h.backend);
  if (!content) return std::unexpected(std::move(content.error()));
  if (auto ok = check_transport_distinct(in, content->x25519_b64); !ok) return std::unexpected(std::move(ok.error()));
  const auto now = time::now();
  a.key_id = std::move(in.key_id);
  a.pqc_key_id = std::move(in.pqc_key_id);
  a.ed25519_pubkey_b64 = std::move(in.ed25519_pubkey_b64);
  a.reticulum_x25519_pubkey_b64 = std::move(in.transport_x25519_b64);
  a.reticulum_ed25519_pubkey_b64 = std::move(in.transport_ed25519_b64);
  a.content_x25519_pubkey_b64 = std::move(content->x25519_b64);
  a.content_ml_kem_768_pubkey_b64 = std::move(content->ml_kem_768_b64);
  a.identity_hash = aggregate_identity_hash(a);
  a.evaluated_at_unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return a;
}

std::string encode_json(const LocalIdentityAggregate& a) {
  json::Writer w(8192);
  auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v);
    else w.null();
  };
  w.begin_object();
  w.key("aggregate_version").unsigned_integer(a.aggregate_version);
  w.key("key_id").string(a.key_id);
  opt("pqc_key_id", a.pqc_key_id);
  w.key("ed25519_pubkey_b64").string(a.ed25519_pubkey_b64);
  opt("ml_dsa_65_pubkey_b64", a.ml_dsa_65_pubkey_b64);
  opt("reticulum_x25519_pubkey_b64", a.reticulum_x25519_pubkey_b64);
  opt("reticulum_ed25519_pubkey_b64", a.reticulum_ed25519_pubkey_b64);
  w.key("content_x25519_pubkey_b64").string(a.content_x25519_pubkey_b64);
  w.key("content_ml_kem_768_pubkey_b64").string(a.content_ml_kem_768_pubkey_b64);
  w.key("did_key").null();
  w.key("identity_hash").string(a.identity_hash);
  w.key("evaluated_at_unix_ms").integer(a.evaluated_at_unix_ms);
  w.end_object();
  return w.take();
}

}  // namespace rodad::engine
