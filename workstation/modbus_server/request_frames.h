// Modbus requests as a server reads them off a byte stream, and its answers
// framed for the same stream: Modbus TCP (the MBAP header: transaction id,
// protocol 0, length, unit) or RTU frames with their CRC carried over TCP.
// A stream may hold several requests one after another (pipelined) or end
// inside one (the rest comes later). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modbus/modbus_frames.h"

namespace pondrel {

// The longest frame either framing carries.
constexpr std::size_t kMaxFrameBytes = 260;

struct CutFrame {
    enum class Kind {
        Incomplete,  // more bytes are needed
        Whole,       // a request of `length` bytes starts the stream
        Malformed,   // no request can start here: the connection is closed
    };
    Kind kind = Kind::Incomplete;
    std::size_t length = 0;
    // Of a whole request: its transaction id (TCP; 0 for RTU), unit and PDU
    // (function code and data) within the stream.
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    const std::uint8_t* pdu = nullptr;
    std::size_t pdu_size = 0;
};

// The first request of `size` bytes at `data`.
CutFrame cut_frame(Framing framing, const std::uint8_t* data, std::size_t size);

// The answer `pdu` (function code and data) to a request, framed: appended to `out`.
void frame_answer(Framing framing, std::uint16_t transaction, std::uint8_t unit, const std::vector<std::uint8_t>& pdu,
                  std::vector<std::uint8_t>& out);

}  // namespace pondrel
