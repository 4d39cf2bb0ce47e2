#pragma once

#include <cstddef>

#include <google/protobuf/arena.h>

namespace hollowmark::app {

// A protobuf arena whose first block is this object's own, on the caller's
// stack: a call's messages, strings and rows cost no malloc and free each
// until they outgrow it. Lives in one scope; not to be shared between threads.
template <std::size_t Bytes>
class StackArena {
 public:
  StackArena() : arena_(Options(block_)) {}
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;

  google::protobuf::Arena* get() { return &arena_; }

 private:
  static google::protobuf::ArenaOptions Options(char* block) {
    google::protobuf::ArenaOptions options;
    options.initial_block = block;
    options.initial_block_size = Bytes;
    return options;
  }

  alignas(16) char block_[Bytes];
  google::protobuf::Arena arena_;
};

}  // namespace hollowmark::app
