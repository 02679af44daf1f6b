#include "monitoring/mqtt_publisher.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/date_time/posix_time/time_parsers.hpp>
#include <mosquitto.h>

#include "energy/present_periods.h"
#include "history/history.h"
#include "readings/local_time.h"
#include "readings/round_values.h"
#include "monitoring/mqtt_messages.h"

namespace pondrel {

namespace {

using namespace std::chrono_literals;

constexpr auto kLongestBackoff = 30s;
constexpr auto kConnectAnswer = 10s;

// The connection to the broker failed; distinct from the outbox's failures,
// which leave the connection alone.
struct BrokerFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// libmosquitto's global state, made once for the process.
void init_library() {
    static const int done = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)done;
}

// libmosquitto's texts end in a full stop; ours go on after them.
std::string without_stop(std::string text) {
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string problem_of(int rc, int error) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(error);
    return without_stop(mosquitto_strerror(rc));
}

// A row's stored local time ("YYYY-MM-DDTHH:MM:SS"), if it reads as one.
std::optional<boost::posix_time::ptime> local_time_of(const std::string& saved_at) {
    std::string text = saved_at;
    const auto t = text.find('T');
    if (t != std::string::npos) text[t] = ' ';
    try {
        return boost::posix_time::time_from_string(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The stored local time with its milliseconds and the row's UTC offset: the
// instant InfluxDB is given for the same row.
std::string time_of(const History::Row& row) { return iso_of_stored(row.saved_at, row.utc_offset_s, row.saved_ms); }

}  // namespace

MqttPublisher::MqttPublisher(MqttConfig config, std::unique_ptr<Outbox> history, Report report,
                             const MeterStates& states)
    : config_(std::move(config)),
      report_(std::move(report)),
      states_(states),
      name_("MQTT broker " + config_.broker),
      history_(std::move(history)) {
    init_library();
    client_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (client_ == nullptr) throw std::runtime_error("cannot make an MQTT client: " + std::string(std::strerror(errno)));
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // States go as they are published: a batch's last ones do not wait for
    // the broker's acknowledgement of the first.
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(client_, &MqttPublisher::connect_callback);
    mosquitto_publish_callback_set(client_, &MqttPublisher::publish_callback);
    mosquitto_message_callback_set(client_, &MqttPublisher::message_callback);
    int rc = MOSQ_ERR_SUCCESS;
    if (config_.username) {
        rc = mosquitto_username_pw_set(client_, config_.username->c_str(),
                                       config_.password_file ? config_.password.c_str() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && config_.tls) {
        rc = mosquitto_tls_set(client_, config_.ca_file ? config_.ca_file->c_str() : nullptr,
                               config_.ca_file ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr);
    }
    const std::string status = status_topic(config_.topic_prefix);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_will_set(client_, status.c_str(), 7, "offline", config_.qos, true);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (rc != MOSQ_ERR_SUCCESS || wake_fd_ < 0) {
        const std::string why = wake_fd_ < 0 ? std::strerror(errno) : problem_of(rc, errno);
        mosquitto_destroy(client_);
        if (wake_fd_ >= 0) close(wake_fd_);
        throw std::runtime_error("cannot set up the MQTT client for " + config_.broker + ": " + why);
    }
}

MqttPublisher::~MqttPublisher() {
    stop();
    mosquitto_destroy(client_);
    close(wake_fd_);
}

void MqttPublisher::set_meters(const std::vector<MeterIdentity>& meters, const std::string& site) {
    std::lock_guard<std::mutex> lock(mutex_);
    site_ = site;
    meters_.clear();
    for (const MeterIdentity& meter : meters) {
        meters_[meter.data_id] = meter;
        known_[{meter.data_id, meter.series}] = meter;
    }
    meters_changed_ = true;
    wake();
}

void MqttPublisher::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void MqttPublisher::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);  // a batch offered from now on is turned back
        stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

void MqttPublisher::round_completed() { wake(); }

void MqttPublisher::offer(std::vector<History::Row> rows, Answered answered) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connected_ && !stop_) {
            offered_ = Offered{std::move(rows), std::move(answered)};
            answered = nullptr;
        }
    }
    if (answered) {
        answered({Verdict::Retry, ""});  // no connection: its thread says why
        return;
    }
    wake();
}

