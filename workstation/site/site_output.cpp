#include "site_output.h"

#include <sys/stat.h>

#include <cstdio>

namespace pondrel {

void warn_if_others_can_read(const std::string& path, const std::string& what, const Report& report) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    report(Severity::Warning,
           what + " " + path + " can be read by others than its owner (mode " + mode + "); chmod 600 it");
}

}  // namespace pondrel
