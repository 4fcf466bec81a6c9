/*
 * Checks OrderedWorker, which runs queued jobs through its callback in push order, away from the
 * caller. push always takes a job while the worker is open. push_bounded waits up to its timeout
 * for a place under the capacity and answers full otherwise. After finish, or on destruction, what
 * is queued still runs and later pushes are answered closed.
 */
#include "common/ordered_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vostrel {
namespace {

using namespace std::chrono_literals;

// Records the jobs it runs; job 0 can be made to wait at a gate, so the test
// knows exactly what is queued behind it.
struct Recorder {
  std::mutex mutex;
  std::vector<int> ran;
  // Set once job 0 reaches the gate, so the test knows it is running and no longer queued.
  std::promise<void> first_started;
  // Left invalid when no gate is wanted; job 0 then runs straight through.
  std::shared_future<void> gate;

  void run(int& job) {
    if (job == 0 && gate.valid()) {
      first_started.set_value();
      gate.wait();
    }
    // Negative jobs throw before being recorded, to check that the worker goes on after a failing
    // job.
    if (job < 0) throw std::runtime_error("bad job");
    std::lock_guard lock(mutex);
    ran.push_back(job);
  }
  std::vector<int> result() {
    std::lock_guard lock(mutex);
    return ran;
  }
};

TEST(OrderedWorker, RunsMixedJobsInQueueOrderAndDrainsAtFinish) {
  Recorder recorder;
  // The first argument is the capacity that push_bounded respects; the callback runs each job.
  OrderedWorker<int> worker(2, [&](int& job) { recorder.run(job); });
  std::vector<int> expected;
  for (int i = 1; i <= 200; ++i) {
    // Every third job is a small one that is always taken.
    const Admission admitted = i % 3 == 0 ? worker.push(int{i}) : worker.push_bounded(int{i}, 10s);
    ASSERT_EQ(admitted, Admission::queued);
    expected.push_back(i);
  }
  worker.finish();
  EXPECT_EQ(recorder.result(), expected);
}

TEST(OrderedWorker, FullQueueRefusesBoundedJobsButTakesSmallOnesInOrder) {
  Recorder recorder;
  std::promise<void> open_gate;
  recorder.gate = open_gate.get_future().share();
  OrderedWorker<int> worker(2, [&](int& job) { recorder.run(job); });

  ASSERT_EQ(worker.push_bounded(0, 10s), Admission::queued);
  recorder.first_started.get_future().wait();  // job 0 runs and holds the worker
  // Job 0 has already left the queue, so jobs 1 and 2 fill both places of the capacity of 2.
  EXPECT_EQ(worker.push_bounded(1, 10s), Admission::queued);
  EXPECT_EQ(worker.push_bounded(2, 10s), Admission::queued);
  int refused = 3;
  EXPECT_EQ(worker.push_bounded(std::move(refused), 0ns), Admission::full);
  EXPECT_EQ(refused, 3);  // a refused job stays with the caller
  // With the gate still shut no place frees, so a 1 ms wait ends full as well.
  EXPECT_EQ(worker.push_bounded(4, 1ms), Admission::full);
  // push ignores the bound and queues job 5 behind jobs 1 and 2.
  EXPECT_EQ(worker.push(5), Admission::queued);

  open_gate.set_value();
  worker.finish();
  EXPECT_EQ(recorder.result(), (std::vector<int>{0, 1, 2, 5}));
}

TEST(OrderedWorker, WaitingProducerGetsThePlaceTheWorkerFrees) {
  Recorder recorder;
  std::promise<void> open_gate;
  recorder.gate = open_gate.get_future().share();
  OrderedWorker<int> worker(1, [&](int& job) { recorder.run(job); });
  ASSERT_EQ(worker.push_bounded(0, 10s), Admission::queued);
  recorder.first_started.get_future().wait();
  ASSERT_EQ(worker.push_bounded(1, 10s), Admission::queued);

  // This producer blocks while job 1 fills the single place, until job 0 is let through and the
  // worker takes job 1.
  auto waiting = std::async(std::launch::async, [&] { return worker.push_bounded(2, 60s); });
  open_gate.set_value();
  EXPECT_EQ(waiting.get(), Admission::queued);
  worker.finish();
  EXPECT_EQ(recorder.result(), (std::vector<int>{0, 1, 2}));
}

TEST(OrderedWorker, RefusesEverythingOnceFinished) {
  Recorder recorder;
  OrderedWorker<int> worker(2, [&](int& job) { recorder.run(job); });
  ASSERT_EQ(worker.push(1), Admission::queued);
  worker.finish();
  EXPECT_EQ(worker.push(2), Admission::closed);
  EXPECT_EQ(worker.push_bounded(3, 1s), Admission::closed);
  worker.finish();  // a second finish is harmless
  EXPECT_EQ(recorder.result(), (std::vector<int>{1}));
}

TEST(OrderedWorker, AFailingJobLosesOnlyItself) {
  Recorder recorder;
  OrderedWorker<int> worker(4, [&](int& job) { recorder.run(job); });
  ASSERT_EQ(worker.push(1), Admission::queued);
  ASSERT_EQ(worker.push(-1), Admission::queued);
  ASSERT_EQ(worker.push_bounded(2, 1s), Admission::queued);
  worker.finish();
  // Job -1 threw inside the worker and is missing; job 2 after it still ran.
  EXPECT_EQ(recorder.result(), (std::vector<int>{1, 2}));
}

TEST(OrderedWorker, DestroyingRunsWhatIsStillQueued) {
  Recorder recorder;
  {
    OrderedWorker<int> worker(4, [&](int& job) { recorder.run(job); });
    for (int i = 1; i <= 20; ++i) ASSERT_EQ(worker.push(int{i}), Admission::queued);
  }
  // The worker was destroyed without finish at the closing brace, yet all 20 queued jobs ran.
  EXPECT_EQ(recorder.result().size(), 20u);
}

}  // namespace
}  // namespace vostrel