void MqttPublisher::wake() {
    if (wake_fd_ >= 0) eventfd_write(wake_fd_, 1);
}

void MqttPublisher::connect_callback(mosquitto*, void* self, int rc) { static_cast<MqttPublisher*>(self)->on_connect(rc); }

void MqttPublisher::message_callback(mosquitto*, void* self, const mosquitto_message* message) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    // Home Assistant says "online" when it starts: it gets the discovery again.
    const std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    if (payload == "online" && message->topic == publisher->config_.discovery_prefix + "/status") {
        publisher->announced_.clear();
        std::lock_guard<std::mutex> lock(publisher->mutex_);
        publisher->meters_changed_ = true;
        publisher->periods_changed_ = true;
    }
}

void MqttPublisher::publish_callback(mosquitto*, void* self, int mid) {
    static_cast<MqttPublisher*>(self)->on_publish(mid);
}

void MqttPublisher::connect() {
    attempt_started_ = Clock::now();
    errno = 0;
    const int rc = mosquitto_connect_async(client_, config_.host.c_str(), config_.port, config_.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client_) < 0) {
        lost("cannot connect: " + problem_of(rc, errno));
        return;
    }
    socket_open_ = true;
}

void MqttPublisher::lost(const std::string& why) {
    const bool was_connected = connected_;
    mosquitto_disconnect(client_);
    socket_open_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);  // a batch offered from now on is turned back
        connected_ = false;
    }
    connack_ = false;
    answer_batch({Verdict::Retry, ""});
    if (was_connected) backoff_ = 1000ms;
    next_attempt_ = Clock::now() + backoff_;
    backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kLongestBackoff);
    if (why != last_problem_) {
        last_problem_ = why;
        report_(Severity::Warning, name_ + ": " + why + "; retrying, rounds wait in the history");
    }
}

void MqttPublisher::on_connect(int rc) {
    if (rc != 0) {
        // The broker closes the connection; the loop finds it lost, for this reason.
        refusal_ = "refused the connection: " + without_stop(mosquitto_connack_string(rc));
        return;
    }
    // Nothing is published from inside libmosquitto's callback (a failure
    // would be thrown through C): take_up_connection() follows in the loop.
    connack_ = true;
}

void MqttPublisher::take_up_connection() {
    connack_ = false;
    connected_ = true;
    backoff_ = 1000ms;
    report_(Severity::Info, name_ + (ever_connected_ ? " is back" : " connected"));
    ever_connected_ = true;
    last_problem_.clear();
    publish(status_topic(config_.topic_prefix), "online", true);
    if (!config_.discovery_prefix.empty()) {
        mosquitto_subscribe(client_, nullptr, (config_.discovery_prefix + "/status").c_str(), 1);
    }
    announced_.clear();
    online_.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        meters_changed_ = true;
        periods_changed_ = true;
    }
    if (ready_) ready_();
}

void MqttPublisher::on_publish(int mid) {
    farewell_.erase(mid);
    if (!batch_open_ || batch_states_.erase(mid) == 0) return;
    batch_progress_ = Clock::now();
    if (batch_states_.empty()) answer_batch({Verdict::Delivered, ""});
}

