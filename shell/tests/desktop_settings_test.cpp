#include "core/desktop_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

struct SettingsCase {
  const char* name;
  std::string json;
  bool accepted;
  bool keep_running;
  bool start_at_login;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class DesktopSettingsMessage : public testing::TestWithParam<SettingsCase> {};

TEST_P(DesktopSettingsMessage, TakesOnlyTheExactShape) {
  const SettingsCase& c = GetParam();
  ParsedDesktopSettings parsed = parse_desktop_settings(c.json);
  ASSERT_EQ(parsed.settings.has_value(), c.accepted) << (parsed.error ? parsed.error : "");
  if (!c.accepted) {
    EXPECT_NE(parsed.error, nullptr);
    return;
  }
  EXPECT_EQ(parsed.settings->keep_running, c.keep_running);
  EXPECT_EQ(parsed.settings->start_at_login, c.start_at_login);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, DesktopSettingsMessage,
    testing::Values(
        SettingsCase{"both_off", R"({"op":"settings","keepRunning":false,"startAtLogin":false})", true, false, false},
        SettingsCase{"both_on", R"({"startAtLogin":true,"keepRunning":true,"op":"settings"})", true, true, true},
        SettingsCase{"keep_running_only", R"({"op":"settings","keepRunning":true,"startAtLogin":false})", true, true,
                     false},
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
                     false}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

struct EntryCase {
  const char* name;
  std::string path;
  const char* exec_line;  // nullptr: no entry for this path
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class AutostartEntry : public testing::TestWithParam<EntryCase> {};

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

}  // namespace
}  // namespace corvane
