// What reading a site's file throws, and the longest name it takes: shared
// by the site's reader and the readers of each output's section.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "history/round_journal.h"

namespace pondrel {

// Names of lines and meters of at most this many bytes (a meter's name goes
// with each of its rounds into the history's journal).
constexpr std::size_t kMaxNameBytes = kMaxMeterBytes;

// Every error found in a file, each "FILE:LINE: message", in file order.
struct ConfigErrors : std::runtime_error {
    explicit ConfigErrors(std::vector<std::string> found)
        : std::runtime_error(found.empty() ? "" : found.front()), lines(std::move(found)) {}
    std::vector<std::string> lines;
};

}  // namespace pondrel
