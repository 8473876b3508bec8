// The one walk both canonical forms share: compact output, arrays in order, object members in the
// form's order with each key once (its last value), strings through the writer's escaping. A form
// supplies only what differs: its escaping, its member order and how it writes a number.
//
//   struct Form {
//     using Error = ...;
//     static constexpr Escaping escaping = ...;
//     std::vector<const Value::Member*> order(const Value& object) const;
//     std::expected<void, Error> number(std::string& out, std::string_view text) const;
//     // Only for walking a `Document`: the member order as a comparison of two keys, and
//     // optionally `numbers_verbatim = true` when `number` copies the text unchanged.
//     bool key_less(std::string_view a, std::string_view b) const;
//   };
//
// The walk over a `Value` tree and the walk over a `Document` tape write the same bytes for the
// same text; they differ only in how they reach children.
//
// Thread-safety: pure function of its arguments.
#pragma once

#include <algorithm>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/json.h"
#include "json/sorted_members.h"
#include "json/writer.h"

namespace rodad::json {

inline bool is_signature_key(std::string_view key) { return key == "signature" || key == "signature_pqc"; }

// Byte order and byte equality of keys, written out because keys are short: a call to memcmp
// costs more than the comparison.
inline bool key_bytes_less(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
  return a.size() < b.size();
}
inline bool same_key_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k]) return false;
  return true;
}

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

// Writes through a cursor into `out`, which is grown ahead of the cursor (the text read is a good
// guess of the size written) and cut to length at the end: appending byte by byte to a string
// reloads and checks it at every byte. The keys of every object still being written lie on one
// stack, so a walk allocates only when that stack outgrows its largest size so far.
template <class Form>
class DocumentWalk {
 public:
  DocumentWalk(const Document& doc, const Form& form, std::string& out) : doc_(doc), form_(form), out_(out) {
    used_ = out_.size();
    grow(doc.source_size() + doc.source_size() / 8 + 64);
  }

  std::expected<void, typename Form::Error> run(Document::Index i, bool drop_signatures) {
    auto r = write(i, drop_signatures);
    out_.resize(static_cast<size_t>(p_ - out_.data()));
    return r;
  }

 private:
  struct Key {
    std::string_view text;
    Document::Index node;
  };

  // Room for `n` more bytes after the cursor. The bytes beyond the cursor are not cleared: the
  // walk writes them before the string is cut to the cursor.
  void grow(size_t n) {
    const size_t at = p_ ? static_cast<size_t>(p_ - out_.data()) : used_;
    out_.resize_and_overwrite(std::max(out_.size() * 2, at + n), [](char*, size_t size) { return size; });
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  void reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
  }
  void put(char c) {
    reserve(1);
    *p_++ = c;
  }
  void put(std::string_view s) {
    reserve(s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

  // The reader marked the strings that need no escaping in either form; they are copied.
  void string(Document::Index i, std::string_view text) {
    if (doc_.is_plain_string(i)) {
      reserve(text.size() + 2);
      *p_++ = '"';
      std::memcpy(p_, text.data(), text.size());
      p_ += text.size();
      *p_++ = '"';
    } else {
      scratch_.clear();
      write_string(scratch_, text, Form::escaping);
      put(scratch_);
    }
  }

  std::expected<void, typename Form::Error> write(Document::Index i, bool drop_signatures) {
    switch (doc_.kind(i)) {
      case Kind::null_: put("null"); return {};
      case Kind::boolean: put(doc_.as_bool(i) ? std::string_view("true") : std::string_view("false")); return {};
      case Kind::number: {
        if constexpr (requires { Form::numbers_verbatim; }) {
          if constexpr (Form::numbers_verbatim) {
            put(doc_.text(i));
            return {};
          }
        }
        scratch_.clear();
        if (auto r = form_.number(scratch_, doc_.text(i)); !r) return r;
        put(scratch_);
        return {};
      }
      case Kind::string: string(i, doc_.text(i)); return {};
      case Kind::array: {
        put('[');
        for (auto c = i + 1; c < doc_.end(i); c = doc_.end(c)) {
          if (c != i + 1) put(',');
          if (auto r = write(c, false); !r) return r;
        }
        put(']');
        return {};
      }
      case Kind::object: {
        put('{');
        const size_t base = keys_.size();
        for (auto c = i + 1; c < doc_.end(i); c = doc_.end(c + 1)) keys_.push_back(Key{doc_.text(c), c});
        canonical_member_order(
            keys_, base, [&](const Key& a, const Key& b) { return form_.key_less(a.text, b.text); },
            [](const Key& a, const Key& b) { return same_key_bytes(a.text, b.text); });
        bool first = true;
        // By index: writing a member's value pushes the keys of its own objects.
        for (size_t k = base; k < keys_.size(); ++k) {
          const Key key = keys_[k];
          if (drop_signatures && is_signature_key(key.text)) continue;
          if (!first) put(',');
          first = false;
          string(key.node, key.text);
          put(':');
          if (auto r = write(key.node + 1, false); !r) return r;
        }
        keys_.resize(base);
        put('}');
        return {};
      }
    }
    return {};
  }

  const Document& doc_;
  const Form& form_;
  std::string& out_;
  size_t used_ = 0;
  char* p_ = nullptr;
  char* end_ = nullptr;
  std::vector<Key> keys_;
  std::string scratch_;
};

}  // namespace detail

// The same walk over node `i` of a document.
template <class Form>
std::expected<void, typename Form::Error> write_canonical(std::string& out, const Document& doc, Document::Index i,
                                                          const Form& form, bool drop_signatures = false) {
  return detail::DocumentWalk<Form>(doc, form, out).run(i, drop_signatures);
}

}  // namespace rodad::json
