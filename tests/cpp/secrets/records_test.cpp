// Records of the secrets store that travel as text: the readers of stored SQLite values, the
// vocabularies, the JSON forms, and the direct ciphertext's key reference.
#include <gtest/gtest.h>

#include "codec/timestamp.h"
#include "secrets/records.h"

namespace rodad::secrets {
namespace {

// Both spellings name the same instants, so each result is compared through timestamp_text. A
// fraction keeps the digits it came with (.123 stays three, .123456 stays six), and an offset is
// folded into UTC: 09:08:09+02:00 reads back as 07:08:09Z.
TEST(SecretsRecords, SqliteTimesInBothStoredForms) {
  const struct {
    const char* stored;
    const char* instant;
  } good[] = {
      {"2024-05-06 07:08:09.123", "2024-05-06T07:08:09.123Z"},
      {"2024-05-06 07:08:09", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.123456Z", "2024-05-06T07:08:09.123456Z"},
      {"2024-05-06T09:08:09+02:00", "2024-05-06T07:08:09Z"},
  };
  for (const auto& c : good) {
    auto t = parse_sqlite_datetime_secrets(c.stored);
    ASSERT_TRUE(t.has_value()) << c.stored << ": " << t.error().message();
    EXPECT_EQ(codec::timestamp_text(*t), c.instant);
  }
  // A 'T' without a zone, or a date alone, is no time of either form.
  for (const char* bad : {"2024-05-06T07:08:09", "2024-05-06", "yesterday"}) {
    auto t = parse_sqlite_datetime_secrets(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_EQ(t.error().code(), "secrets_backend");
    EXPECT_TRUE(t.error().message().starts_with("backend: datetime parse: ")) << t.error().message();
    // The message must end with the stored text itself, so that a bad row can be found from the
    // error alone.
    EXPECT_TRUE(t.error().message().ends_with(std::string("(raw=") + bad + ")")) << t.error().message();
  }
  // sqlite_time_text writes six fractional digits even for a whole second, where timestamp_text
  // writes none.
  EXPECT_EQ(sqlite_time_text(parse_sqlite_datetime_secrets("2024-05-06 07:08:09").value()),
            "2024-05-06T07:08:09.000000Z");
}

TEST(SecretsRecords, ActionLists) {
  // An empty column, blank text and an empty array all mean "no actions"; none of them is an
  // error.
  for (const char* empty : {"", "  \n", "[]"}) EXPECT_EQ(decode_auto_decapsulate_actions(empty).value().size(), 0u);
  EXPECT_EQ(decode_auto_decapsulate_actions(R"(["tool","speak"])").value(), (std::vector<std::string>{"tool", "speak"}));
  // One input for each way to be wrong: a bare word, an array holding a non-string, an object
  // instead of an array, and a valid array with text after it.
  for (const char* bad : {"tool", "[1]", "{}", "[] x"}) {
    auto list = decode_auto_decapsulate_actions(bad);
    ASSERT_FALSE(list.has_value()) << bad;
    EXPECT_TRUE(list.error().message().starts_with("backend: auto_decapsulate_for_actions JSON decode: "));
    EXPECT_TRUE(list.error().message().ends_with(std::string("(raw=") + bad + ")")) << list.error().message();
  }
}

TEST(SecretsRecords, VocabulariesAreExact) {
  EXPECT_EQ(parse_sensitivity_level("critical").value(), SensitivityLevel::critical);
  // Matching is by exact case: "critical" is read, while "Medium" is refused and quoted back as it
  // was stored.
  EXPECT_EQ(parse_sensitivity_level("Medium").error().message(), "backend: unknown sensitivity_level: Medium");
  EXPECT_EQ(parse_access_log_operation("reencrypt").value(), AccessLogOperation::reencrypt);
  EXPECT_EQ(operation_token(AccessLogOperation::rotate), "rotate");
  // Nothing is trimmed. The two spaces in the expected message are the separator and the value's
  // own leading space.
  EXPECT_EQ(parse_access_log_operation(" store").error().message(), "backend: unknown access_log.operation:  store");
}

TEST(SecretsRecords, MasterKeyRefForms) {
  const MasterKeyRef hardware{MasterKeyRef::Kind::hardware, "id", "desc \"q\""};
  EXPECT_EQ(master_key_ref_json(hardware), R"({"kind":"Hardware","value":{"key_id":"id","descriptor":"desc \"q\""}})");
  // A software key has a handle alone. It sits in the same key_ref field that is written as key_id
  // for a hardware key, and the empty descriptor is left out.
  EXPECT_EQ(master_key_ref_json({MasterKeyRef::Kind::software, "h", {}}), R"({"kind":"Software","value":{"handle":"h"}})");
  // The quotes inside the descriptor must survive being escaped by the writer and unescaped by the
  // reader.
  auto back = master_key_ref_from_json(master_key_ref_json(hardware));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind, MasterKeyRef::Kind::hardware);
  EXPECT_EQ(back->descriptor, hardware.descriptor);
  // The reader takes more than the writer produces: the value as an array in field order, the keys
  // in either order, and an unknown key, which it ignores.
  EXPECT_EQ(master_key_ref_from_json(R"({"value":["h"],"kind":"Software","x":{}})").value().key_ref, "h");
  // Column 38 is the 1-based position of the digit 1 in this text, the value that has the wrong
  // type.
  EXPECT_EQ(master_key_ref_from_json(R"({"kind":"Hardware","value":{"key_id":1,"descriptor":"d"}})").error().to_string(),
            "invalid type: integer `1`, expected a string at line 1 column 38");
}

TEST(SecretsRecords, DirectCiphertextNamesItsKey) {
  const DirectCiphertext v2 = split_direct_ciphertext("v2:key-ref:QUJD");
  EXPECT_EQ(v2.key_ref, "key-ref");
  EXPECT_EQ(v2.base64, "QUJD");
  // ':' is no base64 symbol, so an older text never reads as the newer form.
  for (const char* older : {"QUJD", "v2:QUJD", ""}) {
    const DirectCiphertext d = split_direct_ciphertext(older);
    // "v2:QUJD" has the prefix but no second ':', so it names no key, and the whole text, prefix
    // included, is kept as the base64 part.
    EXPECT_FALSE(d.key_ref.has_value()) << older;
    EXPECT_EQ(d.base64, older);
  }
  EXPECT_EQ(direct_ciphertext_text("k", "QUJD"), "v2:k:QUJD");
}

TEST(SecretsRecords, ResultJson) {
  // A letter outside ASCII is written as it is; only the quote and the newline are escaped, and a
  // missing error is written as null.
  EXPECT_EQ(recall_result_json({true, "ü\"\n", std::nullopt}), "{\"found\":true,\"value\":\"ü\\\"\\n\",\"error\":null}");
  EXPECT_EQ(rotation_result_json({false, 3, {"a", "b"}, 12}),
            R"({"success":false,"secrets_reencrypted":3,"failures":["a","b"],"duration_ms":12})");
  EXPECT_EQ(clamp_limit(0), 0);
  // The largest unsigned value must come down to the cap of 10000 and not wrap to a negative limit
  // on the way.
  EXPECT_EQ(clamp_limit(UINT64_MAX), 10000);
}

}  // namespace
}  // namespace rodad::secrets
