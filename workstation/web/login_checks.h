// What wrong logins may cost the site, bounded: every bcrypt check of a
// login runs on one of `at_once` threads of its own (at a lowered priority,
// nice 10), the others wait in order; a check still waiting when
// its deadline passes is not made (the login is answered "busy"), nor one
// whose client has gone meanwhile. An address whose logins failed again and
// again waits ever longer before its next is checked (its back-off), so one
// client cannot keep the checks busy for everybody.
//
// At a stop (stop(), or its end) no login waits for a check: each is
// answered busy at once, and a check under way finishes on its own (its
// worker is let go), however long a busy machine makes it.
// Threads: its own workers run the checks; check(), backing_off(), failed()
// and succeeded() from any thread (the servers' threads).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pondrel {

class LoginChecks {
public:
    struct Limits {
        std::size_t at_once = 2;                     // bcrypt checks at once
        std::chrono::milliseconds wait{3000};        // the longest a check waits for its turn
        int free_failures = 3;                       // failed logins in a row before a back-off
        std::chrono::milliseconds first_backoff{1000};  // doubling with each failure after them
        std::chrono::milliseconds longest_backoff{60000};
    };
    enum class Outcome { Right, Wrong, Busy, Gone };

    LoginChecks();
    explicit LoginChecks(Limits limits);
    ~LoginChecks();
    LoginChecks(const LoginChecks&) = delete;
    LoginChecks& operator=(const LoginChecks&) = delete;

    // Whether `password` hashes to `hash` (bcrypt), checked in turn: Busy
    // when its turn did not come within the wait, Gone when `gone` said so
    // while it waited (asked every 100 ms).
    Outcome check(const std::string& password, const std::string& hash, const std::function<bool()>& gone);
    // When `client` is backing off: the seconds until it may try again (at
    // least 1); else 0.
    int backing_off(const std::string& client);
    void failed(const std::string& client);
    void succeeded(const std::string& client);
    // Checks running now.
    std::size_t running();
    // From now on every login waiting for a check is answered Busy at once.
    void stop();

private:
    struct Job;

    const Limits limits_;
    // What the workers share with the checks; a worker let go at the end
    // keeps it until its check is done.
    struct Shared {
        std::mutex mutex;
        std::condition_variable queued;
        std::deque<std::shared_ptr<Job>> queue;
        bool stopping = false;
        std::size_t running = 0;
    };
    static void work(std::shared_ptr<Shared> shared);
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::vector<std::thread> workers_;

    struct Failures {
        int in_a_row = 0;
        std::chrono::steady_clock::time_point until{};
    };
    std::mutex failures_mutex_;
    std::map<std::string, Failures> failures_;
};

}  // namespace pondrel
