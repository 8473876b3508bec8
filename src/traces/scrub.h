// The scrubber a trace batch passes through before its content is stored. The engine holds one
// for its life: the pass-through scrubber, which changes nothing, or the host's callable, which
// receives the batch as JSON text and answers the scrubbed batch and the number of fields it
// changed. The bridge then checks the answer's shape: the schema version, the batch's level and
// the number of events and of each trace's steps must stay as they were.
//
// Thread-safety: `scrub` is called from the ingest operation's thread without the Python
// interpreter lock; an implementation that calls into Python takes the lock itself.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "errors/scrub_error.h"
#include "traces/records.h"

namespace rodad::traces {

class Scrubber {
 public:
  virtual ~Scrubber() = default;
  // Whether the scrubber may rewrite content; the pass-through one does not.
  virtual bool rewrites() const { return false; }
  // The scrubbed batch as JSON text and the count of scrubbed fields.
  virtual std::expected<std::pair<std::string, std::uint64_t>, errors::ScrubError> scrub(
      const std::string& batch_json) const {
    return std::pair{batch_json, std::uint64_t{0}};
  }
};

// The batch's value form: every object with its keys in byte order, the traces as
// `complete_trace_to_value` writes them.
json::Value batch_envelope_to_value(const BatchEnvelope& b);

// Whether scrub_batch hands the batch to the scrubber: never at the generic level, and never to
// the pass-through scrubber. A batch it does not hand over keeps its content unchanged.
bool handed_to_scrubber(const Scrubber& scrubber, const BatchEnvelope& batch);

// Scrubs the batch in place; the count of scrubbed fields. Batches at the generic level are not
// handed to the scrubber.
std::expected<std::uint64_t, errors::ScrubError> scrub_batch(const Scrubber& scrubber, BatchEnvelope& batch);

}  // namespace rodad::traces
