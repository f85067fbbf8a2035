#pragma once

#include <glib-object.h>

#include <utility>

namespace corvane {

// Owns one reference to a GObject. Adopting takes over a reference the caller
// already holds (a new object); floating references are sunk.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* object) {
    GObjectPtr p;
    p.ptr_ = object;
    if (object && g_object_is_floating(object)) g_object_ref_sink(object);
    return p;
  }
  static GObjectPtr ref(T* object) { return adopt(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
  GObjectPtr(GObjectPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  void reset() {
    if (ptr_) g_object_unref(std::exchange(ptr_, nullptr));
  }
  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace corvane
