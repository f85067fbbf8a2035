/*
 * Pins the secrets message format through tables of cases. Accepted messages must come back field
 * by field. Refused ones must carry an error that holds no part of the password. Each Outcome must
 * produce a reply the page can parse. Each refused case breaks one rule of scan_raw, string_member
 * or the member count. Replies are read back with json-glib's own parser, the way the page reads
 * them.
 */
#include "secrets/secret_request.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <string>

namespace corvane::secrets {
namespace {

// Refusal texts are searched for both "hunter2" and "Secret", the two halves of this value.
constexpr char kPassword[] = "hunter2-Secret";

std::string text_of(std::size_t n, char c = 'a') { return std::string(n, c); }

// Values are pasted in unescaped, so callers pass only text without quotes, backslashes or control
// characters. Passing password adds a fourth member.
std::string message(const std::string& op, const std::string& server, const std::string& user,
                    const std::string* password = nullptr) {
  std::string m = "{\"op\":\"" + op + "\",\"serverUrl\":\"" + server + "\",\"username\":\"" + user + "\"";
  if (password) m += ",\"password\":\"" + *password + "\"";
  return m + "}";
}

struct AcceptedCase {
  const char* name;
  std::string json;
  Op op;
  std::string server_url;
  std::string username;
  std::string password;
};

class AcceptedRequest : public testing::TestWithParam<AcceptedCase> {};

// Lookup and clear cases expect an empty password because Request's member is left
// default-constructed.
TEST_P(AcceptedRequest, ReadsEveryField) {
  const auto& c = GetParam();
  ParsedRequest parsed = parse_request(c.json);
  ASSERT_TRUE(parsed.request) << parsed.error;
  EXPECT_EQ(parsed.request->op, c.op);
  EXPECT_EQ(parsed.request->server_url, c.server_url);
  EXPECT_EQ(parsed.request->username, c.username);
  EXPECT_EQ(parsed.request->password, c.password);
}

const std::string kLongestPassword = text_of(max_password_bytes, 'p');
const std::string kLongestServer = "https://" + text_of(max_server_url_bytes - 8, 's');
const std::string kLongestUser = text_of(max_username_bytes, 'u');

INSTANTIATE_TEST_SUITE_P(
    Messages, AcceptedRequest,
    testing::Values(
        AcceptedCase{"Store",
                     R"({"op":"store","serverUrl":"https://pbx.example.com","username":"101","password":"hunter2"})",
                     Op::store, "https://pbx.example.com", "101", "hunter2"},
        AcceptedCase{"Lookup", R"({"op":"lookup","serverUrl":"https://pbx.example.com","username":"101"})", Op::lookup,
                     "https://pbx.example.com", "101", ""},
        AcceptedCase{"Clear", R"({"username":"101","serverUrl":"http://10.0.0.1:8080","op":"clear"})", Op::clear,
                     "http://10.0.0.1:8080", "101", ""},
        // Passwords are kept exactly: spaces, quotes, backslashes, non-ASCII.
        AcceptedCase{"PasswordKeptAsTyped",
                     R"({"op":"store","serverUrl":"https://a.b","username":" 101 ","password":" p\"a\\s\u00e9 "})",
                     Op::store, "https://a.b", " 101 ", " p\"a\\s\xc3\xa9 "},
        AcceptedCase{"LongestFields", message("store", kLongestServer, kLongestUser, &kLongestPassword), Op::store,
                     kLongestServer, kLongestUser, kLongestPassword}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string json;
};

class RefusedRequest : public testing::TestWithParam<RefusedCase> {};

// A refusal must leave request empty and give a non-empty error. That error must not include
// either half of kPassword.
TEST_P(RefusedRequest, AnswersWithAnErrorThatNeverShowsThePassword) {
  ParsedRequest parsed = parse_request(GetParam().json);
  EXPECT_FALSE(parsed.request);
  EXPECT_FALSE(parsed.error.empty());
  EXPECT_EQ(parsed.error.find("hunter2"), std::string::npos) << parsed.error;
  EXPECT_EQ(parsed.error.find("Secret"), std::string::npos) << parsed.error;
}

const std::string kPass = kPassword;
// One byte over max_password_bytes, the shortest length that string_member refuses.
const std::string kTooLongPassword = text_of(max_password_bytes + 1, 'p');

// DuplicateOpSmuggled repeats op and adds x: however the parser keeps the repeat, the object has
// at least 4 members, not the 3 a lookup allows. EscapedNulCutsPassword and DeepNesting are
// refused by scan_raw before parsing, the latter at its second '['. MessageTooLong pads past
// max_message_bytes, so the raw scan is skipped and the size bound alone must refuse it.
// LookupWithPassword and ClearWithPassword pass every field check and fail only the member count.
INSTANTIATE_TEST_SUITE_P(
    Messages, RefusedRequest,
    testing::Values(
        RefusedCase{"Empty", ""},
        RefusedCase{"NotJson", "store hunter2-Secret"},
        RefusedCase{"TruncatedJson", R"({"op":"store","serverUrl":"https://a.b","username":"1","password":"hunter2-Secret)"},
        RefusedCase{"JsonString", R"("hunter2-Secret")"},
        RefusedCase{"JsonArray", R"(["store","https://a.b","101","hunter2-Secret"])"},
        RefusedCase{"JsonNull", "null"},
        RefusedCase{"UnknownOp", R"({"op":"dump","serverUrl":"https://a.b","username":"101"})"},
        RefusedCase{"OpInOtherCase", R"({"op":"Lookup","serverUrl":"https://a.b","username":"101"})"},
        RefusedCase{"OpNotAString", R"({"op":1,"serverUrl":"https://a.b","username":"101"})"},
        RefusedCase{"MissingOp", R"({"serverUrl":"https://a.b","username":"101"})"},
        RefusedCase{"MissingServer", R"({"op":"lookup","username":"101"})"},
        RefusedCase{"MissingUser", R"({"op":"lookup","serverUrl":"https://a.b"})"},
        RefusedCase{"EmptyServer", message("lookup", "", "101")},
        RefusedCase{"EmptyUser", message("lookup", "https://a.b", "")},
        RefusedCase{"UserAsNumber", R"({"op":"lookup","serverUrl":"https://a.b","username":101})"},
        RefusedCase{"UserNull", R"({"op":"lookup","serverUrl":"https://a.b","username":null})"},
        RefusedCase{"UserAsObject", R"({"op":"lookup","serverUrl":"https://a.b","username":{"x":"101"}})"},
        RefusedCase{"UserAsArray", R"({"op":"lookup","serverUrl":"https://a.b","username":["101"]})"},
        RefusedCase{"ServerTooLong", message("lookup", kLongestServer + "x", "101")},
        RefusedCase{"UserTooLong", message("lookup", "https://a.b", kLongestUser + "x")},
        RefusedCase{"PasswordTooLong", message("store", "https://a.b", "101", &kTooLongPassword)},
        RefusedCase{"StoreWithoutPassword", message("store", "https://a.b", "101")},
        RefusedCase{"StoreWithEmptyPassword", R"({"op":"store","serverUrl":"https://a.b","username":"101","password":""})"},
        RefusedCase{"StorePasswordAsNumber", R"({"op":"store","serverUrl":"https://a.b","username":"101","password":12345})"},
        RefusedCase{"LookupWithPassword", message("lookup", "https://a.b", "101", &kPass)},
        RefusedCase{"ClearWithPassword", message("clear", "https://a.b", "101", &kPass)},
        RefusedCase{"ExtraMember",
                    R"({"op":"store","serverUrl":"https://a.b","username":"101","password":"hunter2-Secret","label":"x"})"},
        RefusedCase{"DuplicateOpSmuggled", R"({"op":"lookup","serverUrl":"https://a.b","username":"101","op":"lookup","x":1})"},
        RefusedCase{"EscapedNulCutsPassword",
                    R"({"op":"store","serverUrl":"https://a.b","username":"101","password":"hunter2\u0000-Secret"})"},
        RefusedCase{"DeepNesting", std::string(4000, '[') + std::string(4000, ']')},
        RefusedCase{"InvalidUtf8", std::string("{\"op\":\"lookup\",\"serverUrl\":\"https://a.b\",\"username\":\"\xff\xfe\"}")},
        RefusedCase{"LoneSurrogate", R"({"op":"lookup","serverUrl":"https://a.b","username":"\ud800"})"},
        RefusedCase{"MessageTooLong", message("lookup", "https://a.b", "101") + std::string(max_message_bytes, ' ')}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReplyCase {
  const char* name;
  Outcome outcome;
  const char* status;
};

class Reply : public testing::TestWithParam<ReplyCase> {};

// Reads a reply back the way the page does, as JSON.
JsonObject* parse_reply(JsonParser* parser, const std::string& text) {
  if (!json_parser_load_from_data(parser, text.c_str(), -1, nullptr)) return nullptr;
  JsonNode* root = json_parser_get_root(parser);
  return root && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
}

TEST_P(Reply, NamesTheOutcomeAndCarriesAPasswordOnlyWhenFound) {
  const auto& c = GetParam();
  // kPassword is passed for every outcome. A reply that carried it for any outcome other than
  // found would then be caught by the search below.
  std::string text = reply_json(c.outcome, kPassword);
  JsonParser* parser = json_parser_new();
  JsonObject* obj = parse_reply(parser, text);
  ASSERT_NE(obj, nullptr) << text;
  EXPECT_STREQ(json_object_get_string_member(obj, "status"), c.status);
  // The member must be present for found and absent for every other outcome.
  EXPECT_EQ(json_object_has_member(obj, "password"), c.outcome == Outcome::found);
  if (c.outcome != Outcome::found) EXPECT_EQ(text.find("hunter2"), std::string::npos);
  g_object_unref(parser);
}

// not_found is spelled with a hyphen, matching the switch in reply_json.
INSTANTIATE_TEST_SUITE_P(Outcomes, Reply,
                         testing::Values(ReplyCase{"Stored", Outcome::stored, "stored"},
                                         ReplyCase{"Found", Outcome::found, "found"},
                                         ReplyCase{"NotFound", Outcome::not_found, "not-found"},
                                         ReplyCase{"Cleared", Outcome::cleared, "cleared"},
                                         ReplyCase{"Unavailable", Outcome::unavailable, "unavailable"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reply, FoundPasswordSurvivesJsonEscaping) {
  // Quotes, a backslash, a newline, two- and three-byte UTF-8 sequences and a backslash-slash pair
  // must all come back byte for byte. They pass through json_to_string's escaping and the parser's
  // decoding.
  const std::string awkward = " \"quoted\" back\\slash\nnew line \xc3\xa9\xe2\x82\xac <\\/script> ";
  JsonParser* parser = json_parser_new();
  JsonObject* obj = parse_reply(parser, reply_json(Outcome::found, awkward));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(json_object_get_string_member(obj, "password"), awkward);
  g_object_unref(parser);
}

TEST(ItemLabel, SaysWhatTheSecretIs) {
  // The password is set but must not appear; the expected label holds only the username and server
  // URL.
  Request r{Op::store, "https://pbx.example.com", "101", kPassword};
  EXPECT_EQ(item_label(r), "Corvane Dialer password for 101 on https://pbx.example.com");
}

}  // namespace
}  // namespace corvane::secrets
