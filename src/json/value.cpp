/*
 * Implements the JSON tree node as a kind tag beside a variant, which the factories set together.
 * Readers test the tag before touching the variant, so asking for the wrong kind yields an empty
 * result instead of an exception. Numbers stay as text and are converted only on request. Objects
 * are member lists that may repeat a key, and lookup and editing agree that the last one counts.
 */
#include <algorithm>
#include <cmath>

#include "json/json.h"
#include "json/number.h"

namespace rodad::json {

namespace {

// Accessors return references, so the wrong-kind case needs objects that outlive the call.
const std::string EMPTY_STRING;
const Value::Items EMPTY_ITEMS;
const Value::Members EMPTY_MEMBERS;

}  // namespace

std::string ParseError::to_string() const {
  if (!at_.known()) return message_;
  return message_ + " at line " + std::to_string(at_.line) + " column " + std::to_string(at_.column);
}

Value Value::from_bool(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.data_ = b;
  return v;
}

Value Value::from_string(std::string s) {
  Value v;
  v.kind_ = Kind::string;
  v.data_ = std::move(s);
  return v;
}

// Shares the string alternative with `from_string`; only the tag tells them apart. The text is
// stored unchecked.
Value Value::from_number_text(std::string text) {
  Value v;
  v.kind_ = Kind::number;
  v.data_ = std::move(text);
  return v;
}

Value Value::from_int(std::int64_t n) { return from_number_text(std::to_string(n)); }

Value Value::from_uint(std::uint64_t n) { return from_number_text(std::to_string(n)); }

// NaN and infinity have no JSON number form, so they become a default-constructed value.
Value Value::from_double(double d) {
  if (!std::isfinite(d)) return Value();
  return from_number_text(format_double(d));
}

Value Value::beyond_depth_limit() {
  Value v;
  v.beyond_depth_limit_ = true;
  return v;
}

Value Value::array(Items items) {
  Value v;
  v.kind_ = Kind::array;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(Members members) {
  Value v;
  v.kind_ = Kind::object;
  v.data_ = std::move(members);
  return v;
}

// False also for a value that is not a boolean; check `kind()` to tell them apart.
bool Value::as_bool() const { return kind_ == Kind::boolean && std::get<bool>(data_); }

const std::string& Value::as_string() const {
  return kind_ == Kind::string ? std::get<std::string>(data_) : EMPTY_STRING;
}

std::string_view Value::number_text() const {
  return kind_ == Kind::number ? std::string_view(std::get<std::string>(data_)) : std::string_view();
}

std::optional<std::int64_t> Value::as_int64() const {
  if (kind_ != Kind::number) return std::nullopt;
  return read_int64(number_text());
}

std::optional<std::uint64_t> Value::as_uint64() const {
  if (kind_ != Kind::number) return std::nullopt;
  return read_uint64(number_text());
}

std::optional<double> Value::as_double() const {
  if (kind_ != Kind::number) return std::nullopt;
  const auto d = read_double(number_text());
  if (!d) return std::nullopt;
  return *d;
}

const Value::Items& Value::items() const {
  return kind_ == Kind::array ? std::get<Items>(data_) : EMPTY_ITEMS;
}

const Value::Members& Value::members() const {
  return kind_ == Kind::object ? std::get<Members>(data_) : EMPTY_MEMBERS;
}

// Searches from the back so the last of a repeated key wins. The pointer leads into this value's
// member list, so do not keep it across `set` or `erase`.
const Value* Value::find(std::string_view key) const {
  const auto& m = members();
  for (auto it = m.rbegin(); it != m.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

void Value::push_back(Value v) {
  if (kind_ == Kind::array) std::get<Items>(data_).push_back(std::move(v));
}

// Leaves the key exactly once: the first occurrence keeps its place and takes the new value, later
// ones go. Setting a to 9 in a:1, b:2, a:3 gives a:9, b:2.
void Value::set(std::string key, Value v) {
  if (kind_ != Kind::object) return;
  auto& m = std::get<Members>(data_);
  bool replaced = false;
  for (auto it = m.begin(); it != m.end();) {
    if (it->first != key) {
      ++it;
    } else if (!replaced) {
      it->second = std::move(v);
      replaced = true;
      ++it;
    } else {
      it = m.erase(it);
    }
  }
  if (replaced) return;
  // A new key goes before the first greater one, which keeps a sorted list sorted; adding c to b,
  // d, a gives b, c, d, a.
  const auto at = std::find_if(m.begin(), m.end(), [&](const Member& e) { return key < e.first; });
  m.emplace(at, std::move(key), std::move(v));
}

// Removes every occurrence, since an earlier duplicate left behind would become visible to `find`.
bool Value::erase(std::string_view key) {
  if (kind_ != Kind::object) return false;
  return std::erase_if(std::get<Members>(data_), [&](const Member& e) { return e.first == key; }) > 0;
}

// Numbers compare as text, so 1 and 1.0 differ, and member order matters. The depth-limit flag is
// not compared.
bool operator==(const Value& a, const Value& b) { return a.kind_ == b.kind_ && a.data_ == b.data_; }

}  // namespace rodad::json
