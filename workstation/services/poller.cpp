/*
 * Queues the device's register requests in a fixed ring of kMaxPending slots and serves them in
 * order during a round. Each reply's register pairs are turned into native floats in the device's
 * rx_payload before process_payload is called. process_payload may queue further requests, which
 * the same round then serves.
 */
#include "services/poller.h"

#include <modbus/modbus.h>

#include <cstring>

namespace pondrel {

static_assert(MODBUS_MAX_READ_REGISTERS / 2 * sizeof(float) <= SPModbus::kPayloadBytes,
              "the floats of the largest reply fit the device's reply buffer");

Poller::Poller(SPModbus& device, RegisterLine& line, WordOrder order)
    : device_(device), line_(line), order_(order) {}

void Poller::request(int start, int count) {
    // With the ring full, the request is silently dropped.
    if (size_ == kMaxPending) return;
    // Ring position: with head_ 62 and size_ 3, the new request goes to slot (62 + 3) % 64 = 1.
    pending_[(head_ + size_) % kMaxPending] = {start, count};
    ++size_;
}

bool Poller::pop(std::pair<int, int>& next) {
    if (size_ == 0) return false;
    next = pending_[head_];
    head_ = (head_ + 1) % kMaxPending;
    --size_;
    return true;
}

RoundResult Poller::poll_round(const std::atomic<bool>* stop) {
    RoundResult result;
    // Requests left over from an earlier round are discarded before RefreshStatus queues this
    // round's requests.
    head_ = 0;
    size_ = 0;
    device_.RefreshStatus();
    std::pair<int, int> next;
    // `sent` caps a round at kMaxPending requests even if the device keeps queuing more.
    for (int sent = 0; sent < static_cast<int>(kMaxPending) && pop(next); ++sent) {
        if (stop != nullptr && stop->load()) {
            result.error = "stopped";
            break;
        }
        const auto [start, count] = next;
        std::uint16_t registers[MODBUS_MAX_READ_REGISTERS];
        if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) {
            result.error = "request for " + std::to_string(count) + " registers";
            device_.on_error();
            break;
        }
        if (!line_.read_registers(start, count, registers, result.error)) {
            device_.on_error();
            break;
        }
        // Two registers make one float, so an odd count leaves its last register unconverted: a
        // count of 5 gives two floats.
        for (int i = 0; i + 1 < count; i += 2) {
            const float value = registers_to_float(&registers[i], order_);
            std::memcpy(device_.rx_payload + (i / 2) * sizeof(float), &value, sizeof value);
        }
        // process_payload gets the register count; a zero result ends the round as completed, and
        // any other result moves on to the next queued request.
        if (device_.process_payload(SPModbus::TAB_HOLDING_REGISTERS, static_cast<unsigned>(count)) == 0) {
            result.completed = true;
            break;
        }
    }
    return result;
}

}  // namespace pondrel
