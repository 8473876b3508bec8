/*
 * Decodes and checks the payloads of takedown notices and key grants before a store writes their
 * index columns. A payload goes through shape decoding first, then field checks in a fixed order,
 * and the first fault found ends the check, so the order decides which message a caller sees. The
 * notice decoder for raw text and the one for a parsed tree share one field table and differ in
 * the checks that follow. The epoch conversion is called by both stores just before their INSERT.
 */
#include "node_governance/payload_checks.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "codec/id_bound.h"
#include "crypto/encoding.h"
#include "json/decode.h"
#include "json/writer.h"

namespace rodad::node_governance {
namespace {

namespace nv = errors::nuvranode;
using json::field;
using json::optional_of;
using json::Origin;
using TP = TakedownNoticePayload;
using records::KeyGrantPayload;

// Both notice decoders read through this table, so a change here alters what callers may send and
// what admission accepts. The entries marked false fill optionals or lists, which have a natural
// empty state.
constexpr json::Field<TP> TAKEDOWN_FIELDS[] = {
    {"content_sha256", true, field<&TP::content_sha256, federation::read_text>},
    {"perceptual_hash", false, field<&TP::perceptual_hash, optional_of<federation::read_text>>},
    {"content_holder_key_ids", false, field<&TP::content_holder_key_ids, federation::read_texts>},
    {"claimant_key_id", true, field<&TP::claimant_key_id, federation::read_text>},
    {"legal_basis", true, field<&TP::legal_basis, records::read_name<LegalBasis>>},
    {"jurisdiction", true, field<&TP::jurisdiction, federation::read_text>},
    {"good_faith_statement", true, field<&TP::good_faith_statement, federation::read_text>},
    {"claim_text", true, field<&TP::claim_text, federation::read_text>},
    {"evidence_refs", false, field<&TP::evidence_refs, federation::read_texts>},
    {"counter_notice_channel", false, field<&TP::counter_notice_channel, optional_of<federation::read_text>>},
    {"asserted_at", true, field<&TP::asserted_at, federation::read_time>},
    {"expires_at", true, field<&TP::expires_at, federation::read_time>},
};

NodeError invalid(std::string text) { return nv::InvalidArgument{std::move(text)}; }
NodeError empty(std::string_view field_name) { return invalid(fmt::format("{} is empty", field_name)); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Dereferences stream_id without testing it, so the caller must already know that it is present.
// key_grant_payload calls this in its stream branch, after has_value.
NodeResult<void> check_stream_grant(const KeyGrantPayload& g) {
  if (g.stream_id->empty()) return std::unexpected(empty("stream_id"));
  // Tests presence, not value: an epoch of 0 is accepted.
  if (!g.stream_epoch) return std::unexpected(invalid("key_grant: stream/epoch-addressed grant requires stream_epoch"));
  if (g.wrap_algorithm != records::WrapAlgorithm::x25519_mlkem768_aes256_gcm_hkdf_sha256)
    return std::unexpected(invalid(fmt::format(
        "key_grant: streaming epoch grant MUST use wrap_algorithm v2 (x25519_mlkem768_aes256_gcm_hkdf_sha256), got {} "
        "\u2014 ZDT \u00a710.5.3 rejects wrap_algorithm: v1 on a streaming epoch grant",
        codec::token(g.wrap_algorithm))));
  if (g.scope != records::KeyGrantScope::stream_epoch)
    return std::unexpected(invalid(
        fmt::format("key_grant: stream/epoch-addressed grant requires scope=stream_epoch, got {}", codec::token(g.scope))));
  return {};
}

}  // namespace

// The first test lets upper case through so that the second can name that fault by itself: 64
// digits with one 'A' get the lowercase message, while 63 digits or a 'g' get the first message
// with the length. The length counts bytes, so a non-ASCII character adds more than one.
NodeResult<void> check_content_sha256_hex(std::string_view text) {
  if (text.size() != 64 || !std::ranges::all_of(text, is_hex_digit))
    return std::unexpected(invalid(fmt::format("content_sha256 must be 64 lowercase-hex chars (got len={})", text.size())));
  if (std::ranges::any_of(text, [](char c) { return c >= 'A' && c <= 'F'; }))
    return std::unexpected(invalid("content_sha256 must be lowercase hex"));
  return {};
}

std::expected<TakedownNoticePayload, json::DecodeError> takedown_notice_from_json(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  // Origin::text marks input that came from raw text; takedown_notice_payload passes Origin::tree
  // for a value that is already parsed.
  return json::decode_struct<TP>(*v, "TakedownNoticePayload", TAKEDOWN_FIELDS, Origin::text);
}

NodeResult<std::array<std::uint8_t, 32>> decode_content_sha256(std::string_view text) {
  // Writes the rejected text through the JSON writer, so quotes and control characters in it
  // arrive escaped in the message.
  const auto refuse = [&](std::string fault) {
    json::Writer quoted;
    quoted.string(text);
    return std::unexpected(invalid(fmt::format("content_sha256 hex decode: {} (got {})", fault, quoted.str())));
  };
  // Parity comes before length: 63 characters are reported as an odd number of digits, 62 as an
  // invalid length.
  if (text.size() % 2 != 0) return refuse("Odd number of digits");
  if (text.size() != 64) return refuse("Invalid string length");
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int n = nibble(text[i]);
    // The position in the message is the zero-based byte offset, not a count of characters.
    if (n < 0) {
      // The whole character, also when it takes more than one byte.
      std::size_t len = 1;
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
      return refuse(fmt::format("Invalid character '{}' at position {}", text.substr(i, len), i));
    }
    // Two digits share one output byte, and the first is shifted up when the second arrives. For
    // "a3", byte 0 becomes 10, then (10 << 4) | 3 = 163. This relies on out starting at zero.
    out[i / 2] = static_cast<std::uint8_t>((out[i / 2] << 4) | n);
  }
  return out;
}

// An empty optional means another subject kind, not a fault; the caller has to tell it from an
// error. For a notice the checks run in the order shape, hash, required texts, dates.
NodeResult<std::optional<TakedownNoticePayload>> takedown_notice_payload(std::string_view subject_kind,
                                                                         const json::Value& payload) {
  if (subject_kind != TAKEDOWN_NOTICE) return std::nullopt;
  auto t = json::decode_struct<TP>(payload, "TakedownNoticePayload", TAKEDOWN_FIELDS, Origin::tree);
  if (!t) return std::unexpected(invalid("takedown_notice payload shape: " + t.error().to_string()));
  if (auto hash = check_content_sha256_hex(t->content_sha256); !hash) return std::unexpected(std::move(hash.error()));
  // The order here decides which field is named when several are empty. The decoder accepts an
  // empty string as a present field, so emptiness needs its own test.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"claimant_key_id", &t->claimant_key_id},
      {"jurisdiction", &t->jurisdiction},
      {"claim_text", &t->claim_text},
      {"good_faith_statement", &t->good_faith_statement},
  };
  for (const auto& [name, value] : required)
    if (value->empty()) return std::unexpected(empty(name));
  // Equal times are refused too, so an accepted notice spans some time.
  if (!(t->asserted_at < t->expires_at))
    return std::unexpected(invalid("takedown_notice: expires_at must be after asserted_at"));
  return std::move(*t);
}

