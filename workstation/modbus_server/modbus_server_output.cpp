/*
 * Makes ModbusServer an output of the site. make() reads the config, builds the output and binds
 * its addresses at setup, then hands its figures over for /metrics. Each request reaches answer()
 * on the server's thread, which answers from a ServedUnits snapshot of the site and counts the
 * result in ServerFigures. The snapshot is rebuilt after set_site or once a minute has passed.
 * write() ignores rounds because answers read MeterStates directly. start() serves, and finish()
 * or the destructor stops the server.
 */
#include "modbus_server/modbus_server_output.h"

#include <ctime>
#include <map>
#include <mutex>
#include <tuple>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "energy/site_calendar.h"
#include "modbus_server/modbus_server.h"
#include "modbus_server/modbus_server_section.h"
#include "modbus_server/served_units.h"

namespace pondrel {

namespace {

// The units served and what was asked of them, for /metrics.
class ServerFigures final : public prometheus::Collectable {
public:
    explicit ServerFigures(const ModbusServer& server) : server_(server) {}

    // The mutex guards the map against a Collect running at the same time.
    void count(const std::string& unit, int function, RequestResult result) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_[{unit, function, result}];
    }

    // The client gauge is read from the server's atomic without the lock. Only the request counts
    // are read under it.
    std::vector<prometheus::MetricFamily> Collect() const override {
        prometheus::MetricFamily clients{"pondrel_modbus_server_clients", "Modbus clients connected now",
                                         prometheus::MetricType::Gauge, {}};
        prometheus::ClientMetric now;
        now.gauge.value = static_cast<double>(server_.clients());
        clients.metric.push_back(now);
        prometheus::MetricFamily requests{"pondrel_modbus_server_requests_total",
                                          "Modbus requests answered, by unit id, function and result",
                                          prometheus::MetricType::Counter, {}};
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, count] : requests_) {
            prometheus::ClientMetric metric;
            metric.label = {{"unit", std::get<0>(key)},
                            {"function", std::to_string(std::get<1>(key))},
                            {"result", request_result_name(std::get<2>(key))}};
            metric.counter.value = count;
            requests.metric.push_back(std::move(metric));
        }
        return {clients, requests};
    }

private:
    const ModbusServer& server_;
    mutable std::mutex mutex_;
    // Each distinct key is one series. Unknown units collapse to "unknown" and other function
    // codes to 0, which keeps the number of keys bounded.
    std::map<std::tuple<std::string, int, RequestResult>, double> requests_;
};

// The function codes counted by their own number: Modbus' public ones;
// any other is counted as 0, so a client cannot make series without end.
int counted_function(std::uint8_t function) {
    // For example, 3 stays 3, 43 stays 43, and 25 or 0 is counted as 0.
    return (function >= 1 && function <= 24) || function == 43 ? function : 0;
}

class ModbusServerOutput final : public SiteOutput {
public:
    ModbusServerOutput(const ModbusServerConfig& config, const MeterStates& states, Report report)
        : config_(config), states_(states), report_(report) {
        ModbusServer::Settings settings;
        settings.listen = config.listen;
        settings.default_port = ModbusServerConfig::kDefaultPort;
        settings.framing = config.framing;
        settings.max_clients = config.max_clients;
        settings.max_clients_per_address = config.max_clients_per_address;
        // Converts seconds to milliseconds, so 2.5 becomes 2500; any fraction of a millisecond is
        // cut off.
        settings.idle_timeout = std::chrono::milliseconds(static_cast<long long>(config.idle_timeout_s * 1000));
        // The answerer captures this. The destructor stops the server before any member is
        // destroyed, so no request can reach a half-destroyed output.
        server_ = std::make_unique<ModbusServer>(
            settings, [this](std::uint8_t unit, const std::uint8_t* pdu, std::size_t size) { return answer(unit, pdu, size); },
            report);
        // The figures are made after the server because they read its client count.
        figures_ = std::make_shared<ServerFigures>(*server_);
    }
    ~ModbusServerOutput() override { server_->stop(); }

