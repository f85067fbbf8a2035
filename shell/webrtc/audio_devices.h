// Which microphone and speaker a call uses: the sound server's devices as the
// page lists them, and the rule that turns the user's choice into the device
// to open. Pure: no GStreamer, so both are tested with tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::audio {

enum class Direction { input, output };

// One device as the sound server reports it (GstDevice, pulse provider).
struct Reported {
  std::string device_class;  // "Audio/Source", "Audio/Sink", ...
  std::string display_name;  // "Built-in Audio Analog Stereo"
  std::string internal_name;  // the server's own name, which the elements take
  std::string kind;          // the server's "device.class": "monitor", "sound", ...
  bool is_default = false;
};

// One device as the page lists it.
struct Device {
  Direction direction = Direction::output;
  std::string id;    // the server's name: stable across restarts and re-plugs
  std::string name;  // what the user reads
  bool is_default = false;
  bool operator==(const Device& o) const {
    return direction == o.direction && id == o.id && name == o.name && is_default == o.is_default;
  }
};

// A microphone or a speaker, or nothing: a sink's monitor is a recording of
// what plays, not a microphone, and other classes (video, MIDI) are not ours.
std::optional<Device> listed_device(const Reported& reported);

// The device to open for a choice ("" means the system default): the chosen
// one while it is there, otherwise the current default. Empty when the
// server's own default is all there is to go by.
std::string device_to_use(const std::vector<Device>& devices, Direction direction,
                          const std::string& choice);

// A choice as the page may send it: "" or a server name of bounded length
// without control characters.
bool valid_choice(const std::string& choice);
inline constexpr std::size_t max_device_id_bytes = 256;

}  // namespace corvane::audio
