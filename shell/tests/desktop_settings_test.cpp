/*
 * Checks parse_desktop_message on the two message kinds the page sends, settings and status, along
 * with the tray, autostart and program-path helpers. Each table lists exact shapes that must be
 * accepted, with their decoded values. It also lists near misses that must be refused: wrong
 * types, missing or extra members, unknown ops or states, and texts one byte past a size bound. A
 * refused message must have kind refused and a non-null error. Accepted status messages are also
 * run through tray_look.
 */
#include "core/desktop_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// keep_running and start_at_login are read only when accepted is true. do_not_disturb defaults to
// false, so cases that omit the member expect it off.
struct SettingsCase {
  const char* name;
  std::string json;
  bool accepted;
  bool keep_running;
  bool start_at_login;
  bool do_not_disturb = false;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// A message of exactly `bytes` bytes: `json` with spaces before its closing brace.
std::string padded(std::string json, std::size_t bytes) {
  // Inserts before the last character, the closing brace, so the JSON stays valid; bytes must be
  // at least json.size(). Example: kBothOn is 56 bytes, so padded(kBothOn, 60) adds 4 spaces
  // before '}'.
  json.insert(json.size() - 1, bytes - json.size(), ' ');
  return json;
}

const std::string kBothOn = R"({"op":"settings","keepRunning":true,"startAtLogin":true})";

class DesktopSettingsMessage : public testing::TestWithParam<SettingsCase> {};

TEST_P(DesktopSettingsMessage, TakesOnlyTheExactShape) {
  const SettingsCase& c = GetParam();
  DesktopMessage message = parse_desktop_message(c.json);
  // error is a C string pointer, so it is printed on failure only when non-null.
  ASSERT_EQ(message.kind == DesktopMessage::Kind::settings, c.accepted) << (message.error ? message.error : "");
  if (!c.accepted) {
    EXPECT_EQ(message.kind, DesktopMessage::Kind::refused);
    EXPECT_NE(message.error, nullptr);
    return;
  }
  EXPECT_EQ(message.settings.keep_running, c.keep_running);
  EXPECT_EQ(message.settings.start_at_login, c.start_at_login);
  EXPECT_EQ(message.settings.do_not_disturb, c.do_not_disturb);
}

// Member order is free, but each value must be a real JSON boolean, so "true" and 1 are refused.
// doNotDisturb may be absent, yet the member set is still exact, so adding x to it is refused.
// longest and one_byte_too_long show the bound is inclusive: exactly kMaxDesktopMessageBytes
// passes and one byte more fails.
INSTANTIATE_TEST_SUITE_P(
    Messages, DesktopSettingsMessage,
    testing::Values(
        SettingsCase{"both_off", R"({"op":"settings","keepRunning":false,"startAtLogin":false})", true, false, false},
        SettingsCase{"both_on", R"({"startAtLogin":true,"keepRunning":true,"op":"settings"})", true, true, true},
        SettingsCase{"keep_running_only", R"({"op":"settings","keepRunning":true,"startAtLogin":false})", true, true,
                     false},
        SettingsCase{"do_not_disturb_on",
                     R"({"op":"settings","keepRunning":false,"startAtLogin":false,"doNotDisturb":true})", true, false,
                     false, true},
        SettingsCase{"do_not_disturb_off",
                     R"({"op":"settings","keepRunning":true,"startAtLogin":false,"doNotDisturb":false})", true, true,
                     false, false},
        SettingsCase{"do_not_disturb_not_bool",
                     R"({"op":"settings","keepRunning":true,"startAtLogin":false,"doNotDisturb":"on"})", false},
        SettingsCase{"do_not_disturb_and_extra",
                     R"({"op":"settings","keepRunning":true,"startAtLogin":false,"doNotDisturb":true,"x":1})", false},
        SettingsCase{"string_for_bool", R"({"op":"settings","keepRunning":"true","startAtLogin":false})", false},
        SettingsCase{"number_for_bool", R"({"op":"settings","keepRunning":1,"startAtLogin":false})", false},
        SettingsCase{"missing_member", R"({"op":"settings","keepRunning":true})", false},
        SettingsCase{"extra_member", R"({"op":"settings","keepRunning":true,"startAtLogin":true,"x":1})", false},
        SettingsCase{"other_op", R"({"op":"quit","keepRunning":true,"startAtLogin":true})", false},
        SettingsCase{"array", R"([true,true])", false},
        SettingsCase{"not_json", "keepRunning=true", false},
        SettingsCase{"empty", "", false},
        SettingsCase{"too_long", R"({"op":"settings","keepRunning":true,"startAtLogin":true,"pad":")" +
                                     std::string(kMaxDesktopMessageBytes, ' ') + "\"}",
                     false},
        SettingsCase{"longest", padded(kBothOn, kMaxDesktopMessageBytes), true, true, true},
        SettingsCase{"one_byte_too_long", padded(kBothOn, kMaxDesktopMessageBytes + 1), false}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// voicemail defaults to 0, matching a status message without that member.
struct StatusCase {
  const char* name;
  std::string json;
  bool accepted;
  PhoneState phone;
  const char* tray_status;  // what the tray item then says
  const char* tray_text;
  int voicemail = 0;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class PhoneStatusMessage : public testing::TestWithParam<StatusCase> {};

TEST_P(PhoneStatusMessage, TakesOnlyKnownStatesAndSaysThemInTheTray) {
  const StatusCase& c = GetParam();
  DesktopMessage message = parse_desktop_message(c.json);
  if (!c.accepted) {
    EXPECT_EQ(message.kind, DesktopMessage::Kind::refused);
    EXPECT_NE(message.error, nullptr);
    return;
  }
  // The tray status and text are derived from the parsed phone state, not from anything else in
  // the message.
  ASSERT_EQ(message.kind, DesktopMessage::Kind::status) << (message.error ? message.error : "");
  EXPECT_EQ(message.phone, c.phone);
  EXPECT_STREQ(tray_look(message.phone).status, c.tray_status);
  EXPECT_STREQ(tray_look(message.phone).text, c.tray_text);
  EXPECT_EQ(message.voicemail, c.voicemail);
}

// in-call is spelled with a hyphen and states match case-sensitively, so Online is refused. Only
// ringing turns the tray status to NeedsAttention. voicemail must be a non-negative whole number,
// so -1, 1.5 and "2" are refused, and 100000 is refused as too many. A settings-shaped body under
// op status is refused, so members are checked against the op.
INSTANTIATE_TEST_SUITE_P(
    Messages, PhoneStatusMessage,
    testing::Values(
        StatusCase{"offline", R"({"op":"status","phone":"offline"})", true, PhoneState::offline, "Active", "Offline"},
        StatusCase{"connecting", R"({"op":"status","phone":"connecting"})", true, PhoneState::connecting, "Active",
                   "Connecting..."},
        StatusCase{"online", R"({"phone":"online","op":"status"})", true, PhoneState::online, "Active", "Online"},
        StatusCase{"failed", R"({"op":"status","phone":"failed"})", true, PhoneState::failed, "Active",
                   "Registration Failed"},
        StatusCase{"ringing", R"({"op":"status","phone":"ringing"})", true, PhoneState::ringing, "NeedsAttention",
                   "Incoming call"},
        StatusCase{"in_call", R"({"op":"status","phone":"in-call"})", true, PhoneState::in_call, "Active",
                   "In a call"},
        StatusCase{"with_voicemail", R"({"op":"status","phone":"online","voicemail":3})", true, PhoneState::online,
                   "Active", "Online", 3},
        StatusCase{"no_voicemail", R"({"op":"status","voicemail":0,"phone":"in-call"})", true, PhoneState::in_call,
                   "Active", "In a call", 0},
        StatusCase{"voicemail_negative", R"({"op":"status","phone":"online","voicemail":-1})", false},
        StatusCase{"voicemail_too_many", R"({"op":"status","phone":"online","voicemail":100000})", false},
        StatusCase{"voicemail_fraction", R"({"op":"status","phone":"online","voicemail":1.5})", false},
        StatusCase{"voicemail_text", R"({"op":"status","phone":"online","voicemail":"2"})", false},
        StatusCase{"voicemail_and_extra", R"({"op":"status","phone":"online","voicemail":2,"x":1})", false},
        StatusCase{"unknown_state", R"({"op":"status","phone":"away"})", false},
        StatusCase{"other_case", R"({"op":"status","phone":"Online"})", false},
        StatusCase{"number", R"({"op":"status","phone":1})", false},
        StatusCase{"missing_phone", R"({"op":"status"})", false},
        StatusCase{"extra_member", R"({"op":"status","phone":"online","text":"Online"})", false},
        StatusCase{"settings_members", R"({"op":"status","keepRunning":true,"startAtLogin":true})", false},
        StatusCase{"too_long", R"({"op":"status","phone":"online","pad":")" +
                                   std::string(kMaxDesktopMessageBytes, ' ') + "\"}",
                   false}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

struct TooltipCase {
  const char* name;
  PhoneState phone;
  bool do_not_disturb;
  int voicemail;
  const char* text;
};

void PrintTo(const TooltipCase& c, std::ostream* os) { *os << c.name; }

class TrayTooltip : public testing::TestWithParam<TooltipCase> {};

// The tooltip gives the state text, then Do not disturb, then the voicemail count, each joined by
// a space, a middle dot and a space.
TEST_P(TrayTooltip, SaysTheStateThenDoNotDisturbThenVoicemail) {
  const TooltipCase& c = GetParam();
  EXPECT_EQ(tray_text(c.phone, c.do_not_disturb, c.voicemail), c.text);
}

// Zero voicemails add nothing. 1 uses the singular "voicemail", while 2 and 12 use the plural.
// Offline still shows the count.
INSTANTIATE_TEST_SUITE_P(
    Texts, TrayTooltip,
    testing::Values(TooltipCase{"plain", PhoneState::online, false, 0, "Online"},
                    TooltipCase{"do_not_disturb", PhoneState::online, true, 0, "Online \u00b7 Do not disturb"},
                    TooltipCase{"one_voicemail", PhoneState::in_call, false, 1, "In a call \u00b7 1 new voicemail"},
                    TooltipCase{"both", PhoneState::online, true, 12,
                                "Online \u00b7 Do not disturb \u00b7 12 new voicemails"},
                    TooltipCase{"offline_with_voicemail", PhoneState::offline, false, 2, "Offline \u00b7 2 new voicemails"}),
    [](const testing::TestParamInfo<TooltipCase>& info) { return std::string(info.param.name); });

struct CallerCase {
  const char* name;
  std::string json;
  bool accepted;
  std::string caller;  // what the shell then keeps
};

void PrintTo(const CallerCase& c, std::ostream* os) { *os << c.name; }

class CallerInStatus : public testing::TestWithParam<CallerCase> {};

// Refused cases need no caller value. Accepted ones compare the kept caller, which is empty when
// the member is absent.
TEST_P(CallerInStatus, TakesACallersNameOnlyDuringACall) {
  const CallerCase& c = GetParam();
  DesktopMessage message = parse_desktop_message(c.json);
  if (!c.accepted) {
    EXPECT_EQ(message.kind, DesktopMessage::Kind::refused);
    EXPECT_NE(message.error, nullptr);
    return;
  }
  ASSERT_EQ(message.kind, DesktopMessage::Kind::status) << (message.error ? message.error : "");
  EXPECT_EQ(message.caller, c.caller);
}

// Exactly kMaxCallerBytes bytes, the longest caller accepted; one more 'a' is refused.
const std::string kLongest(kMaxCallerBytes, 'a');

INSTANTIATE_TEST_SUITE_P(
    Messages, CallerInStatus,
    testing::Values(
        CallerCase{"ringing", R"({"op":"status","phone":"ringing","caller":"Ada Park"})", true, "Ada Park"},
        CallerCase{"in_call", R"({"op":"status","caller":"+1 555 0100","phone":"in-call"})", true, "+1 555 0100"},
        CallerCase{"no_caller", R"({"op":"status","phone":"in-call"})", true, ""},
        CallerCase{"non_ascii", R"({"op":"status","phone":"ringing","caller":"Zo\u00eb \u738b"})", true,
                   "Zo\xc3\xab \xe7\x8e\x8b"},
        CallerCase{"longest", R"({"op":"status","phone":"ringing","caller":")" + kLongest + "\"}", true, kLongest},
        CallerCase{"too_long", R"({"op":"status","phone":"ringing","caller":")" + kLongest + "a\"}", false, ""},
        CallerCase{"outside_a_call", R"({"op":"status","phone":"online","caller":"Ada Park"})", false, ""},
        CallerCase{"empty", R"({"op":"status","phone":"ringing","caller":""})", false, ""},
        CallerCase{"control_character", R"({"op":"status","phone":"ringing","caller":"Ada\nPark"})", false, ""},
        CallerCase{"not_text", R"({"op":"status","phone":"ringing","caller":42})", false, ""},
        CallerCase{"caller_and_more", R"({"op":"status","phone":"ringing","caller":"Ada","x":1})", false, ""}),
    [](const testing::TestParamInfo<CallerCase>& info) { return std::string(info.param.name); });

// Reads one settings message outside the tables, with the two flags set differently so that
// swapped fields would fail.
TEST(DesktopMessage, SettingsStillReadAsSettings) {
  DesktopMessage message = parse_desktop_message(R"({"op":"settings","keepRunning":true,"startAtLogin":false})");
  ASSERT_EQ(message.kind, DesktopMessage::Kind::settings);
  EXPECT_TRUE(message.settings.keep_running);
  EXPECT_FALSE(message.settings.start_at_login);
}

struct EntryCase {
  const char* name;
  std::string path;
  const char* exec_line;  // nullptr: no entry for this path
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class AutostartEntry : public testing::TestWithParam<EntryCase> {};

// The entry must start with the Desktop Entry group and Type line, hold the expected Exec text as
// a whole line, and name the icon.
TEST_P(AutostartEntry, QuotesTheProgramOrRefusesIt) {
  const EntryCase& c = GetParam();
  std::optional<std::string> entry = autostart_entry(c.path);
  if (!c.exec_line) {
    EXPECT_FALSE(entry.has_value());
    return;
  }
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  EXPECT_NE(entry->find(std::string("\n") + c.exec_line + "\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("\nIcon=cloud.corvane.dialer\n"), std::string::npos);
}

// Inside the double quotes, a quote, backtick, dollar sign or backslash gets a backslash before
// it. Every backslash of that result is then doubled, so one backslash in the path becomes four,
// and % becomes %%. Relative paths, empty paths, non-UTF-8 paths and any path with a newline,
// which would begin a new key line, produce no entry.
INSTANTIATE_TEST_SUITE_P(
    Paths, AutostartEntry,
    testing::Values(EntryCase{"installed", "/usr/bin/corvane-dialer", R"(Exec="/usr/bin/corvane-dialer")"},
                    EntryCase{"space", "/opt/My Apps/corvane-dialer", R"(Exec="/opt/My Apps/corvane-dialer")"},
                    EntryCase{"reserved_characters", "/opt/a\"b`c$d\\e/x",
                              R"(Exec="/opt/a\\"b\\`c\\$d\\\\e/x")"},
                    EntryCase{"percent", "/opt/100%/x", R"(Exec="/opt/100%%/x")"},
                    EntryCase{"relative", "build/shell/corvane-dialer", nullptr},
                    EntryCase{"empty", "", nullptr},
                    EntryCase{"newline", "/opt/a\nExec=evil", nullptr},
                    EntryCase{"not_utf8", "/opt/\xff/x", nullptr}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

struct InstalledCase {
  const char* name;
  const char* running;
  const char* installed;
};

void PrintTo(const InstalledCase& c, std::ostream* os) { *os << c.name; }

class InstalledProgram : public testing::TestWithParam<InstalledCase> {};

// Maps the path of the running program to where its file now is.
TEST_P(InstalledProgram, IsWhereTheFileNowIs) {
  EXPECT_EQ(installed_program_path(GetParam().running), GetParam().installed);
}

// Only a trailing " (deleted)" is removed, and only once. In the middle of a path it stays; when
// doubled, only the last one goes. A path that is nothing but the mark is kept as given, and empty
// stays empty.
INSTANTIATE_TEST_SUITE_P(
    Paths, InstalledProgram,
    testing::Values(InstalledCase{"running", "/usr/bin/corvane-dialer", "/usr/bin/corvane-dialer"},
                    InstalledCase{"upgraded", "/usr/bin/corvane-dialer (deleted)", "/usr/bin/corvane-dialer"},
                    InstalledCase{"mark_only_at_the_end", "/opt/a (deleted)/corvane-dialer", "/opt/a (deleted)/corvane-dialer"},
                    InstalledCase{"marked_once", "/opt/x (deleted) (deleted)", "/opt/x (deleted)"},
                    InstalledCase{"mark_alone", " (deleted)", " (deleted)"},
                    InstalledCase{"empty", "", ""}),
    [](const testing::TestParamInfo<InstalledCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
