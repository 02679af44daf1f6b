#include "site/report_setup.h"

#include <algorithm>
#include <map>

namespace pondrel {

ReportSetup report_setup_of(const SiteConfig& config) {
    ReportSetup setup;
    std::map<std::string, std::size_t> index;
    for (const MeterConfig& meter : config.meters) {
        index[meter.name] = setup.meters.size();
        setup.meters.push_back({meter.name, meter.data_id, meter.series.empty() ? meter.name : meter.series,
                                circuit_names_of(meter), meter.tariff});
    }
    const auto circuits_of = [&](const GroupConfig& group) {
        std::vector<std::pair<std::size_t, int>> circuits;
        for (const auto& [meter, circuit] : group.circuits) {
            const auto found = index.find(meter);
            if (found != index.end()) circuits.emplace_back(found->second, circuit - 1);
        }
        return circuits;
    };
    // A group's sections of one name, by their `from`: the earliest is its
    // first circuits, the others take over in turn.
    for (const GroupConfig& group : config.groups) {
        auto known = std::find_if(setup.groups.begin(), setup.groups.end(),
                                  [&](const ReportGroup& g) { return g.name == group.name; });
        if (known == setup.groups.end()) {
            setup.groups.push_back({group.name, circuits_of(group), group.tariff, group.from, {}});
            continue;
        }
        known->later.push_back({group.from, circuits_of(group)});
        if (known->later.back().from < known->from) {
            std::swap(known->later.back().from, known->from);
            std::swap(known->later.back().circuits, known->circuits);
        }
        std::sort(known->later.begin(), known->later.end(),
                  [](const ReportGroup::Change& a, const ReportGroup::Change& b) { return a.from < b.from; });
    }
    for (const TariffConfig& tariff : config.tariffs) {
        Tariff t{tariff.name, tariff.currency, tariff.price_per_kwh, tariff.from, {}, tariff.demand_price_per_kw,
                 tariff.spot};
        for (const TariffConfig::Window& w : tariff.windows) {
            t.windows.push_back({w.day_mask, w.from_minute, w.to_minute, w.price_per_kwh,
                                 (w.days.empty() ? std::string() : w.days + " ") + w.from + "-" + w.to});
        }
        setup.tariffs.push_back(std::move(t));
    }
    return setup;
}

}  // namespace pondrel
