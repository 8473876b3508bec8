/*
 * Turns the deployment's genesis file into the accord's founders and their Ed25519 keys, and holds
 * the result for the life of the process. The path and file are checked against a trust rule, the
 * text is parsed and decoded through the field tables, the founders are drawn from the document's
 * `family` member and the founder table, and signatures, if present, are verified. The first step
 * to fail ends the work with a text reason and no partial genesis. accord_genesis keeps a failure
 * just as it keeps a success, so a corrected file or setting takes effect only in a new process.
 */
#include "verify/accord_genesis.h"
#include "logging/environment.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "crypto/encoding.h"
#include "json/jcs.h"
#include "keyring/key_files.h"

namespace rodad::verify {

namespace {

using json::DecodeError;
using json::Field;
using json::Origin;
using json::Value;

// Both members are required: an object that carries one signature without the other does not
// decode.
const std::array<Field<ZdtSignatures>, 2> kSignatureFields{{
    {"ed25519", true, json::read_text_into<&ZdtSignatures::ed25519, ZdtSignatures>},
    {"ml_dsa_65", true, json::read_text_into<&ZdtSignatures::ml_dsa_65, ZdtSignatures>},
}};

std::expected<std::optional<ZdtSignatures>, DecodeError> optional_signatures(const Value& v, Origin o) {
  return json::read_optional(v, o, [](const Value& x, Origin y) {
    return json::decode_struct<ZdtSignatures>(x, "ZdtSignatures", kSignatureFields, y);
  });
}

// `body` is kept as raw JSON because its shape depends on `kind`; accord_family_founders and
// parse_accord_genesis look up its members later. `signatures` alone may be absent.
const std::array<Field<SignedObject>, 6> kObjectFields{{
    {"schema", true, json::read_text_into<&SignedObject::schema, SignedObject>},
    {"kind", true, json::read_text_into<&SignedObject::kind, SignedObject>},
    {"key_id", true, json::read_text_into<&SignedObject::key_id, SignedObject>},
    {"created_at", true, json::read_text_into<&SignedObject::created_at, SignedObject>},
    {"body", true,
     [](const Value& v, Origin, SignedObject& o) -> std::expected<void, DecodeError> {
       o.body = v;
       return {};
     }},
    {"signatures", false,
     [](const Value& v, Origin o, SignedObject& s) { return json::read_into<&SignedObject::signatures>(v, o, s, optional_signatures); }},
}};

// The two members of the deployment's genesis file.
struct GenesisFile {
  SignedObject document;
  // Used to resolve the family's members and then dropped; the genesis keeps the founders that
  // come out of it.
  std::vector<ThresholdMember> founder_table;
};

const std::array<Field<GenesisFile>, 2> kFileFields{{
    {"genesis_document", true,
     [](const Value& v, Origin o, GenesisFile& f) { return json::read_into<&GenesisFile::document>(v, o, f, decode_signed_object); }},
    {"founder_table", true,
     [](const Value& v, Origin o, GenesisFile& f) {
       return json::read_into<&GenesisFile::founder_table>(v, o, f, decode_threshold_members);
     }},
}};

}  // namespace

std::expected<SignedObject, DecodeError> decode_signed_object(const Value& v, Origin origin) {
  return json::decode_struct<SignedObject>(v, "SignedObject", kObjectFields, origin);
}

// The kind is tested before the body is searched, so a document of another kind is reported as
// that and not as one lacking `family`.
std::expected<std::vector<ThresholdMember>, AccordFamilyError> accord_family_founders(
    const SignedObject& document, std::span<const ThresholdMember> founder_table) {
  if (document.kind != ACCORD_FAMILY_GENESIS_KIND)
    return std::unexpected(AccordFamilyError(errors::accord_family::UnexpectedKind{document.kind}));
  const Value* family = document.body.find("family");
  if (family == nullptr) return std::unexpected(AccordFamilyError(errors::accord_family::Malformed{"missing `family`"}));
  return parse_group_members(*family, founder_table);
}

std::expected<AccordGenesis, std::string> parse_accord_genesis(std::string_view file_text) {
  const auto doc = json::parse(file_text);
  if (!doc) return std::unexpected(doc.error().to_string());
  auto file = json::decode_struct<GenesisFile>(*doc, "AccordGenesisFile", kFileFields, Origin::text);
  if (!file) return std::unexpected(file.error().to_string());
  auto founders = accord_family_founders(file->document, file->founder_table);
  if (!founders) return std::unexpected(founders.error().message());

  // The moves must come after accord_family_founders, which reads both halves of `file`. The empty
  // braces are founder_keys, filled by the loop below.
  AccordGenesis genesis{std::move(file->document), std::move(*founders), {}, *doc};
  for (const auto& founder : genesis.founders) {
    const auto key = crypto::base64_decode(founder.ed25519_public_key_base64);
    // The length must be exact, since the copy below fills a fixed array: valid base64 of 31 or 33
    // bytes is refused like broken base64. Keys are appended in founder order, so founder_keys[i]
    // belongs to founders[i].
    if (!key || key->size() != crypto::ED25519_PUBLIC_KEY_LEN)
      return std::unexpected(
          fmt::format("founder {} ed25519_public_key_base64 is not a base64 32-byte key", founder.member_id));
    crypto::Ed25519PublicKey k;
    std::copy(key->begin(), key->end(), k.begin());
    genesis.founder_keys.push_back(k);
  }
  // Deployment data is not trusted as the program is: a document that carries its founders'
  // signatures is used only when every founder's verifies, so an edited file is refused whole.
  if (const Value* signatures = genesis.document.body.find("founder_signatures")) {
    auto sigs = decode_threshold_signatures(*signatures, Origin::tree);
    if (!sigs) return std::unexpected(fmt::format("founder_signatures: {}", sigs.error().to_string()));
    // `family` can be dereferenced here because accord_family_founders has already failed any
    // document without it. The signatures cover the canonical form of that member, so spacing and
    // key order in the file do not affect them.
    auto bytes = json::jcs_canonicalize(*genesis.document.body.find("family"));
    if (!bytes) return std::unexpected(fmt::format("genesis family canonicalize: {}", bytes.error().cause));
    // The threshold is the number of founders itself: with three founders, two good signatures are
    // not enough.
    auto counted = verify_threshold(crypto::as_bytes(*bytes), genesis.founders, *sigs, genesis.founders.size());
    if (!counted)
      return std::unexpected(fmt::format("founder signatures over the genesis family: {}", counted.error().debug_form()));
  }
  return genesis;
}

std::expected<AccordGenesis, std::string> load_accord_genesis(const std::filesystem::path& file) {
  // Whoever can write the file, or point its path elsewhere, chooses the roots of trust: it is held
  // to the seed files' rule, less the privacy a file without secrets does not need.
  if (auto checked = keyring::trusted_seed_path(file, GENESIS_FILE_RULE); !checked)
    return std::unexpected(checked.error().detail);
  auto read = keyring::read_trusted_file(file, GENESIS_FILE_RULE, AT_FDCWD, true);
  // A refusal under the rule brings its own explanation and has to be tested first; the next
  // branch takes what is left as an I/O error and adds the path.
  if (!read && read.error().refusal) return std::unexpected(read.error().refusal->detail);
  if (!read)
    return std::unexpected(fmt::format("accord genesis file {}: cannot open: {}", file.string(), read.error().io.message()));
  const std::string text(read->begin(), read->end());
  auto genesis = parse_accord_genesis(text);
  // parse_accord_genesis sees only text, so the path is put in front of its message here.
  if (!genesis) return std::unexpected(fmt::format("accord genesis file {}: {}", file.string(), genesis.error()));
  return genesis;
}

// Read once, without a static's guard: the environment is read under the host's lock, which a
// thread waiting at the guard while it holds that lock would never let go. Threads that race to
// read it keep the first reading, never freed.
const std::expected<AccordGenesis, std::string>& accord_genesis() {
  using Reading = std::expected<AccordGenesis, std::string>;
  // Null means not read yet. Once set, the pointer is never replaced, so the reference handed out
  // stays valid.
  static std::atomic<const Reading*> read{nullptr};
  // The acquire pairs with the release in the exchange below: a thread that sees the pointer also
  // sees the whole Reading behind it.
  if (const Reading* done = read.load(std::memory_order_acquire)) return *done;
  const auto path = environment::read(ACCORD_GENESIS_SETTING);
  // An unset variable and an empty one give the same stored error, and no file is touched.
  const Reading* mine = new Reading(
      !path || path->empty()
          ? Reading(std::unexpected(fmt::format("accord genesis not configured: {} names no file", ACCORD_GENESIS_SETTING)))
          : load_accord_genesis(*path));
  const Reading* expected = nullptr;
  // When another thread got there first, the exchange stores that thread's pointer in `expected`.
  // This thread then deletes its own reading and returns the winner's, so all callers share one
  // object.
  if (read.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return *mine;
  delete mine;
  return *expected;
}

// An unconfigured or refused genesis comes back as an empty list; a caller that needs the reason
// has to ask accord_genesis.
std::vector<crypto::Ed25519PublicKey> genesis_founder_keys() {
  const auto& genesis = accord_genesis();
  return genesis ? genesis->founder_keys : std::vector<crypto::Ed25519PublicKey>{};
}

}  // namespace rodad::verify
