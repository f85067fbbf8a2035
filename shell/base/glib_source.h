// An owner for a GLib source id: a timer, an idle or a bus watch that belongs
// to one object and must not outlive it.
#pragma once

#include <glib.h>

#include <utility>

namespace corvane {

// Owns one source attached to the default main context: destroying or
// resetting the owner removes the source, so its callback never runs on a
// freed object. A source that ends itself (G_SOURCE_REMOVE) must be let go of
// with release() from inside its callback, since its id is then no longer
// valid and may be given to another source.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : id_(id) {}
  SourceId(SourceId&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SourceId& operator=(SourceId&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;
  ~SourceId() { reset(); }

  void reset() {
    if (id_) g_source_remove(std::exchange(id_, 0));
  }
  // Forgets a source that has ended by itself.
  void release() { id_ = 0; }
  guint get() const { return id_; }
  explicit operator bool() const { return id_ != 0; }

 private:
  guint id_ = 0;
};

}  // namespace corvane
