#include "modbus_server/request_frames.h"

#include "modbus/modbus_frames.h"

namespace pondrel {

namespace {

CutFrame whole(std::size_t length, std::uint16_t transaction, std::uint8_t unit, const std::uint8_t* pdu,
               std::size_t pdu_size) {
    CutFrame frame;
    frame.kind = CutFrame::Kind::Whole;
    frame.length = length;
    frame.transaction = transaction;
    frame.unit = unit;
    frame.pdu = pdu;
    frame.pdu_size = pdu_size;
    return frame;
}

CutFrame malformed() {
    CutFrame frame;
    frame.kind = CutFrame::Kind::Malformed;
    return frame;
}

CutFrame cut_tcp(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return {};
    const std::uint16_t protocol = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    const std::size_t length = static_cast<std::size_t>(data[4] << 8 | data[5]);  // unit and PDU
    // A PDU is a function code and at most 252 bytes of data.
    if (protocol != 0 || length < 2 || length > 254) return malformed();
    if (size < 6 + length) return {};
    return whole(6 + length, static_cast<std::uint16_t>(data[0] << 8 | data[1]), data[6], data + 7, length - 1);
}

// The length of the RTU request starting at `data` as its function says,
// 0 while too little is there to tell, or nothing for a function whose
// requests have no length this server knows.
bool rtu_length(const std::uint8_t* data, std::size_t size, std::size_t& length) {
    if (size < 2) {
        length = 0;
        return true;
    }
    switch (data[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 8:  // two words of data
        length = 8;
        return true;
    case 7: case 11: case 12: case 17:  // no data
        length = 4;
        return true;
    case 15: case 16:  // address, count, byte count, values
        length = size < 7 ? 0 : 9 + static_cast<std::size_t>(data[6]);
        return true;
    case 22:  // address, and mask, or mask
        length = 10;
        return true;
    case 23:  // read address and count, write address, count, byte count, values
        length = size < 11 ? 0 : 13 + static_cast<std::size_t>(data[10]);
        return true;
    default: return false;
    }
}

CutFrame cut_rtu(const std::uint8_t* data, std::size_t size) {
    std::size_t length = 0;
    if (!rtu_length(data, size, length) || length > 256) return malformed();
    if (length == 0 || size < length) return {};
    const std::uint16_t crc = static_cast<std::uint16_t>(data[length - 2] | data[length - 1] << 8);
    if (crc != modbus_crc(data, length - 2)) return malformed();
    return whole(length, 0, data[0], data + 1, length - 3);
}

}  // namespace

CutFrame cut_frame(Framing framing, const std::uint8_t* data, std::size_t size) {
    return framing == Framing::Tcp ? cut_tcp(data, size) : cut_rtu(data, size);
}

void frame_answer(Framing framing, std::uint16_t transaction, std::uint8_t unit, const std::vector<std::uint8_t>& pdu,
                  std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    if (framing == Framing::Tcp) {
        const std::size_t length = pdu.size() + 1;
        out.insert(out.end(), {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction), 0,
                               0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), unit});
        out.insert(out.end(), pdu.begin(), pdu.end());
        return;
    }
    out.push_back(unit);
    out.insert(out.end(), pdu.begin(), pdu.end());
    const std::uint16_t crc = modbus_crc(out.data() + start, out.size() - start);
    out.push_back(static_cast<std::uint8_t>(crc & 0xff));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
}

}  // namespace pondrel
