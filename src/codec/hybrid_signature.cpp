/*
 * Streams a hybrid signature into a JSON writer, both halves through one template, in the order in
 * which the calls are made.
 */
#include "codec/hybrid_signature.h"

namespace rodad::codec {
namespace {

// The two halves share member names but not an algorithm type, so the caller passes the
// algorithm's name as text.
template <class Half>
void write_half(json::Writer& w, std::string_view algorithm, const Half& half) {
  w.begin_object();
  w.key("algorithm").string(algorithm);
  w.key("signature").bytes(half.signature);
  w.key("public_key").bytes(half.public_key);
  w.end_object();
}

}  // namespace

void serialize_hybrid_signature(json::Writer& w, const HybridSignature& s) {
  w.begin_object();
  w.key("crypto_kind").bytes(s.crypto_kind);
  w.key("classical");
  write_half(w, crypto::name(s.classical.algorithm), s.classical);
  w.key("pqc");
  write_half(w, crypto::name(s.pqc.algorithm), s.pqc);
  w.key("mode").string(token(s.mode));
  w.end_object();
}

void serialize_hybrid_signature_member(json::Writer& w, const HybridSignature& s) {
  w.key("signature");
  serialize_hybrid_signature(w, s);
}

}  // namespace rodad::codec
