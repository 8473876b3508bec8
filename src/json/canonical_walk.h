// The one walk both canonical forms share: compact output, arrays in order, object members in the
// form's order with each key once (its last value), strings through the writer's escaping. A form
// supplies only what differs: its escaping, its member order and how it writes a number.
//
//   struct Form {
//     using Error = ...;
//     static constexpr Escaping escaping = ...;
//     std::vector<const Value::Member*> order(const Value& object) const;
//     std::expected<void, Error> number(std::string& out, std::string_view text) const;
//     // Only for walking a `Document`: the member order as a comparison of two keys.
//     bool key_less(std::string_view a, std::string_view b) const;
//   };
//
// The walk over a `Value` tree and the walk over a `Document` tape write the same bytes for the
// same text; they differ only in how they reach children.
//
// Thread-safety: pure function of its arguments.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/json.h"
#include "json/sorted_members.h"
#include "json/writer.h"

namespace rodad::json {

inline bool is_signature_key(std::string_view key) { return key == "signature" || key == "signature_pqc"; }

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
        if (drop_signatures && is_signature_key(m->first)) continue;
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

namespace detail {

// The key nodes of every object still being written lie on one stack, so a walk allocates only
// when that stack outgrows its largest size so far.
template <class Form>
struct DocumentWalk {
  const Document& doc;
  const Form& form;
  std::string& out;
  std::vector<Document::Index> keys;

  std::expected<void, typename Form::Error> write(Document::Index i, bool drop_signatures) {
    switch (doc.kind(i)) {
      case Kind::null_: out += "null"; return {};
      case Kind::boolean: out += doc.as_bool(i) ? "true" : "false"; return {};
      case Kind::number: return form.number(out, doc.text(i));
      case Kind::string: write_string(out, doc.text(i), Form::escaping); return {};
      case Kind::array: {
        out += '[';
        for (auto c = i + 1; c < doc.end(i); c = doc.end(c)) {
          if (c != i + 1) out += ',';
          if (auto r = write(c, false); !r) return r;
        }
        out += ']';
        return {};
      }
      case Kind::object: {
        out += '{';
        const size_t base = keys.size();
        for (auto c = i + 1; c < doc.end(i); c = doc.end(c + 1)) keys.push_back(c);
        canonical_member_order(
            keys, base, [&](Document::Index a, Document::Index b) { return form.key_less(doc.text(a), doc.text(b)); },
            [&](Document::Index a, Document::Index b) { return doc.text(a) == doc.text(b); });
        bool first = true;
        // By index: writing a member's value pushes the keys of its own objects.
        for (size_t k = base; k < keys.size(); ++k) {
          const auto key = keys[k];
          if (drop_signatures && is_signature_key(doc.text(key))) continue;
          if (!first) out += ',';
          first = false;
          write_string(out, doc.text(key), Form::escaping);
          out += ':';
          if (auto r = write(key + 1, false); !r) return r;
        }
        keys.resize(base);
        out += '}';
        return {};
      }
    }
    return {};
  }
};

}  // namespace detail

// The same walk over node `i` of a document.
template <class Form>
std::expected<void, typename Form::Error> write_canonical(std::string& out, const Document& doc, Document::Index i,
                                                          const Form& form, bool drop_signatures = false) {
  detail::DocumentWalk<Form> walk{doc, form, out, {}};
  return walk.write(i, drop_signatures);
}

}  // namespace rodad::json
