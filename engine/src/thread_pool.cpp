// ThreadPool: fixed worker threads and a parallel loop over blocks of items handed out in
// index order, whose failure report does not depend on the thread count (see
// thread_pool.h).
#include "thread_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace velmor::engine {

namespace {

using Task = ThreadPool::Task;

// The pool whose loop the current thread is running, so a nested call runs serially
// instead of waiting for a loop that waits for it.
thread_local const ThreadPool* running_pool = nullptr;

unsigned threads_to_start(unsigned requested) {
  unsigned total = requested;
  if (total == 0) total = std::thread::hardware_concurrency();
  if (total == 0) total = 1;
  return std::min(total, ThreadPool::kMaxThreads);
}

Status call_task(const Task& task, std::size_t index) {
  try {
    return task(index);
  } catch (const std::exception& error) {
    return fault(kTaskFailed, "the task for item " + std::to_string(index) + " threw: " + error.what());
  } catch (...) {
    return fault(kTaskFailed, "the task for item " + std::to_string(index) + " threw an exception");
  }
}

// Lowers lowest_failure to index unless a lower index has failed already.
void record_failure(std::atomic<std::size_t>& lowest_failure, std::size_t index) {
  std::size_t current = lowest_failure.load();
  while (index < current && !lowest_failure.compare_exchange_weak(current, index)) {
  }
}

// Runs task over [begin, end) in order, stopping at its first failure or once a lower
// index has failed elsewhere.
template <typename Result>
void run_range(const Task& task, std::size_t begin, std::size_t end,
               std::atomic<std::size_t>& lowest_failure, Result& result) {
  for (std::size_t index = begin; index < end; ++index) {
    if (index > lowest_failure.load(std::memory_order_relaxed)) return;
    Status status = call_task(task, index);
    if (!status.ok()) {
      result.failed = true;
      result.index = index;
      result.status = std::move(status);
      record_failure(lowest_failure, index);
      return;
    }
  }
}

// Polls `done` until it holds or kPollTime has passed; true if it holds.
template <typename Condition>
bool poll(Condition done) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int check = 0; check < 64; ++check) {
      if (done()) return true;
      std::this_thread::yield();
    }
    if (std::chrono::steady_clock::now() - start > ThreadPool::kPollTime) return done();
  }
}

}  // namespace

ThreadPool::ThreadPool(unsigned requested_threads) {
  unsigned total = threads_to_start(requested_threads);
  results_.resize(total);  // storage first: nothing may throw once threads run
  workers_.reserve(total - 1);
  for (unsigned slot = 1; slot < total; ++slot) {
    try {
      workers_.emplace_back(&ThreadPool::worker_loop, this, slot);
    } catch (...) {
      break;  // the system refused another thread: run with those started
    }
  }
  results_.resize(thread_count());  // shrinks if fewer started: no allocation
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    stopping_.store(true);
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

// Waits until a loop newer than seen_generation starts (true) or the pool stops (false).
bool ThreadPool::wait_for_work(unsigned long seen_generation) {
  auto woken = [&] { return stopping_.load() || generation_.load() != seen_generation; };
  if (!poll(woken)) {
    std::unique_lock<std::mutex> lock(state_mutex_);
    work_ready_.wait(lock, woken);
  }
  return !stopping_.load();
}

void ThreadPool::wait_for_workers() {
  auto done = [&] { return pending_workers_.load() == 0; };
  if (poll(done)) return;
  std::unique_lock<std::mutex> lock(state_mutex_);
  work_done_.wait(lock, done);
}

void ThreadPool::worker_loop(unsigned slot) {
  unsigned long seen_generation = 0;
  while (wait_for_work(seen_generation)) {
    seen_generation = generation_.load();
    run_blocks(slot);
    if (pending_workers_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(state_mutex_);
      work_done_.notify_one();
    }
  }
}

void ThreadPool::run_blocks(unsigned slot) {
  const std::size_t block = block_size(count_, thread_count());
  const ThreadPool* outer = running_pool;
  running_pool = this;
  ThreadResult& result = results_[slot];
  // Blocks come in increasing order, so this thread's first failure is its lowest, and
  // every block below a failure has been handed to some thread, which runs it.
  while (!result.failed) {
    const std::size_t begin = next_item_.fetch_add(block);
    if (begin >= count_ || begin > lowest_failure_.load()) break;
    run_range(*task_, begin, std::min(begin + block, count_), lowest_failure_, result);
  }
  running_pool = outer;
}

std::size_t ThreadPool::block_size(std::size_t count, unsigned threads) {
  const std::size_t blocks = static_cast<std::size_t>(threads) * kBlocksPerThread;
  return std::max<std::size_t>(1, count / blocks);
}

Status ThreadPool::parallel_for(std::size_t count, const Task& task) {
  if (!task) return fault(kInvalidArgument, "parallel_for was given no task");
  if (count == 0) return ok_status();

  if (running_pool == this) {
    std::atomic<std::size_t> lowest_failure{count};
    ThreadResult result;
    run_range(task, 0, count, lowest_failure, result);
    return result.failed ? result.status : ok_status();
  }

  std::lock_guard<std::mutex> loop_lock(loop_mutex_);
  task_ = &task;
  count_ = count;
  for (ThreadResult& result : results_) result = ThreadResult{};
  lowest_failure_.store(count);
  next_item_.store(0);
  pending_workers_.store(static_cast<unsigned>(workers_.size()));
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    generation_.fetch_add(1);  // publishes the loop set up above
  }
  work_ready_.notify_all();
  run_blocks(0);
  wait_for_workers();
  task_ = nullptr;

  // The lowest failing item over all threads.
  const ThreadResult* lowest = nullptr;
  for (const ThreadResult& result : results_) {
    if (result.failed && (lowest == nullptr || result.index < lowest->index)) lowest = &result;
  }
  return lowest == nullptr ? ok_status() : lowest->status;
}

}  // namespace velmor::engine
