// Prometheus remote write 1.0 as a destination on the delivery engine: each
// stored round becomes its 73 samples at the round's own time (to the
// millisecond), in the series /metrics shows (pondrel_voltage_volts,
// pondrel_current_amperes, pondrel_power_watts, pondrel_energy_joules_total
// as the energy rule books it, pondrel_energy_reading_joules), labelled
// meter, data_id, circuit and site; a batch is one WriteRequest
// (protobuf, snappy-compressed) of at most max_samples_per_send samples.
// 2xx: taken; 429, 5xx, no answer, and a refusal to fix (401, 403, 404):
// sent again after a pause; 413: halved; any other 4xx (a sample out of
// order, a label refused): its rows passed over.
// Threads: send() on the engine's thread (one batch in flight); set_site()
// from any thread.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delivery/destination.h"
#include "readings/energy_guard.h"
#include "readings/channels.h"
#include "remote_write/remote_write_section.h"

namespace httplib {
class ClientImpl;
}

namespace pondrel {

class RemoteWriteDestination : public BlockingDestination {
public:
    // The series a round gives (the meter's 73): each channel's readings,
    // then each counter's own reading as the meter shows it.
    static constexpr std::size_t kSamplesPerRound = [] {
        std::size_t samples = 0;
        for (const Channel& channel : kChannels) {
            samples += readings_of(channel) * (channel.kind == ChannelKind::Counter ? 2 : 1);
        }
        return samples;
    }();

    explicit RemoteWriteDestination(RemoteWriteConfig config);
    ~RemoteWriteDestination() override;

    // The site's name, the label `site` of every series ("": none).
    void set_site(const std::string& name);

    std::string name() const override { return "remote write " + config_.url; }
    std::size_t batch_rows() const override;
    Answer send(const std::vector<History::Row>& rows) override;

    // Each meter's energy counters as booked so far (kWh), by its series.
    struct Counters {
        MeterEnergyGuard guard;
        std::array<std::optional<double>, pondrel_meter::kCircuits> booked{};
    };
    using Book = std::map<std::string, Counters>;
    // The WriteRequest of `rows`, serialised (not compressed); `book` goes
    // on with their energy readings. Rows that are no round of this meter
    // are left out.
    static std::string request_of(const std::vector<History::Row>& rows, const std::string& site, Book& book);

private:
    const RemoteWriteConfig config_;
    std::unique_ptr<httplib::ClientImpl> client_;
    Book book_;  // as the rows taken left it
    std::mutex mutex_;
    std::string site_;
};

}  // namespace pondrel
