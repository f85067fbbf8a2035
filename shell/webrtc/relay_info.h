// TURN servers handed to the ICE agent directly. webrtcbin takes TURN servers
// only as URIs ("turn://user:pass@host"), and it prints the URIs it is given
// in its debug log, password included. GStreamer 1.22 also splits their user
// information at the first ':', so a time-limited user name ("expiry:user")
// would never reach the agent whole. libnice's own call takes the user name
// and the password as they are, and logs neither.
#pragma once

#include <gst/gst.h>

#include <mutex>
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
  // Every transport of a call has its own agent, whose streams count from 1
  // again, so what was given is marked on the agent.
  void on_element_added(GstElement* element);

 private:
  void give(GstElement* nicesrc);

  const std::vector<rtc::RelayServer> servers_;
  std::mutex lock_;  // for the marks on the agents
};

}  // namespace corvane
