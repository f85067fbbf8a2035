// Owners for GStreamer's reference-counted objects: elements, pads, buses and
// the other GstObjects, and the mini objects (caps, promises, buffers).
#pragma once

#include <gst/gst.h>

#include "base/ref_ptr.h"

namespace corvane {

// A GstObject's reference is adopted as it is: the getters that return a new
// reference (gst_element_get_static_pad, gst_pad_get_peer, gst_element_get_bus)
// give a real one, and a floating one is the bin's to sink, unless the owner
// takes it with take_floating().
template <typename T>
struct GstObjectRefs {
  static T* ref(T* object) { return static_cast<T*>(gst_object_ref(object)); }
  static void unref(T* object) { gst_object_unref(object); }
  static T* adopted(T* object) { return object; }
};

// Owns one reference to a GstObject (an element, a pad, a bus, a clock).
template <typename T>
using GstPtr = RefPtr<T, GstObjectRefs<T>>;
using ElementPtr = GstPtr<GstElement>;
using PadPtr = GstPtr<GstPad>;

// Makes a new object's floating reference the owner's own, so that the
// object outlives its removal from a bin.
template <typename T>
GstPtr<T> take_floating(T* object) {
  return GstPtr<T>::adopt(object ? static_cast<T*>(gst_object_ref_sink(object)) : nullptr);
}

template <typename T>
struct GstMiniRefs {
  static T* ref(T* object) { return reinterpret_cast<T*>(gst_mini_object_ref(GST_MINI_OBJECT_CAST(object))); }
  static void unref(T* object) { gst_mini_object_unref(GST_MINI_OBJECT_CAST(object)); }
  static T* adopted(T* object) { return object; }
};

// Owns one reference to a GstMiniObject: caps, a promise, a buffer, an event.
template <typename T>
using GstMiniPtr = RefPtr<T, GstMiniRefs<T>>;
using CapsPtr = GstMiniPtr<GstCaps>;
using PromisePtr = GstMiniPtr<GstPromise>;
using BufferPtr = GstMiniPtr<GstBuffer>;

}  // namespace corvane
