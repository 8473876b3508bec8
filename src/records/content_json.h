// The content-classification records: one `ContentClassMatch` per match a content matcher found,
// and the classification document, one array of matches per trace component. Kept as JSON text on
// SQLite and as a JSON value on PostgreSQL; both forms read and write alike.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/vocabulary.h"
#include "records/record_forms.h"

namespace rodad::records {

enum class MatchMethod : std::uint8_t { regex, walker, length, count, frequency, custom, semantic, ner };
enum class ContentAction : std::uint8_t {
  annotate_only,
  scrub_replace,
  encrypt_and_store,
  hash,
  pseudonymize,
  drop,
  reject,
};
using codec::SensitivityLevel;

inline constexpr std::array<std::string_view, 37> CONTENT_CLASS_NAMES = {
    "ApiKey",        "BearerToken",   "Password",       "UrlWithAuth",     "PrivateKey",     "CreditCard",
    "SocialSecurity", "AwsAccessKey", "AwsSecretKey",   "GithubToken",     "SlackToken",     "DiscordToken",
    "AgentMention",  "AgentName",     "DirectMessage",  "WallOfText",      "MessageFlood",   "EmojiSpam",
    "CapsAbuse",     "PromptInjection", "MalformedJson", "ExcessiveLength", "PersonName",    "Organization",
    "Location",      "EmailAddress",  "PhoneNumber",    "IpAddress",       "UserId",         "MessageId",
    "ChannelId",     "MiscNamedEntity", "FreeFormText", "ToolArgs",        "ObservationContent",
    "ThoughtContent", "Custom"};
inline constexpr size_t CUSTOM_CONTENT_CLASS = 36;

// A class by its position in CONTENT_CLASS_NAMES; `custom` holds the caller's name for `Custom`.
struct ContentClass {
  std::uint8_t index = 0;
  std::string custom;
  friend bool operator==(const ContentClass&, const ContentClass&) = default;
};

// Where a match lies: in one trace component (`index` set) or in inline text.
struct MatchAddress {
  std::optional<std::uint64_t> index;  // set: batch_component
  std::optional<std::string> json_path;
  friend bool operator==(const MatchAddress&, const MatchAddress&) = default;
};

struct LearningState {
  float effectiveness = 0;
  float false_positive_rate = 0;
  std::uint64_t true_positive_count = 0;
  std::uint64_t false_positive_count = 0;
  std::optional<Instant> last_triggered;
  Instant created_at{};
  std::string created_by;
  bool enabled = false;
  friend bool operator==(const LearningState&, const LearningState&) = default;
};

struct ContentClassMatch {
  ContentClass content_class;  // key `class`
  MatchMethod method = MatchMethod::regex;
  SensitivityLevel sensitivity = SensitivityLevel::low;
  ContentAction action = ContentAction::annotate_only;
  std::string matcher_id;
  MatchAddress address;
  std::optional<std::array<std::uint64_t, 2>> span;
  float confidence = 0;
  std::optional<LearningState> learning;
  std::optional<std::string> secret_uuid;
  friend bool operator==(const ContentClassMatch&, const ContentClassMatch&) = default;
};

// Outer: one element per trace component; inner: the matches found in it.
using Classifications = std::vector<std::vector<ContentClassMatch>>;

Decoded<Classifications> classifications_from_json(std::string_view text);
Decoded<Classifications> classifications_from_value(const json::Value& v);
std::string classifications_to_json(const Classifications& doc);
json::Value classifications_to_value(const Classifications& doc);

// The first float member that is not finite (`confidence`, `learning.effectiveness`, ...).
std::optional<std::string_view> non_finite_field(const Classifications& doc);

}  // namespace rodad::records

namespace rodad::codec {
template <>
struct Vocabulary<records::MatchMethod> {
  static constexpr std::string_view type_name = "MatchMethod";
  static constexpr std::array<std::string_view, 8> names = {"regex",  "walker", "length",   "count",
                                                            "frequency", "custom", "semantic", "ner"};
};
template <>
struct Vocabulary<records::ContentAction> {
  static constexpr std::string_view type_name = "Action";
  static constexpr std::array<std::string_view, 7> names = {"annotate_only", "scrub_replace", "encrypt_and_store",
                                                            "hash",          "pseudonymize",  "drop",
                                                            "reject"};
};
}  // namespace rodad::codec

namespace rodad::federation {
template <>
Decoded<records::ContentClass> decode<records::ContentClass>(const json::Value& v, Origin origin);
template <>
Decoded<records::MatchAddress> decode<records::MatchAddress>(const json::Value& v, Origin origin);
template <>
Decoded<records::LearningState> decode<records::LearningState>(const json::Value& v, Origin origin);
template <>
Decoded<records::ContentClassMatch> decode<records::ContentClassMatch>(const json::Value& v, Origin origin);
template <>
void encode<records::ContentClassMatch>(json::Writer& w, const records::ContentClassMatch& m);
}  // namespace rodad::federation
