#include "internal/platform/error/error.h"

namespace hollowmark::platform {

Error::Error(std::string message, std::string code)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(code), nullptr})) {}

Error Error::Wrap(std::string message, const Error& cause, std::string code) {
  Error e(std::move(message));
  e.node_ = std::make_shared<const Node>(
      Node{e.node_->message, std::move(code), std::make_shared<const Error>(cause)});
  return e;
}

std::string_view Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (!e->node_->code.empty()) return e->node_->code;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares node addresses, not texts.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace hollowmark::platform
