// What the desktop's media keys and a headset's button do to a call. While a
// call rings or runs, the phone is an MPRIS2 media player, so that the keys
// the desktop hands to its current player reach the call: a desk phone's
// hook switch on a headset. Pure, so that every method in every state is a
// table row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/phone_state.h"

namespace corvane {

// What a method of org.mpris.MediaPlayer2.Player asks of the call.
enum class PlayerCommand { none, answer, hang_up };

// PlayPause or Play answers a ringing call; PlayPause or Stop hangs up any
// other call (placed, ringing out or active). Nothing else does anything:
// Pause in particular never just pauses the far end's audio. Outside a call
// every method does nothing.
PlayerCommand player_command(std::string_view method, PhoneState state);

// The player is on the bus only while a call rings or runs, so that it never
// takes the media keys from the user's music player otherwise.
bool player_shown(PhoneState state);

// The player's PlaybackStatus: "Paused" while a call rings (the key that
// plays answers it), "Playing" during a call, "Stopped" otherwise.
const char* player_status(PhoneState state);

// The track's title, which names the caller: "Incoming call from Ada Park",
// "Call with Ada Park"; without a caller, "Incoming call" or "Call".
std::string player_title(PhoneState state, std::string_view caller);

// The longest caller name the page may send, in bytes.
inline constexpr std::size_t kMaxCallerBytes = 256;

}  // namespace corvane
