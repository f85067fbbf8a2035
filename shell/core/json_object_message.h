#pragma once

#include <json-glib/json-glib.h>

#include <cstddef>
#include <string_view>

namespace corvane {

// A message from the page that must be one JSON object of at most max_bytes.
// The first checks every channel makes before reading its members: size,
// JSON, an object at the root. The parser owns the object, so keep this alive
// while reading it.
class JsonObjectMessage {
 public:
  JsonObjectMessage(std::string_view json, std::size_t max_bytes);
  ~JsonObjectMessage();
  JsonObjectMessage(const JsonObjectMessage&) = delete;
  JsonObjectMessage& operator=(const JsonObjectMessage&) = delete;

  // The root object, or nullptr when problem() says why not.
  JsonObject* object() const { return object_; }
  // Why the message was refused; it never repeats the message's content.
  const char* problem() const { return problem_; }

 private:
  JsonParser* parser_ = nullptr;
  JsonObject* object_ = nullptr;
  const char* problem_ = nullptr;
};

}  // namespace corvane
