// Where a delivery engine sends the history's rows: a batch at a time, each
// answered whole (delivered, to be sent again later, or refused for good).
// The engine offers a batch and is told the answer when the destination
// knows it: at once for a destination that answers before it returns
// (BlockingDestination: an HTTP request), later for one whose
// acknowledgements come on their own (a broker's). Called by the engine:
// offer() from as many threads at once as in_flight() says, the rest on the
// engine's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "history/history.h"

namespace pondrel {

class Destination {
public:
    enum class Verdict {
        Delivered,  // every row of the batch is stored there
        Retry,      // none may be: the batch goes again after a pause (an outage, a full server, a refusal to fix)
        Skip,       // the destination says the rows themselves are invalid: they are passed over
        TooLarge,   // the batch is more than the destination takes at once: it goes again halved
    };
    struct Answer {
        Verdict verdict = Verdict::Delivered;
        // Why, for Retry, Skip and TooLarge. Empty for a Retry whose cause the destination
        // says itself (its connection's state): the engine then says nothing.
        std::string problem;
    };
    // How a batch's answer is told: once, from any thread, perhaps before
    // offer() returns.
    using Answered = std::function<void(const Answer&)>;

    virtual ~Destination() = default;
    // "InfluxDB http://127.0.0.1:8086 database site", for messages.
    virtual std::string name() const = 0;
    // The most rows a batch may hold.
    virtual std::size_t batch_rows() const = 0;
    // Takes `rows` (storing order, not empty) and calls `answered` with the
    // batch's answer once it is known; within its own timeout, so that
    // every batch offered is answered.
    virtual void offer(std::vector<History::Row> rows, Answered answered) = 0;
    // How many batches may be in flight at once. More than one only where a
    // batch sent again overwrites itself: a batch after one not taken is sent
    // again even if it was taken.
    virtual std::size_t in_flight() const { return 1; }
    // A destination that learns by itself when it can take rows again (a
    // connection made) calls `ready` then, from any thread, so that a batch
    // it could not take goes at once rather than after the engine's pause.
    // Given once, by the engine's constructor.
    virtual void when_ready(std::function<void()> /*ready*/) {}
};

// A destination that answers a batch before it returns from sending it.
class BlockingDestination : public Destination {
public:
    // Sends `rows`; blocks for at most the destination's own timeout.
    virtual Answer send(const std::vector<History::Row>& rows) = 0;
    void offer(std::vector<History::Row> rows, Answered answered) final { answered(send(rows)); }
};

}  // namespace pondrel
