/*
 * Turns devices as the sound server reports them into devices the page lists, and picks the device
 * to open for the user's choice.
 */
#include "audio_devices.h"

namespace corvane::audio {

// Sources become inputs and sinks become outputs. A monitor source, a missing or invalid server
// name, or any other class gives nothing. The display name falls back to the server name.
std::optional<Device> listed_device(const Reported& reported) {
  Device d;
  if (reported.device_class == "Audio/Source") d.direction = Direction::input;
  else if (reported.device_class == "Audio/Sink") d.direction = Direction::output;
  else return std::nullopt;
  if (d.direction == Direction::input && reported.kind == "monitor") return std::nullopt;
  if (reported.internal_name.empty() || !valid_choice(reported.internal_name)) return std::nullopt;
  d.id = reported.internal_name;
  d.name = reported.display_name.empty() ? reported.internal_name : reported.display_name;
  d.is_default = reported.is_default;
  return d;
}

// An exact id match in the given direction wins, even when it comes after a default; otherwise the
// first default is used. With devices A (default) and B, choice B gives B, and a vanished choice
// gives A.
std::string device_to_use(const std::vector<Device>& devices, Direction direction,
                          const std::string& choice) {
  const Device* fallback = nullptr;
  for (const auto& d : devices) {
    if (d.direction != direction) continue;
    if (!choice.empty() && d.id == choice) return d.id;
    if (d.is_default && !fallback) fallback = &d;
  }
  return fallback ? fallback->id : std::string();
}

// Empty passes; 256 bytes pass and 257 fail; any byte below 0x20 or equal to 0x7f fails.
bool valid_choice(const std::string& choice) {
  if (choice.size() > max_device_id_bytes) return false;
  for (unsigned char c : choice)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace corvane::audio
