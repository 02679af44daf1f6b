/*
 * Serves Modbus on TCP from one Boost.Asio io_context run on one thread. open() resolves and binds
 * an acceptor for each listen address. start() queues an accept on each acceptor and runs the
 * context. Each accepted socket passes admit's caps and becomes a Connection, which loops between
 * read, take (cut frames, call the answerer) and write. close() hands the connection back to
 * forget, which keeps the set, the per-address counts and the shared client count in step. stop()
 * posts the closing of everything onto that thread and joins it.
 */
#include "modbus_server/modbus_server.h"

#include <array>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>

#include "modbus/endpoint.h"
#include "modbus_server/request_frames.h"

namespace pondrel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string text_of(const tcp::endpoint& endpoint) {
    const std::string host = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

}  // namespace

struct ModbusServer::Impl {
    struct Connection;

    Impl(Settings s, Answerer a, Report r, std::atomic<std::size_t>& c)
        : settings(std::move(s)), answerer(std::move(a)), report(std::move(r)), clients(c) {}

    Settings settings;
    Answerer answerer;
    Report report;
    // This refers to ModbusServer's own atomic, so clients() can be read from any thread without
    // touching the connection set.
    std::atomic<std::size_t>& clients;
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::string> bound;
    std::thread thread;
    // Of the server's thread only.
    std::set<std::shared_ptr<Connection>> connections;
    // Counts the open connections per peer address. An entry is erased when its count reaches
    // zero, so addresses no longer connected are not kept.
    std::map<std::string, int> per_address;
    // These flags are never reset, so each cap is warned about once over the server's life.
    bool said_total_cap = false;
    bool said_address_cap = false;

    void accept(tcp::acceptor& acceptor);
    void admit(tcp::socket socket);
    void forget(const std::shared_ptr<Connection>& connection);
};

// One client's connection: reads requests, answers each whole one in order,
// and reads again once its answers are written (a client that does not
// read its answers is not read either).
struct ModbusServer::Impl::Connection : std::enable_shared_from_this<Connection> {
    Connection(Impl& owner, tcp::socket s, std::string from)
        : server(owner), socket(std::move(s)), idle(owner.io), address(std::move(from)) {}

    Impl& server;
    tcp::socket socket;
    asio::steady_timer idle;
    std::string address;
    // chunk takes one read. in gathers bytes until they make whole frames. out holds the answers
    // of one take until they are written.
    std::array<std::uint8_t, 4096> chunk{};
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    // Stops a second close and makes pending handlers end instead of reading or writing again.
    bool closed = false;

    // The idle timer starts before the first read, so a client that never sends anything is closed
    // too.
    void begin() {
        wait_idle();
        read();
    }

    // Rearming cancels the pending wait, whose handler then sees operation_aborted. The handler
    // holds only a weak pointer, so a pending wait does not keep a closed connection alive until
    // the timer fires.
    void wait_idle() {
        idle.expires_after(server.settings.idle_timeout);
        idle.async_wait([weak = std::weak_ptr<Connection>(shared_from_this())](const boost::system::error_code& error) {
            if (error) return;  // re-armed or closed
            if (auto self = weak.lock()) self->close();
        });
    }

    void read() {
        // The handler's shared pointer keeps the Connection alive while a read is pending. After
        // close, the read completes with an error and drops that reference.
        socket.async_read_some(asio::buffer(chunk),
                               [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                                   if (error || self->closed) return self->close();
                                   self->in.insert(self->in.end(), self->chunk.begin(),
                                                   self->chunk.begin() + static_cast<std::ptrdiff_t>(n));
                                   self->take();
                               });
    }

    // Answers every whole request read so far.
    void take() {
        // used counts the bytes taken by whole frames. For example, 20 bytes holding one 12-byte
        // frame and 8 bytes of the next leave used at 12 and the 8 bytes in `in` for the next
        // read.
        std::size_t used = 0;
        bool answered = false;
        for (;;) {
            const CutFrame frame = cut_frame(server.settings.framing, in.data() + used, in.size() - used);
            if (frame.kind == CutFrame::Kind::Incomplete) break;
            // A malformed frame closes the whole connection; no byte after it is looked at.
            if (frame.kind == CutFrame::Kind::Malformed) return close();
            // A broadcast over RTU is answered by no one.
            if (!(server.settings.framing == Framing::Rtu && frame.unit == 0)) {
                // An answerer returning nothing sends no reply, but the frame is still consumed.
                // Answers are appended in request order.
                if (auto answer = server.answerer(frame.unit, frame.pdu, frame.pdu_size)) {
                    frame_answer(server.settings.framing, frame.transaction, frame.unit, *answer, out);
                }
            }
            used += frame.length;
            answered = true;
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
        // The timer is rearmed only when at least one whole request arrived, so a trickle of
        // partial bytes does not keep a connection open.
        if (answered) wait_idle();
        // While answers are being written no read is started. `out` therefore stays unchanged
        // until async_write finishes, and a client that does not read its answers is not read
        // either.
        if (out.empty()) return read();
        asio::async_write(socket, asio::buffer(out),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                              if (error || self->closed) return self->close();
                              self->out.clear();
                              self->read();
                          });
    }

    // Errors are ignored because the peer may already be gone. forget may drop the server's last
    // reference, but any pending handler still holds its own.
    void close() {
        if (closed) return;
        closed = true;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        idle.cancel();
        server.forget(shared_from_this());
    }
};

