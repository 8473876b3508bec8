#include "ffi/text_guard.h"

#include <fmt/format.h>

#include "codec/id_bound.h"
#include "json/json.h"
#include "json/nul.h"
#include "json/storable.h"

namespace rodad::ffi {
namespace {

// Deeper than any record the engine takes; a deeper Python object is left to its converter.
constexpr int kMaxWalkDepth = 128;

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool json_param(std::string_view param) { return param.ends_with("_json"); }

std::string bare_name(std::string_view param) {
  return std::string(json_param(param) ? param.substr(0, param.size() - 5) : param);
}

std::string joined(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::optional<std::string> nul_in_object(PyObject* o, const std::string& path, int depth) {
  if (depth > kMaxWalkDepth) return std::nullopt;
  if (PyUnicode_Check(o)) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (!s) {
      PyErr_Clear();  // lone surrogates: the body's own conversion reports them
      return std::nullopt;
    }
    if (holds_nul({s, static_cast<std::size_t>(len)})) return path;
    return std::nullopt;
  }
  if (PyDict_Check(o)) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      std::string at = path;
      if (PyUnicode_Check(key)) {
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(key, &len);
        if (!s) {
          PyErr_Clear();
          continue;
        }
        const std::string_view k(s, static_cast<std::size_t>(len));
        at = joined(path, k);
        if (holds_nul(k)) return at;
      }
      if (auto f = nul_in_object(value, at, depth + 1)) return f;
    }
    return std::nullopt;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    PyRef seq = PyRef::steal(PySequence_Fast(o, "a list"));
    if (!seq) {
      PyErr_Clear();
      return std::nullopt;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i)
      if (auto f = nul_in_object(PySequence_Fast_GET_ITEM(seq.get(), i), path, depth + 1)) return f;
  }
  return std::nullopt;
}

// A tree head without its cosignature entries, the part a refusal is judged on: each entry is a
// relay's to add and its body leaves out one that cannot be a witness's, while the list itself, like
// every other member, is the head's. The head is a record, an object or an array in field order, whose
// cosignatures are member `witness_signatures` (element 5).
json::Value without_cosignatures(const json::Value& head) {
  const auto emptied = [](const json::Value& list) { return list.is_array() ? json::Value::array() : list; };
  if (head.is_object()) {
    json::Value::Members members;
    for (const auto& [key, value] : head.members())
      members.emplace_back(key, key == "witness_signatures" ? emptied(value) : value);
    return json::Value::object(std::move(members));
  }
  if (head.is_array()) {
    json::Value::Items items = head.items();
    if (items.size() > 5) items[5] = emptied(items[5]);
    return json::Value::array(std::move(items));
  }
  return head;
}

}  // namespace

std::optional<std::string> nul_field(std::string_view param, std::string_view text) {
  // A raw NUL in a JSON text is a control character its decoder refuses by itself.
  if (!json_param(param)) return holds_nul(text) ? std::optional<std::string>(param) : std::nullopt;
  if (!json::escapes_nul(text)) return std::nullopt;
  // Only a refusal pays for the parse that finds the member; a text that does not parse is left
  // to the body's decoder and its own error.
  auto value = json::parse(text, json::Deep::defer);
  if (!value) return std::nullopt;
  auto path = json::nul_path(*value);
  if (!path) return std::nullopt;
  return path->empty() ? bare_name(param) : *path;
}

std::optional<std::string> nul_field(std::string_view param, const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (auto f = nul_field(param, t)) return f;
  return std::nullopt;
}

std::optional<std::string> nul_field(std::string_view param, PyObject* object) {
  auto path = nul_in_object(object, "", 0);
  if (!path) return std::nullopt;
  return path->empty() ? bare_name(param) : *path;
}

std::string nul_refusal_detail(std::string_view field) { return json::nul_refusal_detail(field); }

std::optional<std::string> unstorable_number_field(std::string_view param, std::string_view text) {
  if (!json_param(param) || !json::may_hold_unstorable_number(text)) return std::nullopt;
  auto value = json::parse(text, json::Deep::defer);
  if (!value) return std::nullopt;
  auto path = json::unstorable_number_path(*value, "", json::ArrayPositions::left_out);
  if (!path) return std::nullopt;
  return path->empty() ? bare_name(param) : *path;
}

std::optional<std::string> refusal_detail(std::string_view param, std::string_view text) {
  if (auto field = nul_field(param, text)) return nul_refusal_detail(*field);
  if (auto field = unstorable_number_field(param, text)) return json::unstorable_number_detail(*field);
  return std::nullopt;
}

std::optional<std::string> refusal_detail(std::string_view param, const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (auto d = refusal_detail(param, t)) return d;
  return std::nullopt;
}

std::optional<std::string> refusal_detail(std::string_view param, PyObject* object) {
  if (auto field = nul_field(param, object)) return nul_refusal_detail(*field);
  return std::nullopt;
}

std::optional<std::string> tree_head_refusal(std::string_view param, std::string_view text) {
  const bool nul = json::escapes_nul(text);
  if (!nul && !json::may_hold_unstorable_number(text)) return std::nullopt;
  auto value = json::parse(text, json::Deep::defer);
  if (!value) return std::nullopt;
  const json::Value head = without_cosignatures(*value);
  const auto named = [&](const std::string& path) { return path.empty() ? bare_name(param) : path; };
  if (auto path = nul ? json::nul_path(head) : std::nullopt) return nul_refusal_detail(named(*path));
  if (auto path = json::unstorable_number_path(head, "", json::ArrayPositions::left_out))
    return json::unstorable_number_detail(named(*path));
  return std::nullopt;
}

std::optional<std::string> id_text_refusal(std::string_view param, std::string_view text) {
  if (auto field = nul_field(param, text)) return nul_refusal_detail(*field);
  return codec::id_length_refusal(param, text);
}

}  // namespace rodad::ffi
