// A JSON text read into one flat array of nodes (a tape), for the paths that read a text only to
// write it out again, such as the canonical forms of an envelope.
//
// `parse` builds a tree of `Value`s, which allocates for every string longer than the short-string
// buffer and for every array and object. A `Document` allocates a handful of times per text: the
// nodes lie in document order in one vector, a string or number is a view into the source text
// (only a string holding an escape is decoded, into one buffer shared by the whole document), and
// an array or object knows how many children it has and where its subtree ends. The reader is the
// same as `parse`'s: same grammar, limits, error texts and positions; `parse` builds its tree from
// a `Document`, so the two cannot drift apart.
//
// An object's children alternate key and value: a string node for the key, then the node of the
// value. Children follow their parent directly; the next sibling of node `i` is `end(i)`.
//
// Lifetime: a `Document` holds views into the text it was read from; that text must outlive it.
// Thread-safety: a `Document` is immutable once read; concurrent reads are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace rodad::json {

class Document {
 public:
  using Index = std::size_t;

  // Reads one JSON text, exactly as `parse` does. With `positions`, every node also keeps where it
  // began and ended (what `Value::span` reports); without, nothing is spent on them.
  static std::expected<Document, ParseError> read(std::string_view text, Deep deep = Deep::refuse,
                                                  bool positions = false);

  Index root() const { return 0; }
  Kind kind(Index i) const { return nodes_[i].kind; }
  bool as_bool(Index i) const { return nodes_[i].flags & TRUE_FLAG; }
  bool is_beyond_depth_limit(Index i) const { return nodes_[i].flags & BEYOND_FLAG; }
  // A string's decoded bytes, or a number's text as written; empty for other kinds.
  std::string_view text(Index i) const {
    const Node& n = nodes_[i];
    if (n.kind != Kind::string && n.kind != Kind::number) return {};
    return std::string_view(((n.flags & DECODED_FLAG) ? decoded_.data() : source_.data()) + n.a, n.b);
  }
  // A string every escaping writes as it stands (printable ASCII, no `"` or `\`).
  bool is_plain_string(Index i) const { return nodes_[i].flags & PLAIN_FLAG; }
  // Direct children of an array (items) or object (key and value nodes, so twice the members).
  std::size_t children(Index i) const { return is_container(i) ? nodes_[i].b : 0; }
  // One past the last node of `i`'s subtree: its next sibling, if it has one.
  Index end(Index i) const { return is_container(i) ? nodes_[i].a : i + 1; }
  std::size_t size() const { return nodes_.size(); }
  // Bytes of the text the document was read from.
  std::size_t source_size() const { return source_.size(); }

  // Where node `i` began and ended; unknown positions unless read with `positions`.
  Position begin_position(Index i) const { return positions_.empty() ? Position{} : positions_[2 * i]; }
  Position end_position(Index i) const { return positions_.empty() ? Position{} : positions_[2 * i + 1]; }

  // The node as a `Value` tree, spans included when the document kept positions.
  Value to_value(Index i) const;

 private:
  friend class DocumentBuilder;

  static constexpr std::uint8_t TRUE_FLAG = 1;
  static constexpr std::uint8_t BEYOND_FLAG = 2;
  static constexpr std::uint8_t DECODED_FLAG = 4;  // the text lies in `decoded_`, not the source
  static constexpr std::uint8_t PLAIN_FLAG = 8;    // a string of printable ASCII read without escapes

  // Scalars: `a` is the offset of the text and `b` its length. Arrays and objects: `a` is the
  // end of the subtree and `b` the number of direct children.
  struct Node {
    std::size_t a;
    std::size_t b;
    Kind kind;
    std::uint8_t flags;
  };

  bool is_container(Index i) const { return nodes_[i].kind == Kind::array || nodes_[i].kind == Kind::object; }

  std::string_view source_;
  std::string decoded_;
  std::vector<Node> nodes_;
  std::vector<Position> positions_;  // begin and end of every node, when asked for
};

}  // namespace rodad::json
