// Publishes stored rounds to an MQTT broker, as the destination of a
// delivery engine (delivery/delivery_engine.h), which reads them from the
// history in storing order and keeps the last row the broker took: a batch
// offered is published on its own thread and answered taken once the broker
// acknowledged each of its states (PUBACK at QoS 1; at QoS 0, once
// written), not taken when the connection goes or its acknowledgements stop
// coming for kAcknowledgement. Its own thread keeps the connection: a broker
// that cannot be reached is retried with backoff (1 s doubling to 30 s),
// each change said once, and the engine is told when it is back; polling
// never waits for it.
// On connecting: PREFIX/status "online" (the last will says "offline"), each
// meter's availability and Home Assistant's discovery, sent again whenever
// Home Assistant announces itself online (DISCOVERY/status). An energy lower than
// the last published for its circuit, or not a number, is published as null.
// Every round goes to PREFIX/METER/rounds in storing order; a meter's state
// topic gets only its newest round of what is stored (after an outage, one
// state a meter), as Home Assistant stamps a state when it arrives. After
// each batch's states, and when a meter's availability changes,
// PREFIX/groups/state gives each [[group]]'s power from its meters' newest
// states (null while one of them is unavailable).
//
// Threads: its own thread talks to the broker; offer() comes from the
// engine's thread, round_completed() from the lines' threads; the rest from
// the main thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "delivery/destination.h"
#include "energy/booked_totals.h"
#include "energy/energy_report.h"
#include "readings/energy_guard.h"
#include "history/outbox.h"
#include "monitoring/mqtt_section.h"
#include "pondrel_meter.h"
#include "report/report.h"
#include "site/meter_states.h"
#include "site/outputs.h"

struct mosquitto;
struct mosquitto_message;

namespace pondrel {

class MqttPublisher : public Destination {
public:
    // States a batch holds.
    static constexpr std::size_t kBatch = 256;
    // A batch whose states see no further acknowledgement this long is not taken.
    static constexpr std::chrono::seconds kAcknowledgement{10};

    // `history` is read for each circuit's energy before a batch (its
    // outbox, for this broker); a meter is available while the site's
    // tracker `states` (which outlives this) has a fresh round of it. Throws
    // std::runtime_error when the client cannot be made.
    MqttPublisher(MqttConfig config, std::unique_ptr<Outbox> history, Report report, const MeterStates& states);
    ~MqttPublisher() override;
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // The meters whose rounds it publishes (at start and after a reload),
    // and the site's name their devices carry.
    void set_meters(const std::vector<MeterIdentity>& meters, const std::string& site = "");
    // What PREFIX/periods reports (energy so far today, this week, month,
    // year, read from `history_file` once a minute while connected): the
    // meters and groups, in the site's time zone; with `totals` (a history
    // whose statistics are kept for ever) also each one's total.
    void set_periods(std::string history_file, ReportSetup setup, std::string time_zone, bool totals = false);
    void start();
    // Says "offline", waits up to 3 s for its acknowledgements, disconnects.
    void stop();
    // A round of a meter was completed: its availability is looked at.
    void round_completed();

    std::string name() const override { return name_; }
    std::size_t batch_rows() const override { return kBatch; }
    // Publishes `rows` on its thread, answered when they are acknowledged:
    // Retry without a problem while there is no connection (its thread says why).
    void offer(std::vector<History::Row> rows, Answered answered) override;
    void when_ready(std::function<void()> ready) override { ready_ = std::move(ready); }

private:
    using Clock = std::chrono::steady_clock;
    void run();
    void connect();
    void lost(const std::string& why);
    void on_connect(int rc);
    // The broker accepted the connection: status, discovery, what waits.
    void take_up_connection();
    void on_publish(int mid);
    void publish(const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr);
    // Publishes the batch offered, if any and none is open.
    void take_batch();
    // Answers the batch being published (and, unless Delivered, one offered
    // and not yet taken); a batch not taken leaves the energies and times as
    // they were before it.
    void answer_batch(const Answer& answer);
    // Publishes a row to the rounds topic (when configured) and, with
    // `state`, to its meter's state topic.
    void publish_row(const History::Row& row, std::int64_t before, bool state);
    void announce_meters();
    // Publishes PREFIX/periods when a minute has passed or the site changed.
    void publish_periods();
    void update_availability(bool force);
    // Publishes each group's power from the newest states; within a batch
    // (`in_batch`) its acknowledgement is waited for with the states'.
    void publish_groups(bool in_batch);
    void wake();