// Each completed accept queues the next. operation_aborted or a closed acceptor ends the chain,
// which is how stop() ends it.
void ModbusServer::Impl::accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](const boost::system::error_code& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (error) {
            // Out of descriptors or the like: try again in a moment, without spinning.
            auto pause = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
            pause->async_wait([this, &acceptor, pause](const boost::system::error_code&) { accept(acceptor); });
            return;
        }
        admit(std::move(socket));
        accept(acceptor);
    });
}

void ModbusServer::Impl::admit(tcp::socket socket) {
    boost::system::error_code error;
    // A peer that has already gone is dropped without being counted.
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return;
    const std::string address = peer.address().to_string();
    // The total cap is checked before the per-address cap. Returning lets the socket's destructor
    // close the refused connection.
    if (connections.size() >= static_cast<std::size_t>(settings.max_clients)) {
        if (!said_total_cap) {
            said_total_cap = true;
            report(Severity::Warning, "modbus server: " + std::to_string(settings.max_clients) +
                                          " clients connected, as many as max_clients allows: refusing more");
        }
        return;  // the socket closes as it goes
    }
    // operator[] starts an address not seen before at 0.
    int& from_address = per_address[address];
    if (from_address >= settings.max_clients_per_address) {
        if (!said_address_cap) {
            said_address_cap = true;
            report(Severity::Warning, "modbus server: " + address + " holds " +
                                          std::to_string(settings.max_clients_per_address) +
                                          " connections, as many as one address may: refusing more from it");
        }
        return;
    }
    // The count rises here and falls only in forget.
    ++from_address;
    // no_delay sends short answers without waiting to coalesce them. A failure to set it leaves
    // the connection as it is.
    socket.set_option(tcp::no_delay(true), error);
    auto connection = std::make_shared<Connection>(*this, std::move(socket), address);
    connections.insert(connection);
    clients.store(connections.size());
    connection->begin();
}

void ModbusServer::Impl::forget(const std::shared_ptr<Connection>& connection) {
    // erase returns 0 when the connection was already forgotten, so its address is never
    // decremented twice.
    if (connections.erase(connection) == 0) return;
    clients.store(connections.size());
    const auto found = per_address.find(connection->address);
    // An address with 2 connections drops to 1 when one closes; when the last one closes, its
    // entry is erased.
    if (found != per_address.end() && --found->second <= 0) per_address.erase(found);
}

ModbusServer::ModbusServer(Settings settings, Answerer answerer, Report report)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(answerer), std::move(report), clients_)) {}

ModbusServer::~ModbusServer() { stop(); }

// Each resolved endpoint gets its own acceptor, so a host resolving to both an IPv4 and an IPv6
// address is bound twice. The first failure throws.
void ModbusServer::open() {
    Impl& impl = *impl_;
    tcp::resolver resolver(impl.io);
    for (const std::string& address : impl.settings.listen) {
        const auto [host, port] = host_and_port(address, false, impl.settings.default_port);
        boost::system::error_code error;
        const auto found = resolver.resolve(host, std::to_string(port),
                                            tcp::resolver::passive | tcp::resolver::numeric_service, error);
        if (error || found.empty()) {
            throw std::runtime_error("modbus server: cannot listen on " + address + ": " +
                                     (error ? error.message() : std::string("no such address")));
        }
        for (const auto& entry : found) {
            auto acceptor = std::make_unique<tcp::acceptor>(impl.io);
            const tcp::endpoint endpoint = entry.endpoint();
            acceptor->open(endpoint.protocol(), error);
            if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
            // v6_only keeps an IPv6 acceptor from also claiming the IPv4 side of its port, which a
            // separate IPv4 entry may bind.
            if (!error && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), error);
            if (!error) acceptor->bind(endpoint, error);
            if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
            if (error) {
                throw std::runtime_error("modbus server: cannot listen on " + text_of(endpoint) + ": " + error.message() +
                                         (port < 1024 && error == asio::error::access_denied
                                              ? " (a port below 1024 needs CAP_NET_BIND_SERVICE)"
                                              : ""));
            }
            // The local endpoint gives the address and port actually bound.
            impl.bound.push_back(text_of(acceptor->local_endpoint()));
            impl.acceptors.push_back(std::move(acceptor));
        }
    }
}

void ModbusServer::start() {
    Impl& impl = *impl_;
    // The accepts are queued before io.run so that it has work. With no acceptor at all, run
    // returns at once.
    for (auto& acceptor : impl.acceptors) impl.accept(*acceptor);
    // The thread captures impl by reference. The destructor's stop() joins the thread before impl_
    // is destroyed.
    impl.thread = std::thread([&impl] { impl.io.run(); });
}

void ModbusServer::stop() {
    Impl& impl = *impl_;
    // Returns at once when start never ran or a previous stop has already joined the thread.
    if (!impl.thread.joinable()) return;
    // The closing is posted so it runs on the server's thread, which alone touches the acceptors
    // and connections.
    asio::post(impl.io, [&impl] {
        for (auto& acceptor : impl.acceptors) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
        // This is a copy because each close() erases its connection from the set through forget.
        const auto open = impl.connections;
        for (const auto& connection : open) connection->close();
    });
    // Once everything is closed, the pending operations finish as aborted and io.run returns.
    impl.thread.join();  // runs out of work once everything is closed
}

std::vector<std::string> ModbusServer::bound() const { return impl_->bound; }

}  // namespace pondrel
