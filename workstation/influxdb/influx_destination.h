// InfluxDB as a destination of stored rounds: each row a point as
// `--format influx` writes it (influx_point), at its round's time, up to 5,000
// a request; version 1 (POST /write?db=&precision=ns, basic auth) or 2 (POST
// /api/v2/write?org=&bucket=&precision=ns, Authorization: Token), over http
// or https. A point sent twice overwrites itself (same series and time).
// Answers: 2xx delivered; no answer, 429 or 5xx retried; a 400 that says the
// points are invalid (a parse error, a partial write) skipped; a 413, or an
// answer that says the body is too large, and a body over `max_batch_bytes`
// (not sent) are too large: the engine halves the batch; any other refusal
// (a login, a missing database) retried, said once by the engine.
// Each round of a meter in a group is followed by the group's point of it
// (GroupShares). Two batches may be in flight at once, each on a connection of its own
// (send() from two threads): a back-fill keeps the server busy on both.
#pragma once

#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "delivery/destination.h"
#include "influxdb/group_shares.h"
#include "influxdb/influx_section.h"

namespace httplib {
class ClientImpl;
}

namespace pondrel {

class InfluxDestination : public BlockingDestination {
public:
    static constexpr std::size_t kBatchPoints = 5000;

    // `groups`: the site's groups, whose points follow their meters' (none: no group points).
    explicit InfluxDestination(InfluxConfig config, std::shared_ptr<GroupShares> groups = nullptr);
    ~InfluxDestination() override;

    std::string name() const override;
    // At most kBatchPoints points a request: rounds, or rounds of 18 circuits.
    std::size_t batch_rows() const override {
        return config_.shape == "wide" ? kBatchPoints : kBatchPoints / pondrel_meter::kCircuits;
    }
    Answer send(const std::vector<History::Row>& rows) override;
    std::size_t in_flight() const override { return 2; }

    // The request's body of `rows` (a line a point, in the shape `shape`;
    // rows that are no record of this meter, or whose time is unreadable,
    // are left out).
    static std::string points_of(const std::vector<History::Row>& rows, GroupShares* groups = nullptr,
                                 const std::string& shape = "wide");

private:
    // A connection of its own for one send(): an idle one, or a new one.
    std::unique_ptr<httplib::ClientImpl> take_client();
    void give_back(std::unique_ptr<httplib::ClientImpl> client);

    const InfluxConfig config_;
    const std::shared_ptr<GroupShares> groups_;
    std::string target_;  // path and query of the write
    std::mutex mutex_;    // guards idle_
    std::vector<std::unique_ptr<httplib::ClientImpl>> idle_;
};

}  // namespace pondrel
