// The one shape of every reference owner in the shell: GObjects, GstObjects
// and GStreamer's mini objects differ only in how a reference is taken and
// dropped, which Refs says.
#pragma once

#include <utility>

namespace corvane {

// Owns one reference to a T. Adopting takes over a reference the caller
// already holds (Refs::adopted may turn a floating one into it); ref() takes
// a new one. Move-only: there is one owner of the reference.
template <typename T, typename Refs>
class RefPtr {
 public:
  RefPtr() = default;
  static RefPtr adopt(T* object) {
    RefPtr p;
    p.ptr_ = object ? Refs::adopted(object) : nullptr;
    return p;
  }
  static RefPtr ref(T* object) { return adopt(object ? Refs::ref(object) : nullptr); }
  RefPtr(RefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  RefPtr& operator=(RefPtr&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  RefPtr(const RefPtr&) = delete;
  RefPtr& operator=(const RefPtr&) = delete;
  ~RefPtr() { reset(); }

  void reset() {
    if (ptr_) Refs::unref(std::exchange(ptr_, nullptr));
  }
  // Hands the reference to the caller, who then owns it.
  T* release() { return std::exchange(ptr_, nullptr); }
  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace corvane