void MqttPublisher::take_batch() {
    std::vector<History::Row> rows;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!offered_ || batch_open_) return;
        rows = std::move(offered_->rows);
        batch_answered_ = std::move(offered_->answered);
        offered_.reset();
    }
    batch_open_ = true;
    batch_states_.clear();
    batch_progress_ = Clock::now();
    before_batch_ = published_;
    try {
        // Home Assistant stamps a state when it comes: it gets each meter's
        // newest round only, the batch's last of the meter once nothing newer
        // is stored, so a back-fill after an outage is one state a meter,
        // not the outage's rounds in the hour it ended. Every round goes to
        // the rounds topic, in order.
        const bool newest = history_->waiting_after(rows.back().id) == 0;
        std::set<std::pair<std::int64_t, std::string>> seen;  // meters met from the batch's end
        std::vector<bool> state(rows.size(), false);
        for (std::size_t i = rows.size(); newest && i-- > 0;) {
            state[i] = seen.insert({rows[i].data_id, rows[i].meter}).second;
        }
        for (std::size_t i = 0; i < rows.size(); ++i) publish_row(rows[i], rows.front().id - 1, state[i]);
        if (newest) publish_groups(true);
    } catch (const BrokerFailure&) {
        throw;  // the connection is lost, and the batch with it
    } catch (const std::exception&) {
        answer_batch({Verdict::Retry, ""});  // the history cannot be read: the loop says so
        throw;
    }
    if (batch_states_.empty()) answer_batch({Verdict::Delivered, ""});
}

void MqttPublisher::answer_batch(const Answer& answer) {
    if (batch_open_ && answer.verdict != Verdict::Delivered) published_ = before_batch_;
    Answered published = batch_open_ ? std::move(batch_answered_) : nullptr;
    batch_answered_ = nullptr;
    batch_open_ = false;
    batch_states_.clear();
    // Delivered is the answer of the batch published only; one offered and
    // not yet taken may only be turned back.
    Answered waiting;
    if (answer.verdict != Verdict::Delivered) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (offered_) waiting = std::move(offered_->answered);
        offered_.reset();
    }
    if (published) published(answer);
    if (waiting) waiting(answer);
}

void MqttPublisher::publish(const std::string& topic, const std::string& payload, bool retain, int* mid) {
    errno = 0;
    const int rc = mosquitto_publish(client_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     config_.qos, retain);
    if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_INVAL) {
        report_(Severity::Error, name_ + ": cannot publish to " + topic + ": " + problem_of(rc, errno));
    } else if (rc != MOSQ_ERR_SUCCESS) {
        throw BrokerFailure(problem_of(rc, errno));
    }
}

void MqttPublisher::set_periods(std::string history_file, ReportSetup setup, std::string time_zone, bool totals) {
    std::lock_guard<std::mutex> lock(mutex_);
    history_file_ = std::move(history_file);
    period_setup_ = std::move(setup);
    time_zone_ = std::move(time_zone);
    totals_ = totals;
    periods_changed_ = true;
    groups_changed_ = true;
}

void MqttPublisher::publish_groups(bool in_batch) {
    bool changed = false;
    std::string zone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = std::exchange(groups_changed_, false);
        if (changed) {
            group_setup_ = period_setup_;
            zone = time_zone_;
        }
    }
    if (changed) {
        group_zone_.reset();
        try {
            group_zone_.emplace(zone);
        } catch (const std::exception& e) {
            report_(Severity::Warning, name_ + ": the groups' power is not published: " + e.what());
        }
    }
    if (group_setup_.groups.empty() || !group_zone_) return;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<std::pair<std::string, std::optional<double>>> power;
    for (const ReportGroup& group : group_setup_.groups) {
        const auto circuits = group_circuits_during(group, *group_zone_, now, now + 1);
        std::optional<double> sum;
        if (!circuits.empty()) sum = 0.0;
        for (const auto& [index, circuit] : circuits) {
            const ReportMeter& meter = group_setup_.meters.at(index);
            const auto newest = published_.power.find({static_cast<std::uint32_t>(meter.data_id), meter.series});
            const auto online = online_.find(meter.name);
            if (newest == published_.power.end() || online == online_.end() || !online->second) {
                sum.reset();
                break;
            }
            *sum += newest->second[circuit];
        }
        power.emplace_back(group.name, sum);
    }
    int mid = 0;
    publish(groups_topic(config_.topic_prefix), groups_payload(published_.newest_time, power), false, &mid);
    if (in_batch && config_.qos > 0) batch_states_.insert(mid);
}

