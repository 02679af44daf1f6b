/*
 * Sends stored rounds to InfluxDB as line protocol over HTTP, in version 1 or version 2 form,
 * reusing idle clients across sending threads. send() builds the body with points_of and refuses a
 * batch that is too large before posting. It then maps the server's answer to success, TooLarge,
 * Skip or Retry.
 */
#include "influxdb/influx_destination.h"

#include <httplib.h>

#include <cctype>

#include "delivery/http_push.h"
#include "influxdb/influx_point.h"
#include "readings/local_time.h"
#include "readings/round_values.h"

namespace pondrel {

InfluxDestination::InfluxDestination(InfluxConfig config, std::shared_ptr<GroupShares> groups)
    : config_(std::move(config)), groups_(std::move(groups)) {
    using httplib::detail::encode_query_param;
    // The write target is built once. Its names are query-encoded, and precision=ns matches the
    // nanosecond timestamps that points_of writes.
    if (config_.version == 1) {
        target_ = config_.path + "/write?db=" + encode_query_param(config_.database) + "&precision=ns";
    } else {
        target_ = config_.path + "/api/v2/write?org=" + encode_query_param(config_.org) +
                  "&bucket=" + encode_query_param(config_.bucket) + "&precision=ns";
    }
}

// The lock covers only the pool, so a new client is made and set up outside it. Version 1 uses
// basic auth only when a username is set; version 2 sends a token header.
std::unique_ptr<httplib::ClientImpl> InfluxDestination::take_client() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            auto client = std::move(idle_.back());
            idle_.pop_back();
            return client;
        }
    }
    std::unique_ptr<httplib::ClientImpl> client = http_client({config_.host, config_.port, config_.tls, config_.ca_file});
    if (config_.version == 1 && config_.username) {
        client->set_basic_auth(config_.username->c_str(), config_.password.c_str());
    } else if (config_.version == 2) {
        client->set_default_headers({{"Authorization", "Token " + config_.token}});
    }
    return client;
}

// A client goes back to the pool whatever its request returned.
void InfluxDestination::give_back(std::unique_ptr<httplib::ClientImpl> client) {
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(client));
}

InfluxDestination::~InfluxDestination() = default;

std::string InfluxDestination::name() const {
    return "InfluxDB " + config_.url + " " +
           (config_.version == 1 ? "database " + config_.database : "bucket " + config_.org + "/" + config_.bucket);
}

std::string InfluxDestination::points_of(const std::vector<History::Row>& rows, GroupShares* groups,
                                         const std::string& shape) {
    std::string body;
    body.reserve(rows.size() * 1400);
    const std::string site = groups != nullptr ? groups->site() : std::string();
    for (const History::Row& row : rows) {
        const std::optional<RoundValues> values = round_values(row.record);
        const std::optional<std::time_t> instant = instant_of_stored(row.saved_at, row.utc_offset_s);
        // A row whose record does not decode, or whose time does not resolve, is dropped without a
        // point.
        if (!values || !instant) continue;
        // For example, instant 1700000000 and saved_ms 250 give 1700000000250000000.
        const std::int64_t unix_ns = static_cast<std::int64_t>(*instant) * 1000000000LL + row.saved_ms * 1000000LL;
        // "wide" writes one point per round; any other shape writes points per circuit, named when
        // the meter's circuits are named.
        if (shape == "wide") {
            body += influx_point(row.meter, row.data_id, *values, unix_ns, site);
        } else {
            body += influx_circuit_points(row.meter, row.data_id, *values, unix_ns, site,
                                          groups != nullptr ? groups->circuit_names(row.meter)
                                                            : std::vector<std::string>{});
        }
        // Group points follow the round's own points and use its instant to choose the local day.
        if (groups != nullptr) body += groups->points(row.meter, *values, static_cast<std::int64_t>(*instant), unix_ns);
    }
    return body;
}

Destination::Answer InfluxDestination::send(const std::vector<History::Row>& rows) {
    const std::string body = points_of(rows, groups_.get(), config_.shape);
    // When every row was dropped, the body is empty and the batch counts as sent.
    if (body.empty()) return {};
    // A single round is never refused here, however large; only the server can refuse it.
    if (rows.size() > 1 && body.size() > static_cast<std::size_t>(config_.max_batch_bytes)) {
        return {Verdict::TooLarge, "a batch of " + std::to_string(rows.size()) + " rounds is " +
                                       std::to_string(body.size()) + " bytes, more than max_batch_bytes (" +
                                       std::to_string(config_.max_batch_bytes) + ")"};
    }
    auto client = take_client();
    const httplib::Result result = client->Post(target_.c_str(), body, "text/plain; charset=utf-8");
    give_back(std::move(client));
    // A missing result is a transport failure, so the batch is retried.
    if (!result) return {Verdict::Retry, "cannot be reached (" + httplib::to_string(result.error()) + ")"};
    const int status = result->status;
    if (status >= 200 && status < 300) return {};
    const std::string& said = result->body;
    const std::string problem = answered(status, said);
    std::string lower = said;
    // A lowercase copy, so that "too large" is matched whatever its case.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (status == 413 || (status >= 400 && status < 500 && lower.find("too large") != std::string::npos)) {
        return {Verdict::TooLarge, problem + " to a batch of " + std::to_string(rows.size()) + " rounds (" +
                                       std::to_string(body.size()) + " bytes)"};
    }
    // These phrases are matched on the body as sent, case-sensitively; a 400 that names a parse or
    // partial-write problem is skipped rather than retried.
    if (status == 400 && (said.find("partial write") != std::string::npos ||
                          said.find("unable to parse") != std::string::npos ||
                          said.find("\"code\":\"invalid\"") != std::string::npos)) {
        return {Verdict::Skip, problem};
    }
    // Every other answer, such as a 5xx, a 401 or another 4xx, is retried.
    return {Verdict::Retry, problem};
}

}  // namespace pondrel
