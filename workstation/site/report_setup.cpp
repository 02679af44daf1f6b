/*
 * Builds what a report knows of the site: each meter in file order, its series defaulting to its
 * name, every circuit's name and its tariff, with groups resolved through each meter's position.
 */
#include "site/report_setup.h"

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
    setup.groups = report_groups(config.groups, index);
    setup.tariffs = config.tariffs;
    return setup;
}

}  // namespace pondrel
