/*
 * Turns stored history rows into one Prometheus remote write request and posts it. request_of
 * reads each row's record and stored time, then adds one sample per finite reading to its meter's
 * series through Series, which creates each series with its labels the first time it is needed.
 * Energy counters pass through each meter's guard and accumulate in a Book keyed by meter and data
 * id. send works on a copy of book_ and keeps the copy only on a 2xx answer, so a retried or
 * passed-over batch is booked again from the same state. The status of the answer then picks the
 * verdict.
 */
#include "remote_write/remote_write_destination.h"

#include <httplib.h>
#include <snappy.h>

#include <array>
#include <cmath>
#include <stdexcept>

#include "delivery/http_push.h"
#include "readings/channels.h"
#include "readings/local_time.h"
#include "readings/round_values.h"
#include "remote_write.pb.h"

namespace pondrel {

namespace {

// A kind of series a round gives: a channel's readings, or a counter's own
// reading as the meter shows it (the channel's booked total is the other).
struct SeriesKind {
    // Points into kChannels, so kinds are compared by address.
    const Channel* channel;
    // True for a counter's raw meter reading, false for the channel's own series (the booked total
    // for a counter).
    bool reading;
};

constexpr std::size_t kCounters = [] {
    std::size_t counters = 0;
    for (const Channel& channel : kChannels) counters += channel.kind == ChannelKind::Counter ? 1 : 0;
    return counters;
}();
// A meter's counters are booked by its one energy guard.
static_assert(kCounters == 1, "a second counter channel needs a guard of its own");

// One kind per channel, plus one more for each counter's raw reading.
constexpr std::size_t kKinds = kChannels.size() + kCounters;

// Each channel's kind in the table's order, then each counter's reading.
constexpr std::array<SeriesKind, kKinds> kSeriesKinds = [] {
    // All channels first, then the counter readings; kFirstSlot and names() follow this same
    // order.
    std::array<SeriesKind, kKinds> kinds{};
    std::size_t at = 0;
    for (const Channel& channel : kChannels) kinds[at++] = {&channel, false};
    for (const Channel& channel : kChannels) {
        if (channel.kind == ChannelKind::Counter) kinds[at++] = {&channel, true};
    }
    return kinds;
}();

// Where each kind's series begin among a meter's slots.
constexpr std::array<std::size_t, kKinds> kFirstSlot = [] {
    std::array<std::size_t, kKinds> first{};
    std::size_t at = 0;
    // Kinds are laid out back to back: kind k starts at the sum of readings_of over every kind
    // before it.
    for (std::size_t k = 0; k < kKinds; ++k) {
        first[k] = at;
        at += readings_of(*kSeriesKinds[k].channel);
    }
    return first;
}();

// The kind of `channel` (its reading when `reading`).
constexpr std::size_t kind_of(const Channel& channel, bool reading) {
    for (std::size_t k = 0; k < kKinds; ++k) {
        if (kSeriesKinds[k].channel == &channel && kSeriesKinds[k].reading == reading) return k;
    }
    // Reached only when the channel and flag pair is not in kSeriesKinds; each call is a linear
    // search over the kKinds entries.
    throw std::invalid_argument("no such kind");
}

// The series of one batch, each once: a meter's 73 made when its first
// finite sample comes, found again by its slot.
class Series {
public:
    // Holds a reference to the request, so the request must outlive this Series.
    explicit Series(prompb::WriteRequest& request, std::string site) : request_(request), site_(std::move(site)) {}

