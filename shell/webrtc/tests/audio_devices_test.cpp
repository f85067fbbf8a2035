/*
 * Table tests for the audio device helpers. listed_device turns one reported device into a listed
 * microphone or speaker, or into nothing. device_to_use picks the id to open from a device list, a
 * direction and the user's choice. Each row carries a name, which becomes both the test's name and
 * how gtest prints the case.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "audio_devices.h"

using namespace corvane::audio;

namespace {

// One reported device and what the listing should make of it. direction, id and shown are checked
// only when listed is true.
struct listing_case {
  const char* name;
  Reported reported;
  bool listed;
  Direction direction;
  const char* id;
  const char* shown;
};

std::ostream& operator<<(std::ostream& out, const listing_case& c) { return out << c.name; }

class DeviceListing : public testing::TestWithParam<listing_case> {};

TEST_P(DeviceListing, ListsMicrophonesAndSpeakersByTheirNames) {
  const auto& c = GetParam();
  auto device = listed_device(c.reported);
  // ASSERT ends the test on a mismatch, so a device that is absent is never dereferenced below.
  ASSERT_EQ(device.has_value(), c.listed);
  if (!device) return;
  EXPECT_EQ(device->direction, c.direction);
  EXPECT_EQ(device->id, c.id);
  // The shown name is the reported description, or the id when the description is empty, as the
  // NoDescription row expects.
  EXPECT_EQ(device->name, c.shown);
  EXPECT_EQ(device->is_default, c.reported.is_default);
}

// The rows cover both directions and a null sink that is still listed. They also cover the reports
// that must be left out: a monitor, a video device, an empty id and an id holding a newline.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceListing,
    testing::Values(
        listing_case{"Microphone", {"Audio/Source", "Built-in Audio Analog Stereo", "alsa_input.pci-0000_00_1f.3.analog-stereo", "sound", true},
                     true, Direction::input, "alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"},
        listing_case{"Speaker", {"Audio/Sink", "Jabra Evolve 65", "bluez_sink.00_1B_66.a2dp_sink", "sound", false},
                     true, Direction::output, "bluez_sink.00_1B_66.a2dp_sink", "Jabra Evolve 65"},
        listing_case{"NullSink", {"Audio/Sink", "Null Output", "spk", "abstract", true}, true, Direction::output, "spk", "Null Output"},
        listing_case{"NoDescription", {"Audio/Source", "", "mic", "", false}, true, Direction::input, "mic", "mic"},
        listing_case{"Monitor", {"Audio/Source", "Monitor of Null Output", "spk.monitor", "monitor", false}, false, Direction::input, "", ""},
        listing_case{"Camera", {"Video/Source", "Integrated Camera", "/dev/video0", "", false}, false, Direction::input, "", ""},
        listing_case{"NoName", {"Audio/Sink", "Ghost", "", "sound", false}, false, Direction::output, "", ""},
        listing_case{"ControlInName", {"Audio/Sink", "Odd", "a\nb", "sound", false}, false, Direction::output, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Two outputs and two inputs, with one default in each direction, shared by most choice rows.
const std::vector<Device> plugged = {
    {Direction::output, "spk", "Laptop Speakers", true},
    {Direction::output, "head", "Headset", false},
    {Direction::input, "mic", "Laptop Microphone", true},
    {Direction::input, "headmic", "Headset Microphone", false},
};

struct choice_case {
  const char* name;
  std::vector<Device> devices;
  Direction direction;
  const char* choice;
  const char* used;
};

std::ostream& operator<<(std::ostream& out, const choice_case& c) { return out << c.name; }

class DeviceChoice : public testing::TestWithParam<choice_case> {};

TEST_P(DeviceChoice, UsesTheChoiceWhileItIsThereAndTheDefaultOtherwise) {
  const auto& c = GetParam();
  EXPECT_EQ(device_to_use(c.devices, c.direction, c.choice), c.used);
}

// A choice wins only while a device with that id and direction is in the list. Otherwise the
// direction's default is used, and an empty string comes back when there is no default or no
// device at all.
INSTANTIATE_TEST_SUITE_P(
    Choices, DeviceChoice,
    testing::Values(
        choice_case{"SystemDefaultSpeaker", plugged, Direction::output, "", "spk"},
        choice_case{"SystemDefaultMicrophone", plugged, Direction::input, "", "mic"},
        choice_case{"ChosenSpeaker", plugged, Direction::output, "head", "head"},
        choice_case{"ChosenMicrophone", plugged, Direction::input, "headmic", "headmic"},
        choice_case{"ChosenButUnplugged", plugged, Direction::output, "usb-dock", "spk"},
        choice_case{"ChoiceOfTheOtherDirection", plugged, Direction::input, "head", "mic"},
        choice_case{"NewDefaultFollowed",
                    {{Direction::output, "spk", "Laptop Speakers", false}, {Direction::output, "head", "Headset", true}},
                    Direction::output, "", "head"},
        choice_case{"NothingKnown", {}, Direction::output, "head", ""},
        choice_case{"NoDefaultKnown", {{Direction::output, "spk", "Laptop Speakers", false}}, Direction::output, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
