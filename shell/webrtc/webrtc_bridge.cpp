#include "webrtc_bridge.h"

#include <gst/gst.h>

#include <map>
#include <string>

#include "base/gobject_ptr.h"
#include "channel/page_channel.h"
#include "channel/page_message.h"
#include "core/identity.h"
#include "device_watch.h"
#include "gst_helpers.h"
#include "media_start.h"
#include "peer_connection.h"
#include "ringer.h"
#include "rtc_message.h"

extern "C" const char corvane_rtc_shim_js[];

namespace corvane {
namespace {

constexpr const char* handler_name = "corvaneRtc";
constexpr std::size_t max_connections = 8;

}  // namespace

struct WebRtcBridge::Core : std::enable_shared_from_this<WebRtcBridge::Core> {
  GObjectPtr<WebKitWebView> view;
  GObjectPtr<WebKitUserContentManager> content;
  WebKitUserScript* script = nullptr;  // owned ref
  std::map<std::uint32_t, std::shared_ptr<PeerConnection>> connections;
  std::uint32_t next_id = 1;
  // The sound server's devices, watched from the first call or the first
  // listing on: never before the page is up.
  std::unique_ptr<DeviceWatch> devices;
  std::string microphone, speaker, ring;  // the page's choices; "" is the default
  // The incoming call's ring, made on the first ring. ring_wanted says what
  // the page asked last, so that a stop that comes while GStreamer is still
  // starting is not undone by the start it overtook.
  std::unique_ptr<Ringer> ringer;
  bool ring_wanted = false;

  // The calls' pipelines stop off the main thread (see PeerConnection::retire).
  void release_all() {
    auto ending = std::move(connections);
    connections.clear();
    for (auto& [id, pc] : ending) PeerConnection::retire(std::move(pc));
    stop_ring();
  }

  void stop_ring() {
    ring_wanted = false;
    if (ringer) ringer->stop();
  }

  void start_ring(PeerConnection::Done done);

  void watch_devices() {
    if (!devices) {
      std::weak_ptr<Core> weak = weak_from_this();
      devices = std::make_unique<DeviceWatch>([weak] {
        if (auto core = weak.lock()) core->devices_changed();
      });
    }
    devices->start();
  }

  // Every call on the devices chosen, or the defaults while those are away.
  void apply_devices() {
    std::vector<audio::Device> none;
    const auto& list = devices ? devices->devices() : none;
    std::string mic = audio::device_to_use(list, audio::Direction::input, microphone);
    std::string out = audio::device_to_use(list, audio::Direction::output, speaker);
    for (auto& [id, pc] : connections) pc->use_devices(mic, out);
    if (ringer) ringer->use_device(audio::device_to_use(list, audio::Direction::output, ring));
  }

