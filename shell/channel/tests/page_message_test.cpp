/*
 * Table tests of the gate's decision alone, without a web view: each case evaluates a JavaScript
 * expression in a fresh context and checks that check_page_message passes its text or refuses it
 * with the expected error.
 */
#include "channel/page_message.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

struct GateCase {
  const char* name;
  const char* page_uri;  // null: the view shows nothing yet
  const char* value;     // JavaScript source of the posted value
  const char* text;      // passed on, or null when refused
  const char* error;     // the answer to a refused message
};

class PageMessageGate : public testing::TestWithParam<GateCase> {};

TEST_P(PageMessageGate, PassesOnlyTextFromOurPage) {
  const GateCase& c = GetParam();
  JSCContext* context = jsc_context_new();
  // The source is the posted value: quotes make a string, and parentheses make an object literal
  // rather than a block.
  JSCValue* value = jsc_context_evaluate(context, c.value, -1);
  GateResult result = check_page_message(c.page_uri, value);
  // A case with text expects a pass and ignores the error; one without expects a refusal and
  // compares the error by content.
  if (c.text) {
    ASSERT_TRUE(result.text.has_value());
    EXPECT_EQ(*result.text, c.text);
  } else {
    EXPECT_FALSE(result.text.has_value());
    ASSERT_NE(result.error, nullptr);
    EXPECT_STREQ(result.error, c.error);
  }
  g_object_unref(value);
  g_object_unref(context);
}

constexpr char kRefusedPage[] = "not allowed for this page";
constexpr char kNotText[] = "message must be a JSON string";

// The cases fix the order of the checks: an object from a foreign site gets the page error, not
// the text error, and a null URI is refused like a foreign host.
INSTANTIATE_TEST_SUITE_P(
    Messages, PageMessageGate,
    testing::Values(
        GateCase{"TextFromOurPage", "corvane://localhost/", "'{\"op\":\"close\"}'", "{\"op\":\"close\"}", nullptr},
        GateCase{"EmptyTextFromOurPage", "corvane://localhost/index.html", "''", "", nullptr},
        GateCase{"ObjectFromOurPage", "corvane://localhost/", "({op: 'close'})", nullptr, kNotText},
        GateCase{"NumberFromOurPage", "corvane://localhost/", "42", nullptr, kNotText},
        GateCase{"NullFromOurPage", "corvane://localhost/", "null", nullptr, kNotText},
        GateCase{"TextFromWebSite", "https://example.com/", "'{}'", nullptr, kRefusedPage},
        GateCase{"TextFromLookalikeHost", "corvane://localhost.evil/", "'{}'", nullptr, kRefusedPage},
        GateCase{"ObjectFromWebSite", "https://example.com/", "({})", nullptr, kRefusedPage},
        GateCase{"TextBeforeAnyPage", nullptr, "'{}'", nullptr, kRefusedPage}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