    // Adds a sample of `kind` of the row's meter: of circuit `circuit`
    // (1-18) where its channel is per circuit, else 0.
    void add(const History::Row& row, std::size_t kind, int circuit, double value, std::int64_t ms) {
        // Non-finite samples are dropped, so a series that gets none of its values is never
        // created.
        if (!std::isfinite(value)) return;
        // Keyed by meter and data id because data_id is a label, so each id gets series of its
        // own; map::operator[] value-initialises new Slots, leaving every pointer null.
        Slots& slots = meters_[{row.meter, row.data_id}];
        // A per-circuit sample takes slot first + circuit - 1 (circuit 3 of a kind starting at
        // slot 1 gives slot 3); circuit 0 takes the kind's first slot.
        const std::size_t slot = kFirstSlot[kind] + (circuit > 0 ? static_cast<std::size_t>(circuit - 1) : 0);
        // A reference to the pointer in the array, so storing the new series below also records it
        // in the slot.
        prompb::TimeSeries*& series = slots[slot];
        if (series == nullptr) series = made(row, kind, circuit);
        prompb::Sample* sample = series->add_samples();
        sample->set_value(value);
        sample->set_timestamp(ms);
    }

private:
    using Slots = std::array<prompb::TimeSeries*, RemoteWriteDestination::kSamplesPerRound>;
    // The series' names by kind, from the channels' table.
    static const std::array<std::string, kKinds>& names() {
        // A function-local static, built once, on first use.
        static const std::array<std::string, kKinds> kNames = [] {
            std::array<std::string, kKinds> names;
            for (std::size_t k = 0; k < kKinds; ++k) {
                names[k] = kSeriesKinds[k].reading ? reading_metric_name(*kSeriesKinds[k].channel)
                                                   : metric_name(*kSeriesKinds[k].channel);
            }
            return names;
        }();
        return kNames;
    }

    prompb::TimeSeries* made(const History::Row& row, std::size_t kind, int circuit) {
        prompb::TimeSeries* series = request_.add_timeseries();
        // Sorted by name, as the protocol asks.
        const auto label = [&](const char* n, const std::string& v) {
            prompb::Label* l = series->add_labels();
            l->set_name(n);
            l->set_value(v);
        };
        label("__name__", names()[kind]);
        if (circuit > 0) label("circuit", std::to_string(circuit));
        label("data_id", std::to_string(row.data_id));
        // An empty meter or site gets no label rather than an empty one.
        if (!row.meter.empty()) label("meter", row.meter);
        if (!site_.empty()) label("site", site_);
        return series;
    }

