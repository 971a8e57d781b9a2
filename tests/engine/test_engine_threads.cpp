// Thread pool: every item runs exactly once, in blocks of consecutive items; sums reduced
// in item order are bit-identical to a plain serial loop for 1, 2 and 7 threads; the reported
// failure is that of the lowest failing item for any thread count; thrown exceptions
// become kTaskFailed; the pool serves many loops, nested and concurrent calls, and is
// destroyed cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "thread_pool.h"

namespace {

using velmor::engine::fault;
using velmor::engine::kInvalidArgument;
using velmor::engine::kTaskFailed;
using velmor::engine::ok_status;
using velmor::engine::Status;
using velmor::engine::ThreadPool;

// Every loop test below must give the same results for each of these counts.
const unsigned kThreadCounts[] = {1, 2, 7};

// Terms of widely different sizes and signs, so that any change in the order of the sum
// changes its last bits.
double term(std::size_t index) {
  // Near 1e15 doubles are 0.125 apart: adding term(1), about -0.707, to term(0) = 1e15 moves the
  // sum by -0.75, and term(2), about 5.8e-10, then vanishes. Added to each other first, the small
  // terms would round differently.
  double scale = (index % 3 == 0) ? 1e15 : ((index % 3 == 1) ? 1.0 : 1e-9);
  double sign = (index % 2 == 0) ? 1.0 : -1.0;
  return sign * scale / std::sqrt(static_cast<double>(index) + 1.0);
}

double serial_sum(std::size_t count) {
  double sum = 0.0;
  for (std::size_t index = 0; index < count; ++index) sum += term(index);
  return sum;
}

// Splits the work from the summation: tasks only fill slots, and the caller adds them once the
// loop has returned. The sum therefore does not depend on which thread ran which item.
double pooled_sum(ThreadPool& pool, std::size_t count, Status* status) {
  std::vector<double> slots(count, 0.0);
  *status = pool.parallel_for(count, [&](std::size_t index) {
    // Each item writes only its own element, so the tasks need no lock.
    slots[index] = term(index);
    return ok_status();
  });
  double sum = 0.0;
  // Index order, as in serial_sum; adding up per-thread subtotals instead would change the
  // rounding.
  for (double slot : slots) sum += slot;
  return sum;
}

TEST(ThreadPool, OrderedSumsMatchSerialLoopBitForBit) {
  // Covers no items, fewer items than threads, exactly seven, one more, and large loops that do
  // not divide evenly.
  const std::size_t kItemCounts[] = {0, 1, 5, 7, 8, 1000, 100003};
  for (unsigned threads : kThreadCounts) {
    ThreadPool pool(threads);
    ASSERT_EQ(pool.thread_count(), threads);
    for (std::size_t count : kItemCounts) {
      Status status;
      double sum = pooled_sum(pool, count, &status);
      EXPECT_TRUE(status.ok()) << threads << " threads, " << count << " items: " << status.message;
      double expected = serial_sum(count);
      // Compares the bytes, so even 0.0 against -0.0 would count as a difference.
      EXPECT_EQ(std::memcmp(&sum, &expected, sizeof sum), 0)
          << threads << " threads, " << count << " items: " << sum << " vs " << expected;
    }
  }
}

TEST(ThreadPool, EveryItemOnceInBlocksOfConsecutiveItems) {
  const std::size_t kItemCounts[] = {3, 7, 20, 1001};
  for (unsigned threads : kThreadCounts) {
    ThreadPool pool(threads);
    for (std::size_t count : kItemCounts) {
      // Atomic, so that an item wrongly run by two threads at once is still counted twice.
      std::vector<std::atomic<int>> calls(count);
      std::vector<std::thread::id> runner(count);
      Status status = pool.parallel_for(count, [&](std::size_t index) {
        calls[index].fetch_add(1);
        runner[index] = std::this_thread::get_id();
        return ok_status();
      });
      ASSERT_TRUE(status.ok()) << status.message;
      std::string row = std::to_string(threads) + " threads, " + std::to_string(count) + " items";
      for (std::size_t index = 0; index < count; ++index) {
        EXPECT_EQ(calls[index].load(), 1) << row << ": item " << index;
      }
      // One thread runs each block; the runner changes only where a block begins.
      const std::size_t block = ThreadPool::block_size(count, pool.thread_count());
      // 1001 items on 7 threads give 1001 / 56 = 17 per block: 58 full blocks and a last one of
      // 15. With 3 items the quotient is 0 and the block is raised to 1.
      EXPECT_EQ(block, std::max<std::size_t>(1, count / (8 * pool.thread_count()))) << row;
      for (std::size_t index = 1; index < count; ++index) {
        // Neighbours are compared only inside a block. With blocks of one item there is nothing to
        // compare, so the larger counts carry this check.
        if (index % block != 0) {
          EXPECT_EQ(runner[index], runner[index - 1]) << row << ": item " << index;
        }
      }
    }
  }
}

struct FailureRow {
  const char* name;
  std::size_t count;
  std::set<std::size_t> failing;  // items whose task fails
  bool throws;                    // failing items throw instead of returning a fault
  // A returned fault keeps the task's own code, here 41, while a thrown exception is reported as
  // kTaskFailed.
  int expected_code;
  std::size_t expected_index;     // the item named by the reported failure
};

TEST(ThreadPool, ReportsTheLowestFailingItemForAnyThreadCount) {
  // Items 15 and 16 share a block on 1 thread (blocks of 12) and on 2 (blocks of 6), but fall in
  // separate blocks on 7 (blocks of 1). Item 15 must be reported either way, even if 16, 60 or 97
  // fails earlier in time.
  const FailureRow rows[] = {
      {"one failure at the start", 100, {0}, false, 41, 0},
      {"one failure at the end", 100, {99}, false, 41, 99},
      {"failures in several chunks", 100, {97, 60, 15, 16}, false, 41, 15},
      {"failure in the last chunk only", 701, {650, 700}, false, 41, 650},
      {"std::exception thrown", 50, {30, 10}, true, kTaskFailed, 10},
  };
  for (const FailureRow& row : rows) {
    for (unsigned threads : kThreadCounts) {
      ThreadPool pool(threads);
      std::vector<std::atomic<int>> calls(row.count);
      Status status = pool.parallel_for(row.count, [&](std::size_t index) -> Status {
        calls[index].fetch_add(1);
        if (row.failing.count(index) == 0) return ok_status();
        if (row.throws) throw std::runtime_error("bad item " + std::to_string(index));
        return fault(41, "item " + std::to_string(index) + " failed");
      });
      std::string name = std::string(row.name) + ", " + std::to_string(threads) + " threads";
      EXPECT_EQ(status.code, row.expected_code) << name;
      std::string index_text = std::to_string(row.expected_index);
      EXPECT_NE(status.message.find(index_text), std::string::npos) << name << ": " << status.message;
      // The lowest failure is known only once every item below it has run, so a failure higher up
      // must not cancel these items.
      for (std::size_t index = 0; index <= row.expected_index; ++index) {
        EXPECT_EQ(calls[index].load(), 1) << name << ": item " << index << " below the failure";
      }
      // Items above the failure may be skipped, but none may run twice.
      for (std::size_t index = 0; index < row.count; ++index) {
        EXPECT_LE(calls[index].load(), 1) << name << ": item " << index;
      }
    }
  }
}

TEST(ThreadPool, ExceptionOfAnyTypeBecomesTaskFailed) {
  for (unsigned threads : kThreadCounts) {
    ThreadPool pool(threads);
    Status status = pool.parallel_for(20, [](std::size_t index) -> Status {
      // An int has no what() text, so the item number in the message has to come from the pool. An
      // exception escaping a std::thread's function would end the process.
      if (index == 13) throw 42;
      return ok_status();
    });
    EXPECT_EQ(status.code, kTaskFailed) << threads << " threads";
    EXPECT_NE(status.message.find("13"), std::string::npos) << status.message;
  }
}

TEST(ThreadPool, ArgumentsAndThreadCounts) {
  ThreadPool pool(3);
  EXPECT_EQ(pool.thread_count(), 3u);
  // An empty task is refused by status, although there are items to run.
  EXPECT_EQ(pool.parallel_for(10, ThreadPool::Task()).code, kInvalidArgument);
  bool called = false;
  Status empty = pool.parallel_for(0, [&](std::size_t) {
    called = true;
    return ok_status();
  });
  EXPECT_TRUE(empty.ok());
  EXPECT_FALSE(called);

  unsigned hardware = std::thread::hardware_concurrency();
  // Zero asks for the hardware's thread count, capped at kMaxThreads. hardware_concurrency() may
  // return 0 when the count is unknown, and then the pool has one thread.
  ThreadPool automatic(0);
  EXPECT_EQ(automatic.thread_count(), hardware == 0 ? 1u : std::min(hardware, ThreadPool::kMaxThreads));
}

TEST(ThreadPool, ServesManyLoopsAndIsRebuiltCleanly) {
  const double expected = serial_sum(5000);
  for (unsigned threads : kThreadCounts) {
    ThreadPool pool(threads);
    // Reuses one pool, so state left over from one loop would show up as a wrong sum or status in
    // a later one.
    for (int loop = 0; loop < 300; ++loop) {
      Status status;
      double sum = pooled_sum(pool, 5000, &status);
      ASSERT_TRUE(status.ok()) << status.message;
      ASSERT_EQ(std::memcmp(&sum, &expected, sizeof sum), 0) << threads << " threads, loop " << loop;
    }
  }
  for (int round = 0; round < 50; ++round) {
    // The destructor has to stop workers that never received any work.
    ThreadPool pool(7);  // started and stopped without running a loop
  }
}

TEST(ThreadPool, NestedLoopRunsSeriallyOnTheCallingThread) {
  for (unsigned threads : kThreadCounts) {
    ThreadPool pool(threads);
    const std::size_t outer = 9, inner = 11;
    std::vector<double> slots(outer, 0.0);
    // The inner loop uses the same pool from inside a running task. It must not wait for the pool
    // to become free, since the outer loop cannot finish before this task returns.
    Status status = pool.parallel_for(outer, [&](std::size_t row) {
      std::vector<double> inner_slots(inner, 0.0);
      std::thread::id self = std::this_thread::get_id();
      bool same_thread = true;
      Status inner_status = pool.parallel_for(inner, [&](std::size_t column) {
        if (std::this_thread::get_id() != self) same_thread = false;
        // Row and column map to distinct indices 0 to 98; row 2, column 3 is term(25).
        inner_slots[column] = term(row * inner + column);
        return ok_status();
      });
      // Returning the inner fault makes it the outer item's failure, so it reaches the status
      // checked below.
      if (!inner_status.ok()) return inner_status;
      if (!same_thread) return fault(41, "nested loop left its thread");
      double sum = 0.0;
      for (double slot : inner_slots) sum += slot;
      slots[row] = sum;
      return ok_status();
    });
    ASSERT_TRUE(status.ok()) << threads << " threads: " << status.message;
    for (std::size_t row = 0; row < outer; ++row) {
      double expected = 0.0;
      for (std::size_t column = 0; column < inner; ++column) expected += term(row * inner + column);
      // Exact equality holds because both sides add the same eleven terms in the same order.
      EXPECT_EQ(slots[row], expected) << threads << " threads, row " << row;
    }
  }
}

TEST(ThreadPool, ConcurrentCallersTakeTurns) {
  ThreadPool pool(7);
  // Different lengths give different sums, so a mix-up between the two callers' loops would be
  // noticed.
  const std::size_t kCounts[] = {1000, 3001};
  std::vector<double> sums(2, 0.0);
  std::vector<int> failures(2, 0);
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 2; ++caller) {
    // caller is captured by value because the loop variable changes while the thread runs;
    // everything else is shared by reference and outlives the join.
    callers.emplace_back([&, caller] {
      for (int loop = 0; loop < 100; ++loop) {
        Status status;
        double sum = pooled_sum(pool, kCounts[caller], &status);
        // Each thread touches only its own elements of failures and sums, and the expectations
        // wait until the main thread has joined both.
        if (!status.ok() || sum != serial_sum(kCounts[caller])) ++failures[caller];
        sums[caller] = sum;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (int caller = 0; caller < 2; ++caller) {
    EXPECT_EQ(failures[caller], 0) << "caller " << caller;
    EXPECT_EQ(sums[caller], serial_sum(kCounts[caller])) << "caller " << caller;
  }
}

}  // namespace
