// Owners for what a GStreamer user hangs on someone else's object: a probe
// on a pad, a chain function in place of a pad's own, a watch on a bus.
#pragma once

#include <gst/gst.h>

#include <utility>

#include "base/glib_source.h"
#include "base/gst_ptr.h"

namespace corvane {

// One pad probe with its owner: removing it, or destroying the owner, takes
// the probe off the pad and drops the pad. Empty when the pad took no probe.
// The probe's data goes with its destroy function, when GStreamer lets go of
// it; a probe that returns GST_PAD_PROBE_REMOVE by itself is not for this
// owner, whose id would then name nothing.
class PadProbe {
 public:
  PadProbe() = default;
  PadProbe(GstPad* pad, GstPadProbeType type, GstPadProbeCallback callback, gpointer data,
           GDestroyNotify destroy) {
    id_ = gst_pad_add_probe(pad, type, callback, data, destroy);
    if (id_) pad_ = PadPtr::ref(pad);
  }
  ~PadProbe() { remove(); }
  PadProbe(PadProbe&& other) noexcept : pad_(std::move(other.pad_)), id_(std::exchange(other.id_, 0)) {}
  PadProbe& operator=(PadProbe&& other) noexcept {
    if (this != &other) {
      remove();
      pad_ = std::move(other.pad_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  PadProbe(const PadProbe&) = delete;
  PadProbe& operator=(const PadProbe&) = delete;

  explicit operator bool() const { return id_ != 0; }
  GstPad* pad() const { return pad_.get(); }
  void remove() {
    if (!pad_) return;
    gst_pad_remove_probe(pad_.get(), std::exchange(id_, 0));
    pad_.reset();
  }

 private:
  PadPtr pad_;  // held while the probe is on it
  gulong id_ = 0;
};

// A chain function of ours in place of a pad's own, for as long as the owner
// lives: destroying or resetting it puts the pad's own function back. Ours
// finds the pad's own with own(pad), to pass each buffer on to it.
class ChainOverride {
 public:
  ChainOverride() = default;
  ChainOverride(GstPad* pad, GstPadChainFunction chain) : pad_(PadPtr::ref(pad)) {
    g_object_set_data(G_OBJECT(pad), key, reinterpret_cast<gpointer>(GST_PAD_CHAINFUNC(pad)));
    gst_pad_set_chain_function_full(pad, chain, nullptr, nullptr);
  }
  ~ChainOverride() { reset(); }
  ChainOverride(ChainOverride&& other) noexcept : pad_(std::move(other.pad_)) {}
  ChainOverride& operator=(ChainOverride&& other) noexcept {
    if (this != &other) {
      reset();
      pad_ = std::move(other.pad_);
    }
    return *this;
  }
  ChainOverride(const ChainOverride&) = delete;
  ChainOverride& operator=(const ChainOverride&) = delete;

  static GstPadChainFunction own(GstPad* pad) {
    return reinterpret_cast<GstPadChainFunction>(g_object_get_data(G_OBJECT(pad), key));
  }
  GstPad* pad() const { return pad_.get(); }
  void reset() {
    if (!pad_) return;
    auto chain = reinterpret_cast<GstPadChainFunction>(g_object_steal_data(G_OBJECT(pad_.get()), key));
    if (chain) gst_pad_set_chain_function_full(pad_.get(), chain, nullptr, nullptr);
    pad_.reset();
  }

 private:
  static constexpr const char* key = "corvane-own-chain";
  PadPtr pad_;
};

// Watches element's bus on the default main context; the watch goes with the
// returned owner. Empty when the element has no bus or it has a watch already.
inline SourceId watch_bus(GstElement* element, GstBusFunc callback, gpointer data) {
  auto bus = GstPtr<GstBus>::adopt(gst_element_get_bus(element));
  return SourceId(bus ? gst_bus_add_watch(bus.get(), callback, data) : 0);
}

}  // namespace corvane
