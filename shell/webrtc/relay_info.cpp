#include "relay_info.h"

#include <nice/agent.h>

#include <cstring>
#include <string>

#include "base/gobject_ptr.h"

namespace corvane {
namespace {

bool is_ice_source(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory && std::strcmp(GST_OBJECT_NAME(factory), "nicesrc") == 0;
}

NiceRelayType relay_type(const rtc::RelayServer& server) {
  if (server.tls) return NICE_RELAY_TYPE_TURN_TLS;
  return server.tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
}

}  // namespace

void DirectRelays::on_element_added(GstElement* element) {
  if (servers_.empty()) return;
  if (is_ice_source(element)) return give(element);
  if (!GST_IS_BIN(element)) return;
  // A bin that webrtcbin filled before adding it.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* child = GST_ELEMENT(g_value_get_object(&item));
    if (is_ice_source(child)) give(child);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

void DirectRelays::give(GstElement* nicesrc) {
  NiceAgent* nice_agent = nullptr;
  guint stream = 0;
  guint component = 0;
  g_object_get(nicesrc, "agent", &nice_agent, "stream", &stream, "component", &component, nullptr);
  auto owned = GObjectPtr<NiceAgent>::adopt(nice_agent);
  NiceAgent* agent = owned.get();
  if (agent && stream && component) {
    bool first = false;
    {
      std::string mark = "corvane-relays-" + std::to_string(stream) + "-" + std::to_string(component);
      std::lock_guard<std::mutex> guard(lock_);
      first = !g_object_get_data(G_OBJECT(agent), mark.c_str());
      if (first) g_object_set_data(G_OBJECT(agent), mark.c_str(), GINT_TO_POINTER(1));
    }
    for (const auto& server : servers_) {
      if (!first) break;
      if (!nice_agent_set_relay_info(agent, stream, component, server.host.c_str(),
                                     static_cast<guint>(server.port), server.username.c_str(),
                                     server.credential.c_str(), relay_type(server)))
        g_warning("webrtc: the ICE agent refused the TURN server %s", server.name().c_str());
    }
  }
}

}  // namespace corvane