    std::shared_ptr<ServerFigures> figures() const { return figures_; }
    ModbusServer& server() { return *server_; }

    void write(const CompletedRound& /*round*/) override {}

    void set_site(const SiteConfig& config, const std::vector<MeterIdentity>& /*meters*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replacing the pointer lets a units() rebuild already holding the old site finish with
        // it.
        site_ = std::make_shared<const SiteConfig>(config);
        units_at_ = std::chrono::steady_clock::time_point{};  // made again at the next request
    }

    void start() override {
        server_->start();
        std::string addresses;
        for (const std::string& address : server_->bound()) addresses += (addresses.empty() ? "" : ", ") + address;
        report_(Severity::Info, "serving the meters over Modbus " +
                                    std::string(config_.framing == Framing::Tcp ? "TCP" : "RTU over TCP") + " on " +
                                    addresses);
    }

    void finish() override { server_->stop(); }

    std::string status() override {
        const std::size_t clients = server_->clients();
        return std::to_string(clients) + (clients == 1 ? " Modbus client" : " Modbus clients");
    }

private:
    // The units as they stand: made again after a change of the site and
    // each minute (a group's circuits follow the local day).
    std::shared_ptr<const ServedUnits> units() {
        // The lock is held through the rebuild, so set_site and a request never build at the same
        // moment.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!units_ || now - units_at_ >= std::chrono::minutes(1)) {
            std::string today;
            try {
                // An unknown time zone throws; the empty date then stands for the day.
                today = SiteZone(site_->time_zone).local_date(static_cast<std::int64_t>(std::time(nullptr)));
            } catch (const std::exception&) {
                today.clear();  // the first version of each group
            }
            units_ = std::make_shared<const ServedUnits>(served_units(*site_, config_.word_order, today));
            units_at_ = now;
        }
        return units_;
    }

    std::optional<std::vector<std::uint8_t>> answer(std::uint8_t unit, const std::uint8_t* pdu, std::size_t size) {
        // The snapshot is held for the whole answer, so a rebuild cannot free it midway.
        const std::shared_ptr<const ServedUnits> served = units();
        UnitAnswer answer = answer_request(*served, states_, unit, pdu, size);
        // A unit counts under its number only when it is served as a meter or a group.
        const bool known = served->meters.count(unit) != 0 || served->groups.count(unit) != 0;
        // pdu[0] is the function code; the answerer is always given at least one byte.
        figures_->count(known ? std::to_string(unit) : "unknown", counted_function(pdu[0]), answer.result);
        // An empty optional means the server sends no reply.
        return std::move(answer.pdu);
    }

    const ModbusServerConfig config_;
    const MeterStates& states_;
    const Report report_;
    std::unique_ptr<ModbusServer> server_;
    std::shared_ptr<ServerFigures> figures_;
    std::mutex mutex_;
    // A default site keeps units() able to dereference site_ before set_site has run.
    std::shared_ptr<const SiteConfig> site_ = std::make_shared<const SiteConfig>();
    std::shared_ptr<const ServedUnits> units_;
    std::chrono::steady_clock::time_point units_at_{};
};

// Returns nullptr when the config has no [modbus_server]. Binding here turns a failure to listen
// into an OutputError at setup.
std::unique_ptr<SiteOutput> make(OutputSetup& setup) {
    const ModbusServerConfig* config = setup.config.output<ModbusServerConfig>();
    if (config == nullptr) return nullptr;
    auto output = std::make_unique<ModbusServerOutput>(*config, setup.states, setup.report);
    try {
        output->server().open();
    } catch (const std::exception& e) {
        throw OutputError(e.what(), false);
    }
    setup.figures.push_back(output->figures());
    return output;
}

}  // namespace

// Ties the section name to its reader and to make.
OutputKind modbus_server_output() { return {ModbusServerConfig::kSection, read_modbus_server_section, make}; }

}  // namespace pondrel
