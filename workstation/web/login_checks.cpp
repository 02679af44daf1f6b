/*
 * Runs bcrypt comparisons on a fixed pool of worker threads fed by one shared queue, and keeps
 * per-client streaks of failed logins to work out back-offs. check() queues a Job and then polls
 * it every 100 ms under the shared mutex; a worker pops jobs in order, runs crypt with the lock
 * released, and marks the job done. Each worker holds its own shared_ptr to the Shared state, so a
 * worker detached at destruction still has its mutex and queue. Failure records sit behind a
 * separate mutex and are capped at kRememberedClients addresses.
 */
#include "web/login_checks.h"

#include <crypt.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace pondrel {

namespace {

// Addresses whose failures are remembered, at most.
constexpr std::size_t kRememberedClients = 4096;

// The stored hash serves as crypt's setting; a null result, such as for an unusable hash, counts
// as a mismatch. The length is checked first, and the bytes are then compared in constant time
// with CRYPTO_memcmp.
bool bcrypt_matches(const std::string& password, const std::string& hash) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char* got = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
    return got != nullptr && std::strlen(got) == hash.size() && CRYPTO_memcmp(got, hash.data(), hash.size()) == 0;
}

}  // namespace

struct LoginChecks::Job {
    std::string password;
    std::string hash;
    bool started = false;
    bool done = false;
    bool right = false;
    std::condition_variable finished;
};

LoginChecks::LoginChecks() : LoginChecks(Limits{}) {}

LoginChecks::LoginChecks(Limits limits) : limits_(limits) {
    // At least one worker is started even when at_once is 0; without one, queued jobs would never
    // be taken and every check would wait out its deadline.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, limits_.at_once); ++i) {
        // Each worker captures its own copy of the shared_ptr rather than `this`, which is what
        // lets it outlive the object once detached.
        workers_.emplace_back([shared = shared_] { work(shared); });
    }
}

LoginChecks::~LoginChecks() {
    stop();
    // A worker still in a check (starved of the processor on a busy
    // machine) ends on its own, with what it shares.
    for (std::thread& worker : workers_) worker.detach();
}

void LoginChecks::stop() {
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->queued.notify_all();
}

void LoginChecks::work(std::shared_ptr<Shared> shared) {
    // The checks yield to polling where the system lets a thread lower its
    // own priority (a service's filter may not); not to the lowest, where a
    // machine busy with other work would starve a right login past its
    // client's patience.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        shared->queued.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
        // Stopping takes precedence over queued jobs, which stay in the queue; their check() calls
        // see stopping and answer Busy.
        if (shared->stopping) return;
        const std::shared_ptr<Job> job = shared->queue.front();
        shared->queue.pop_front();
        job->started = true;
        ++shared->running;
        // The lock is released during bcrypt so that other checks can queue and poll meanwhile.
        lock.unlock();
        const bool right = bcrypt_matches(job->password, job->hash);
        lock.lock();
        --shared->running;
        job->right = right;
        job->done = true;
        job->finished.notify_all();
    }
}

LoginChecks::Outcome LoginChecks::check(const std::string& password, const std::string& hash,
                                        const std::function<bool()>& gone) {
    auto job = std::make_shared<Job>();
    job->password = password;
    job->hash = hash;
    // The deadline counts from queueing, so limits_.wait bounds only the time spent waiting for a
    // turn.
    const auto deadline = std::chrono::steady_clock::now() + limits_.wait;
    Shared& shared = *shared_;
    std::unique_lock<std::mutex> lock(shared.mutex);
    if (shared.stopping) return Outcome::Busy;
    shared.queue.push_back(job);
    shared.queued.notify_one();
    while (!job->done) {
        // The 100 ms timeout doubles as the polling interval for the deadline and `gone`; any
        // wakeup simply re-checks the job's state.
        job->finished.wait_for(lock, std::chrono::milliseconds(100));
        if (job->done) break;
        if (shared.stopping) {
            shared.queue.erase(std::remove(shared.queue.begin(), shared.queue.end(), job), shared.queue.end());
            return Outcome::Busy;
        }
        // Once a worker has started the job, it is waited for to the end; deadline and `gone`
        // apply only while the job is still queued.
        if (job->started) continue;
        const bool late = std::chrono::steady_clock::now() >= deadline;
        // gone() is called without the lock, and `started` is checked again after relocking,
        // because a worker may have taken the job in between.
        lock.unlock();
        const bool left = !late && gone && gone();
        lock.lock();
        if ((late || left) && !job->started) {
            shared.queue.erase(std::remove(shared.queue.begin(), shared.queue.end(), job), shared.queue.end());
            return late ? Outcome::Busy : Outcome::Gone;
        }
    }
    return job->right ? Outcome::Right : Outcome::Wrong;
}

std::size_t LoginChecks::running() {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->running;
}

int LoginChecks::backing_off(const std::string& client) {
    const std::lock_guard<std::mutex> lock(failures_mutex_);
    const auto found = failures_.find(client);
    if (found == failures_.end()) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (found->second.until <= now) return 0;
    // The remainder is rounded up, so 0.2 s left is reported as 1 and never as 0 while the
    // back-off lasts.
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(found->second.until - now).count());
}

void LoginChecks::failed(const std::string& client) {
    const std::lock_guard<std::mutex> lock(failures_mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The cap is checked only when a new client would be added; clients already remembered are
    // always updated.
    if (failures_.size() >= kRememberedClients && failures_.count(client) == 0) {
        // Those no longer backing off are forgotten first; at worst, all.
        for (auto it = failures_.begin(); it != failures_.end();) {
            it = it->second.until <= now ? failures_.erase(it) : std::next(it);
        }
        if (failures_.size() >= kRememberedClients) failures_.clear();
    }
    Failures& failures = failures_[client];
    ++failures.in_a_row;
    // With the defaults (3 free, 1000 ms, 60000 ms): the 4th failure gives 1 s, the 5th 2 s, and
    // the 10th (beyond 7) doubles six times to 64 s, which is capped at 60 s. The doubling stops
    // once the longest is reached, so the value cannot overflow.
    const int beyond = failures.in_a_row - limits_.free_failures;
    if (beyond <= 0) return;
    auto backoff = limits_.first_backoff;
    for (int i = 1; i < beyond && backoff < limits_.longest_backoff; ++i) backoff *= 2;
    failures.until = now + std::min(backoff, limits_.longest_backoff);
}

void LoginChecks::succeeded(const std::string& client) {
    const std::lock_guard<std::mutex> lock(failures_mutex_);
    // A success drops the client's whole streak, so the free failures apply afresh.
    failures_.erase(client);
}

}  // namespace pondrel
