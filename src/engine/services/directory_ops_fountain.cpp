// The directory operations on fountain content: the held listing and the two evictions. The
// listing is written by the same writer as the Python method's, so both roads give the same bytes.
#include "engine/services/directory_op_fields.h"

#include <array>

#include "fountain/fountain.h"

namespace rodad::engine::services::directory_ops_detail {

namespace {

using federation::FountainTier;
using json::DecodeError;
using json::Field;
using N = codec::DirectoryOpName;

// Tier names as operation records spell them, in the order of `FountainTier`. The lower-case
// words the Python methods take are a different vocabulary and are refused here.
constexpr std::array<std::string_view, 5> kTierNames = {"Full", "T2", "T3", "T4", "T5"};

std::expected<FountainTier, DecodeError> read_tier(const json::Value& v, json::Origin origin) {
  auto index = json::read_unit_variant(v, kTierNames, origin);
  if (!index) return std::unexpected(index.error());
  return static_cast<FountainTier>(*index);
}

struct PublisherFields {
  std::string publisher_key_id;
};
constexpr Field<PublisherFields> PUBLISHER_FIELDS[] = {
    {"publisher_key_id", true, json::field<&PublisherFields::publisher_key_id, json::read_string>}};

struct EvictFields {
  std::string content_id;
  std::string corpus_kind;
  FountainTier tier = FountainTier::full;
};
constexpr Field<EvictFields> TO_TIER_FIELDS[] = {
    {"content_id", true, json::field<&EvictFields::content_id, json::read_string>},
    {"corpus_kind", true, json::field<&EvictFields::corpus_kind, json::read_string>},
    {"tier", true, json::field<&EvictFields::tier, read_tier>},
};
constexpr Field<EvictFields> HARD_DELETE_FIELDS[] = {
    {"content_id", true, json::field<&EvictFields::content_id, json::read_string>},
    {"corpus_kind", true, json::field<&EvictFields::corpus_kind, json::read_string>},
};

std::string held_result(const std::vector<federation::FountainHeldMeta>& held) {
  json::Writer w(256);
  w.begin_object().key("FountainHeld").raw(fountain::write_held_fountain_content_json(held)).end_object();
  return w.take();
}

std::string count_result(std::uint64_t n) {
  json::Writer w(32);
  w.begin_object().key("U64").unsigned_integer(n).end_object();
  return w.take();
}

}  // namespace

std::optional<OpResult> dispatch_fountain_ops(federation::FederationDirectory& dir, N op, const json::Value& fields) {
  switch (op) {
    case N::ListHeldFountainContent: {
      auto f = decode_fields<PublisherFields>(fields, op, PUBLISHER_FIELDS);
      if (!f) return std::unexpected(f.error());
      return result_or_err(dir.list_held_fountain_content(f->publisher_key_id), held_result);
    }
    case N::EvictFountainContentToTier: {
      auto f = decode_fields<EvictFields>(fields, op, TO_TIER_FIELDS);
      if (!f) return std::unexpected(f.error());
      return result_or_err(dir.evict_fountain_content_to_tier(f->content_id, f->corpus_kind, f->tier), count_result);
    }
    case N::EvictFountainContentHardDelete: {
      auto f = decode_fields<EvictFields>(fields, op, HARD_DELETE_FIELDS);
      if (!f) return std::unexpected(f.error());
      return result_or_err(dir.evict_fountain_content_hard_delete(f->content_id, f->corpus_kind), count_result);
    }
    default: return std::nullopt;
  }
}

}  // namespace rodad::engine::services::directory_ops_detail
