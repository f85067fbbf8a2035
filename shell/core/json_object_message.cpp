#include "core/json_object_message.h"

namespace corvane {

JsonObjectMessage::JsonObjectMessage(std::string_view json, std::size_t max_bytes) {
  if (json.empty()) {
    problem_ = "empty message";
    return;
  }
  if (json.size() > max_bytes) {
    problem_ = "message is too long";
    return;
  }
  parser_ = json_parser_new_immutable();
  // json-glib's own error text names a position, but it is dropped all the
  // same: the answer only says what kind of fault it was.
  if (!json_parser_load_from_data(parser_, json.data(), static_cast<gssize>(json.size()), nullptr)) {
    problem_ = "message is not JSON";
    return;
  }
  JsonNode* root = json_parser_get_root(parser_);
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) {
    problem_ = "message must be a JSON object";
    return;
  }
  object_ = json_node_get_object(root);
}

JsonObjectMessage::~JsonObjectMessage() {
  if (parser_) g_object_unref(parser_);
}

}  // namespace corvane
