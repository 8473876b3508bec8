/*
 * Turns the JSON text of the media policy into a MultimediaConfig and writes one back. Decoding
 * goes through a wire struct that still holds legal bases as text, then maps each name to its enum
 * value; the first failure ends the call. Writing goes straight from the config to the same three
 * keys.
 */
#include "detection/multimedia.h"

#include <algorithm>
#include <vector>

#include "errors/render.h"
#include "json/decode.h"
#include "json/writer.h"
#include "records/record_forms.h"

namespace rodad::detection {
namespace {

struct MultimediaConfigWire {
  std::uint32_t counter_notice_window_days = 0;
  std::vector<std::string> immediate_legal_bases;
  std::vector<std::string> age_gate_legal_bases;
};

records::Decoded<std::uint32_t> read_window(const json::Value& v, json::Origin origin) {
  // A read_u32 failure passes through as it is; 36500 is accepted and 36501 refused.
  auto days = records::read_u32(v, origin);
  if (days && *days > MAX_COUNTER_NOTICE_WINDOW_DAYS)
    return std::unexpected(json::invalid_value(v, "a window of at most 36500 days", origin));
  return days;
}

using W = MultimediaConfigWire;
// The flag marks a required key: without age_gate_legal_bases the list stays empty. The order
// matters too, since the array form is read by position.
constexpr json::Field<W> WIRE_FIELDS[] = {
    {"counter_notice_window_days", true, json::field<&W::counter_notice_window_days, read_window>},
    {"immediate_legal_bases", true, json::field<&W::immediate_legal_bases, records::read_texts>},
    {"age_gate_legal_bases", false, json::field<&W::age_gate_legal_bases, records::read_texts>},
};

std::expected<std::set<LegalBasis>, errors::NodeError> bases(const std::vector<std::string>& names,
                                                             std::string_view list) {
  std::set<LegalBasis> out;
  for (const auto& name : names) {
    const auto it = std::find(LEGAL_BASIS_NAMES.begin(), LEGAL_BASIS_NAMES.end(), name);
    if (it == LEGAL_BASIS_NAMES.end()) {
      std::string text = "MultimediaConfigWire: unknown LegalBasis variant ";
      errors::append_quoted(text, name);
      text += " in ";
      text += list;
      return std::unexpected(errors::NodeError(errors::nuvranode::InvalidArgument{std::move(text)}));
    }
    // The index in LEGAL_BASIS_NAMES is the enum value, so both lists must keep the same order:
    // "tvec_terrorist" sits at 2 and becomes LegalBasis 2. Repeated names collapse in the set.
    out.insert(static_cast<LegalBasis>(it - LEGAL_BASIS_NAMES.begin()));
  }
  return out;
}

void write_bases(json::Writer& w, std::string_view key, const std::set<LegalBasis>& set) {
  std::vector<std::string_view> names;
  for (auto b : set) names.push_back(LEGAL_BASIS_NAMES[static_cast<size_t>(b)]);
  // The set iterates in enum order, so dmca_512 (0) precedes court_order (9); sorting puts
  // court_order first.
  std::sort(names.begin(), names.end());
  w.key(key).begin_array();
  for (auto n : names) w.string(n);
  w.end_array();
}

}  // namespace

std::expected<MultimediaConfig, MultimediaDecodeError> decode_multimedia_config(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(MultimediaDecodeError{v.error()});
  auto wire = json::decode_struct<W>(*v, "MultimediaConfigWire", WIRE_FIELDS, json::Origin::text);
  if (!wire) return std::unexpected(MultimediaDecodeError{wire.error()});
  // If both lists hold an unknown name, this one is reported.
  auto immediate = bases(wire->immediate_legal_bases, "immediate_legal_bases");
  if (!immediate) return std::unexpected(MultimediaDecodeError{std::move(immediate.error())});
  auto age_gate = bases(wire->age_gate_legal_bases, "age_gate_legal_bases");
  if (!age_gate) return std::unexpected(MultimediaDecodeError{std::move(age_gate.error())});
  return MultimediaConfig{wire->counter_notice_window_days, std::move(*immediate), std::move(*age_gate)};
}

std::string multimedia_config_json(const MultimediaConfig& config) {
  json::Writer w;
  w.begin_object();
  w.key("counter_notice_window_days").unsigned_integer(config.counter_notice_window_days);
  write_bases(w, "immediate_legal_bases", config.immediate_legal_bases);
  write_bases(w, "age_gate_legal_bases", config.age_gate_legal_bases);
  w.end_object();
  return w.take();
}

}  // namespace rodad::detection