void MqttPublisher::publish_periods() {
    std::string file, zone_name, site;
    ReportSetup setup;
    bool changed = false, totals = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file = history_file_;
        setup = period_setup_;
        zone_name = time_zone_;
        site = site_;
        totals = totals_;
        changed = std::exchange(periods_changed_, false);
    }
    if (changed) booked_.forget();
    if (file.empty()) return;
    const auto now = Clock::now();
    if (!changed && now < next_periods_) return;
    next_periods_ = now + std::chrono::minutes(1);
    if (!config_.discovery_prefix.empty() && (changed || announced_period_meters_.empty())) {
        std::vector<MeterIdentity> meters;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [id, meter] : meters_) meters.push_back(meter);
        }
        std::vector<std::string> groups;
        for (const ReportGroup& group : setup.groups) groups.push_back(group.name);
        // Those gone are removed; those in force announced (again).
        std::vector<MeterIdentity> gone_meters;
        for (const MeterIdentity& before : announced_period_meters_) {
            if (std::none_of(meters.begin(), meters.end(), [&](const MeterIdentity& m) { return m.name == before.name; })) {
                gone_meters.push_back(before);
            }
        }
        std::vector<std::string> gone_groups;
        for (const std::string& before : announced_groups_) {
            if (std::find(groups.begin(), groups.end(), before) == groups.end()) gone_groups.push_back(before);
        }
        for (const MqttMessage& m : period_discovery_messages(config_.discovery_prefix, config_.topic_prefix,
                                                              gone_meters, gone_groups, true)) {
            publish(m.topic, m.payload, m.retain);
        }
        for (const MqttMessage& m : period_discovery_messages(config_.discovery_prefix, config_.topic_prefix, meters,
                                                              groups, false, site, config_.support_url, totals)) {
            publish(m.topic, m.payload, m.retain);
        }
        announced_period_meters_ = meters;
        announced_groups_ = groups;
    }
    try {
        History history(file, History::Access::ReadOnly);
        // The periods and the totals from one state of the history: an hour
        // pruned meanwhile is never in both its hours and its carried day.
        const History::Snapshot snapshot(history);
        const SiteZone zone(zone_name);
        const auto periods = present_periods(history, setup, zone, static_cast<std::int64_t>(std::time(nullptr)));
        std::map<std::pair<bool, std::string>, double> all;
        if (totals && !periods.empty() && periods.back().period == Period::Year) {
            all = booked_.totals(history, setup, zone, periods.back());
            for (auto& [key, kwh] : all) {
                // A sum read again may differ in its last bits: never less than published.
                double& published = totals_published_[key];
                kwh = std::max(kwh, published);
                published = kwh;
            }
        }
        publish(periods_topic(config_.topic_prefix), periods_payload(periods, zone, totals ? &all : nullptr), true);
        if (!periods_problem_.empty()) report_(Severity::Info, name_ + ": the periods' energy is read again");
        periods_problem_.clear();
    } catch (const BrokerFailure&) {
        throw;
    } catch (const std::exception& e) {
        // No round stored yet, or the history held: the next minute tries again.
        if (periods_problem_ != e.what()) {
            report_(Severity::Warning, name_ + ": the periods' energy cannot be read: " + e.what());
        }
        periods_problem_ = e.what();
    }
}

void MqttPublisher::announce_meters() {
    std::map<std::uint32_t, MeterIdentity> meters;
    std::string site;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!meters_changed_) return;
        meters_changed_ = false;
        meters = meters_;
        site = site_;
    }
    // A new site name renames every device.
    const bool renamed = site != announced_site_;
    announced_site_ = site;
    const bool discovery = !config_.discovery_prefix.empty();
    for (const auto& [id, meter] : announced_) {
        const auto now = meters.find(id);
        if (now != meters.end() && now->second.name == meter.name) continue;  // renamed circuits: announced again below
        if (discovery) {
            for (const MqttMessage& m : discovery_messages(config_.discovery_prefix, config_.topic_prefix, meter, true)) {
                publish(m.topic, m.payload, m.retain);
            }
        }
        publish(availability_topic(config_.topic_prefix, meter), "", true);
        online_.erase(meter.name);
    }
    for (const auto& [id, meter] : meters) {
        const auto before = announced_.find(id);
        if (!renamed && before != announced_.end() && before->second.name == meter.name &&
            before->second.circuit_names == meter.circuit_names) {
            continue;
        }
        if (discovery) {
            for (const MqttMessage& m :
                 discovery_messages(config_.discovery_prefix, config_.topic_prefix, meter, false, site,
                                    config_.support_url)) {
                publish(m.topic, m.payload, m.retain);
            }
        }
    }
    announced_ = meters;
    update_availability(true);
}

