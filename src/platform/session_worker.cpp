// The session worker thread: one queue, jobs in order, stop on destruction.
#include "platform/session_worker.h"

#include <utility>

namespace vorla::platform {

// thread_ is declared last, so the thread starts running run() only after the mutex, condition
// variables and queue exist.
SessionWorker::SessionWorker() : thread_([this] { run(); }) {}

SessionWorker::~SessionWorker() {
    {
        std::lock_guard lock(mutex_);
        // run() checks stop_ before taking a job, so once this is set under the lock the queue is
        // left as it is and emptied below.
        stop_ = true;
        wake_.notify_one();
    }
    thread_.join();
    for (Entry& entry : jobs_)
        if (entry.held) CFRelease(entry.held);
}

uint64_t SessionWorker::queue(CFTypeRef held, std::function<void()> job) {
    if (held) CFRetain(held);
    std::lock_guard lock(mutex_);
    jobs_.push_back({held, std::move(job)});
    wake_.notify_one();
    // The ticket is this job's place in the order; since jobs finish in that order, finished_ >=
    // ticket means it has run, e.g. ticket 3 waits for the third job.
    return ++posted_;
}

void SessionWorker::post(CFTypeRef held, std::function<void()> job) { queue(held, std::move(job)); }

OSStatus SessionWorker::run_after_queued(std::function<OSStatus()> job) {
    OSStatus status = noErr;
    uint64_t ticket = queue(nullptr, [&] { status = job(); });
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished_ >= ticket; });
    return status;
}

void SessionWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        Entry entry = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        entry.job();
        if (entry.held) CFRelease(entry.held);
        entry.job = nullptr;  // gone before a waiter may return
        lock.lock();
        ++finished_;
        done_.notify_all();
    }
}

}  // namespace vorla::platform
