#include "remote_write/remote_write_destination.h"

#include <httplib.h>
#include <snappy.h>

#include <array>
#include <cmath>

#include "delivery/http_push.h"
#include "readings/channels.h"
#include "readings/local_time.h"
#include "readings/round_values.h"
#include "remote_write.pb.h"

namespace pondrel {

namespace {


// The series of one batch, each once: a meter's 73 made when its first
// finite sample comes, found again by its slot.
class Series {
public:
    static constexpr int kKinds = 5;  // voltage, then per circuit current, power, energy total, reading
    explicit Series(prompb::WriteRequest& request, std::string site) : request_(request), site_(std::move(site)) {}

    // Adds a sample of `kind` (0: the voltage; 1-4 with `circuit` 1-18) of the row's meter.
    void add(const History::Row& row, int kind, int circuit, double value, std::int64_t ms) {
        if (!std::isfinite(value)) return;
        Slots& slots = meters_[{row.meter, row.data_id}];
        const std::size_t slot = kind == 0 ? 0 : 1 + static_cast<std::size_t>(kind - 1) * pondrel_meter::kCircuits +
                                                     static_cast<std::size_t>(circuit - 1);
        prompb::TimeSeries*& series = slots[slot];
        if (series == nullptr) series = made(row, kind, circuit);
        prompb::Sample* sample = series->add_samples();
        sample->set_value(value);
        sample->set_timestamp(ms);
    }

private:
    using Slots = std::array<prompb::TimeSeries*, RemoteWriteDestination::kSamplesPerRound>;
    // The series' names by kind: each channel's, then the counter's own reading.
    static const std::array<std::string, kKinds>& names() {
        static const std::array<std::string, kKinds> kNames{metric_name(kChannels[0]), metric_name(kChannels[1]),
                                                            metric_name(kChannels[2]), metric_name(kChannels[3]),
                                                            reading_metric_name(kChannels[3])};
        return kNames;
    }

    prompb::TimeSeries* made(const History::Row& row, int kind, int circuit) {
        prompb::TimeSeries* series = request_.add_timeseries();
        // Sorted by name, as the protocol asks.
        const auto label = [&](const char* n, const std::string& v) {
            prompb::Label* l = series->add_labels();
            l->set_name(n);
            l->set_value(v);
        };
        label("__name__", names()[static_cast<std::size_t>(kind)]);
        if (kind > 0) label("circuit", std::to_string(circuit));
        label("data_id", std::to_string(row.data_id));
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
    return std::max<std::size_t>(1, static_cast<std::size_t>(config_.max_samples_per_send) / kSamplesPerRound);
}

std::string RemoteWriteDestination::request_of(const std::vector<History::Row>& rows, const std::string& site,
                                               Book& book) {
    prompb::WriteRequest request;
    Series series(request, site);
    for (const History::Row& row : rows) {
        const std::optional<RoundValues> values = round_values(row.record);
        const std::optional<std::time_t> instant = instant_of_stored(row.saved_at, row.utc_offset_s);
        if (!values || !instant) continue;
        const std::int64_t ms = static_cast<std::int64_t>(*instant) * 1000 + row.saved_ms;
        series.add(row, 0, 0, values->voltage, ms);
        Counters& counters = book[row.meter + '\x1f' + std::to_string(row.data_id)];
        std::vector<std::string> said;  // /metrics and the report say resets; this keeps quiet
        const auto takings = counters.guard.take(values->energy, static_cast<double>(*instant), row.meter, said);
        for (int n = 0; n < pondrel_meter::kCircuits; ++n) {
            const auto i = static_cast<std::size_t>(n);
            series.add(row, 1, n + 1, values->current[i], ms);
            series.add(row, 2, n + 1, values->power[i], ms);
            if (takings[i].verdict != EnergyGuard::Verdict::Refused) {
                // The counter starts where the meter's stands, then adds what each reading books.
                counters.booked[i] = counters.booked[i] ? *counters.booked[i] + takings[i].booked_kwh
                                                        : static_cast<double>(values->energy[i]);
            }
            if (counters.booked[i]) {
                series.add(row, 3, n + 1, *counters.booked[i] * kChannels[3].to_base, ms);
            }
            series.add(row, 4, n + 1, static_cast<double>(values->energy[i]) * kChannels[3].to_base, ms);
        }
    }
    return request.SerializeAsString();
}

Destination::Answer RemoteWriteDestination::send(const std::vector<History::Row>& rows) {
    std::string site;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        site = site_;
    }
    Book book = book_;  // kept only when the batch is taken
    const std::string request = request_of(rows, site, book);
    if (request.empty()) return {};
    std::string body;
    snappy::Compress(request.data(), request.size(), &body);
    const httplib::Result result = client_->Post(config_.path.c_str(), body, "application/x-protobuf");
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
    if (status >= 400 && status < 500 && status != 401 && status != 403 && status != 404 && status != 429) {
        return {Verdict::Skip, problem};
    }
    return {Verdict::Retry, problem};
}

}  // namespace pondrel
