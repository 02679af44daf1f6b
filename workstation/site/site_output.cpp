/*
 * Supports the site's outputs in three ways: it warns when a secret file can be read beyond its
 * owner, it turns the registry's output kinds into the section readers that read_site_config
 * takes, and it compares one output's section between two configurations.
 */
#include "site/site_output.h"

#include <sys/stat.h>

#include <cstdio>

#include "config/config_reading.h"

namespace pondrel {

void warn_if_others_can_read(const std::string& path, const std::string& what, const Report& report) {
    struct stat st{};
    // Nothing is said when stat fails or when neither group nor others have any permission bit;
    // for example, mode 0640 has the group read bit and warns.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
    char mode[8];
    // The permission bits, including setuid, setgid and sticky, are printed as four octal digits,
    // which fit in 8 bytes with the terminator.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    report(Severity::Warning,
           what + " " + path + " can be read by others than its owner (mode " + mode + "); chmod 600 it");
}

std::vector<SectionReader> section_readers(const std::vector<OutputKind>& kinds) {
    std::vector<SectionReader> readers;
    for (const OutputKind& kind : kinds) readers.push_back({kind.section, kind.read});
    return readers;
}

bool same_section(const SiteConfig& a, const SiteConfig& b, const std::string& section) {
    const auto in_a = a.outputs.find(section);
    const auto in_b = b.outputs.find(section);
    // A section in only one of the two makes them differ, and absent from both counts as alike;
    // same() is called only when both have it.
    if (in_a == a.outputs.end() || in_b == b.outputs.end()) return (in_a == a.outputs.end()) == (in_b == b.outputs.end());
    return in_a->second->same(*in_b->second);
}

}  // namespace pondrel
