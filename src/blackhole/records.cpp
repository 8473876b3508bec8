/*
 * Gives the deny-list's values the forms in which they are checked, hashed, listed and stored. The
 * two checks stand before any store is reached; the stores then call `blackhole_row_hash` on each
 * upsert, and the records they read back are what `blackhole_list_json` renders. The results
 * depend on the arguments alone.
 */
#include "blackhole/records.h"

#include <fmt/format.h>

#include "codec/row_hash.h"
#include "common/rfc3339_error.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "json/writer.h"

namespace rodad::blackhole {

namespace f = errors::federation;

std::string blackhole_list_json(const std::vector<BlackholeRecord>& rules) {
  json::Writer w(64 + rules.size() * 160);
  w.begin_array();
  for (const auto& r : rules) {
    w.begin_object();
    w.key("identity_hash");
    codec::serialize_base64_bytes(w, r.identity_hash);
    if (r.until) w.key("until").string(codec::timestamp_text(*r.until));
    if (r.reason) w.key("reason").string(*r.reason);
    w.key("added_at").string(codec::timestamp_text(r.added_at));
    w.key("hits").integer(r.hits);
    w.key("vazariv_row_hash").string(r.vazariv_row_hash);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string blackhole_row_hash(crypto::ByteView identity_hash, const std::optional<Instant>& until,
                               const std::optional<std::string>& reason, Instant added_at) {
  using json::Value;
  Value preimage = Value::object();
  // Hashes already in a database were made from these keys and encodings; a change to either makes
  // them fail a recomputation.
  preimage.set("added_at", codec::timestamp_value(added_at));
  preimage.set("identity_hash", Value::from_string(crypto::base64_encode(identity_hash)));
  // An empty reason still sets its key, so it does not hash like an absent one.
  if (reason) preimage.set("reason", Value::from_string(*reason));
  if (until) preimage.set("until", codec::timestamp_value(*until));
  return codec::row_hash_of_value(std::move(preimage));
}

std::expected<void, FederationError> check_identity_hash(crypto::ByteView identity_hash) {
  if (identity_hash.size() == IDENTITY_HASH_LEN) return {};
  return std::unexpected(FederationError(f::InvalidArgument{
      fmt::format("identity_hash must be {} bytes, got {}", IDENTITY_HASH_LEN, identity_hash.size())}));
}

std::expected<void, FederationError> check_reason(const std::optional<std::string>& reason) {
  if (!reason || reason->find('\0') == std::string::npos) return {};
  return std::unexpected(FederationError(f::InvalidArgument{"reason must not contain a NUL character"}));
}

std::string sqlite_time_text(Instant t) {
  return time::format_rfc3339(t, time::Suffix::plus_zero, time::Fraction::grouped);
}

std::expected<Instant, std::string> parse_instant_arg(std::string_view text, bool unicode_minus) {
  if (auto t = time::parse_rfc3339(text)) return *t;
  // U+2212 is accepted only as the sign of the offset, which is the last six characters.
  constexpr std::string_view kMinus = "\u2212";
  // U+2212 takes three bytes in UTF-8, so the sign and HH:MM are the last eight bytes: a text
  // ending in `−05:00` is read again with `-05:00`.
  if (unicode_minus && text.size() >= kMinus.size() + 5 &&
      text.substr(text.size() - kMinus.size() - 5, kMinus.size()) == kMinus) {
    std::string ascii(text.substr(0, text.size() - kMinus.size() - 5));
    ascii += '-';
    ascii += text.substr(text.size() - 5);
    if (auto t = time::parse_rfc3339(ascii)) return *t;
  }
  // The error describes the text as the caller gave it, not the rewritten copy.
  return std::unexpected(time::rfc3339_error_text(text));
}

}  // namespace rodad::blackhole
