// TURN servers handed to the ICE agent directly. webrtcbin takes TURN servers
// only as URIs, whose user information GStreamer 1.22 splits at the first
// ':', so a time-limited user name ("expiry:user") never reaches the agent
// whole. libnice's own call takes the user name as it is.
#pragma once

#include <gst/gst.h>

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "rtc_message.h"

namespace corvane {

class DirectRelays {
 public:
  explicit DirectRelays(std::vector<rtc::RelayServer> servers) : servers_(std::move(servers)) {}
  bool empty() const { return servers_.empty(); }
  // For an element that webrtcbin adds (from its own thread): each ICE
  // component's source in it gets the servers once, before gathering starts.
  void on_element_added(GstElement* element);

 private:
  void give(GstElement* nicesrc);

  const std::vector<rtc::RelayServer> servers_;
  std::mutex lock_;
  std::set<std::pair<guint, guint>> given_;  // (stream, component), guarded by lock_
};

}  // namespace corvane
