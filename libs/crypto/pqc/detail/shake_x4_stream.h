// Four SHAKE streams, one per sampler, for the AVX2 path's matrix expansion and sampling: the
// streams of two to four equal-length inputs are squeezed together with the four-way Keccak,
// first `FirstBlocks` blocks, then one block at a time for as long as any sampler wants more.
// A sampler sees its stream as consecutive pieces, exactly as if it read one long output.
//
// Only for the AVX2 path (keccak_x4.h). Not to be included by the *_avx2.cpp files: this is
// portable code, and an AVX2 instance of it could replace the portable one at link time.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "crypto/pqc/detail/ct.h"
#include "crypto/pqc/detail/keccak_x4.h"

namespace rodad::crypto::pqc_detail {

// Whether the streams are secret: their buffers and state are then wiped afterwards.
enum class StreamSecrecy { is_public, is_secret };

// Calls feed(k, bytes, len) -> bool (true once sampler k is complete) for each lane k < lanes
// (1 to 4; a lone stream costs less through libcrypto), over the SHAKE stream of in[k][0, in_len)
// at `rate`. in[k] for k >= lanes is ignored.
template <std::size_t FirstBlocks, StreamSecrecy Secrecy, class Feed>
void shake_x4_stream(std::size_t rate, const std::uint8_t* const in[4], std::size_t in_len, unsigned lanes,
                     Feed&& feed) {
  const std::uint8_t* absorb_from[4];
  std::uint8_t buf[4][FirstBlocks * SHAKE128_RATE];  // the larger rate
  std::uint8_t* out[4] = {};
  for (unsigned k = 0; k < 4; ++k) {
    absorb_from[k] = in[std::min(k, lanes - 1)];  // spare lanes repeat the last input
    if (k < lanes) out[k] = buf[k];
  }
  KeccakX4 state;
  shake_x4_absorb(state, rate, absorb_from, in_len);
  for (std::size_t blocks = FirstBlocks;; blocks = 1) {
    shake_x4_squeeze(state, rate, out, blocks);
    bool more = false;
    for (unsigned k = 0; k < lanes; ++k) {
      if (out[k] == nullptr) continue;
      if (feed(k, static_cast<const std::uint8_t*>(buf[k]), blocks * rate)) {
        out[k] = nullptr;
      } else {
        more = true;
      }
    }
    if (!more) break;
  }
  if constexpr (Secrecy == StreamSecrecy::is_secret) {
    wipe(buf, sizeof buf);
    wipe(&state, sizeof state);
  }
}

}  // namespace rodad::crypto::pqc_detail