void MqttPublisher::update_availability(bool force) {
    bool changed = false;
    for (const auto& [id, meter] : announced_) {
        const bool online = states_.fresh(meter.name) != nullptr;
        const auto said = online_.find(meter.name);
        if (!force && said != online_.end() && said->second == online) continue;
        publish(availability_topic(config_.topic_prefix, meter), online ? "online" : "offline", true);
        changed = changed || said == online_.end() || said->second != online;
        online_[meter.name] = online;
    }
    // A group's power is a number only while each of its meters is available.
    if (changed) publish_groups(false);
}

void MqttPublisher::publish_row(const History::Row& row, std::int64_t before, bool state) {
    MeterIdentity meter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A row names its meter's series; rows from before rows did, only their data id.
        if (!row.meter.empty()) {
            const auto found = known_.find({static_cast<std::uint32_t>(row.data_id), row.meter});
            if (found == known_.end()) return;  // of no meter configured in this run: passed over
            meter = found->second;
        } else {
            const auto found = meters_.find(static_cast<std::uint32_t>(row.data_id));
            if (found == meters_.end()) return;
            meter = found->second;
        }
    }
    // At most one state a publish interval, by the rounds' own times, so a
    // back-fill is thinned as live rounds are; the history keeps them all. A
    // time that does not read is published.
    if (config_.publish_interval_s > 0) {
        if (const auto second = local_time_of(row.saved_at)) {
            const auto at = *second + boost::posix_time::milliseconds(row.saved_ms);
            auto& last = published_.last_at[{meter.data_id, meter.series}];
            if (!last.is_not_a_date_time() &&
                at - last < boost::posix_time::milliseconds(static_cast<long>(config_.publish_interval_s * 1000))) {
                return;
            }
            last = at;
        }
    }
    const std::optional<RoundValues> values = round_values(row.record);
    if (!values) return;  // not a round of this meter
    auto& guards = published_.guards;
    auto guard = guards.find(row.data_id);
    if (guard == guards.end()) {
        guard = guards.emplace(row.data_id, MeterEnergyGuard{}).first;
        if (const auto earlier = history_->record_at_or_before(row.data_id, before)) {
            if (const auto seed = round_values(*earlier)) guard->second.seed(seed->energy);
        }
    }
    std::vector<std::string> said;
    const std::optional<std::time_t> instant = instant_of_stored(row.saved_at, row.utc_offset_s);
    const auto takings =
        guard->second.take(values->energy, static_cast<double>(instant.value_or(0)), meter.name, said);
    for (const std::string& line : said) report_(Severity::Warning, line + "; published as read");
    std::array<bool, pondrel_meter::kCircuits> taken{};
    for (int n = 0; n < pondrel_meter::kCircuits; ++n) taken[n] = takings[n].verdict != EnergyGuard::Verdict::Refused;
    if (!state && !config_.publish_rounds) return;
    const std::string time = time_of(row);
    if (state) {
        published_.power[{meter.data_id, meter.series}] = values->power;
        published_.newest_time = time;
    }
    const std::string payload = state_payload(row.id, row.data_id, time, *values, taken);
    for (const auto& [topic, wanted] : {std::make_pair(rounds_topic(config_.topic_prefix, meter), config_.publish_rounds),
                                        std::make_pair(state_topic(config_.topic_prefix, meter), state)}) {
        if (!wanted) continue;
        int mid = 0;
        publish(topic, payload, false, &mid);
        // At QoS 0 there is nothing to wait for: it is gone once written.
        if (config_.qos > 0) batch_states_.insert(mid);
    }
}

