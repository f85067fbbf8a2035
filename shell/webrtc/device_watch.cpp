/*
 * Keeps DeviceWatch's list of microphones and speakers current. start creates a device monitor
 * filtered to audio sources and sinks, watches its bus and loads the list once; each added,
 * removed or changed message then reloads it. reload rebuilds the list through device_of and
 * audio::listed_device and calls the changed callback only when the new list differs. stop removes
 * the bus watch before stopping the monitor, and restart stops and then starts again.
 */
#include "device_watch.h"

#include "gst_helpers.h"

namespace corvane {
namespace {

// Empty for a null structure, or for a field that is absent or not a string.
std::string string_of(const GstStructure* s, const char* field) {
  const gchar* v = s ? gst_structure_get_string(s, field) : nullptr;
  return v ? v : "";
}

// What the pulse provider says of a device. Devices of other providers have
// no server name that pulsesrc and pulsesink could take, and are left out.
std::optional<audio::Device> device_of(GstDevice* device) {
  // The property check comes first, so g_object_get is never asked for a property the device
  // lacks.
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) return std::nullopt;
  audio::Reported r;
  gchar* klass = gst_device_get_device_class(device);
  gchar* name = gst_device_get_display_name(device);
  gchar* internal = nullptr;
  // g_object_get hands back a copy, which is freed below with the other strings.
  g_object_get(device, "internal-name", &internal, nullptr);
  GstStructure* props = gst_device_get_properties(device);
  r.device_class = klass ? klass : "";
  r.display_name = name ? name : "";
  r.internal_name = internal ? internal : "";
  r.kind = string_of(props, "device.class");
  gboolean is_default = FALSE;
  // is_default stays false when the properties or the field are missing.
  if (props && gst_structure_get_boolean(props, "is-default", &is_default)) r.is_default = is_default;
  if (props) gst_structure_free(props);
  g_free(klass);
  g_free(name);
  g_free(internal);
  return audio::listed_device(r);
}

}  // namespace

DeviceWatch::DeviceWatch(std::function<void()> changed) : changed_(std::move(changed)) {}

DeviceWatch::~DeviceWatch() { stop(); }

void DeviceWatch::start() {
  // A second call returns here, so only one monitor and one bus watch exist at a time.
  if (monitor_) return;
  monitor_ = GstPtr<GstDeviceMonitor>::adopt(gst_device_monitor_new());
  gst_device_monitor_add_filter(monitor_.get(), "Audio/Source", nullptr);
  gst_device_monitor_add_filter(monitor_.get(), "Audio/Sink", nullptr);
  auto bus = GstPtr<GstBus>::adopt(gst_device_monitor_get_bus(monitor_.get()));
  // The watch calls on_bus_cb with this, so the object must outlive the watch; stop, which the
  // destructor calls, removes it.
  bus_watch_ = SourceId(gst_bus_add_watch(bus.get(), on_bus_cb, this));
  bus.reset();
  // A failed start is only logged; reload still runs below.
  if (!gst_device_monitor_start(monitor_.get()))
    g_warning("webrtc: the sound server's devices cannot be listed; calls use its defaults");
  // devices_ starts empty, so the first non-empty list calls changed_.
  reload();
}

void DeviceWatch::stop() {
  if (!monitor_) return;
  // The watch is removed first, so no bus message reaches on_bus_cb for a stopped monitor.
  bus_watch_.reset();
  gst_device_monitor_stop(monitor_.get());
  monitor_.reset();
}

void DeviceWatch::restart() {
  // Does nothing before start, so restart never starts a monitor that was not asked for.
  if (!monitor_) return;
  stop();
  start();
}

void DeviceWatch::reload() {
  std::vector<audio::Device> now;
  GList* list = gst_device_monitor_get_devices(monitor_.get());
  for (GList* l = list; l; l = l->next) {
    if (auto d = device_of(GST_DEVICE(l->data))) now.push_back(*d);
  }
  g_list_free_full(list, gst_object_unref);
  // Device::operator== compares direction, id, name and default, so a change of default alone also
  // calls changed_, while an identical list calls nothing.
  if (now == devices_) return;
  devices_ = std::move(now);
  if (changed_) changed_();
}

gboolean DeviceWatch::on_bus_cb(GstBus*, GstMessage* message, gpointer data) {
  guarded("a device message", [&] {
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_DEVICE_ADDED:
      case GST_MESSAGE_DEVICE_REMOVED:
      case GST_MESSAGE_DEVICE_CHANGED:
        static_cast<DeviceWatch*>(data)->reload();
        break;
      default:
        break;
    }
  });
  // Keeps the bus watch installed for later messages.
  return G_SOURCE_CONTINUE;
}

}  // namespace corvane