    prompb::WriteRequest& request_;
    const std::string site_;
    std::map<std::pair<std::string, std::int64_t>, Slots> meters_;
};

}  // namespace

RemoteWriteDestination::RemoteWriteDestination(RemoteWriteConfig config) : config_(std::move(config)) {
    client_ = http_client({config_.host, config_.port, config_.tls, config_.ca_file});
    httplib::Headers headers = {{"Content-Encoding", "snappy"},
                                {"X-Prometheus-Remote-Write-Version", "0.1.0"},
                                {"User-Agent", "pondrel-host"}};
    // A username gives basic auth, else a token file gives a bearer header; the section reader
    // refuses a config with both.
    if (config_.username) {
        client_->set_basic_auth(config_.username->c_str(), config_.password.c_str());
    } else if (config_.token_file) {
        headers.emplace("Authorization", "Bearer " + config_.token);
    }
    client_->set_default_headers(headers);
}

RemoteWriteDestination::~RemoteWriteDestination() = default;

void RemoteWriteDestination::set_site(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    site_ = name;
}

std::size_t RemoteWriteDestination::batch_rows() const {
    // With a round's 73 samples, 1000 per send gives 13 rows; any limit below 73 would give 0, so
    // at least 1 row is always sent.
    return std::max<std::size_t>(1, static_cast<std::size_t>(config_.max_samples_per_send) / kSamplesPerRound);
}

std::string RemoteWriteDestination::request_of(const std::vector<History::Row>& rows, const std::string& site,
                                               Book& book) {
    prompb::WriteRequest request;
    Series series(request, site);
    for (const History::Row& row : rows) {
        const std::optional<RoundValues> values = round_values(row.record);
        const std::optional<std::time_t> instant = instant_of_stored(row.saved_at, row.utc_offset_s);
        // A row is left out when its record is not this meter's or its stored time does not parse.
        if (!values || !instant) continue;
        // Milliseconds since the epoch: instant 100 with saved_ms 250 gives 100250.
        const std::int64_t ms = static_cast<std::int64_t>(*instant) * 1000 + row.saved_ms;
        // The unit separator keeps meter and id apart in the key, so distinct pairs give distinct
        // keys while a meter name has no such byte.
        Counters& counters = book[row.meter + '\x1f' + std::to_string(row.data_id)];
        for (const Channel& channel : kChannels) {
            const std::size_t kind = kind_of(channel, false);
            if (!channel.per_circuit) {
                // The channel's member pointer picks the value from the readings; to_base converts
                // it to the unit its series is named in.
                series.add(row, kind, 0, static_cast<double>((*values).*channel.single) * channel.to_base, ms);
                continue;
            }
            const auto& readings = (*values).*channel.circuits;
            if (channel.kind == ChannelKind::Gauge) {
                for (int n = 0; n < pondrel_meter::kCircuits; ++n) {
                    series.add(row, kind, n + 1, static_cast<double>(readings[static_cast<std::size_t>(n)]) * channel.to_base,
                               ms);
                }
                continue;
            }
            std::vector<std::string> said;  // /metrics and the report say resets; this keeps quiet
            // The guard judges each circuit's reading at the row's instant in seconds and returns
            // one verdict and booked amount per circuit.
            const auto takings = counters.guard.take(readings, static_cast<double>(*instant), row.meter, said);
            const std::size_t reading = kind_of(channel, true);
            for (int n = 0; n < pondrel_meter::kCircuits; ++n) {
                const auto i = static_cast<std::size_t>(n);
                if (takings[i].verdict != EnergyGuard::Verdict::Refused) {
                    // The counter starts where the meter's stands, then adds what each reading books.
                    counters.booked[i] = counters.booked[i] ? *counters.booked[i] + takings[i].booked_kwh
                                                            : static_cast<double>(readings[i]);
                }
                // The booked series starts only once a total is seeded, while the raw reading is
                // sent on every round.
                if (counters.booked[i]) series.add(row, kind, n + 1, *counters.booked[i] * channel.to_base, ms);
                series.add(row, reading, n + 1, static_cast<double>(readings[i]) * channel.to_base, ms);
            }
        }
    }
    return request.SerializeAsString();
}

Destination::Answer RemoteWriteDestination::send(const std::vector<History::Row>& rows) {
    std::string site;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock so that set_site on another thread cannot change it during the
        // build.
        site = site_;
    }
    Book book = book_;  // kept only when the batch is taken
    const std::string request = request_of(rows, site, book);
    // A request with no series serialises to no bytes; the batch is answered as taken without a
    // post.
    if (request.empty()) return {};
    std::string body;
    snappy::Compress(request.data(), request.size(), &body);
    const httplib::Result result = client_->Post(config_.path.c_str(), body, "application/x-protobuf");
    // No HTTP answer at all, such as a refused connection or a timeout, is retried.
    if (!result) return {Verdict::Retry, "cannot be reached (" + httplib::to_string(result.error()) + ")"};
    const int status = result->status;
    if (status >= 200 && status < 300) {
        book_ = std::move(book);
        return {};
    }
    const std::string problem = answered(status, result->body);
    if (status == 413) {
        return {Verdict::TooLarge, problem + " to a batch of " + std::to_string(rows.size()) + " rounds"};
    }
    // Other 4xx codes pass the rows over; 401, 403, 404, 429, 5xx and every status not handled
    // above are retried.
    if (status >= 400 && status < 500 && status != 401 && status != 403 && status != 404 && status != 429) {
        return {Verdict::Skip, problem};
    }
    return {Verdict::Retry, problem};
}

}  // namespace pondrel
