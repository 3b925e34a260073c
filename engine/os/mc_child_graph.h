#pragma once
// The child graph handler: the thread "thr_ChildGraph" that executes a second
// graph in step with its parent (a graph split over two VXUs). Parent and
// thread meet at a two-party barrier: the parent's first meeting starts a child
// execution with `argument`, its second collects `result`.
#include <cstdint>
#include <memory>

#include "nn_futex.h"

class Graph;

namespace trisk {

class ChildGraphHandler {
 public:
  // Starts the thread for `child` (start); throws std::runtime_error when it
  // cannot be started.
  explicit ChildGraphHandler(Graph* child);
  // Stops the thread (stop).
  ~ChildGraphHandler();
  ChildGraphHandler(const ChildGraphHandler&) = delete;
  ChildGraphHandler& operator=(const ChildGraphHandler&) = delete;

  static void start(ChildGraphHandler* h, Graph* child);
  // Releases the thread from its wait, joins it and frees its stack; nothing
  // when no thread runs. An execution started and not collected is collected first.
  static void stop(ChildGraphHandler* h);

  // The parent's side: start one child execution with `arg`, then collect its
  // status. Each start is followed by one collect.
  void run_child(uint32_t arg);
  int collect_child();

  static constexpr uint32_t kStackBytes = 73728;
  static constexpr uint16_t kPriority = 254;

  Graph* graph = nullptr;
  uint8_t stop_flag = 0;
  unsigned int thread_id = 0;
  nn_barrier barrier{};
  uint32_t argument = 0;
  int result = 0;
  std::unique_ptr<uint8_t[]> stack;

 private:
  static void thread_main(void* self);
  bool running_ = false;  // the parent started an execution it has not collected
};

}  // namespace trisk
