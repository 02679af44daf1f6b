// Where a delivery engine sends the history's rows: a batch at a time, each
// answered whole (delivered, to be sent again later, or refused for good).
// Called by the engine; send() from as many threads at once as in_flight()
// says, the rest on the engine's thread.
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

    virtual ~Destination() = default;
    // "InfluxDB http://127.0.0.1:8086 database site", for messages.
    virtual std::string name() const = 0;
    // The most rows a batch may hold.
    virtual std::size_t batch_rows() const = 0;
    // Sends `rows` (storing order, not empty); blocks for at most the
    // destination's own timeout.
    virtual Answer send(const std::vector<History::Row>& rows) = 0;
    // How many batches may be in flight at once, each send() on a thread of
    // its own. More than one only where a batch sent again overwrites
    // itself: a batch after one not taken is sent again even if it was taken.
    virtual std::size_t in_flight() const { return 1; }
    // A destination that learns by itself when it can take rows again (a
    // connection made) calls `ready` then, from any thread, so that a batch
    // it could not take goes at once rather than after the engine's pause.
    // Given once, by the engine's constructor.
    virtual void when_ready(std::function<void()> /*ready*/) {}
};

}  // namespace pondrel
