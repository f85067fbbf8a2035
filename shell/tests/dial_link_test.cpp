/*
 * Table tests for the two functions that read how the program is started. parse_dial_link turns
 * one tel:, sip:, sips: or callto: link into the number to dial or into a refusal.
 * read_launch_arguments sorts the whole argument list into show, dial, help, version or refused.
 * Each parameterized case carries its own name, which names the generated test and is also what
 * PrintTo shows on failure. A last plain test checks the usage and version texts that a terminal
 * user reads.
 */
#include "core/dial_link.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace corvane {
namespace {

// One link and what parse_dial_link must make of it. An accepted case sets number and leaves
// refusal null; a refused case sets refusal and leaves number null.
struct LinkCase {
  const char* name;
  std::string link;
  const char* number;   // expected number, or nullptr when refused
  const char* refusal;  // a word the refusal must hold
};

// gtest finds this overload by argument-dependent lookup and prints only the case name for a
// failing parameter. Without it, gtest would print a byte dump of a link that may hold control
// characters.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class DialLinkTable : public testing::TestWithParam<LinkCase> {};

// An accepted link must come back with no refusal and exactly the expected number. A refused one
// must come back with a refusal and an empty number, so a refusal never carries a partial number
// along.
TEST_P(DialLinkTable, TakesTheNumberOrSaysWhyNot) {
  const LinkCase& c = GetParam();
  DialLink link = parse_dial_link(c.link);
  if (c.number) {
    EXPECT_EQ(link.refusal, nullptr) << link.refusal;
    EXPECT_EQ(link.number, c.number);
  } else {
    // ASSERT rather than EXPECT, because the next line builds a std::string from the refusal,
    // which must not be null.
    ASSERT_NE(link.refusal, nullptr) << "took " << link.number;
    // Only a substring is required, so the refusal's wording may change as long as it keeps the
    // word the case names.
    EXPECT_NE(std::string(link.refusal).find(c.refusal), std::string::npos) << link.refusal;
    EXPECT_EQ(link.number, "");
  }
}

// The accepted cases fix the rules: the scheme is matched without regard to case, parameters after
// ';' and headers after '?' are dropped, percent escapes are decoded, and in sip: only the user
// part before ':' or '@' is kept. Each refused case pairs a reason with its word. On length:
// "tel:" (4 bytes), 40 digits, ";x=" (3 bytes) and kMaxLinkBytes - 47 letters make exactly
// kMaxLinkBytes, which is accepted, while "tel:" plus kMaxLinkBytes - 3 digits is one byte over.
INSTANTIATE_TEST_SUITE_P(
    Links, DialLinkTable,
    testing::Values(
        LinkCase{"tel_global", "tel:+1-555-0100", "+1-555-0100", nullptr},
        LinkCase{"tel_upper_case_scheme", "TEL:+15550100", "+15550100", nullptr},
        LinkCase{"tel_visual_separators", "tel:+1 (555) 010.0100", "+1 (555) 010.0100", nullptr},
        LinkCase{"tel_phone_context", "tel:7042;phone-context=example.com", "7042", nullptr},
        LinkCase{"tel_extension_parameter", "tel:+1-555-0100;ext=22", "+1-555-0100", nullptr},
        LinkCase{"tel_percent_encoded", "tel:%2B1%20555%200100", "+1 555 0100", nullptr},
        LinkCase{"tel_star_and_hash_codes", "tel:*21%23", "*21#", nullptr},
        LinkCase{"sip_user_at_host", "sip:102@pbx.example", "102", nullptr},
        LinkCase{"sip_parameters_and_headers", "sip:102@pbx.example;transport=tcp?subject=hello", "102", nullptr},
        LinkCase{"sip_user_phone", "sip:+1-555-0100;isub=9@gw.example;user=phone", "+1-555-0100", nullptr},
        LinkCase{"sip_password_dropped", "sip:102:secret@pbx.example", "102", nullptr},
        LinkCase{"sip_without_host", "sip:102", "102", nullptr},
        LinkCase{"sip_percent_encoded_user", "sip:%2B15550100@pbx.example", "+15550100", nullptr},
        LinkCase{"sips", "sips:104@pbx.example:5061", "104", nullptr},
        LinkCase{"callto", "callto:+15550100", "+15550100", nullptr},
        LinkCase{"callto_slashes", "callto://102", "102", nullptr},
        LinkCase{"callto_mixed_case", "CallTo:102@pbx.example", "102", nullptr},
        LinkCase{"longest_link", "tel:" + std::string(40, '1') + ";x=" + std::string(kMaxLinkBytes - 47, 'a'),
                 "1111111111111111111111111111111111111111", nullptr},

        LinkCase{"too_long", "tel:" + std::string(kMaxLinkBytes - 3, '1'), nullptr, "too long"},
        LinkCase{"number_part_too_long", "tel:" + std::string(kMaxLinkNumberBytes + 1, '1'), nullptr, "no phone number"},
        LinkCase{"newline", "tel:+1555\n0100", nullptr, "control"},
        LinkCase{"tab_in_parameter", "tel:102;x=\t", nullptr, "control"},
        LinkCase{"delete_character", "sip:102\x7f@pbx", nullptr, "control"},
        LinkCase{"encoded_newline", "tel:102%0A", nullptr, "control"},
        LinkCase{"encoded_nul", "sip:10%002@pbx", nullptr, "control"},
        LinkCase{"https", "https://example.com/", nullptr, "not a tel:"},
        LinkCase{"mailto", "mailto:102@pbx.example", nullptr, "not a tel:"},
        LinkCase{"file_path", "/tmp/number.txt", nullptr, "not a tel:"},
        LinkCase{"bare_number", "+15550100", nullptr, "not a tel:"},
        LinkCase{"option", "--help", nullptr, "not a tel:"},
        LinkCase{"empty", "", nullptr, "not a tel:"},
        LinkCase{"scheme_with_space", " tel:102", nullptr, "not a tel:"},
        LinkCase{"prefix_of_a_scheme", "te:102", nullptr, "not a tel:"},
        LinkCase{"broken_escape", "tel:%2", nullptr, "percent"},
        LinkCase{"non_hex_escape", "tel:%zz102", nullptr, "percent"},
        LinkCase{"empty_tel", "tel:", nullptr, "no phone number"},
        LinkCase{"separators_only", "tel:-().", nullptr, "no phone number"},
        LinkCase{"sip_name", "sip:alice@pbx.example", nullptr, "no phone number"},
        LinkCase{"sip_host_only", "sip:pbx.example", nullptr, "no phone number"},
        LinkCase{"letters_in_number", "tel:1-800-FLOWERS", nullptr, "no phone number"},
        LinkCase{"script_in_number", "tel:1'2\"3<b>", nullptr, "no phone number"},
        LinkCase{"non_ascii_number", "tel:\xd9\xa1\xd9\xa2", nullptr, "no phone number"}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// One start of the program. args holds only the arguments, with no program name, and automation is
// the flag passed to read_launch_arguments; with it false, the cases expect --automation to be
// refused.
struct LaunchCase {
  const char* name;
  std::vector<std::string> args;
  bool automation;
  LaunchRequest::Kind kind;
  const char* number;
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class LaunchArguments : public testing::TestWithParam<LaunchCase> {};

// Beside kind and number, a refusal text must be present exactly when the kind is refused, and
// absent for show, dial, help and version.
TEST_P(LaunchArguments, SayWhatTheStartAsksFor) {
  const LaunchCase& c = GetParam();
  LaunchRequest request = read_launch_arguments(c.args, c.automation);
  EXPECT_EQ(request.kind, c.kind);
  EXPECT_EQ(request.number, c.number);
  EXPECT_EQ(request.refusal != nullptr, c.kind == LaunchRequest::Kind::refused);
}

using Kind = LaunchRequest::Kind;
// The cases fix the precedence: --help wins over --version, a link and a refused word; --version
// wins over a refused word; two links are refused; and --automation alone shows the window.
// Options match whole arguments only, so --helpme and -h are refused.
INSTANTIATE_TEST_SUITE_P(
    Starts, LaunchArguments,
    testing::Values(LaunchCase{"none", {}, false, Kind::show, ""},
                    LaunchCase{"one_link", {"tel:+1-555-0100"}, false, Kind::dial, "+1-555-0100"},
                    LaunchCase{"refused_link", {"https://example.com"}, false, Kind::refused, ""},
                    LaunchCase{"two_links", {"tel:102", "tel:103"}, false, Kind::refused, ""},
                    LaunchCase{"automation_in_test_build", {"--automation"}, true, Kind::show, ""},
                    LaunchCase{"automation_and_link", {"--automation", "sip:102@pbx"}, true, Kind::dial, "102"},
                    LaunchCase{"automation_in_shipped_build", {"--automation"}, false, Kind::refused, ""},
                    LaunchCase{"help", {"--help"}, false, Kind::help, ""},
                    LaunchCase{"version", {"--version"}, false, Kind::version, ""},
                    LaunchCase{"help_beside_a_link", {"tel:102", "--help"}, false, Kind::help, ""},
                    LaunchCase{"help_wins_over_version", {"--version", "--help"}, false, Kind::help, ""},
                    LaunchCase{"version_beside_a_refused_word", {"--bogus", "--version"}, false, Kind::version, ""},
                    LaunchCase{"help_in_test_build", {"--automation", "--help"}, true, Kind::help, ""},
                    LaunchCase{"help_is_not_a_prefix", {"--helpme"}, false, Kind::refused, ""},
                    LaunchCase{"short_h_is_refused", {"-h"}, false, Kind::refused, ""}),
    [](const testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

// The texts a user reads on a terminal: usage names the program as it was
// started and every argument it takes; the version line is product and version.
TEST(LaunchTexts, UsageAndVersionSayWhatTheProgramTakes) {
  // The first line must be the exact usage line, with the program name as passed in.
  std::string usage = usage_text("corvane-dialer");
  EXPECT_EQ(usage.rfind("Usage: corvane-dialer [URI]\n", 0), 0u) << usage;
  for (const char* part : {"tel:", "sip:", "sips:", "callto:", "--help", "--version"})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  // An empty program name falls back to corvane-dialer in the usage line.
  EXPECT_EQ(usage_text("").rfind("Usage: corvane-dialer ", 0), 0u);
  // The version line is the product name, a three-part dotted number and a newline, nothing more.
  EXPECT_TRUE(std::regex_match(version_text(), std::regex("Corvane Dialer [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version_text();
}

}  // namespace
}  // namespace corvane
