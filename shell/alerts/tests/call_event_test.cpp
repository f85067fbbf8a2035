/*
 * Table-driven tests of call_event's pure functions: parse_call_event on accepted and refused
 * messages, needs_notification over window states, and the title and body texts with plain and
 * markup bodies. Each table is a list of named cases fed to one TEST_P. The name lambda makes each
 * case's name its test name, so names must be unique and valid identifiers. Limits are tried at
 * the exact boundary and one past it, with strings built from the max_* constants so they follow
 * any change to those values.
 */
#include "alerts/call_event.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::alerts {
namespace {

// The fields expected after parsing; caller and number stay empty for answered and ended.
struct AcceptedCase {
  const char* name;
  std::string json;
  Kind kind;
  std::string call_id;
  std::string caller;
  std::string number;
};

class AcceptedEvent : public testing::TestWithParam<AcceptedCase> {};

// A message of exactly `bytes` bytes: `json` with spaces before its closing brace.
std::string padded(std::string json, std::size_t bytes) {
  json.insert(json.size() - 1, bytes - json.size(), ' ');
  return json;
}

// Each is exactly at its limit and must be accepted; the refused table builds the same strings one
// byte longer.
const std::string kLongestCallId(max_call_id_bytes, '7');
const std::string kLongestCaller(max_caller_bytes, 'A');
const std::string kLongestNumber(max_number_bytes, '1');

TEST_P(AcceptedEvent, ReadsEveryField) {
  const auto& c = GetParam();
  ParsedEvent parsed = parse_call_event(c.json);
  // ASSERT stops at a refusal and prints its reason, so the field checks below never read an empty
  // optional.
  ASSERT_TRUE(parsed.event) << parsed.error;
  EXPECT_EQ(parsed.event->kind, c.kind);
  EXPECT_EQ(parsed.event->call_id, c.call_id);
  EXPECT_EQ(parsed.event->caller, c.caller);
  EXPECT_EQ(parsed.event->number, c.number);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, AcceptedEvent,
    testing::Values(
        AcceptedCase{"Ringing", R"({"event":"ringing","callId":"7","caller":"Ada Park","number":"101"})", Kind::ringing,
                     "7", "Ada Park", "101"},
        AcceptedCase{"Missed", R"({"number":"+49 30 1234","caller":"Zo\u00eb & Co","callId":"a-1_B","event":"missed"})",
                     Kind::missed, "a-1_B", "Zo\xc3\xab & Co", "+49 30 1234"},
        AcceptedCase{"NoNumber", R"({"event":"ringing","callId":"1","caller":"Unknown","number":""})", Kind::ringing,
                     "1", "Unknown", ""},
        AcceptedCase{"Answered", R"({"event":"answered","callId":"12"})", Kind::answered, "12", "", ""},
        AcceptedCase{"Ended", R"({"event":"ended","callId":"12"})", Kind::ended, "12", "", ""},
        // Each limit itself is still accepted.
        AcceptedCase{"LongestCallId", R"({"event":"ended","callId":")" + kLongestCallId + R"("})", Kind::ended,
                     kLongestCallId, "", ""},
        AcceptedCase{"LongestCaller", R"({"event":"ringing","callId":"1","caller":")" + kLongestCaller + R"(","number":""})",
                     Kind::ringing, "1", kLongestCaller, ""},
        AcceptedCase{"LongestNumber", R"({"event":"missed","callId":"1","caller":"Ada","number":")" + kLongestNumber + R"("})",
                     Kind::missed, "1", "Ada", kLongestNumber},
        AcceptedCase{"LongestMessage", padded(R"({"event":"ended","callId":"12"})", max_message_bytes), Kind::ended,
                     "12", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string json;
};

class RefusedEvent : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedEvent, SaysWhyWithoutEchoingTheMessage) {
  const auto& c = GetParam();
  // Every refusal must give a reason, and that reason must not contain the name the refused cases
  // plant in the caller or event fields.
  ParsedEvent parsed = parse_call_event(c.json);
  EXPECT_FALSE(parsed.event);
  EXPECT_FALSE(parsed.error.empty());
  EXPECT_EQ(parsed.error.find("Mallory"), std::string::npos);
}

// One byte past max_caller_bytes and max_number_bytes.
const std::string kLongCaller(max_caller_bytes + 1, 'M');
const std::string kLongNumber(max_number_bytes + 1, '1');

// The first cases fail at the JSON layer; the rest go field by field in the order read_object
// checks them. CallIdTooLong has 33 digits, one past max_call_id_bytes. OneByteTooLong is the
// longest accepted message plus one space.
INSTANTIATE_TEST_SUITE_P(
    Messages, RefusedEvent,
    testing::Values(
        RefusedCase{"Empty", ""}, RefusedCase{"NotJson", "ring Mallory"}, RefusedCase{"Array", R"(["ringing"])"},
        RefusedCase{"UnknownEvent", R"({"event":"Mallory","callId":"1"})"},
        RefusedCase{"NoCallId", R"({"event":"ended"})"},
        RefusedCase{"EmptyCallId", R"({"event":"ended","callId":""})"},
        RefusedCase{"CallIdWithSpace", R"({"event":"ended","callId":"1 2"})"},
        RefusedCase{"CallIdTooLong", R"({"event":"ended","callId":"123456789012345678901234567890123"})"},
        RefusedCase{"CallIdNumber", R"({"event":"ended","callId":1})"},
        RefusedCase{"RingingWithoutCaller", R"({"event":"ringing","callId":"1","number":"101"})"},
        RefusedCase{"RingingWithoutNumber", R"({"event":"ringing","callId":"1","caller":"Mallory"})"},
        RefusedCase{"EmptyCaller", R"({"event":"missed","callId":"1","caller":"","number":"101"})"},
        RefusedCase{"CallerWithNewline", R"({"event":"ringing","callId":"1","caller":"Mallory\nAnswer","number":""})"},
        RefusedCase{"CallerWithNul", R"({"event":"ringing","callId":"1","caller":"\u0007Mallory","number":""})"},
        RefusedCase{"CallerTooLong", R"({"event":"ringing","callId":"1","caller":")" + kLongCaller + R"(","number":""})"},
        RefusedCase{"NumberTooLong", R"({"event":"missed","callId":"1","caller":"Mallory","number":")" + kLongNumber + R"("})"},
        RefusedCase{"CallerObject", R"({"event":"ringing","callId":"1","caller":{"n":"Mallory"},"number":""})"},
        RefusedCase{"CallerOnEnded", R"({"event":"ended","callId":"1","caller":"Mallory"})"},
        RefusedCase{"ExtraMember", R"({"event":"ringing","callId":"1","caller":"Mallory","number":"","x":"y"})"},
        RefusedCase{"TooLong", std::string(max_message_bytes + 1, ' ')},
        RefusedCase{"OneByteTooLong", padded(R"({"event":"ended","callId":"12"})", max_message_bytes + 1)}),
    [](const auto& info) { return std::string(info.param.name); });

// window is initialised in the order visible, active, iconified.
struct WindowCase {
  const char* name;
  WindowFacts window;
  bool notify;
};

class RingingWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(RingingWindow, NotifiesWhenTheWindowMayBeUnseen) {
  // needs_notification is false only when the window is visible, active and not iconified, so
  // FocusedInFront is the only case that expects false.
  EXPECT_EQ(needs_notification(GetParam().window), GetParam().notify);
}

INSTANTIATE_TEST_SUITE_P(
    States, RingingWindow,
    testing::Values(WindowCase{"FocusedInFront", {true, true, false}, false},
                    WindowCase{"BehindOthers", {true, false, false}, true},
                    WindowCase{"Minimized", {true, false, true}, true},
                    WindowCase{"MinimizedStillFocused", {true, true, true}, true},
                    WindowCase{"Hidden", {false, false, false}, true},
                    // A hidden window is unseen, whatever its focus says.
                    WindowCase{"HiddenStillFocused", {false, true, false}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Both titles are checked for every event whatever its kind, since neither title reads kind.
struct TextCase {
  const char* name;
  CallEvent event;
  const char* incoming;
  const char* missed;
  const char* body;
};

class NotificationText : public testing::TestWithParam<TextCase> {};

TEST_P(NotificationText, NamesTheCaller) {
  const auto& c = GetParam();
  EXPECT_EQ(incoming_title(c.event), c.incoming);
  EXPECT_EQ(missed_title(c.event), c.missed);
  // Only the plain body is checked here; the markup bodies are left to CallerBody.
  EXPECT_EQ(notification_body(c.event, BodyFormat::plain), c.body);
}

// NumberOnly shows that a number equal to the caller gives no body; NoNumber gets an empty body
// because its number is empty.
INSTANTIATE_TEST_SUITE_P(
    Callers, NotificationText,
    testing::Values(TextCase{"NamedCaller", {Kind::ringing, "1", "Ada Park", "101"}, "Incoming call from Ada Park",
                             "Missed call from Ada Park", "101"},
                    TextCase{"NumberOnly", {Kind::ringing, "1", "101", "101"}, "Incoming call from 101",
                             "Missed call from 101", ""},
                    TextCase{"NoNumber", {Kind::missed, "1", "Unknown", ""}, "Incoming call from Unknown",
                             "Missed call from Unknown", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct BodyCase {
  const char* name;
  const char* number;
  BodyFormat format;
  const char* body;
};

class CallerBody : public testing::TestWithParam<BodyCase> {};

// A caller chooses the number's text (the SIP user part): it must reach the
// user as that text, on servers that read markup as on those that do not.
TEST_P(CallerBody, ShowsTheCallersTextAsText) {
  const auto& c = GetParam();
  // With markup, the expected bodies put an entity already in the text through the escape again:
  // "&lt;" becomes "&amp;lt;", so the server shows the characters as typed.
  EXPECT_EQ(notification_body(CallEvent{Kind::ringing, "1", "Ada Park", c.number}, c.format), c.body);
}

// NonAscii and DigitsUnchanged show that the escape changes only ampersands, angle brackets and
// quotes. The last case shows that a number equal to the caller still gives an empty body under
// markup.
INSTANTIATE_TEST_SUITE_P(
    Callers, CallerBody,
    testing::Values(
        BodyCase{"Link", R"(<a href="https://evil.example/">call back</a>)", BodyFormat::markup,
                 "&lt;a href=&quot;https://evil.example/&quot;&gt;call back&lt;/a&gt;"},
        BodyCase{"Image", "<img src='file:///etc/passwd'/>", BodyFormat::markup,
                 "&lt;img src=&apos;file:///etc/passwd&apos;/&gt;"},
        BodyCase{"Ampersand", "Tom & Jerry", BodyFormat::markup, "Tom &amp; Jerry"},
        BodyCase{"EntityStaysText", "&lt;b&gt;", BodyFormat::markup, "&amp;lt;b&amp;gt;"},
        BodyCase{"UnclosedTag", "101<b", BodyFormat::markup, "101&lt;b"},
        BodyCase{"NonAscii", "Zo\xc3\xab +49 30", BodyFormat::markup, "Zo\xc3\xab +49 30"},
        BodyCase{"DigitsUnchanged", "+1 555 0100", BodyFormat::markup, "+1 555 0100"},
        BodyCase{"PlainServerGetsTheText", R"(<a href="https://evil.example/">x</a> & 'y')", BodyFormat::plain,
                 R"(<a href="https://evil.example/">x</a> & 'y')"},
        BodyCase{"SameAsCallerHasNoBody", "Ada Park", BodyFormat::markup, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::alerts
