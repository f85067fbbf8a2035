#pragma once

#include <glib-object.h>

#include "base/ref_ptr.h"

namespace corvane {

template <typename T>
struct GObjectRefs {
  static T* ref(T* object) { return static_cast<T*>(g_object_ref(object)); }
  static void unref(T* object) { g_object_unref(object); }
  // A new widget's floating reference is sunk, so that the owner holds a
  // real one.
  static T* adopted(T* object) {
    if (g_object_is_floating(object)) g_object_ref_sink(object);
    return object;
  }
};

// Owns one reference to a GObject. Adopting takes over a reference the caller
// already holds (a new object); floating references are sunk.
template <typename T>
using GObjectPtr = RefPtr<T, GObjectRefs<T>>;

}  // namespace corvane