  void devices_changed() {
    apply_devices();
    if (!view_shows_our_page(view.get())) return;
    std::string js = "window.__corvaneDevices&&window.__corvaneDevices(" + devices_json() + ")";
    webkit_web_view_evaluate_javascript(view.get(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  // The list in the shape of the browser's enumerateDevices().
  std::string devices_json() {
    return json_object_text([&](JsonBuilder* b) {
      json_builder_set_member_name(b, "devices");
      json_builder_begin_array(b);
      for (const auto& d : devices ? devices->devices() : std::vector<audio::Device>{}) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "kind");
        json_builder_add_string_value(b, d.direction == audio::Direction::input ? "audioinput"
                                                                                 : "audiooutput");
        json_builder_set_member_name(b, "deviceId");
        json_builder_add_string_value(b, d.id.c_str());
        json_builder_set_member_name(b, "label");
        json_builder_add_string_value(b, d.name.c_str());
        json_builder_set_member_name(b, "isDefault");
        json_builder_add_boolean_value(b, d.is_default);
        json_builder_end_object(b);
      }
      json_builder_end_array(b);
    });
  }

  void emit(std::uint32_t pc, const std::string& event_json) {
    if (!connections.count(pc) || !view_shows_our_page(view.get())) return;
    std::string js = "window.__corvaneRtcEvent&&window.__corvaneRtcEvent(" + std::to_string(pc) +
                     "," + event_json + ")";
    webkit_web_view_evaluate_javascript(view.get(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  void on_message(const std::string& text, PageReply reply);
  void handle(const rtc::Message& m, PeerConnection::Done done);
  void create(const rtc::Message& m, PeerConnection::Done done);

  static void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_process_gone_cb(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
};

void WebRtcBridge::Core::create(const rtc::Message& m, PeerConnection::Done done) {
  if (connections.size() >= max_connections) return done(false, "too many peer connections");
  std::uint32_t id = next_id;
  next_id = next_id >= 0x7ffffffe ? 1 : next_id + 1;
  std::string error;
  std::weak_ptr<Core> weak = weak_from_this();
  auto pc = PeerConnection::create(id, m, [weak](std::uint32_t pc, const std::string& json) {
    if (auto core = weak.lock()) core->emit(pc, json);
  }, error);
  if (!pc) return done(false, error);
  // After a lost device or a sound server restart the call runs on the
  // default device; the server's devices are read again and the call moves
  // back to the chosen ones that are there.
  pc->on_audio_back([weak] {
    if (auto core = weak.lock(); core && core->devices) {
      core->devices->restart();
      core->apply_devices();
    }
  });
  connections[id] = pc;
  watch_devices();
  apply_devices();
  done(true, "{\"pc\":" + std::to_string(id) + "}");
}

void WebRtcBridge::Core::start_ring(PeerConnection::Done done) {
  ring_wanted = true;
  std::weak_ptr<Core> weak = weak_from_this();
  media::when_ready([weak, done](bool available) {
    auto core = weak.lock();
    if (!core) return done(false, "the page is gone");
    if (!core->ring_wanted) return done(true, "{}");
    if (!available) return done(false, "the ring is not available: GStreamer or an element it needs is missing");
    // A chosen ring device that is not there now rings on the default.
    core->watch_devices();
    std::string device = audio::device_to_use(core->devices->devices(), audio::Direction::output, core->ring);
    if (!core->ringer) core->ringer = std::make_unique<Ringer>();
    if (!core->ringer->start(device)) return done(false, "the ring cannot play");
    done(true, "{}");
  });
}

void WebRtcBridge::Core::handle(const rtc::Message& m, PeerConnection::Done done) {
  if (m.op == rtc::Op::create) {
    // The first call may come while GStreamer is still starting: it waits.
    std::weak_ptr<Core> weak = weak_from_this();
    return media::when_ready([weak, m, done](bool available) {
      auto core = weak.lock();
      if (!core) return done(false, "the page is gone");
      if (!available) return done(false, "calls are not available: GStreamer or an element a call needs is missing");
      try {
        core->create(m, done);
      } catch (...) {
        done(false, "internal error");
      }
    });
  }
  if (m.op == rtc::Op::list_devices) {
    std::weak_ptr<Core> weak = weak_from_this();
    return media::when_ready([weak, done](bool available) {
      auto core = weak.lock();
      if (!core) return done(false, "the page is gone");
      if (available) core->watch_devices();
      done(true, core->devices_json());
    });
  }
  if (m.op == rtc::Op::use_devices) {
    microphone = m.microphone;
    speaker = m.speaker;
    ring = m.ring;
    if (!connections.empty()) watch_devices();
    apply_devices();
    return done(true, "{}");
  }
  if (m.op == rtc::Op::ring) {
    if (m.ringing) return start_ring(done);
    stop_ring();
    return done(true, "{}");
  }
  auto it = connections.find(m.pc);
  if (it == connections.end()) return done(false, "no such peer connection");
  PeerConnection& pc = *it->second;
  std::string error;
  switch (m.op) {
    case rtc::Op::create_offer: return pc.create_offer(done, m.ice_restart);
    case rtc::Op::create_answer: return pc.create_answer(done);
    case rtc::Op::set_local: return pc.set_local(m.type, m.sdp, done);
    case rtc::Op::set_remote: return pc.set_remote(m.type, m.sdp, done);
    case rtc::Op::add_candidate:
      pc.add_candidate(m.mline, m.candidate);
      return done(true, "{}");
    case rtc::Op::set_sending:
      pc.set_sending(m.enabled);
      return done(true, "{}");
    case rtc::Op::watch_level:
      pc.watch_level(m.enabled);
      return done(true, "{}");
    case rtc::Op::dtmf:
      if (!pc.dtmf(m.tone, m.duration_ms, error)) return done(false, error);
      return done(true, "{}");
    case rtc::Op::get_stats: return pc.get_stats(done);
    case rtc::Op::close: {
      auto ending = std::move(it->second);
      connections.erase(it);
      PeerConnection::retire(std::move(ending));
      return done(true, "{}");
    }
    case rtc::Op::create:
    case rtc::Op::list_devices:
    case rtc::Op::use_devices:
    case rtc::Op::ring: break;
  }
  done(false, "unsupported operation");
}

void WebRtcBridge::Core::on_message(const std::string& text, PageReply reply) {
  rtc::Parsed parsed = rtc::parse_message(text);
  if (!parsed.message) return reply.return_error(parsed.error);
  // The answer may come later, from a webrtcbin promise: every copy of done
  // shares the reply, which answers once, and with an error when the last
  // copy goes unrun.
  auto shared = std::make_shared<PageReply>(std::move(reply));
  PeerConnection::Done done = [shared](bool ok, const std::string& result) {
    if (ok) shared->return_string(result);
    else shared->return_error(result);
  };
  try {
    handle(*parsed.message, done);
  } catch (const std::exception& e) {
    done(false, e.what());
  } catch (...) {
    done(false, "internal error");
  }
}

void WebRtcBridge::Core::on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Once a new document commits, the old page and its calls are gone.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Core*>(data)->release_all();
}

void WebRtcBridge::Core::on_process_gone_cb(WebKitWebView*, WebKitWebProcessTerminationReason,
                                            gpointer data) {
  static_cast<Core*>(data)->release_all();
}

WebRtcBridge::WebRtcBridge(WebKitWebView* view, WebKitUserContentManager* content)
    : core_(std::make_shared<Core>()) {
  core_->view = GObjectPtr<WebKitWebView>::ref(view);
  core_->content = GObjectPtr<WebKitUserContentManager>::ref(content);
  // WebKit's own pattern keeps the script off other pages; messages and
  // events are checked against our page again, by the shared gate.
  std::string pattern = std::string(identity::kPageRoot) + "*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  core_->script = webkit_user_script_new(corvane_rtc_shim_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow,
                                         nullptr);
  webkit_user_content_manager_add_script(content, core_->script);
  channel_ = std::make_unique<PageChannel>(
      handler_name, view,
      [core = core_.get()](const std::string& text, PageReply reply) { core->on_message(text, std::move(reply)); });
  g_signal_connect(view, "load-changed", G_CALLBACK(Core::on_load_changed_cb), core_.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(Core::on_process_gone_cb),
                   core_.get());
}

WebRtcBridge::~WebRtcBridge() {
  channel_.reset();
  g_signal_handlers_disconnect_by_data(core_->view.get(), core_.get());
  webkit_user_content_manager_remove_script(core_->content.get(), core_->script);
  webkit_user_script_unref(core_->script);
  // The program is ending and its main loop will not run again: the calls
  // stop here, and nothing is left running on a worker.
  core_->connections.clear();
  core_->release_all();
  core_->ringer.reset();
  core_->devices.reset();
  core_->content.reset();
  core_->view.reset();
}

}  // namespace corvane
