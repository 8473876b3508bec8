// Trace ingest: one signed batch in, stored whole or refused whole. The steps, in order: digest
// the body, read and validate the batch, verify every trace's hybrid signature against the key
// directory and hold it to the keys registered for the agent it names (both skipped for batches
// a relay verified upstream), hash each step's content, scrub, sign each scrubbed step with the
// deployment's signer, flatten each trace into rows while admitting each row's cohort scope for
// the writer, store the trace-event rows (deduplicated, each trace id its first signer's) and the
// LLM-call rows of the steps newly stored, in one transaction.
//
// Thread-safety: one run is one call on one thread; it shares only the directory, the store and
// the signer, which guard themselves. The directory is read before the store's transaction opens,
// never while it is open (on SQLite both use one connection and its lock).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/ingest_error.h"
#include "federation/directory/directory.h"
#include "json/json.h"
#include "keyring/signer.h"
#include "store/backend.h"
#include "traces/scrub.h"

namespace rodad::traces {

enum class VerifyMode : std::uint8_t { Full, TrustPreVerified };

struct BatchSummary {
  std::uint64_t envelopes_processed = 0;
  std::uint64_t trace_events_inserted = 0;
  std::uint64_t trace_events_conflicted = 0;
  std::uint64_t trace_llm_calls_inserted = 0;
  std::uint64_t scrubbed_fields = 0;
  std::uint64_t signatures_verified = 0;
};

struct IngestContext {
  federation::FederationDirectory& directory;
  store::BackendDispatch backend;
  const keyring::HardwareSigner& signer;
  const Scrubber& scrubber;
  std::string signing_key_id;  // the writer: scrub_key_id of every row
  VerifyMode mode = VerifyMode::Full;
  // Runs body(0) .. body(n - 1), possibly at once on several threads, and returns when all have
  // finished. Decoding the events, verifying the traces, hashing and signing the steps and
  // flattening the traces into rows go through it.
  std::function<void(std::size_t n, const std::function<void(std::size_t)>& body)> parallel_for =
      [](std::size_t n, const std::function<void(std::size_t)>& body) {
        for (std::size_t i = 0; i < n; ++i) body(i);
      };
  // Runs body(0) .. body(n - 1) like parallel_for while the calling thread runs consume(ready), where
  // ready(i) returns once body(i) has finished; returns when both are done. Readying each trace's
  // rows goes through it, so the store of the first traces overlaps the work on the rest.
  using Ready = std::function<void(std::size_t)>;
  std::function<void(std::size_t n, const std::function<void(std::size_t)>& body,
                     const std::function<void(const Ready&)>& consume)>
      parallel_for_overlapped = [](std::size_t n, const std::function<void(std::size_t)>& body,
                                   const std::function<void(const Ready&)>& consume) {
        std::size_t ran = 0;
        consume([&](std::size_t i) {
          while (ran <= i && ran < n) body(ran++);
        });
        while (ran < n) body(ran++);
      };
};

std::expected<BatchSummary, errors::IngestError> run_ingest_pipeline(const IngestContext& ctx, std::string_view body);

// The token and the optional detail a refusal reaches the caller with.
struct IngestRefusal {
  std::string token;
  std::optional<std::string> detail;
  bool runtime = false;  // the engine failed (storage, keyring), not the input
};
IngestRefusal ingest_refusal(const errors::IngestError& e);

}  // namespace rodad::traces
