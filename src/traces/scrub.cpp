/*
 * Sends a batch through a scrubber as JSON text and puts the answer in its place. scrub_batch
 * writes the envelope with batch_envelope_to_value, parses and decodes what comes back, compares
 * its shape with the batch it still holds, and only then overwrites that batch. An error at any
 * stage therefore leaves the caller's batch as it was.
 */
#include "traces/scrub.h"

#include "codec/timestamp.h"
#include "common/time.h"
#include "json/writer.h"
#include "logging/log.h"

namespace rodad::traces {

namespace {

using json::Value;

// Used when a readable answer breaks the shape rules; answers that cannot be parsed or decoded go
// through internal instead.
errors::ScrubError external(std::string text) { return errors::ScrubError(errors::scrub::External{std::move(text)}); }

// The position is copied only when the decoder knows it, so a failure without one carries no
// made-up line or column.
errors::ScrubError internal(const json::DecodeError& e) {
  errors::JsonFailure failure{e.message(), std::nullopt};
  if (e.position().known()) failure.position = errors::JsonFailure::Position{e.position().line, e.position().column};
  return errors::ScrubError(errors::scrub::Internal{std::move(failure)});
}

// Absent members are left out instead of being written as null.
Value correlation_value(const CorrelationMetadata& m) {
  Value o = Value::object();
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) o.set(key, Value::from_string(*v));
  };
  put("deployment_region", m.deployment_region);
  put("deployment_type", m.deployment_type);
  put("agent_role", m.agent_role);
  put("agent_template", m.agent_template);
  put("user_location", m.user_location);
  put("user_timezone", m.user_timezone);
  put("user_latitude", m.user_latitude);
  put("user_longitude", m.user_longitude);
  return o;
}

Value level_value(TraceLevel l) { return Value::from_string(std::string(codec::token(l))); }

}  // namespace

// The decoded answer replaces the whole batch, so an envelope member not written here would not
// survive scrubbing, even with a scrubber that changes nothing. Each event carries its own
// trace_level beside the batch's.
Value batch_envelope_to_value(const BatchEnvelope& b) {
  Value events = Value::array();
  for (const auto& e : b.events) {
    Value o = Value::object();
    o.set("event_type", Value::from_string("complete_trace"));
    o.set("trace", complete_trace_to_value(e.trace));
    o.set("trace_level", level_value(e.trace_level));
    events.push_back(std::move(o));
  }
  Value o = Value::object();
  o.set("batch_timestamp", Value::from_string(time::format_rfc3339(b.batch_timestamp, time::Suffix::z, time::Fraction::grouped)));
  o.set("consent_timestamp",
        Value::from_string(time::format_rfc3339(b.consent_timestamp, time::Suffix::z, time::Fraction::grouped)));
  if (b.correlation_metadata) o.set("correlation_metadata", correlation_value(*b.correlation_metadata));
  o.set("events", std::move(events));
  o.set("trace_level", level_value(b.trace_level));
  o.set("trace_schema_version", Value::from_string(std::string(b.trace_schema_version.text())));
  return o;
}

// Mirrors the two early returns of scrub_batch; a change to either condition has to be made in
// both places.
bool handed_to_scrubber(const Scrubber& scrubber, const BatchEnvelope& batch) {
  return batch.trace_level != TraceLevel::generic && scrubber.rewrites();
}

std::expected<std::uint64_t, errors::ScrubError> scrub_batch(const Scrubber& scrubber, BatchEnvelope& batch) {
  // Tested before rewrites(), so a generic batch never triggers the warning below.
  if (batch.trace_level == TraceLevel::generic) return 0;
  if (!scrubber.rewrites()) {
    log::warn("rodad_ovizara::scrub",
              "NullScrubber used at non-GENERIC trace level — content not scrubbed; wire a real Scrubber impl in "
              "production",
              {{"trace_level", batch.trace_level == TraceLevel::detailed ? "Detailed" : "FullTraces"}});
    return 0;
  }
  json::Writer w(128);
  w.value(batch_envelope_to_value(batch));
  auto answer = scrubber.scrub(w.str());
  if (!answer) return std::unexpected(answer.error());
  auto parsed = json::parse(answer->first);
  if (!parsed) return std::unexpected(internal(parsed.error()));
  auto scrubbed = batch_envelope_from_value(*parsed, json::Origin::tree);
  if (!scrubbed) return std::unexpected(internal(scrubbed.error()));
  if (scrubbed->trace_schema_version.text() != batch.trace_schema_version.text())
    return std::unexpected(external("scrubber altered trace_schema_version — rejected"));
  if (scrubbed->trace_level != batch.trace_level)
    return std::unexpected(external("scrubber altered trace_level — rejected"));
  // This must precede the loop below, which indexes both event lists with one counter and would
  // run past the end of a shorter answer.
  if (scrubbed->events.size() != batch.events.size())
    return std::unexpected(external("scrubber altered events[] count — rejected"));
  // Each stored step pairs with the hash of its content before scrubbing: a scrubber that adds
  // or drops steps would pair content with another step's hash.
  for (std::size_t i = 0; i < batch.events.size(); ++i)
    if (scrubbed->events[i].trace.components.size() != batch.events[i].trace.components.size())
      return std::unexpected(external("scrubber altered components[] count — rejected"));
  // The replacement comes after the last check, because the comparisons above need the batch as it
  // was before scrubbing.
  batch = std::move(*scrubbed);
  // The count is the scrubber's own figure; it is not recomputed by comparing the two batches.
  return answer->second;
}

}  // namespace rodad::traces
