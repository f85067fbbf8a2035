// The sound server's microphones and speakers, kept current by a
// GstDeviceMonitor. Started on first use: the monitor connects to the sound
// server, which is no work for the window's first paint.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <vector>

#include "audio_devices.h"
#include "base/glib_source.h"
#include "base/gst_ptr.h"

namespace corvane {

class DeviceWatch {
 public:
  // changed runs on the main thread whenever the list or a default changes.
  explicit DeviceWatch(std::function<void()> changed);
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // Starts the monitor once; later calls do nothing.
  void start();
  // Connects again: after the sound server restarted, the old connection
  // reports nothing more.
  void restart();
  bool started() const { return static_cast<bool>(monitor_); }
  const std::vector<audio::Device>& devices() const { return devices_; }

 private:
  void stop();
  void reload();
  static gboolean on_bus_cb(GstBus*, GstMessage* message, gpointer self);

  std::function<void()> changed_;
  GstPtr<GstDeviceMonitor> monitor_;
  SourceId bus_watch_;
  std::vector<audio::Device> devices_;
};

}  // namespace corvane