    static void connect_callback(mosquitto*, void* self, int rc);
    static void publish_callback(mosquitto*, void* self, int mid);
    static void message_callback(mosquitto*, void* self, const mosquitto_message* message);

    const MqttConfig config_;
    const Report report_;
    const MeterStates& states_;
    const std::string name_;  // "MQTT broker HOST:PORT", for messages
    std::unique_ptr<Outbox> history_;
    std::function<void()> ready_;
    mosquitto* client_ = nullptr;
    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};

    // The publisher thread's.
    bool socket_open_ = false;
    bool connack_ = false;  // the broker accepted; take_up_connection() not yet run
    Clock::time_point next_attempt_{};
    Clock::time_point attempt_started_{};
    std::chrono::milliseconds backoff_{1000};
    std::string last_problem_;     // with the broker, as last reported
    std::string outbox_problem_;   // with the history, as last reported
    std::string refusal_;          // why the broker refused the connection just made
    bool ever_connected_ = false;
    std::set<int> farewell_;                       // message ids of the "offline" sent on stopping
    bool batch_open_ = false;                      // published, not yet answered
    Answered batch_answered_;                      // how its answer is told
    Clock::time_point batch_progress_{};           // taken up, or its last acknowledgement
    std::set<int> batch_states_;                   // its message ids not yet acknowledged
    std::map<std::string, bool> online_;           // availability published, by meter
    std::map<std::uint32_t, MeterIdentity> announced_;
    // The meters and groups whose period sensors were announced.
    std::vector<MeterIdentity> announced_period_meters_;
    std::vector<std::string> announced_groups_;
    Clock::time_point next_periods_{};
    std::string periods_problem_;  // with reading them, as last said
    BookedTotals booked_;
    // Each total as last published: a later one is never less.
    std::map<std::pair<bool, std::string>, double> totals_published_;
    // What publishing states remembers, which a batch not taken leaves as it was before it.
    struct Published {
        std::map<std::uint32_t, MeterEnergyGuard> guards;  // by data id
        // The round time of each series' last published state (publish_interval).
        std::map<std::pair<std::uint32_t, std::string>, boost::posix_time::ptime> last_at;
        // Each series' newest published state: its circuits' power.
        std::map<std::pair<std::uint32_t, std::string>, std::array<float, pondrel_meter::kCircuits>> power;
        std::string newest_time;  // of the newest state published
    };
    Published published_;
    Published before_batch_;

    // Shared with the other threads.
    std::mutex mutex_;
    std::map<std::uint32_t, MeterIdentity> meters_;  // by data id
    // Every meter configured since the start, by data id and series: the
    // rounds of one a reload removed are still published, under its own name.
    std::map<std::pair<std::uint32_t, std::string>, MeterIdentity> known_;
    bool meters_changed_ = true;
    std::string site_;            // as set; guarded by mutex_
    std::string history_file_;    // for the periods ("": none); guarded by mutex_
    ReportSetup period_setup_;
    std::string time_zone_;
    bool totals_ = false;
    bool periods_changed_ = false;
    bool groups_changed_ = false;
    std::string announced_site_;  // the publisher's thread's
    // The groups whose power is published, and the site's zone their
    // circuits in force are found in; the publisher's thread's.
    ReportSetup group_setup_;
    std::optional<SiteZone> group_zone_;
    // The batch offered, not yet taken up by its thread.
    struct Offered {
        std::vector<History::Row> rows;
        Answered answered;
    };
    std::optional<Offered> offered_;
};

}  // namespace pondrel