// The checks common to both address forms come first, then the address itself. On success exactly
// one form is set: a content hash alone, or a stream id with its epoch.
NodeResult<std::optional<records::KeyGrantPayload>> key_grant_payload(std::string_view subject_kind,
                                                                      const json::Value& payload) {
  if (subject_kind != KEY_GRANT) return std::nullopt;
  auto g = federation::decode<KeyGrantPayload>(payload, Origin::tree);
  if (!g) return std::unexpected(invalid("key_grant payload shape: " + g.error().to_string()));
  if (g->recipient_key_id.empty()) return std::unexpected(empty("recipient_key_id"));
  // An absent stream id enters the length check as empty text. Whether it may be absent or empty
  // is settled further down.
  const std::string_view stream_id = g->stream_id ? std::string_view(*g->stream_id) : std::string_view();
  if (auto refusal = codec::id_length_refusal({{"recipient_key_id", g->recipient_key_id}, {"stream_id", stream_id}}))
    return std::unexpected(invalid(std::move(*refusal)));
  if (g->scope_id.empty()) return std::unexpected(empty("scope_id"));
  // The decoded bytes are dropped; this only proves that the text is base64, and the grant keeps
  // the text as sent.
  if (auto dek = crypto::base64_decode(g->wrapped_dek_base64); !dek)
    return std::unexpected(invalid(fmt::format("wrapped_dek_base64 not valid base64: {}", dek.error().to_string())));
  if (!(g->key_validity_window.not_before < g->key_validity_window.not_after))
    return std::unexpected(invalid("key_grant: key_validity_window.not_after must be after not_before"));
  const bool content = g->content_sha256.has_value();
  const bool stream = g->stream_id.has_value();
  // Presence alone counts, so a content hash beside an empty stream_id, or beside an epoch without
  // a stream, is refused as well.
  if (content && (stream || g->stream_epoch))
    return std::unexpected(invalid(
        "key_grant: content_sha256 and stream_id/stream_epoch are mutually exclusive (exactly one addressing mode; ZDT "
        "\u00a710.5.3 RC1-1c)"));
  if (content) {
    if (auto hash = check_content_sha256_hex(*g->content_sha256); !hash) return std::unexpected(std::move(hash.error()));
    return std::move(*g);
  }
  if (stream) {
    if (auto ok = check_stream_grant(*g); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*g);
  }
  // Reached with neither a content hash nor a stream id. An epoch alone shows that a stream was
  // meant, so the message names the missing stream_id; with no address at all, the general message
  // follows.
  if (g->stream_epoch) return std::unexpected(empty("stream_id"));
  return std::unexpected(invalid(
      "key_grant: must be addressed \u2014 set content_sha256 (content) OR stream_id + stream_epoch (streaming epoch)"));
}

// The payload's epoch is unsigned, the column signed. 9223372036854775807 still fits, and one more
// is refused; without the test the cast would turn it into a negative number. The column argument
// changes the wording of the error and nothing else.
NodeResult<std::int64_t> stream_epoch_column_value(std::uint64_t epoch, EpochColumn column) {
  if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(invalid(fmt::format("key_grant: stream_epoch exceeds i64 \u2014 key_grant_stream_epoch is {}",
                                               column == EpochColumn::bigint ? "BIGINT" : "INTEGER")));
  return static_cast<std::int64_t>(epoch);
}

}  // namespace rodad::node_governance
