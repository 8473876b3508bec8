// The operator's media-sharing policy for takedown notices: the counter-notice window and which
// legal bases evict at once or put content behind the age gate. Held in memory only, one cell per
// engine shared by every handle; the takedown admission takes a copy of the reference per notice.
//
// The window is bounded (MAX_COUNTER_NOTICE_WINDOW_DAYS) so that a scheduled eviction time, the
// notice's time plus the window, always stays within the dates the engine can represent.
//
// Thread-safety: a MultimediaConfig is immutable once built; the cell is a read-write slot.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "errors/nuvranode_error.h"
#include "json/decode.h"
#include "store/shared_slot.h"

namespace rodad::detection {

enum class LegalBasis : std::uint8_t {
  dmca_512,
  dsa_article_16,
  tvec_terrorist,
  ncmec_csam,
  gifct_cip,
  community_standards,
  perceptual_hash_csam,
  osa_illegal_content,
  avmsd_age_inappropriate,
  court_order,
};
inline constexpr std::array<std::string_view, 10> LEGAL_BASIS_NAMES = {
    "dmca_512",   "dsa_article_16",       "tvec_terrorist",      "ncmec_csam",           "gifct_cip",
    "community_standards", "perceptual_hash_csam", "osa_illegal_content", "avmsd_age_inappropriate", "court_order"};

// A hundred years: far beyond any counter-notice period, far within the representable dates.
inline constexpr std::uint32_t MAX_COUNTER_NOTICE_WINDOW_DAYS = 36500;

struct MultimediaConfig {
  std::uint32_t counter_notice_window_days = 0;
  std::set<LegalBasis> immediate_legal_bases;
  std::set<LegalBasis> age_gate_legal_bases;
};

using MultimediaConfigCell = store::SharedSlot<const MultimediaConfig>;

// A failure of reading the wire form: the JSON reader's (the caller raises "MultimediaConfig
// decode: {}") or a name outside the vocabulary (the node error's invalid-argument kind).
struct MultimediaDecodeError {
  std::variant<json::DecodeError, errors::NodeError> error;
};

// `{"counter_notice_window_days": n, "immediate_legal_bases": [...], "age_gate_legal_bases": [...]}`
// (the last optional) or the array of the values in that order; a window above the bound is a
// decode failure like a negative one.
std::expected<MultimediaConfig, MultimediaDecodeError> decode_multimedia_config(std::string_view text);
// The wire form, compact, each set as its names in byte order.
std::string multimedia_config_json(const MultimediaConfig& config);

}  // namespace rodad::detection
