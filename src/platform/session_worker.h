// The worker thread of a compression or decompression session in the test
// build's threaded mode (use_worker_thread() in test_seams.h).
//
// Jobs run one at a time on the thread, in the order they were posted, so
// the session's codec state is touched by that thread alone and the output
// callbacks come from it. A job that uses a CF object names it when posted:
// the worker holds a reference to it from the post until the job has run,
// or until the worker stops with the job still queued. `run_after_queued`
// waits for one job posted behind all the others (a drain), and so returns
// after every earlier job has run and called back.
//
// Destroying the worker stops it: the job in hand finishes, queued jobs
// never run (their objects are released), and the thread is joined, so no
// job runs, and no callback comes from the worker, after the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/core_foundation.h"

namespace vorla::platform {

class SessionWorker {
public:
    SessionWorker();  // starts the thread
    ~SessionWorker();
    SessionWorker(const SessionWorker&) = delete;
    SessionWorker& operator=(const SessionWorker&) = delete;

    // Queues `job`; `held` (may be NULL) is retained until the job has run
    // or has been dropped at stop.
    void post(CFTypeRef held, std::function<void()> job);

    // Queues `job` behind everything posted so far and waits until it ran;
    // its status.
    OSStatus run_after_queued(std::function<OSStatus()> job);

private:
    struct Entry {
        CFTypeRef held;
        std::function<void()> job;
    };

    uint64_t queue(CFTypeRef held, std::function<void()> job);
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Entry> jobs_;
    uint64_t posted_ = 0;
    uint64_t finished_ = 0;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace vorla::platform
