// What a signature over `canonical_bytes` vouches for is those bytes alone; the rows are read and
// filtered by their other columns. A record whose columns differ from its signed bytes would let
// a caller store a verified signature beside fields of its own choosing, so the signed object is
// read with the record's own reader (the members no signature covers filled in from the record)
// and compared with the record.
#include <fmt/format.h>

#include "codec/timestamp.h"
#include "detection/detection.h"

namespace rodad::detection {
namespace {

using json::Value;

DerivedError refused(std::string text) { return DerivedError(errors::derived::InvalidArgument{std::move(text)}); }

// The record that `canonical_bytes` sign: the signed object, with each of `unsigned_members` that
// it leaves out taken from `rec`.
template <class R>
Derived<R> signed_record(const R& rec, std::string_view type_name, Value::Members unsigned_members) {
  const auto& bytes = rec.canonical_bytes;
  auto v = federation::parse_record_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (v && !v->is_object()) v = std::unexpected(json::invalid_type(*v, "a signed object", json::Origin::text));
  if (!v) return std::unexpected(refused(fmt::format("canonical_bytes are not a signed {}: {}", type_name, v.error().to_string())));
  Value::Members members = v->members();
  for (auto& m : unsigned_members)
    if (!v->find(m.first)) members.push_back(std::move(m));
  auto r = records::decode<R>(Value::object(std::move(members)), json::Origin::tree);
  if (!r) return std::unexpected(refused(fmt::format("canonical_bytes are not a signed {}: {}", type_name, r.error().to_string())));
  return std::move(*r);
}

// The first member, by name, whose value differs between the two.
template <class R>
Derived<void> agree(const R& signed_rec, const R& rec) {
  if (signed_rec == rec) return {};
  const Value a = records::to_value(signed_rec), b = records::to_value(rec);
  for (size_t i = 0; i < a.members().size(); ++i)
    if (!(a.members()[i].second == b.members()[i].second))
      return std::unexpected(refused(fmt::format("canonical_bytes do not carry the record's `{}`", a.members()[i].first)));
  return std::unexpected(refused("canonical_bytes do not carry the record's members"));
}

Value no_bytes() { return Value::array(); }

}  // namespace

Derived<void> check_signed_content(const DetectionEvent& e) {
  auto s = signed_record(e, "DetectionEvent",
                         {{"canonical_bytes", no_bytes()}, {"ed25519_sig", no_bytes()}, {"ml_dsa_65_sig", no_bytes()},
                          {"signing_key_id", Value::from_string(e.signing_key_id)}});
  if (!s) return std::unexpected(std::move(s.error()));
  s->canonical_bytes = e.canonical_bytes;
  s->ed25519_sig = e.ed25519_sig;
  s->ml_dsa_65_sig = e.ml_dsa_65_sig;
  return agree(*s, e);
}

Derived<void> check_signed_content(const CalibrationBundle& b) {
  auto s = signed_record(b, "CalibrationBundle",
                         {{"canonical_bytes", no_bytes()}, {"ed25519_sig", no_bytes()}, {"ml_dsa_65_sig", no_bytes()},
                          {"signing_key_id", Value::from_string(b.signing_key_id)},
                          {"is_current", Value::from_bool(b.is_current)},
                          {"inserted_at", codec::timestamp_value(b.inserted_at)}});
  if (!s) return std::unexpected(std::move(s.error()));
  s->canonical_bytes = b.canonical_bytes;
  s->ed25519_sig = b.ed25519_sig;
  s->ml_dsa_65_sig = b.ml_dsa_65_sig;
  s->inserted_at = b.inserted_at;  // when the row was written, not what was signed
  return agree(*s, b);
}

}  // namespace rodad::detection
