// The dedup shard of a trace event: FNV-1a 64 over the five dedup fields, low six bits.
#include <gtest/gtest.h>

#include "store/trace_shard.h"

namespace rodad::store {
namespace {

TEST(TraceShard, KnownRows) {
  const struct {
    const char* agent;
    const char* event_type;
    uint32_t attempt;
    int shard;
  } cases[] = {
      {"abc", "THOUGHT_START", 0, 3},   // FNV-1a 0x3397350f775faf83
      {"abc", "THOUGHT_START", 1, 32},  // 0x26e851e4fa104520
      {"abc", "LLM_CALL", 0, 15},       // 0x791d4436fbe6278f
      {"", "complete_trace", 0, 4},     // a row without an agent hash
  };
  for (const auto& c : cases)
    EXPECT_EQ(trace_dedup_shard_key(c.agent, "t1", "th1", c.event_type, c.attempt), c.shard) << c.event_type;
}

TEST(TraceShard, FieldBoundariesCount) {
  // The zero byte after each field keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(trace_dedup_shard_key("", "t1", "th1", "complete_trace", 0),
            trace_dedup_shard_key("t", "1", "th1", "complete_trace", 0));
  for (uint32_t attempt : {0u, 7u, 0xffffffffu}) {
    const int shard = trace_dedup_shard_key("x", "t", "th", "LLM_CALL", attempt);
    EXPECT_GE(shard, 0);
    EXPECT_LT(shard, TRACE_DEDUP_SHARD_COUNT);
  }
}

}  // namespace
}  // namespace rodad::store
