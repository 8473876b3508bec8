// The one walk both canonical forms share: compact output, arrays in order, object members in the
// form's order with each key once (its last value), strings through the writer's escaping. A form
// supplies only what differs: its escaping, its member order and how it writes a number.
//
//   struct Form {
//     using Error = ...;
//     static constexpr Escaping escaping = ...;
//     std::vector<const Value::Member*> order(const Value& object) const;
//     std::expected<void, Error> number(std::string& out, std::string_view text) const;
//   };
//
// Thread-safety: pure function of its arguments.
#pragma once

#include <expected>
#include <string>

#include "json/json.h"
#include "json/writer.h"

namespace rodad::json {

// `drop_signatures` leaves out the members `signature` and `signature_pqc` of this object only.
template <class Form>
std::expected<void, typename Form::Error> write_canonical(std::string& out, const Value& v, const Form& form,
                                                          bool drop_signatures = false) {
  switch (v.kind()) {
    case Kind::null_: out += "null"; return {};
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return {};
    case Kind::number: return form.number(out, v.number_text());
    case Kind::string: write_string(out, v.as_string(), Form::escaping); return {};
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        if (auto r = write_canonical(out, item, form); !r) return r;
      }
      out += ']';
      return {};
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const auto* m : form.order(v)) {
        if (drop_signatures && (m->first == "signature" || m->first == "signature_pqc")) continue;
        if (!first) out += ',';
        first = false;
        write_string(out, m->first, Form::escaping);
        out += ':';
        if (auto r = write_canonical(out, m->second, form); !r) return r;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace rodad::json
