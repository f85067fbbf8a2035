// The incoming call's ring, played by the shell on the device chosen for it.
// The engine's Web Audio cannot choose an output device, so in the shell the
// page asks for the ring instead of playing it. The pipeline is built on the
// first ring, not at start, and kept stopped between calls; this object owns
// it, its bus watch and the ring's samples, and releases them together.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/glib_source.h"
#include "base/gst_ptr.h"

namespace corvane {

class Ringer {
 public:
  Ringer() = default;
  ~Ringer();
  Ringer(const Ringer&) = delete;
  Ringer& operator=(const Ringer&) = delete;

  // Rings on device ("" for the sound server's default), or moves a ring
  // already playing there. False when the ring cannot play at all.
  bool start(const std::string& device);
  void stop();
  // Moves a ring that plays to another device ("" for the default); a
  // stopped ring takes its device at the next start.
  void use_device(const std::string& device);
  bool ringing() const { return ringing_; }

 private:
  bool build();
  bool begin(const std::string& device);
  bool play_on(const std::string& device);
  void stop_pipeline();
  void lost(const char* why);
  static void need_data_cb(GstElement* source, guint, gpointer self);
  static gboolean on_bus_cb(GstBus*, GstMessage* message, gpointer self);

  ElementPtr pipeline_;
  GstElement* source_ = nullptr;  // in pipeline_
  GstElement* sink_ = nullptr;    // in pipeline_
  SourceId bus_watch_;
  BufferPtr period_;  // one whole cadence, shared by every chunk pushed
  // Only the streaming thread touches it while the pipeline plays; it is
  // reset while the pipeline is stopped.
  std::uint64_t next_chunk_ = 0;
  std::string device_;  // where the ring plays now, "" for the default
  bool ringing_ = false;
  // The pipeline stops on a worker thread (the sound server may be slow to
  // let go of the stream); a ring asked for meanwhile starts once it has.
  bool stopping_ = false;
  std::string wanted_device_;  // the device of a ring that waits for the stop
  // Lets a stop that ends after this object know that it is gone.
  std::shared_ptr<Ringer*> self_ = std::make_shared<Ringer*>(this);
};

}  // namespace corvane
