// PageChannel against a real web view showing our own page (under the X
// server that CMake starts for this test), with real script messages.
#include "channel/page_channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace corvane {
namespace {

void serve_blank_page_cb(WebKitURISchemeRequest* request, gpointer) {
  static const char page[] = "<!doctype html><title>test</title>";
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr));
  webkit_uri_scheme_request_finish(request, stream.get(), sizeof page - 1, "text/html");
}

// Runs the default main context until done is set. A guard of some seconds
// turns a page that never answers into a failure instead of a hung test.
void run_until(const bool& done) {
  bool expired = false;
  guint guard = g_timeout_add_seconds(20, [](gpointer e) { *static_cast<bool*>(e) = true; return G_SOURCE_REMOVE; },
                                      &expired);
  while (!done && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  ASSERT_TRUE(done) << "the page did not answer";
}

class PageChannelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "corvane", serve_blank_page_cb, nullptr,
                                           nullptr);
  }

  void SetUp() override {
    view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(webkit_web_view_new()));
    bool loaded = false;
    gulong id = g_signal_connect(view_.get(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event,
                                                                             gpointer loaded) {
                                   if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(loaded) = true;
                                 }),
                                 &loaded);
    webkit_web_view_load_uri(view_.get(), "corvane://localhost/");
    run_until(loaded);
    g_signal_handler_disconnect(view_.get(), id);
  }

  // Posts text to the handler name from the page and waits for its promise:
  // "ok:" and the value, or "error:" and the message.
  std::string post(const char* name, const char* text) {
    static const char body[] =
        "try { return 'ok:' + String(await window.webkit.messageHandlers[name].postMessage(text)); }"
        "catch (e) { return 'error:' + (e && e.message !== undefined ? e.message : String(e)); }";
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", name);
    g_variant_dict_insert(&args, "text", "s", text);
    struct Wait {
      bool done = false;
      std::string result;
    } wait;
    webkit_web_view_call_async_javascript_function(
        view_.get(), body, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) {
            gchar* text = jsc_value_to_string(value);
            w->result = text;
            g_free(text);
            g_object_unref(value);
          } else {
            w->result = std::string("script failed: ") + (error ? error->message : "");
          }
          g_clear_error(&error);
          w->done = true;
        },
        &wait);
    run_until(wait.done);
    return wait.result;
  }

  GObjectPtr<WebKitWebView> view_;
};

struct ReplyCase {
  const char* name;
  std::function<void(PageReply& reply)> act;  // what the handler does with the reply
  const char* answer;                         // what the page's promise gives
};

class PageChannelReply : public PageChannelTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(PageChannelReply, PageGetsOneAnswer) {
  const ReplyCase& c = GetParam();
  std::string seen;
  PageChannel channel("corvaneTest", view_.get(), [&](const std::string& text, PageReply reply) {
    seen = text;
    c.act(reply);
  });
  EXPECT_EQ(post("corvaneTest", "{\"op\":\"x\"}"), c.answer);
  EXPECT_EQ(seen, "{\"op\":\"x\"}");
}

const std::string kDropped = std::string("error:") + PageReply::kDropped;

INSTANTIATE_TEST_SUITE_P(
    Handlers, PageChannelReply,
    testing::Values(
        ReplyCase{"String", [](PageReply& r) { r.return_string("{\"ok\":true}"); }, "ok:{\"ok\":true}"},
        ReplyCase{"True", [](PageReply& r) { r.return_true(); }, "ok:true"},
        ReplyCase{"Error", [](PageReply& r) { r.return_error("refused"); }, "error:refused"},
        ReplyCase{"FirstAnswerHolds",
                  [](PageReply& r) {
                    r.return_error("first");
                    r.return_string("second");
                  },
                  "error:first"},
        ReplyCase{"Dropped", [](PageReply&) {}, kDropped.c_str()},
        ReplyCase{"DroppedByThrowingHandler", [](PageReply&) { throw std::runtime_error("broken"); },
                  kDropped.c_str()},
        ReplyCase{"DroppedOnAnotherThread",
                  [](PageReply& r) { std::thread([held = std::move(r)]() mutable { held = PageReply(); }).join(); },
                  kDropped.c_str()},
        ReplyCase{"MovedAndAnsweredLater",
                  [](PageReply& r) {
                    auto later = std::make_shared<PageReply>(std::move(r));
                    g_idle_add_full(
                        G_PRIORITY_DEFAULT,
                        [](gpointer data) {
                          (*static_cast<std::shared_ptr<PageReply>*>(data))->return_string("later");
                          return G_SOURCE_REMOVE;
                        },
                        new std::shared_ptr<PageReply>(later),
                        [](gpointer data) { delete static_cast<std::shared_ptr<PageReply>*>(data); });
                  },
                  "ok:later"}),
    [](const auto& info) { return std::string(info.param.name); });

// A channel that is gone leaves nothing behind: the page cannot post to its
// name, and a new channel of the same name gets the next message alone,
// where a handler left connected would be called with a freed channel.
TEST_F(PageChannelTest, DestroyedChannelReachesNoHandler) {
  int first_calls = 0;
  auto first = std::make_unique<PageChannel>("corvaneTest", view_.get(), [&](const std::string&, PageReply reply) {
    ++first_calls;
    reply.return_true();
  });
  ASSERT_EQ(post("corvaneTest", "1"), "ok:true");
  first.reset();
  EXPECT_NE(post("corvaneTest", "2").rfind("error:", 0), std::string::npos);

  int second_calls = 0;
  PageChannel second("corvaneTest", view_.get(), [&](const std::string&, PageReply reply) {
    ++second_calls;
    reply.return_string("second");
  });
  EXPECT_EQ(post("corvaneTest", "3"), "ok:second");
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 1);
}

}  // namespace
}  // namespace corvane
