// Times the JSON layer on a 1 MiB envelope: reading it (as a `Value` tree and as a flat
// `Document`), its persist signing form
// (`canonicalize_envelope_for_signing`) and its RFC 8785 form (`canonicalize_envelope`), so
// bench/canonical_json.py can set them against Python's json.loads / json.dumps on the same document.
//
//   json_bench [ENVELOPE_FILE] [ITERATIONS]
//
// Without a file a deterministic envelope of about 1 MiB is generated (`--write FILE` saves it, so
// the Python side can read the very same bytes). Prints one JSON object: the document size and,
// per step, the median seconds of one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "json/canonical.h"
#include "json/document.h"
#include "json/jcs.h"
#include "json/json.h"
#include "json/writer.h"
#include "verify/envelope.h"

namespace {

// Records of the shapes envelopes carry: ids, hex digests, timestamps, non-ASCII text, numbers
// in several spellings, nested arrays; about 1 MiB in all.
std::string generate_envelope(size_t target_bytes) {
  rodad::json::Writer w(target_bytes + 4096);
  w.begin_object();
  w.key("signed_at").string("2025-01-01T00:00:00.000Z");
  w.key("signature").string("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=");
  w.key("records").begin_array();
  for (unsigned i = 0; w.str().size() < target_bytes; ++i) {
    char hex[65];
    for (int k = 0; k < 64; ++k) hex[k] = "0123456789abcdef"[(i * 2654435761u >> (k % 28)) & 15];
    hex[64] = 0;
    w.begin_object()
        .key("zeta").integer(i)
        .key("id").string("rec-" + std::to_string(i))
        .key("content_hex").string(hex)
        .key("created_at").string("2024-12-31T23:59:59.123Z")
        .key("label").string(i % 3 ? "plain ascii label" : "étiquette – 数据 😀")
        .key("weight").number_text(i % 2 ? "0.125" : "1E+2")
        .key("flags").begin_array().boolean(i % 2).null().integer(-static_cast<int64_t>(i)).end_array()
        .key("meta").begin_object().key("b").string("x").key("a").number(i / 7.0).end_object()
        .end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

template <class F>
double median_seconds(int iterations, F&& run) {
  std::vector<double> times;
  for (int i = 0; i < iterations; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string document;
  int iterations = 20;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--write") {
    std::ofstream(args[1], std::ios::binary) << generate_envelope(1 << 20);
    return 0;
  }
  if (!args.empty()) {
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << args[0] << "\n";
      return 2;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    document = ss.str();
  } else {
    document = generate_envelope(1 << 20);
  }
  if (args.size() >= 2) iterations = std::max(1, std::stoi(args[1]));

  // Check once that the document goes through every step before timing anything.
  const auto value = rodad::json::parse(document);
  if (!value) {
    std::cerr << "not JSON: " << value.error().to_string() << "\n";
    return 1;
  }
  size_t sink = 0;
  const double parse_s = median_seconds(iterations, [&] { sink += rodad::json::parse(document)->members().size(); });
  const double document_s =
      median_seconds(iterations, [&] { sink += rodad::json::Document::read(document)->size(); });
  const double persist_s =
      median_seconds(iterations, [&] { sink += rodad::json::canonical_bytes_without_signatures(*value)->size(); });
  const double jcs_s = median_seconds(iterations, [&] {
    const auto out = rodad::json::jcs_canonicalize(*value);
    sink += out ? out->size() : 0;
  });
  const double signing_entry_s = median_seconds(
      iterations, [&] { sink += rodad::verify::canonicalize_envelope_for_signing(document)->size(); });
  const double jcs_entry_s = median_seconds(iterations, [&] {
    const auto out = rodad::verify::canonicalize_envelope(document);
    sink += out ? out->size() : 0;
  });

  std::printf(
      "{\"bytes\":%zu,\"iterations\":%d,\"parse_s\":%.6f,\"document_read_s\":%.6f,\"persist_signing_form_s\":%.6f,"
      "\"jcs_s\":%.6f,"
      "\"canonicalize_envelope_for_signing_s\":%.6f,\"canonicalize_envelope_s\":%.6f,\"sink\":%zu}\n",
      document.size(), iterations, parse_s, document_s, persist_s, jcs_s, signing_entry_s, jcs_entry_s, sink);
  return 0;
}
