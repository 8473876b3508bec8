// The record forms of tickets, scheduled tasks, deferral reports, revoked service tokens,
// authority-certificate roles, incidents, correlations, creation ceremonies and continuity
// records: their defaults, their written forms and the texts of their refusals.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "codec/writers.h"
#include "continuity_awareness/records.h"
#include "correlations/records.h"
#include "creation_ceremonies/records.h"
#include "deferral_reports/records.h"
#include "incident/records.h"
#include "scheduled_tasks/records.h"
#include "service_token_revocation/records.h"
#include "support.h"
#include "tasks/records.h"
#include "thoughts/records.h"
#include "tickets/records.h"
#include "wa_cert/records.h"

namespace {

using namespace agent_test;

// Gives an embedded value one fixed spelling, so that a test can compare text without depending on
// the order in which the value's members were added.
std::string sorted_text(const rodad::json::Value& v) {
  std::string out;
  rodad::codec::write_compact_sorted(out, v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tasks and thoughts: the forms beyond what the Python tests reach

TEST(TaskRecord, ClaimResultSortsEveryObjectAndUpsertKeepsDeclarationOrder) {
  // The context has its keys out of order on two levels, `b` before `a` and, inside `b`, `y`
  // before `x`, so that sorting the outer object alone would not pass.
  auto t = rodad::tasks::task_from_json(
      R"({"task_id":"t","channel_id":"c","description":"d","status":"active","created_at":"2026-03-01T12:00:00Z",)"
      R"("updated_at":"2026-03-01T12:00:00Z","agent_occurrence_id":"o","updated_info_content":"u",)"
      R"("context":{"b":{"y":1,"x":2},"a":1}})");
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  // The claim result sorts the task's own members as well, so `agent_occurrence_id` comes first.
  // Priority, retry count and the info flag were not given and appear with their defaults, 0, 0
  // and false.
  EXPECT_EQ(rodad::tasks::claim_result_json(false, *t),
            R"({"outcome":"already_claimed","task":{"agent_occurrence_id":"o","channel_id":"c",)"
            R"("context":{"a":1,"b":{"x":2,"y":1}},"created_at":"2026-03-01T12:00:00Z","description":"d",)"
            R"("priority":0,"retry_count":0,"status":"active","task_id":"t","updated_at":"2026-03-01T12:00:00Z",)"
            R"("updated_info_available":false,"updated_info_content":"u"}})");
  // Here the task keeps its declared order and starts with `task_id`. The prefix is enough to tell
  // the two forms apart.
  EXPECT_TRUE(rodad::tasks::upsert_outcome_json(rodad::tasks::UpsertOutcome::already_exists, *t)
                  .starts_with(R"({"outcome":"already_exists","task":{"task_id":"t","channel_id":"c",)"));
}

TEST(TaskRecord, CorrelationIdsAreNonEmptyTexts) {
  // The context is pasted in as raw JSON and the result is dereferenced unchecked, so each text
  // passed in has to be valid JSON.
  const auto with_context = [](std::string context) {
    return *rodad::tasks::task_from_json(
        R"({"task_id":"t","channel_id":"c","description":"d","status":"active","created_at":"2026-03-01T12:00:00Z",)"
        R"("updated_at":"2026-03-01T12:00:00Z","agent_occurrence_id":"o","context":)" + context + "}");
  };
  EXPECT_EQ(rodad::tasks::task_correlation_id(with_context(R"({"correlation_id":"c-1","x":2})")), "c-1");
  // Each of these contexts yields no id, and none is an error at this point: a missing key, a
  // null, an array that merely contains the word, a plain string, an empty text and a number.
  for (const char* none : {R"({"x":1})", R"({"correlation_id":null})", R"(["correlation_id"])", R"("c")",
                           R"({"correlation_id":""})", R"({"correlation_id":7})"})
    EXPECT_FALSE(rodad::tasks::task_correlation_id(with_context(none)).has_value()) << none;
  // Validation is stricter than the lookup above. A null id counts as absent and passes, whereas
  // the number 7 is refused, although the lookup answers none for both.
  EXPECT_TRUE(rodad::tasks::validate_task(with_context(R"({"correlation_id":null})")).has_value());
  EXPECT_EQ(rodad::tasks::validate_task(with_context(R"({"correlation_id":7})")).error().message(),
            "invalid argument: context.correlation_id must be a non-empty string");
}

TEST(ThoughtRecord, ListOfThoughts) {
  EXPECT_EQ(rodad::thoughts::thoughts_json({}), "[]");
  // Records are also read from an array, by position. All 15 elements are given here, with null at
  // the places that hold nothing.
  auto t = rodad::thoughts::thought_from_json(
      R"(["h","t",null,"standard","deferred","2026-03-01T12:00:00Z","2026-03-01T12:00:00Z",1,"c",null,2,[1],null,null,"o"])");
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  // The list adds three characters to the two records: the opening and closing brackets and one
  // comma.
  EXPECT_EQ(rodad::thoughts::thoughts_json({*t, *t}).size(), 2 * rodad::thoughts::thought_json(*t).size() + 3);
  // The four null elements are left out of the written form and do not appear as null members.
  EXPECT_EQ(rodad::thoughts::thought_json(*t),
            R"({"thought_id":"h","source_task_id":"t","thought_type":"standard","status":"deferred",)"
            R"("created_at":"2026-03-01T12:00:00Z","updated_at":"2026-03-01T12:00:00Z","round_number":1,"content":"c",)"
            R"("thought_depth":2,"ponder_notes":[1],"agent_occurrence_id":"o"})");
}

// ---------------------------------------------------------------------------------------------
// Tickets

const std::string kTicket =
    R"({"ticket_id":"k","sop":"s","ticket_type":"t","email":"e@x","submitted_at":"2026-03-01T12:00:00Z",)"
    R"("last_updated":"2026-03-01T12:00:00Z","created_at":"2026-03-01T12:00:00Z"})";

// A ticket with only the required members shows the defaults, and then null, explicit and
// out-of-order members are added one group at a time.
TEST(TicketRecord, DefaultsAndMetadata) {
  auto t = rodad::tickets::ticket_from_json(kTicket);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  // Five members come from defaults: status `pending`, priority 5, empty metadata, automated false
  // and the occurrence `__shared__`.
  EXPECT_EQ(rodad::tickets::ticket_json(*t),
            R"({"ticket_id":"k","sop":"s","ticket_type":"t","status":"pending","priority":5,"email":"e@x",)"
            R"("submitted_at":"2026-03-01T12:00:00Z","last_updated":"2026-03-01T12:00:00Z","metadata":{},)"
            R"("automated":false,"agent_occurrence_id":"__shared__","created_at":"2026-03-01T12:00:00Z"})");
  // Drops the closing brace of the sample, appends the extra members and closes it again, so
  // `members` must be a comma-separated list without braces.
  auto with = [&](std::string members) { return kTicket.substr(0, kTicket.size() - 1) + "," + members + "}"; };
  // Null means two things here. Metadata keeps it as a JSON value and writes it back, while a null
  // deadline counts as absent and disappears. The priority of 11 shows that the reader puts no
  // upper bound of 10 on it.
  auto nulled = rodad::tickets::ticket_from_json(with(R"("metadata":null,"deadline":null,"priority":11)"));
  ASSERT_TRUE(nulled.has_value());
  const std::string text = rodad::tickets::ticket_json(*nulled);
  EXPECT_NE(text.find(R"("priority":11,)"), std::string::npos);
  EXPECT_NE(text.find(R"("metadata":null,)"), std::string::npos);
  EXPECT_EQ(text.find("deadline"), std::string::npos);
  auto later = rodad::tickets::ticket_from_json(with(R"("metadata":{"b":1,"a":2},"deadline":"2026-03-02T01:00:00+01:00",)"
                                                    R"("status":"in_progress")"));
  ASSERT_TRUE(later.has_value());
  // One o'clock at +01:00 is midnight UTC on the same day. The needle runs on into `last_updated`,
  // which also fixes the deadline's place in the member order.
  EXPECT_NE(rodad::tickets::ticket_json(*later).find(R"("deadline":"2026-03-02T00:00:00Z","last_updated")"),
            std::string::npos);
  EXPECT_NE(rodad::tickets::ticket_json(*later).find(R"("metadata":{"a":2,"b":1})"), std::string::npos);
}

TEST(TicketRecord, Refusals) {
  auto with = [&](std::string members) { return kTicket.substr(0, kTicket.size() - 1) + "," + members + "}"; };
  struct Case {
    std::string text;
    std::string error;
  };
  // Complete apart from `created_at`, so the reader cannot stop at an earlier missing member.
  const std::string no_created = R"({"ticket_id":"k","sop":"s","ticket_type":"t","email":"e@x",)"
                                 R"("submitted_at":"2026-03-01T12:00:00Z","last_updated":"2026-03-01T12:00:00Z"})";
  // The missing-field error names the first required member that is absent, and its position is
  // the closing brace: the second text is 45 characters long. A null status has a wording of its
  // own, `expected value`, where the other null members name the type they wanted. In the last
  // case 16 elements are given and the seventeenth, `created_at`, is missing; column 113 is the
  // closing bracket.
  const Case cases[] = {
      {no_created, "missing field `created_at`" + at_end(no_created)},
      {R"({"ticket_id":"k","sop":"s","ticket_type":"t"})", "missing field `email` at line 1 column 45"},
      {with(R"("status":"in-progress")"),
       "unknown variant `in-progress`, expected one of `pending`, `assigned`, `in_progress`, `blocked`, `deferred`, "
       "`completed`, `cancelled`, `failed`" + col(with(R"("status":"in-progress")"), "\"in-progress\"")},
      {with(R"("status":null)"), "expected value" + col(with(R"("status":null)"), "\"status\":n")},
      {with(R"("priority":null)"), "invalid type: null, expected i32" + col(with(R"("priority":null)"), "null")},
      {with(R"("automated":null)"), "invalid type: null, expected a boolean" + col(with(R"("automated":null)"), "null")},
      {with(R"("agent_occurrence_id":null)"),
       "invalid type: null, expected a string" + col(with(R"("agent_occurrence_id":null)"), "null")},
      {R"(["k","s","t","pending",5,"e",null,"2026-03-01T12:00:00Z",null,"2026-03-01T12:00:00Z",null,{},null,false,null,"o"])",
       "invalid length 16, expected struct Ticket with 17 elements at line 1 column 113"},
  };
  // Whole messages are compared, positions included; the text is printed so that a failing case
  // can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(failure(rodad::tickets::ticket_from_json(c.text)), c.error) << c.text;
}

TEST(TicketRecord, PageAndCursor) {
  auto t = *rodad::tickets::ticket_from_json(kTicket);
  // A page without a cursor leaves `next_cursor` out altogether.
  EXPECT_EQ(rodad::tickets::ticket_page_json({{}, std::nullopt}), R"({"items":[]})");
  auto cursor = rodad::tickets::ticket_cursor_from_json(R"({"version":"v1","last_ts":"2026-03-01T12:00:00Z","last_id":"k"})");
  ASSERT_TRUE(cursor.has_value());
  const std::string page = rodad::tickets::ticket_page_json({{t}, *cursor});
  // The first `]` ends the item list, because this ticket holds no array of its own. A sample with
  // an array in its metadata would cut the page too early.
  EXPECT_EQ(page.substr(page.find("]")),
            R"(],"next_cursor":{"version":"v1","last_ts":"2026-03-01T12:00:00Z","last_id":"k"}})");
  // Column 49 is the closing brace, where the reader knows that `last_id` will not come.
  EXPECT_EQ(failure(rodad::tickets::ticket_cursor_from_json(R"({"version":"v1","last_ts":"2026-03-01T12:00:00Z"})")),
            "missing field `last_id` at line 1 column 49");
}

// ---------------------------------------------------------------------------------------------
// Scheduled tasks

const std::string kScheduled =
    R"({"id":"s","name":"n","goal_description":"g","trigger_prompt":"p","origin_thought_id":"h",)"
    R"("created_at":"2026-03-01T12:00:00Z"})";

TEST(ScheduledTaskRecord, DefaultsAndWrittenForm) {
  auto s = rodad::scheduled_tasks::scheduled_task_from_json(kScheduled);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // The defaults differ from those of tickets: the occurrence here is `default`, not `__shared__`,
  // and the deferral count starts at 0.
  EXPECT_EQ(rodad::scheduled_tasks::scheduled_tasks_json({*s}),
            R"([{"id":"s","name":"n","goal_description":"g","status":"pending","trigger_prompt":"p",)"
            R"("origin_thought_id":"h","created_at":"2026-03-01T12:00:00Z","deferral_count":0,)"
            R"("agent_occurrence_id":"default"}])");
  EXPECT_EQ(rodad::scheduled_tasks::scheduled_tasks_json({}), "[]");
  // Uses values that could be mistaken for nothing or for an error: an empty cron text is kept and
  // written, and a deferral count of -1 is accepted.
  auto full = rodad::scheduled_tasks::scheduled_task_from_json(
      kScheduled.substr(0, kScheduled.size() - 1) +
      R"(,"schedule_cron":"","deferral_history":[{"b":2,"a":1}],"deferral_count":-1,"status":"complete",)"
      R"("next_trigger_at":"2026-05-01T10:00:00+02:00"})");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  const std::string text = rodad::scheduled_tasks::scheduled_tasks_json({*full});
  EXPECT_NE(text.find(R"("status":"complete","schedule_cron":"","trigger_prompt")"), std::string::npos);
  // Ten o'clock at +02:00 becomes 08:00 UTC, and the keys are sorted inside an object that itself
  // sits in an array.
  EXPECT_NE(text.find(R"("next_trigger_at":"2026-05-01T08:00:00Z","deferral_count":-1,)"
                      R"("deferral_history":[{"a":1,"b":2}],)"),
            std::string::npos);
  // Nine of the 15 elements are enough, since the ninth, `created_at`, is the last required one.
  // Those after it are optional or have defaults.
  auto positional = rodad::scheduled_tasks::scheduled_task_from_json(
      R"(["s","n","g","active",null,null,"p","h","2026-03-01T12:00:00Z"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->status, rodad::scheduled_tasks::ScheduledTaskStatus::active);
}

TEST(ScheduledTaskRecord, Refusals) {
  const auto with = [&](std::string m) { return kScheduled.substr(0, kScheduled.size() - 1) + "," + m + "}"; };
  // The word here is `complete`, so `completed`, which tickets do accept, is refused. 2147483648
  // is one more than a signed 32-bit integer can hold. The length in the array errors is the index
  // of the first required element that is missing, not the count given: with five elements the
  // sixth may be absent, so the reader stops at `trigger_prompt`, index 6.
  const std::pair<std::string, std::string> cases[] = {
      {with(R"("status":"completed")"), "unknown variant `completed`, expected one of `pending`, `active`, "
                                        "`complete`, `failed`"},
      {with(R"("status":"PENDING")"), "unknown variant `PENDING`"},
      {with(R"("deferral_count":null)"), "invalid type: null, expected i32"},
      {with(R"("deferral_count":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
      {with(R"("agent_occurrence_id":null)"), "invalid type: null, expected a string"},
      {R"({"id":"s","goal_description":"g"})", "missing field `name`"},
      {R"(["s","n","g","active",null])", "invalid length 6, expected struct ScheduledTask with 15 elements"},
      {R"(["s","n","g","active",null,null,"p","h"])", "invalid length 8, expected struct ScheduledTask with 15 elements"},
  };
  // Only the start of each message is compared, so these cases leave the position open and some
  // also cut the list of words short.
  for (const auto& [text, error] : cases)
    EXPECT_TRUE(failure(rodad::scheduled_tasks::scheduled_task_from_json(text)).starts_with(error)) << text;
}

// ---------------------------------------------------------------------------------------------
// Deferral reports, revoked tokens, certificate roles

TEST(DeferralReportRecord, MembersAndRefusals) {
  // Already in written form, with just the required members in order, so reading and writing must
  // give back the identical text.
  const std::string minimal = R"({"message_id":"m","task_id":"t","thought_id":"h","created_at":"2026-03-01T12:00:00Z"})";
  auto r = rodad::deferral_reports::deferral_report_from_json(minimal);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(rodad::deferral_reports::deferral_report_json(*r), minimal);
  // The package may be any JSON value. Its array keeps its order while the object inside gets
  // sorted keys, and the null `resolved_at` is dropped.
  auto packed = rodad::deferral_reports::deferral_report_from_json(
      R"({"message_id":"m","task_id":"t","thought_id":"h","created_at":"2026-03-01T12:00:00Z","resolved_at":null,)"
      R"("package":[3,{"b":1,"a":2}]})");
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(rodad::deferral_reports::deferral_reports_json({*packed}),
            R"([{"message_id":"m","task_id":"t","thought_id":"h","package":[3,{"a":2,"b":1}],)"
            R"("created_at":"2026-03-01T12:00:00Z"}])");
  EXPECT_TRUE(failure(rodad::deferral_reports::deferral_report_from_json(R"({"message_id":"m"})"))
                  .starts_with("missing field `task_id`"));
  // Index 4 is `created_at`, which follows the package, so four elements fall one short of the
  // required ones.
  EXPECT_TRUE(failure(rodad::deferral_reports::deferral_report_from_json(R"(["m","t","h",{}])"))
                  .starts_with("invalid length 4, expected struct DeferralReport with 7 elements"));
}

TEST(RevokedServiceTokenRecord, MembersAndRefusals) {
  // The offset moves the time back over a month's end, from midnight on 1 February to 23:00 on 31
  // January, and the fraction `.5` is written with three digits.
  auto t = rodad::service_token_revocation::revoked_service_token_from_json(
      R"({"token_hash":"h","revoked_at":"2026-02-01T00:00:00.5+01:00","revoked_by":"op","reason":""})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(rodad::service_token_revocation::revoked_service_tokens_json({*t}),
            R"([{"token_hash":"h","revoked_at":"2026-01-31T23:00:00.500Z","revoked_by":"op","reason":""}])");
  // An empty reason was accepted and written above, but a missing one is refused: the member is
  // required, its content is not.
  EXPECT_TRUE(failure(rodad::service_token_revocation::revoked_service_token_from_json(
                          R"({"token_hash":"h","revoked_at":"2026-02-01T00:00:00Z","revoked_by":"op"})"))
                  .starts_with("missing field `reason`"));
  EXPECT_TRUE(failure(rodad::service_token_revocation::revoked_service_token_from_json(R"(["h","2026-02-01T00:00:00Z","op"])"))
                  .starts_with("invalid length 3, expected struct RevokedServiceToken with 4 elements"));
}

TEST(WaCertRole, WordsAndRefusals) {
  using rodad::json::Origin;
  // The parse result is dereferenced unchecked, so the argument must be valid JSON; the cases test
  // the role reader and not the parser.
  const auto read = [](std::string_view text) {
    return rodad::wa_cert::read_wa_cert_role(*rodad::json::parse(text), Origin::text);
  };
  EXPECT_EQ(*read(R"("authority")"), rodad::wa_cert::WaCertRole::authority);
  // The object form of a word: the role is the only key and its value is null.
  EXPECT_EQ(*read(R"({"observer":null})"), rodad::wa_cert::WaCertRole::observer);
  // Words are matched with their case, so the capital alone makes this unknown. Nine letters and
  // two quotes put the reported position at column 11, the end of the text.
  EXPECT_EQ(failure(read(R"("Authority")")),
            "unknown variant `Authority`, expected one of `root`, `authority`, `observer` at line 1 column 11");
  EXPECT_TRUE(failure(read(R"("admin")")).starts_with("unknown variant `admin`"));
  // A value of the wrong kind gets a type error, where an unknown text gets the list of words.
  EXPECT_EQ(failure(read("1")), "invalid type: integer `1`, expected variant identifier at line 1 column 1");
  rodad::json::Writer w;
  rodad::wa_cert::write_wa_cert_role(w, rodad::wa_cert::WaCertRole::root);
  EXPECT_EQ(w.str(), R"("root")");
}

TEST(WaCertRecord, TimesKeepTheFewestExactFractionDigits) {
  // Only a time held in memory can carry nanoseconds: both stores keep microseconds.
  const auto written = [](std::string_view created) {
    // The doubled braces are literal ones for the formatter, and the only placeholder is the time.
    // `scopes` is the number 1, since the member takes any JSON value.
    auto c = rodad::wa_cert::wa_cert_from_json(
        fmt::format(R"({{"wa_id":"w","name":"n","role":"root","pubkey":"p","jwt_kid":"k","scopes":1,)"
                    R"("created":"{}"}})",
                    created));
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    // Parses the written certificate again to pick out its time. After a failed read the empty
    // text makes the comparison fail without touching a missing value.
    return c ? rodad::json::parse(rodad::wa_cert::wa_cert_json(*c))->find("created")->as_string() : std::string();
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: `.5` needs
  // three, 123 microseconds six and a single nanosecond nine.
  EXPECT_EQ(written("2024-05-01T12:00:00Z"), "2024-05-01T12:00:00Z");
  EXPECT_EQ(written("2024-05-01T12:00:00.5Z"), "2024-05-01T12:00:00.500Z");
  EXPECT_EQ(written("2024-05-01T12:00:00.000123Z"), "2024-05-01T12:00:00.000123Z");
  EXPECT_EQ(written("2024-05-01T12:00:00.000000001Z"), "2024-05-01T12:00:00.000000001Z");
  // The record reader is lenient about form: a space in place of the `T`, a lower-case zone name
  // and an offset without its colon are all accepted and come out in the one written form.
  EXPECT_EQ(written("2024-05-01 14:00:00 utc"), "2024-05-01T14:00:00Z");
  EXPECT_EQ(written("2024-05-01T14:00:00+0200"), "2024-05-01T12:00:00Z");
}

// ---------------------------------------------------------------------------------------------
// Incidents and correlations

const std::string kIncident =
    R"({"incident_id":"i","tenant_id":"t","severity":"high","category":"c","title":"x","correlation_keys":[],)"
    R"("state":"open","first_seen_at":"2026-03-01T12:00:00+02:00","last_seen_at":"2026-03-01T12:00:00.120Z",)"
    R"("occurrences":-3})";

TEST(IncidentRecord, RequiredMembersWriteBackInTableOrder) {
  auto i = rodad::incident::deserialize_incident(kIncident);
  ASSERT_TRUE(i.has_value()) << i.error().to_string();
  // Twelve o'clock at +02:00 is written as 10:00 UTC, the fraction `.120` keeps its trailing zero,
  // and a negative count passes through the reader unchanged.
  EXPECT_EQ(rodad::incident::write_incident_page_json({{*i}, std::nullopt}),
            R"({"items":[{"incident_id":"i","tenant_id":"t","severity":"high","category":"c","title":"x",)"
            R"("correlation_keys":[],"state":"open","first_seen_at":"2026-03-01T10:00:00Z",)"
            R"("last_seen_at":"2026-03-01T12:00:00.120Z","occurrences":-3}]})");
  // Carries a repeated correlation key, a null member and one that the record does not know.
  auto full = rodad::incident::deserialize_incident(
      R"({"incident_id":"i","tenant_id":"t","severity":"critical","category":"c","title":"x",)"
      R"("correlation_keys":["b","a","b"],"state":"recurring","first_seen_at":"2026-03-01T12:00:00Z",)"
      R"("last_seen_at":"2026-03-01T12:00:00Z","occurrences":1,"line_number":42,"description":null,)"
      R"("extra":{"x":1}})");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  const std::string page = rodad::incident::write_incident_page_json({{*full}, std::nullopt});
  // The keys are a list and not a set: the order stays and the second `b` survives.
  EXPECT_NE(page.find(R"("correlation_keys":["b","a","b"],"state":"recurring")"), std::string::npos);
  // The needle runs to the end of the page, so it also shows that the unknown `extra` was ignored
  // on reading and is not written back.
  EXPECT_NE(page.find(R"("occurrences":1,"line_number":42}]})"), std::string::npos);
  EXPECT_EQ(page.find("description"), std::string::npos);
}

TEST(IncidentRecord, Refusals) {
  // Replaces the first occurrence of `from`. That text must occur in the sample: otherwise `find`
  // gives npos and `replace` throws std::out_of_range.
  const auto with = [&](std::string from, std::string to) {
    std::string t = kIncident;
    return t.replace(t.find(from), from.size(), to);
  };
  // A null key list is refused and not read as an empty one, and a repeated member is an error
  // even with equal values. Where both `tenant_id` and `title` are gone, the earlier one is named.
  // The needle `-3` hits only the count, because the dates contain `-03`.
  const std::pair<std::string, std::string> cases[] = {
      {with(R"("high")", R"("INFO")"), "unknown variant `INFO`, expected one of `info`, `warning`, `error`, "
                                       "`critical`, `low`, `medium`, `high`"},
      {with(R"("open")", R"("Open")"), "unknown variant `Open`, expected one of `open`, `investigating`, "
                                       "`resolved`, `closed`, `recurring`"},
      {with(R"("high")", "3"), "invalid type: integer `3`, expected variant identifier"},
      {with(R"("correlation_keys":[],)", ""), "missing field `correlation_keys`"},
      {with(R"("correlation_keys":[])", R"("correlation_keys":null)"), "invalid type: null, expected a sequence"},
      {with(R"("correlation_keys":[])", R"("correlation_keys":["a",1])"),
       "invalid type: integer `1`, expected a string"},
      {with(R"("title":"x")", R"("title":"x","title":"x")"), "duplicate field `title`"},
      {with(R"("tenant_id":"t","severity":"high","category":"c","title":"x",)", R"("severity":"high","category":"c",)"),
       "missing field `tenant_id`"},
      {with("-3", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {with("-3", "1.5"), "invalid type: floating point `1.5`, expected i32"},
      {R"(["i","t","high","c","x",null,[],"open"])", "invalid length 8, expected struct Incident with 24 elements"},
  };
  // The message actually received is printed beside the text, since a failed prefix check would
  // otherwise show only false.
  for (const auto& [text, error] : cases)
    EXPECT_TRUE(failure(rodad::incident::deserialize_incident(text)).starts_with(error))
        << text << " -> " << failure(rodad::incident::deserialize_incident(text));
}

const std::string kCorrelation =
    R"({"correlation_id":"c","service_type":"s","handler_name":"h","action_type":"a",)"
    R"("created_at":"2026-03-01T12:00:00Z","updated_at":"2026-03-01T12:00:00Z","agent_occurrence_id":"o"})";

TEST(CorrelationRecord, DefaultsNumbersAndNestedValues) {
  auto c = rodad::correlations::deserialize_correlation(kCorrelation);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  // Three members are filled in: status `pending`, type `service_interaction` and retention `raw`.
  // Optional members that were not given do not appear.
  EXPECT_EQ(rodad::correlations::write_correlation_json(*c),
            R"({"correlation_id":"c","service_type":"s","handler_name":"h","action_type":"a","status":"pending",)"
            R"("created_at":"2026-03-01T12:00:00Z","updated_at":"2026-03-01T12:00:00Z",)"
            R"("correlation_type":"service_interaction","retention_policy":"raw","agent_occurrence_id":"o"})");
  const auto with = [&](std::string m) { return kCorrelation.substr(0, kCorrelation.size() - 1) + "," + m + "}"; };
  // Each pair holds the member as read and as written. The metric is a floating-point number, so 5
  // comes back as 5.0. Request data that is a string containing JSON stays a string and is not
  // unpacked, and noon at -01:00 becomes 13:00 UTC.
  const std::pair<std::string, std::string> written[] = {
      {R"("metric_value":5)", R"("metric_value":5.0)"},
      {R"("metric_value":0.1)", R"("metric_value":0.1)"},
      {R"("request_data":"{\"a\":1}")", R"("request_data":"{\"a\":1}")"},
      {R"("tags":{"z":1,"a":[]})", R"("tags":{"a":[],"z":1})"},
      {R"("timestamp":"2026-03-01T12:00:00-01:00")", R"("timestamp":"2026-03-01T13:00:00Z")"},
      {R"("correlation_type":"metric","retention_policy":"retained_indefinitely")",
       R"("correlation_type":"metric","retention_policy":"retained_indefinitely")"},
  };
  for (const auto& [member, text] : written) {
    auto r = rodad::correlations::deserialize_correlation(with(member));
    ASSERT_TRUE(r.has_value()) << member;
    const std::string out = rodad::correlations::write_correlation_json(*r);
    EXPECT_NE(out.find(text), std::string::npos) << out;
  }
  // For request data null counts as absent, unlike ticket metadata, which keeps it.
  auto nulled = rodad::correlations::deserialize_correlation(with(R"("request_data":null)"));
  ASSERT_TRUE(nulled.has_value());
  EXPECT_EQ(rodad::correlations::write_correlation_json(*nulled).find("request_data"), std::string::npos);
  // JSON has no spelling for NaN, so the value is set in memory; the writer puts null and keeps
  // the output valid.
  c->metric_value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(rodad::correlations::write_correlation_json(*c).find(R"("metric_value":null)"), std::string::npos);
  EXPECT_EQ(rodad::correlations::write_correlation_page_json({{}, std::nullopt}), R"({"items":[]})");
}

TEST(CorrelationRecord, Refusals) {
  const auto with = [&](std::string m) { return kCorrelation.substr(0, kCorrelation.size() - 1) + "," + m + "}"; };
  // A number in quotes is not converted, and a null status does not fall back to the default. In
  // the last case four elements are given but 7 is reported: the reader passes over three places
  // that may be absent before it meets a required one.
  const std::pair<std::string, std::string> cases[] = {
      {with(R"("status":null)"), "invalid type: null, expected variant identifier"},
      {with(R"("correlation_type":"METRIC")"), "unknown variant `METRIC`, expected one of `service_interaction`, "
                                               "`metric`, `trace`, `log`"},
      {with(R"("tags":1,"tags":2)"), "duplicate field `tags`"},
      {with(R"("metric_value":"5")"), "invalid type: string \"5\", expected f64"},
      {R"({"correlation_id":"c","service_type":"s","handler_name":"h","action_type":"a",)"
       R"("created_at":"2026-03-01T12:00:00Z","updated_at":"2026-03-01T12:00:00Z"})",
       "missing field `agent_occurrence_id`"},
      {R"(["c","s","h","a"])", "invalid length 7, expected struct Correlation with 20 elements"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_TRUE(failure(rodad::correlations::deserialize_correlation(text)).starts_with(error))
        << text << " -> " << failure(rodad::correlations::deserialize_correlation(text));
}

// ---------------------------------------------------------------------------------------------
// Ceremonies and continuity

const std::string kCeremony =
    R"({"ceremony_id":"c","timestamp":"2026-03-01T12:00:00Z","creator_agent_id":"a","creator_human_id":"h",)"
    R"("wise_authority_id":"w","new_agent_id":"n","new_agent_name":"N","new_agent_purpose":"p",)"
    R"("creation_justification":"j","ethical_considerations":"e","ceremony_status":"in_progress",)"
    R"("new_agent_description":null})";

TEST(CreationCeremonyRecord, DirectAndEmbeddedForms) {
  // The sample ends with a null description, which is missing from the written form below.
  auto c = rodad::creation_ceremonies::deserialize_creation_ceremony(kCeremony);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  const std::string direct = rodad::creation_ceremonies::write_creation_ceremony_json(*c);
  EXPECT_EQ(direct,
            R"({"ceremony_id":"c","timestamp":"2026-03-01T12:00:00Z","creator_agent_id":"a","creator_human_id":"h",)"
            R"("wise_authority_id":"w","new_agent_id":"n","new_agent_name":"N","new_agent_purpose":"p",)"
            R"("creation_justification":"j","ethical_considerations":"e","ceremony_status":"in_progress"})");
  // The embedded form is compared with sorted keys, which puts `ceremony_status` second, while the
  // direct form keeps it last.
  EXPECT_TRUE(sorted_text(rodad::creation_ceremonies::creation_ceremony_value(*c))
                  .starts_with(R"({"ceremony_id":"c","ceremony_status":"in_progress","creation_justification":"j",)"));
  // The list is the direct forms joined by a comma inside brackets, so a change to the single form
  // carries over to the list.
  EXPECT_EQ(rodad::creation_ceremonies::write_ceremony_list_json({*c, *c}), "[" + direct + "," + direct + "]");
}

TEST(CreationCeremonyRecord, Refusals) {
  std::string no_status = kCeremony;
  // The 32 characters are the member with its quotes, colon and trailing comma: 17 for the name, 1
  // for the colon, 13 for the word and 1 for the comma. A longer word in the sample would need a
  // new count, or the rest would not be valid JSON.
  no_status.replace(no_status.find(R"("ceremony_status":"in_progress",)"), 32, "");
  // The number 11 is the length of `in_progress`, so each replacement swaps exactly that word and
  // leaves the quotes. The words are matched exactly, so neither capitals nor a hyphen pass. The
  // array holds 13 elements and lacks the last, the required status.
  const std::pair<std::string, std::string> cases[] = {
      {no_status, "missing field `ceremony_status`"},
      {std::string(kCeremony).replace(kCeremony.find("in_progress"), 11, "IN_PROGRESS"),
       "unknown variant `IN_PROGRESS`, expected one of `pending`, `in_progress`, `completed`, `failed`, `revoked`"},
      {std::string(kCeremony).replace(kCeremony.find("in_progress"), 11, "in-progress"), "unknown variant `in-progress`"},
      {R"({"ceremony_id":"c","timestamp":"2026-03-01T12:00:00Z","creator_agent_id":"a"})",
       "missing field `creator_human_id`"},
      {R"(["c","2026-03-01T12:00:00Z","a","h","w","n","N","p",null,"j",null,"e",null])",
       "invalid length 13, expected struct CreationCeremony with 14 elements"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_TRUE(failure(rodad::creation_ceremonies::deserialize_creation_ceremony(text)).starts_with(error))
        << text << " -> " << failure(rodad::creation_ceremonies::deserialize_creation_ceremony(text));
}

const std::string kContinuity =
    R"({"id":"r","agent_id":"a","shutdown_timestamp":"2026-03-01T12:00:00Z","is_terminal":false,)"
    R"("shutdown_reason":"s","initiated_by":"i","final_thoughts":"f","preservation_node_id":"n",)"
    R"("preservation_scope":"IDENTITY","reactivation_count":-1,"unfinished_tasks":[],"deferred_goals":null,)"
    R"("expected_reactivation":"2026-03-02T00:00:00+01:00"})";

TEST(ContinuityAwarenessRecord, DirectAndEmbeddedForms) {
  auto r = rodad::continuity_awareness::deserialize_continuity_awareness(kContinuity);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Midnight on 2 March at +01:00 is 23:00 on 1 March in UTC. The member came last in the sample
  // and is written in its own place after the shutdown reason. The empty task list stays, the null
  // goals go.
  EXPECT_EQ(rodad::continuity_awareness::write_continuity_awareness_json(*r),
            R"({"id":"r","agent_id":"a","shutdown_timestamp":"2026-03-01T12:00:00Z","is_terminal":false,)"
            R"("shutdown_reason":"s","expected_reactivation":"2026-03-01T23:00:00Z","initiated_by":"i",)"
            R"("final_thoughts":"f","unfinished_tasks":[],"preservation_node_id":"n",)"
            R"("preservation_scope":"IDENTITY","reactivation_count":-1})");
  // The same converted time has to appear in the embedded form, here behind `agent_id` because the
  // keys are sorted.
  EXPECT_TRUE(sorted_text(rodad::continuity_awareness::continuity_awareness_value(*r))
                  .starts_with(R"({"agent_id":"a","expected_reactivation":"2026-03-01T23:00:00Z","final_thoughts":)"));
}

TEST(ContinuityAwarenessRecord, Refusals) {
  // `from` has to occur in the sample, and the first occurrence is the one replaced; `false`
  // stands there once, as the value of `is_terminal`.
  const auto with = [&](std::string from, std::string to) {
    std::string t = kContinuity;
    return t.replace(t.find(from), from.size(), to);
  };
  // The scope's words are in capitals, so the lower-case spelling is the unknown one. The flag
  // takes neither 0 nor the text `true`. Where a member is removed, one adjoining comma goes with
  // it, so that the text stays valid JSON and the error is about the missing member.
  const std::pair<std::string, std::string> cases[] = {
      {with(R"("IDENTITY")", R"("identity")"),
       "unknown variant `identity`, expected one of `LOCAL`, `IDENTITY`, `ENVIRONMENT`, `COMMUNITY`"},
      {with(R"("IDENTITY")", "1"), "expected value"},
      {with("false", "0"), "invalid type: integer `0`, expected a boolean"},
      {with("false", R"("true")"), "invalid type: string \"true\", expected a boolean"},
      {with(R"(,"reactivation_count":-1)", ""), "missing field `reactivation_count`"},
      {with(R"("preservation_scope":"IDENTITY",)", ""), "missing field `preservation_scope`"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_TRUE(failure(rodad::continuity_awareness::deserialize_continuity_awareness(text)).starts_with(error))
        << text << " -> " << failure(rodad::continuity_awareness::deserialize_continuity_awareness(text));
}

}  // namespace
