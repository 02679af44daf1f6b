/*
 * Serves simulated meters on a pseudo-terminal or a TCP socket. The constructor opens the line and
 * creates one Meter, with its model and holding registers, for each slave address. serve() reads
 * bytes and cuts them into requests: RTU requests by their known lengths or a silence gap, TCP
 * requests by their MBAP header, rewrapped as RTU. It hands each request to handle(). handle()
 * validates it through a libmodbus context fed by a pipe, advances the meter on each read of the
 * first register, applies the slave's fault and builds the reply through another pipe. transmit()
 * then writes the reply, paced at the line's baud rate when one is set. The delayed copies, the
 * last TCP transaction id and line_free_ are kept between calls.
 */
#include "meter_sim/meter_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "meter_sim/meter_model.h"
#include "modbus/modbus_frames.h"

namespace pondrel {

namespace {

std::runtime_error system_error(const std::string& what) {
    // The message takes errno at the moment this is called, so it has to be called right after the
    // failing system call.
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// A pipe whose ends close with it.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        // A failed pipe leaves both ends at -1, so ok() is false and the destructor closes
        // nothing.
        if (pipe(fds) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    bool ok() const { return fds[0] >= 0; }
};

}  // namespace

struct MeterServer::Meter {
    explicit Meter(int address) : slave(address), model(address) {}
    int slave;
    MeterModel model;  // its round: polling rounds started (answered reads of register 100)
    // This is zero until the first round. The model ignores the seconds given for round 1, so that
    // first, meaningless gap is never used.
    Clock::time_point round_at{};  // when its round began
    modbus_mapping_t* mapping = nullptr;
    ~Meter() { modbus_mapping_free(mapping); }
};

namespace {

// An address 1 to 247, or nothing.
std::optional<int> address(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The first character must be a digit, which refuses what strtol would otherwise accept, such
    // as " 5" or "+5". Trailing text ("5x"), overflow and values outside 1–247 are refused too.
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value < 1 || value > 247) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

std::vector<int> parse_slave_list(const std::string& text) {
    std::vector<int> slaves;
    std::size_t at = 0;
    // The loop uses <= so that an empty part is still parsed and refused: empty text, or text
    // ending in a comma. For example, "1-4,7" gives 1, 2, 3, 4, 7.
    while (at <= text.size()) {
        // find gives npos for the last part; clamping it to the size makes that part run to the
        // end, and at = size + 1 then ends the loop.
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string one = text.substr(at, comma - at);
        const std::size_t dash = one.find('-');
        const auto first = address(one.substr(0, dash));
        // Without a dash the part is a single address. "3-" fails on its empty upper end, and
        // "5-3" fails because first > last.
        const auto last = dash == std::string::npos ? first : address(one.substr(dash + 1));
        if (!first || !last || *first > *last) {
            throw std::invalid_argument("bad value for --slave: '" + one +
                                        "' (an address from 1 to 247 or a range FROM-TO, as in 1-4,7)");
        }
        for (int slave = *first; slave <= *last; ++slave) {
            // An address that appears twice across parts, as in "1-3,2", is refused when it comes
            // up the second time.
            if (std::find(slaves.begin(), slaves.end(), slave) != slaves.end()) {
                throw std::invalid_argument("bad value for --slave: " + std::to_string(slave) + " given twice");
            }
            slaves.push_back(slave);
        }
        at = comma + 1;
    }
    return slaves;
}

MeterFault FaultPlan::of(int slave) const {
    const auto own = of_slave.find(slave);
    return own != of_slave.end() ? own->second : every;
}

bool add_fault(const std::string& text, FaultPlan& plan) {
    const std::size_t equals = text.find('=');
    // Without '=', equals is npos and npos + 1 wraps to 0, which matches the size only for empty
    // text. So both "" and "3=" are refused here.
    if (equals + 1 == text.size()) return false;
    // Text without '=' sets the fault for every slave; "N=fault" sets it for slave N alone, which
    // FaultPlan::of then prefers.
    const auto fault = parse_meter_fault(equals == std::string::npos ? text : text.substr(equals + 1));
    if (!fault) return false;
    if (equals == std::string::npos) {
        plan.every = *fault;
        return true;
    }
    const auto slave = address(text.substr(0, equals));
    if (!slave) return false;
    plan.of_slave[*slave] = *fault;
    return true;
}

std::optional<MeterFault> parse_meter_fault(const std::string& text) {
    // An empty word means no fault, which only a direct call can pass, since add_fault refuses
    // empty text first.
    if (text.empty() || text == "none") return MeterFault::None;
    if (text == "silent") return MeterFault::Silent;
    if (text == "exception") return MeterFault::Exception;
    if (text == "crc") return MeterFault::BadCrc;
    if (text == "slow") return MeterFault::Slow;
    if (text == "absurd") return MeterFault::Absurd;
    if (text == "double") return MeterFault::Double;
    return std::nullopt;
}

MeterServer::MeterServer(const MeterServerOptions& options) : options_(options) {
    if (options_.slaves.empty()) throw std::runtime_error("no slave address to serve");
    // Any access other than Pty is served on a TCP listener.
    if (options_.access != MeterAccess::Pty) {
        listen_on_tcp();
    } else {
        open_terminal();
    }
    // The context is never connected: frames reach it through a pipe, and
    // its answers go out through another, so that this server frames the line.
    ctx_ = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    if (ctx_ == nullptr) {
        close_all();
        throw std::runtime_error("cannot create the simulated meter's Modbus context");
    }
    for (int slave : options_.slaves) {
        auto meter = std::make_unique<Meter>(slave);
        // Only holding registers are mapped, starting at kMeterFirstRegister; the coil,
        // discrete-input and input-register tables are empty.
        meter->mapping = modbus_mapping_new_start_address(0, 0, 0, 0, kMeterFirstRegister, kMeterRegisterCount, 0, 0);
        if (meter->mapping == nullptr) {
            modbus_free(ctx_);
            close_all();
            throw std::runtime_error("cannot create the simulated meter's registers");
        }
        // Until a first round is read, the registers show the model's round-0 state.
        readings_to_registers(meter->model.readings(), options_.order, meter->mapping->tab_registers);
        meters_.push_back(std::move(meter));
    }
}

void MeterServer::close_all() {
    if (slave_fd_ >= 0) close(slave_fd_);
    if (master_fd_ >= 0) close(master_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
    // Resetting the descriptors to -1 keeps a second close_all, as in the destructor after a
    // failed constructor path, from closing them again.
    slave_fd_ = master_fd_ = listen_fd_ = -1;
}

void MeterServer::listen_on_tcp() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.listen_port);
    const int resolved = getaddrinfo(options_.listen_host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) {
        throw std::runtime_error("cannot listen on " + options_.listen_host + ":" + port + ": " + gai_strerror(resolved));
    }
    std::string reason = "no address";
    // Each resolved address is tried in turn until one binds and listens; the last failure's
    // reason goes into the error.
    for (addrinfo* a = found; a != nullptr && listen_fd_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int yes = 1;
        // SO_REUSEADDR lets a restarted server bind the same port right away.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 4) == 0) {
            listen_fd_ = fd;
        } else {
            reason = std::strerror(errno);
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (listen_fd_ < 0) throw std::runtime_error("cannot listen on " + options_.listen_host + ":" + port + ": " + reason);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size);
    const int actual = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // A host containing a colon is an IPv6 literal and is bracketed: "::1" on port 502 gives
    // "[::1]:502".
    const bool v6 = options_.listen_host.find(':') != std::string::npos;
    device_path_ = (v6 ? "[" + options_.listen_host + "]" : options_.listen_host) + ":" + std::to_string(actual);
}

void MeterServer::open_terminal() {
    master_fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_fd_ < 0) throw system_error("cannot create a pseudo-terminal");
    char name[128];
    // ptsname_r gives the path of the terminal side, which becomes the device path clients open.
    if (grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0 || ptsname_r(master_fd_, name, sizeof name) != 0) {
        const auto error = system_error("cannot set up the pseudo-terminal");
        close(master_fd_);
        throw error;
    }
    device_path_ = name;
    slave_fd_ = open(name, O_RDWR | O_NOCTTY);
    termios raw{};
    if (slave_fd_ < 0 || tcgetattr(slave_fd_, &raw) != 0) {
        const auto error = system_error("cannot open " + device_path_);
        if (slave_fd_ >= 0) close(slave_fd_);
        close(master_fd_);
        throw error;
    }
    // Raw mode on the terminal side passes bytes through without echo, line editing or character
    // translation.
    cfmakeraw(&raw);
    tcsetattr(slave_fd_, TCSANOW, &raw);
}

MeterServer::~MeterServer() {
    // The meters are cleared first so their register mappings are freed before the context and the
    // descriptors.
    meters_.clear();
    modbus_free(ctx_);
    close_all();
}

MeterFault MeterServer::current_fault(int slave) const {
    // With a fault file, the file is re-read on every request, so editing it changes the faults
    // while the server runs; words add_fault cannot parse are skipped.
    if (options_.fault_file.empty()) return options_.faults.of(slave);
    std::ifstream file(options_.fault_file);
    FaultPlan plan;
    std::string word;
    while (file >> word) add_fault(word, plan);
    return plan.of(slave);
}

MeterServer::Clock::duration MeterServer::chars(double count) const {
    // Without a baud rate there is no pacing, and every character time is zero.
    if (options_.line_baud <= 0) return Clock::duration::zero();
    // For example, 3.5 characters of 10 bits at 9600 baud last about 3.65 ms.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(count * options_.bits_per_char / options_.line_baud));
}

// The length of the request at the start of `bytes`, once enough of it is
// there to tell; 0 when its function's requests have no length known here.
std::size_t MeterServer::frame_length(const std::vector<std::uint8_t>& bytes) const {
    // Byte 0 is the address and byte 1 the function code, so fewer than two bytes cannot be
    // measured yet.
    if (bytes.size() < 2) return 0;
    switch (bytes[1]) {
    // Reads and single writes are address, function, four bytes of data and a two-byte CRC: 8
    // bytes.
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: return 8;
    // Multiple writes carry a byte count at offset 6, so the length is 7 bytes of header, the data
    // and 2 bytes of CRC; writing two registers (count 4) gives 13.
    case 0x0F: case 0x10: return bytes.size() < 7 ? 0 : 9u + bytes[6];
    // Read/write multiple registers carries its write byte count at offset 10: 11 bytes of header,
    // the data and 2 bytes of CRC.
    case 0x17: return bytes.size() < 11 ? 0 : 13u + bytes[10];
    default: return 0;
    }
}

void MeterServer::serve(const std::atomic<bool>& stop) {
    std::vector<std::uint8_t> pending;
    Clock::time_point first_byte{}, last_byte{};
    // A frame of unknown length ends after this much silence.
    const Clock::duration gap = std::max<Clock::duration>(chars(3.5), std::chrono::milliseconds(20));
    while (!stop.load()) {
        if (listen_fd_ >= 0 && master_fd_ < 0) {
            // A gateway's next master, once the one before has gone.
            pollfd incoming{listen_fd_, POLLIN, 0};
            // The buffer is cleared while no client is connected, so bytes left by one client
            // never join the next one's request.
            if (poll(&incoming, 1, 100) > 0) master_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            pending.clear();
            continue;
        }
        // Delayed copies that are due go out first, with now as their request end.
        while (!copies_.empty() && copies_.front().first <= Clock::now()) {
            transmit(std::move(copies_.front().second), Clock::now());
            copies_.pop_front();
        }
        // poll waits 100 ms when idle and 5 ms while a request is partly read, so the silence gap
        // is noticed soon. It also waits no longer than until the next copy is due, and at least 1
        // ms.
        int wait_ms = pending.empty() ? 100 : 5;
        if (!copies_.empty()) {
            const auto until = std::chrono::ceil<std::chrono::milliseconds>(copies_.front().first - Clock::now());
            wait_ms = std::clamp(static_cast<int>(until.count()), 1, wait_ms);
        }
        pollfd ready{master_fd_, POLLIN, 0};
        // POLLHUP and POLLERR count too, so a closed client makes read return 0 or an error
        // instead of being ignored.
        if (poll(&ready, 1, wait_ms) > 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::uint8_t chunk[512];
            const ssize_t got = read(master_fd_, chunk, sizeof chunk);
            if (got > 0) {
                const auto now = Clock::now();
                // The start time is taken only when the buffer was empty, that is, at the first
                // byte of a new request.
                if (pending.empty()) first_byte = now;
                last_byte = now;
                pending.insert(pending.end(), chunk, chunk + got);
            } else if (listen_fd_ >= 0 && (got == 0 || errno != EINTR)) {
                close(master_fd_);
                master_fd_ = -1;
                continue;
            }
        }
        // Modbus TCP carries its own lengths, so no silence gap is needed.
        if (options_.access == MeterAccess::Tcp) {
            take_tcp_frames(pending, first_byte, last_byte);
            continue;
        }
        // Take every whole frame; what cannot be told apart ends with silence.
        while (!pending.empty()) {
            std::size_t length = frame_length(pending);
            // For an unknown function or an impossible length, the server waits for the silence
            // gap, then takes everything buffered (up to the RTU maximum) as one frame and lets
            // libmodbus judge it.
            if (length == 0 || length > MODBUS_RTU_MAX_ADU_LENGTH) {
                if (Clock::now() - last_byte < gap) break;
                length = std::min<std::size_t>(pending.size(), MODBUS_RTU_MAX_ADU_LENGTH);
            } else if (pending.size() < length) {
                if (Clock::now() - last_byte < gap) break;
                pending.clear();  // a frame cut short: dropped
                break;
            }
            const std::vector<std::uint8_t> frame(pending.begin(), pending.begin() + static_cast<long>(length));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
            handle(frame, first_byte, last_byte);
            // The real start of the next frame in the same buffer is unknown, so it is taken as
            // the last byte's time.
            first_byte = last_byte;
        }
    }
}

void MeterServer::take_tcp_frames(std::vector<std::uint8_t>& pending, Clock::time_point first_byte,
                                  Clock::time_point last_byte) {
    // Eight bytes are the 6-byte MBAP header plus at least the unit id and the function code.
    while (pending.size() >= 8) {
        const std::size_t following = (pending[4] << 8) | pending[5];
        // The protocol id (bytes 2–3) must be zero, and the length (bytes 4–5) counts the unit id
        // and the PDU. Keeping it to 2–254 keeps the RTU frame, with its CRC, within 256 bytes.
        if (pending[2] != 0 || pending[3] != 0 || following < 2 || following > 254) {
            pending.clear();  // not Modbus TCP: nothing in it can be framed
            return;
        }
        // The server waits for the rest of the request.
        if (pending.size() < 6 + following) return;
        // The same request as an RTU frame, for the meters.
        std::vector<std::uint8_t> frame(pending.begin() + 6, pending.begin() + 6 + static_cast<long>(following));
        const std::uint16_t crc = modbus_crc(frame.data(), frame.size());
        frame.push_back(static_cast<std::uint8_t>(crc & 0xff));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        // Only the latest transaction id is kept, and transmit reads it when writing; a delayed
        // copy therefore carries whichever id is current when it goes out.
        transaction_ = static_cast<std::uint16_t>((pending[0] << 8) | pending[1]);
        pending.erase(pending.begin(), pending.begin() + 6 + static_cast<long>(following));
        handle(frame, first_byte, last_byte);
    }
}

void MeterServer::handle(const std::vector<std::uint8_t>& frame, Clock::time_point first_byte,
                         Clock::time_point last_byte) {
    // Byte 0 is the address; a frame for an address not served is ignored, as a device on a shared
    // line would.
    const auto found = std::find_if(meters_.begin(), meters_.end(),
                                    [&](const std::unique_ptr<Meter>& m) { return m->slave == frame[0]; });
    if (found == meters_.end()) return;  // another device's frame
    Meter& meter = **found;

    // libmodbus checks the frame (CRC, address) as it arrives through a pipe.
    std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    int length = -1;
    {
        // The pipe lives only in this block, so both ends are closed once the request has been
        // read.
        Pipe in;
        if (!in.ok() || write(in.fds[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return;
        // Closing the write end lets the read see end of data after the frame rather than wait for
        // more.
        close(in.fds[1]);
        in.fds[1] = -1;
        // Setting the slave address makes modbus_receive accept only frames addressed to this
        // meter.
        modbus_set_slave(ctx_, meter.slave);
        modbus_set_socket(ctx_, in.fds[0]);
        length = modbus_receive(ctx_, query);
        // The context goes back to master_fd_ so it does not keep the descriptor of a pipe about
        // to be closed.
        modbus_set_socket(ctx_, master_fd_);
    }
    if (length <= 0) return;  // broken, or not for this meter

    // On a paced line the request took its bytes' time, after the line was free.
    const auto line_start = std::max(first_byte, line_free_);
    // On a paced line the request cannot end before its bytes' time after the line became free. At
    // 9600 baud with 10 bits per character, an 8-byte request that arrived at once still ends
    // about 8.3 ms after line_start.
    const auto request_end = std::max(last_byte, line_start + chars(static_cast<double>(frame.size())));

    const MeterFault fault = current_fault(meter.slave);
    // A silent meter gives no reply and does not advance its round.
    if (fault == MeterFault::Silent) return;
    const int header = modbus_get_header_length(ctx_);
    // A round starts with a read of holding registers at kMeterFirstRegister: query[header] is the
    // function code and the next two bytes are the start address.
    const bool starts_round = query[header] == MODBUS_FC_READ_HOLDING_REGISTERS &&
                              ((query[header + 1] << 8) | query[header + 2]) == kMeterFirstRegister;
    // With the exception fault the round does not advance, so failed polls do not count as rounds.
    if (starts_round && fault != MeterFault::Exception) {
        const auto now = Clock::now();
        // round_seconds fixes the meter time of a round. Otherwise it is the real time since the
        // last round times speed; for example, 2 s at speed 60 gives 120 s.
        const double seconds = options_.round_seconds > 0
                                   ? options_.round_seconds
                                   : std::chrono::duration<double>(now - meter.round_at).count() * options_.speed;
        meter.round_at = now;
        readings_to_registers(meter.model.advance(seconds), options_.order, meter.mapping->tab_registers);
    }
    if (fault == MeterFault::Absurd) {
        // Every register becomes 0xFFFF. They keep that value until the next round rewrites them,
        // even if the fault is lifted first.
        std::fill(meter.mapping->tab_registers, meter.mapping->tab_registers + kMeterRegisterCount, 0xFFFF);
    }
    std::vector<std::uint8_t> reply = framed_reply(meter, query, length, fault == MeterFault::Exception);
    if (reply.empty()) return;
    // Flipping the low bit of the last byte, the CRC's high byte, makes the master see a bad CRC.
    if (fault == MeterFault::BadCrc) reply.back() ^= 0x01;
    // The sleep holds the whole serving loop, so every meter on the line is late.
    if (fault == MeterFault::Slow) std::this_thread::sleep_for(std::chrono::milliseconds(options_.slow_ms));
    // As a gateway that repeats itself: the copy goes out later, without
    // holding up the next answers, and may reach the master after its next
    // request went out.
    if (fault == MeterFault::Double) copies_.emplace_back(Clock::now() + std::chrono::milliseconds(options_.double_ms), reply);
    transmit(std::move(reply), request_end);
}

std::vector<std::uint8_t> MeterServer::framed_reply(Meter& meter, const std::uint8_t* query, int length,
                                                    bool exception) {
    Pipe out;
    if (!out.ok()) return {};
    // libmodbus writes the reply into the pipe's write end, and it is read back whole from the
    // read end.
    modbus_set_socket(ctx_, out.fds[1]);
    const int sent = exception ? modbus_reply_exception(ctx_, query, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE)
                               : modbus_reply(ctx_, query, length, meter.mapping);
    modbus_set_socket(ctx_, master_fd_);
    if (sent <= 0) return {};
    // A single read of at most the RTU maximum takes the reply.
    std::vector<std::uint8_t> frame(MODBUS_RTU_MAX_ADU_LENGTH);
    const ssize_t got = read(out.fds[0], frame.data(), frame.size());
    frame.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return frame;
}

void MeterServer::transmit(std::vector<std::uint8_t> reply, Clock::time_point request_end) {
    // At least four bytes are needed: address, function and the two CRC bytes that are stripped.
    if (options_.access == MeterAccess::Tcp && reply.size() >= 4) {
        // The RTU answer as Modbus TCP: the request's transaction, no CRC.
        const std::size_t following = reply.size() - 2;
        std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(transaction_ >> 8),
                                            static_cast<std::uint8_t>(transaction_), 0, 0,
                                            static_cast<std::uint8_t>(following >> 8),
                                            static_cast<std::uint8_t>(following)};
        framed.insert(framed.end(), reply.begin(), reply.end() - 2);
        reply = std::move(framed);
    }
    if (options_.line_baud <= 0) {
        // Without pacing the reply goes out in a single write.
        if (write(master_fd_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
        return;
    }
    // Byte i has arrived once start + (i + 1) character times have passed;
    // bytes already due go out together.
    const auto start = std::max(Clock::now(), request_end + chars(3.5));
    const auto arrived = [&](std::size_t i) { return start + chars(static_cast<double>(i + 1)); };
    std::size_t sent = 0;
    while (sent < reply.size()) {
        const auto now = Clock::now();
        std::size_t due = sent;
        while (due < reply.size() && arrived(due) <= now) ++due;
        if (due == sent) {
            // When nothing is due yet, the loop sleeps until the next byte has arrived.
            std::this_thread::sleep_until(arrived(sent));
            continue;
        }
        if (write(master_fd_, reply.data() + sent, due - sent) != static_cast<ssize_t>(due - sent)) return;
        sent = due;
    }
    // The line is silent for 3.5 characters after an answer before the next
    // request, counted from when its last byte really went out (a late wake-up
    // must not shorten the next round).
    line_free_ = std::max(arrived(reply.size() - 1), Clock::now()) + chars(3.5);
}

}  // namespace pondrel