void MqttPublisher::run() {
    while (!stop_) {
        try {
            const auto now = Clock::now();
            if (!socket_open_ && now >= next_attempt_) connect();
            pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
            nfds_t count = 1;
            const int socket = mosquitto_socket(client_);
            if (socket_open_ && socket >= 0) {
                fds[1] = {socket, static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0};
                count = 2;
            }
            int timeout_ms = 1000;
            if (!socket_open_) {
                const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - now).count();
                timeout_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(until, 1000)));
            }
            ::poll(fds, count, timeout_ms);
            if (fds[0].revents & POLLIN) {
                eventfd_t ignored;
                eventfd_read(wake_fd_, &ignored);
            }
            if (count == 2) {
                errno = 0;
                int rc = MOSQ_ERR_SUCCESS;
                if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
                    rc = mosquitto_loop_read(client_, 1);
                    // What the broker sent is acknowledged at once, so that the
                    // acknowledgements it holds back until then are not kept
                    // waiting (a batch's last ones, for our delayed ACK).
                    const int quick = 1;
                    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
                }
                if (rc == MOSQ_ERR_SUCCESS && (fds[1].revents & POLLOUT)) rc = mosquitto_loop_write(client_, 1);
                if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(client_);
                if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client_) < 0) {
                    lost(!refusal_.empty() ? std::exchange(refusal_, std::string())
                         : rc == MOSQ_ERR_SUCCESS ? "connection closed"
                                                  : problem_of(rc, errno));
                }
            }
            if (connack_) take_up_connection();
            if (socket_open_ && !connected_ && Clock::now() - attempt_started_ > kConnectAnswer) {
                lost("no answer to the connection within 10 s");
            }
            // A batch whose acknowledgements stopped coming is not taken.
            if (batch_open_ && Clock::now() - batch_progress_ > kAcknowledgement) {
                answer_batch({Verdict::Retry,
                              "no acknowledgement within " + std::to_string(kAcknowledgement.count()) + " s"});
            }
            if (connected_) {
                announce_meters();
                take_batch();
                update_availability(false);
                publish_periods();
            }
            if (!outbox_problem_.empty()) {
                outbox_problem_.clear();
                report_(Severity::Info, name_ + ": the history's outbox answers again");
            }
        } catch (const BrokerFailure& e) {
            lost(e.what());
        } catch (const std::exception& e) {
            // The history cannot be read or written now (locked, full): the
            // rounds wait; the next pass tries again.
            if (outbox_problem_ != e.what()) {
                outbox_problem_ = e.what();
                report_(Severity::Warning, name_ + ": " + e.what() + "; trying again");
            }
        }
    }
    // Going: "offline", and a moment for the acknowledgements of what went.
    try {
        if (connected_) {
            // Every meter's "offline" is waited for as well: beyond the broker's
            // window of messages in flight, they go out only as acknowledgements come.
            for (const auto& [id, meter] : announced_) {
                int mid = 0;
                publish(availability_topic(config_.topic_prefix, meter), "offline", true, &mid);
                farewell_.insert(mid);
            }
            int mid = 0;
            publish(status_topic(config_.topic_prefix), "offline", true, &mid);
            farewell_.insert(mid);
            const auto until = Clock::now() + 3s;
            while (!farewell_.empty() && Clock::now() < until &&
                   mosquitto_socket(client_) >= 0) {
                pollfd fd{mosquitto_socket(client_),
                          static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0};
                ::poll(&fd, 1, 50);
                if (fd.revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(client_, 1);
                if (fd.revents & POLLOUT) mosquitto_loop_write(client_, 1);
            }
            while (mosquitto_want_write(client_) && mosquitto_loop_write(client_, 1) == MOSQ_ERR_SUCCESS) {
            }
        }
    } catch (const std::exception& e) {
        report_(Severity::Error, name_ + ": " + e.what());
    }
    mosquitto_disconnect(client_);
    connected_ = false;
    answer_batch({Verdict::Retry, ""});
}

}  // namespace pondrel
