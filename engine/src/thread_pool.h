// ThreadPool: a fixed set of worker threads that runs one loop over item indices at a
// time, for the likelihood, its gradient and the per-cluster scores.
//
// parallel_for(count, task) hands the indices 0..count-1 out in blocks of
// block_size(count, T) consecutive items, in index order, to whichever of the T threads
// is free (the calling thread and T-1 workers), so a slow item or a thread the system
// holds back does not stall the loop. The task writes the result of item i into a slot of
// its own; the caller then reduces the slots in item order, so sums do not depend on the
// thread count or on which thread ran what. A task reports failure through its Status (an
// exception it throws is caught and reported as kTaskFailed); parallel_for returns the
// failure of the lowest failing index, which is the same for any thread count: a thread
// stops at its first failure and items above a failure already found are skipped, while
// items below it still run, so their slots are filled.
//
// Between loops an idle worker polls for new work for up to kPollTime before it sleeps,
// and so does the caller waiting for the workers, since waking sleeping threads costs
// several microseconds each and a fit runs thousands of short loops.
//
// Limits: one loop at a time per pool (concurrent callers wait their turn); a task that
// calls parallel_for on the pool running it gets a serial loop on its own thread, but a
// task must not wait for a loop of another pool whose tasks wait for this one. A
// request of 0 threads means std::thread::hardware_concurrency() (1 if unknown); at
// most kMaxThreads are started, and fewer if the system refuses to start more
// (thread_count() tells how many run). Results never depend on that number.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "status.h"

namespace velmor::engine {

class ThreadPool {
 public:
  using Task = std::function<Status(std::size_t index)>;

  static constexpr unsigned kMaxThreads = 1024;
  static constexpr std::size_t kBlocksPerThread = 8;  // blocks of a loop per thread, about
  static constexpr std::chrono::microseconds kPollTime{100};

  explicit ThreadPool(unsigned requested_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Threads that run a loop, the calling thread included.
  unsigned thread_count() const { return static_cast<unsigned>(workers_.size()) + 1; }

  Status parallel_for(std::size_t count, const Task& task);

  // Items per block of a loop of count items on threads threads: count / (8 threads), at
  // least 1.
  static std::size_t block_size(std::size_t count, unsigned threads);

 private:
  struct ThreadResult {
    bool failed = false;
    std::size_t index = 0;
    Status status;
  };

  void worker_loop(unsigned slot);
  bool wait_for_work(unsigned long seen_generation);
  void wait_for_workers();
  void run_blocks(unsigned slot);

  std::vector<std::thread> workers_;
  std::mutex loop_mutex_;  // one loop at a time

  // Handing a loop to the workers and waiting for them: each side first polls the
  // atomics for a short while (loops of a fit follow each other within microseconds),
  // then sleeps on a condition variable; changes that a sleeper waits for are made or
  // announced under state_mutex_.
  std::mutex state_mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::atomic<unsigned long> generation_{0};  // counts loops handed to the workers
  std::atomic<unsigned> pending_workers_{0};  // workers still running the current loop
  std::atomic<bool> stopping_{false};

  // The current loop, set before the workers are woken and valid until they are done.
  const Task* task_ = nullptr;
  std::size_t count_ = 0;
  std::vector<ThreadResult> results_;            // one per thread, the caller's first
  std::atomic<std::size_t> lowest_failure_{0};  // lowest failing index so far; count_ if none
  std::atomic<std::size_t> next_item_{0};       // first item of the next block to hand out
};

}  // namespace velmor::engine
