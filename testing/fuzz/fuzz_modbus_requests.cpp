// The Modbus server's reading of a client's byte stream, both framings: the
// input's first byte picks the framing and where the stream is cut in two
// (as two reads of a socket deliver it); the rest is the stream. Whatever
// the bytes, cutting never reads outside them, every whole request lies
// within them, framed again it is the same bytes, and the requests found
// are the same whether the stream came at once or in two parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "modbus_server/request_frames.h"

namespace {

using pondrel::CutFrame;
using pondrel::Framing;

struct Found {
    std::vector<std::vector<std::uint8_t>> requests;
    bool malformed = false;
};

// Cuts requests off the front of `pending` as a connection does; what
// stays is an incomplete request.
void take(Framing framing, std::vector<std::uint8_t>& pending, Found& found) {
    std::size_t used = 0;
    while (!found.malformed) {
        const CutFrame frame = pondrel::cut_frame(framing, pending.data() + used, pending.size() - used);
        if (frame.kind == CutFrame::Kind::Incomplete) {
            if (pending.size() - used > pondrel::kMaxFrameBytes) std::abort();  // would grow without end
            break;
        }
        if (frame.kind == CutFrame::Kind::Malformed) {
            found.malformed = true;
            break;
        }
        const std::uint8_t* start = pending.data() + used;
        if (frame.length == 0 || frame.length > pending.size() - used || frame.length > pondrel::kMaxFrameBytes) {
            std::abort();
        }
        if (frame.pdu < start || frame.pdu + frame.pdu_size > start + frame.length || frame.pdu_size == 0) std::abort();
        // Framed again, a request is the bytes it was read from.
        std::vector<std::uint8_t> again;
        pondrel::frame_answer(framing, frame.transaction, frame.unit,
                              std::vector<std::uint8_t>(frame.pdu, frame.pdu + frame.pdu_size), again);
        if (again != std::vector<std::uint8_t>(start, start + frame.length)) std::abort();
        found.requests.push_back(again);
        used += frame.length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Framing framing = (data[0] & 1) != 0 ? Framing::Rtu : Framing::Tcp;
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;
    const std::size_t cut = length == 0 ? 0 : (data[0] >> 1) % (length + 1);

    Found whole, parts;
    std::vector<std::uint8_t> at_once(stream, stream + length);
    take(framing, at_once, whole);
    std::vector<std::uint8_t> pending(stream, stream + cut);
    take(framing, pending, parts);
    if (!parts.malformed) {
        pending.insert(pending.end(), stream + cut, stream + length);
        take(framing, pending, parts);
    }
    if (whole.malformed != parts.malformed || whole.requests != parts.requests) std::abort();
    return 0;
}
