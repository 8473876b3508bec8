// The one place where caller text is checked for NUL, and JSON text for numbers beyond
// PostgreSQL's numeric, before it reaches any domain. PostgreSQL cannot hold U+0000 in text (nor
// `\u0000` in jsonb) nor such a number in jsonb while SQLite can, so without this either would be
// stored on one back-end and fail as a retryable back-end error on the other. The
// binding runs these checks on every argument of an Engine method before the body starts and
// refuses either as the domain's invalid argument, naming the field; an argument the engine
// neither stores nor looks up is declared `FreeText` in its body and passes unchecked.
//
// What counts as a field: a text argument is named by its parameter; a JSON text (a parameter
// whose name ends in "_json") and a dict or list argument by the dotted path of object keys to
// the string or number at fault (array positions left out), or by the parameter without its
// "_json" when it is not inside an object.
//
// Thread-safety: needs the interpreter lock for the Python-object checks; the text checks are
// pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/py.h"

namespace rodad::ffi {

// A text argument the guard leaves to its body: one the engine only computes over (a plaintext to
// seal, an entry to canonicalise) and never stores nor looks up, or one the body refuses by a rule
// of its own that covers NUL with the text that rule gives (an identifier rule, a closed
// vocabulary, a decoder that refuses U+0000).
struct FreeText {
  std::string value;
};

// An identifier argument (a key, a name, an id the store indexes): besides NUL, the binding refuses
// one longer than the id bound of codec/id_bound.h, alike on both back-ends, before the body runs.
struct IdText {
  std::string value;
};

// A tree head's JSON text (`SignedTreeHead`), checked as any JSON text except inside its witness
// cosignatures: a NUL or a number no store holds there is a relay's, and its body drops a cosignature
// that cannot be a witness's rather than refuse the producer's head for what a relay added to it.
struct TreeHeadJson {
  std::string value;
};

// The field holding a NUL, if any.
std::optional<std::string> nul_field(std::string_view param, std::string_view text);
std::optional<std::string> nul_field(std::string_view param, const std::vector<std::string>& texts);
// Walks str, dict, list and tuple; other objects pass.
std::optional<std::string> nul_field(std::string_view param, PyObject* object);

// "{field} holds a NUL byte", the detail of the refusal.
std::string nul_refusal_detail(std::string_view field);

// The field of a JSON text holding a number PostgreSQL's numeric cannot hold, named as a NUL's
// is; such a number would be stored on SQLite and fail on PostgreSQL. Texts of other parameters,
// and JSON texts that do not parse, are left to the body.
std::optional<std::string> unstorable_number_field(std::string_view param, std::string_view text);

// The detail of the refusal of an argument, if the guard refuses it: a NUL first, then such a
// number. A Python object is checked for NUL only: a number it holds reaches the store through a
// converter that writes a double or a machine integer. (A text UTF-8 cannot encode fails as it is
// converted, by the binding.)
std::optional<std::string> refusal_detail(std::string_view param, std::string_view text);
std::optional<std::string> refusal_detail(std::string_view param, const std::vector<std::string>& texts);
std::optional<std::string> refusal_detail(std::string_view param, PyObject* object);

// The refusal's detail for an identifier argument: its NUL, else its length beyond the id bound.
std::optional<std::string> id_text_refusal(std::string_view param, std::string_view text);
// The refusal of a `TreeHeadJson`, as `refusal_detail` words it.
std::optional<std::string> tree_head_refusal(std::string_view param, std::string_view text);

}  // namespace rodad::ffi
