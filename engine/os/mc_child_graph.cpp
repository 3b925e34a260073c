/*
 * Executes a second graph on its own thread, which meets the parent at one two-party barrier.
 * Meetings alternate: one releases the thread to execute, the next hands back the status. That
 * order is what lets argument, result and stop_flag pass between the threads without a lock.
 */
#include "engine/os/mc_child_graph.h"

#include <stdexcept>

#include "engine/os/graph_os_link.h"
#include "os_api.h"

namespace trisk {

ChildGraphHandler::ChildGraphHandler(Graph* child) { start(this, child); }

ChildGraphHandler::~ChildGraphHandler() { stop(this); }

void ChildGraphHandler::start(ChildGraphHandler* h, Graph* child) {
  h->graph = child;
  h->stop_flag = 0;
  h->thread_id = 0;
  h->running_ = false;
  // Two arrivals expected, two participants, and spin 0 so that waiters sleep. This must be in
  // place before the thread starts, as its first act is to wait here.
  h->barrier.own = {2, 2, 0};
  h->barrier.state = &h->barrier.own;
  h->stack.reset(new uint8_t[kStackBytes]);
  fenro_thread_attr attr;
  fenro_thread_attr_init(&attr);
  attr.stack_addr = h->stack.get();
  attr.stack_size = kStackBytes;
  attr.priority = kPriority;
  if (nn_os_thread_create(&h->thread_id, &attr, thread_main, h, "thr_ChildGraph") != 0) {
    h->thread_id = 0;
    h->stack.reset();
    throw std::runtime_error("Unable to start the child graph handler thread.");
  }
}

void ChildGraphHandler::stop(ChildGraphHandler* h) {
  if (h->thread_id != 0) {
    // The thread reads stop_flag only after a starting meeting. With an execution still open, the
    // meeting below would count as the collecting one, and the thread would then wait again and
    // never be joined.
    if (h->running_) h->collect_child();
    h->stop_flag = 1;
    nn_barrier_wait(&h->barrier);
    fenro_thread_join(h->thread_id, nullptr);
    h->thread_id = 0;
  }
  h->stack.reset();
}

void ChildGraphHandler::run_child(uint32_t arg) {
  argument = arg;
  running_ = true;
  nn_barrier_wait(&barrier);
}

int ChildGraphHandler::collect_child() {
  nn_barrier_wait(&barrier);
  running_ = false;
  return result;
}

void ChildGraphHandler::thread_main(void* self) {
  auto* h = static_cast<ChildGraphHandler*>(self);
  for (;;) {
    nn_barrier_wait(&h->barrier);  // the parent starts an execution, or stops
    if (h->stop_flag) break;
    h->result = h->graph ? graph_execute(*h->graph, h->argument) : -1;
    nn_barrier_wait(&h->barrier);  // the parent collects the result
  }
}

}  // namespace trisk
