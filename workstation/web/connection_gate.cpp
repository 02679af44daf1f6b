/*
 * Guards an HTTP listener with one gate thread that accepts connections and polls those not yet
 * handed over, giving each, once its request head is whole (or on its first byte when whole heads
 * are not required), to a serving thread of its own. The gate keeps a per-client and a total cap,
 * making room by closing or shutting the oldest connection whose request is not whole, and
 * enforces deadlines for silence, an unfinished request and the wait for the next request. Serving
 * threads reach their connection through a thread-local pointer. A self-pipe wakes the gate's poll
 * for a stop or when a serving thread ends, after which reap joins it.
 */
#include "web/connection_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace pondrel {

namespace {

// The most of a request head looked at before it is served: a longer head is
// served as it is (and refused by the server).
constexpr std::size_t kHeadLooked = 8192;

// Steady-clock ticks fit the atomic shut_at, where 0 means no deadline.
std::int64_t ticks(std::chrono::steady_clock::time_point at) { return at.time_since_epoch().count(); }

// A blank line ends the head, with CRLF or bare LF line endings.
bool head_complete(const char* bytes, std::size_t size) {
    const std::string_view head(bytes, size);
    return head.find("\r\n\r\n") != std::string_view::npos || head.find("\n\n") != std::string_view::npos;
}

// Poll wakes for this connection only once more than `bytes` are there.
void wake_beyond(int fd, std::size_t bytes) {
    // After 300 bytes the mark becomes 301, so poll stays quiet until more arrive; passing 0 sets
    // it to 1, waking on any byte.
    const int low = static_cast<int>(bytes + 1);
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
}

}  // namespace

struct ConnectionGate::Connection {
    Connection(int socket, Clock::time_point at, std::string from) : fd(socket), opened(at), client(std::move(from)) {}
    const int fd;  // the gate's; a served connection's thread has its own duplicate
    const Clock::time_point opened;
    const std::string client;  // the peer's address, without its port
    bool closing = false;      // served, shut to make room: no longer counted
    // When the first byte was seen; from then the request deadline replaces the silence deadline.
    std::optional<Clock::time_point> first_byte;
    std::size_t looked = 0;  // bytes of the head seen so far
    // Handed to its thread: the gate stops polling it and only applies shut_at.
    bool served = false;
    // While served: when the connection is shut unless the request being
    // read is read by then (0: none; steady clock ticks).
    std::atomic<std::int64_t> shut_at{0};
    // Added to the time of each answer to give the next shut_at.
    std::chrono::milliseconds next_request_within{0};
    // Set by the serving thread as its last step; reap then joins it.
    std::atomic<bool> done{false};
    std::thread thread;
};

namespace {
// Null outside a serving thread, so request_read, request_answered and client_gone do nothing
// there.
thread_local ConnectionGate::Connection* serving = nullptr;
}

ConnectionGate::ConnectionGate(int listener, Limits limits, Serve serve, Report report, std::string what)
    : listener_(listener), limits_(limits), serve_(std::move(serve)), report_(std::move(report)), what_(std::move(what)) {
    // Non-blocking, so the drain loop in run stops when empty and a wake write never blocks a
    // serving thread.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

// Only a started gate is woken; stopping_ is set before the byte so the woken poll sees it and run
// ends through finish().
ConnectionGate::~ConnectionGate() {
    if (thread_.joinable()) {
        stopping_ = true;
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
        thread_.join();
    }
    close(wake_[0]);
    close(wake_[1]);
}

void ConnectionGate::start() {
    thread_ = std::thread([this] { run(); });
}

void ConnectionGate::request_read() {
    if (serving != nullptr) serving->shut_at = 0;
}

void ConnectionGate::request_answered() {
    // With keep_alive 5 s and request_within 10 s, the connection is shut 15 s after this answer
    // unless request_read runs first.
    if (serving != nullptr) serving->shut_at = ticks(Clock::now() + serving->next_request_within);
}

// A zero-timeout poll: true only when the peer has hung up or shut its writing side, or the socket
// has an error.
bool ConnectionGate::client_gone() {
    if (serving == nullptr) return false;
    pollfd p{serving->fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// polled[0] is the wake pipe and polled[1] the listener, given as -1 while accepts are paused so
// poll ignores it; waiting[i] matches polled[i + 2].
void ConnectionGate::run() {
    std::vector<pollfd> polled;
    std::vector<Connection*> waiting;  // the connections of polled[2...]
    while (!stopping_) {
        const auto now = Clock::now();
        polled.clear();
        waiting.clear();
        polled.push_back({wake_[0], POLLIN, 0});
        polled.push_back({now >= accept_paused_until_ ? listener_ : -1, POLLIN, 0});
        for (const auto& connection : connections_) {
            if (connection->served) continue;
            polled.push_back({connection->fd, POLLIN | POLLRDHUP, 0});
            waiting.push_back(connection.get());
        }
        // The timeout reaches the nearest deadline or the pause's end, rounded up and clamped to
        // 0..60000 ms: 2.3 ms waits 3 ms; with neither, poll blocks until woken.
        const auto until = std::min(next_deadline(), now >= accept_paused_until_ ? Clock::time_point::max()
                                                                                  : accept_paused_until_);
        int timeout_ms = -1;
        if (until != Clock::time_point::max()) {
            timeout_ms = static_cast<int>(
                std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0, 60000));
        }
        // Any poll failure but an interrupt ends the loop; finish() still runs.
        if (poll(polled.data(), polled.size(), timeout_ms) < 0 && errno != EINTR) break;
        if (stopping_) break;
        if (polled[0].revents != 0) {
            char drained[64];
            while (read(wake_[0], drained, sizeof drained) > 0) {
            }
        }
        reap();
        const auto at = Clock::now();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (polled[i + 2].revents == 0) continue;
            Connection* connection = waiting[i];
            if (!look_at(*connection, polled[i + 2].revents, at)) {
                close(connection->fd);
                connections_.remove_if([connection](const auto& c) { return c.get() == connection; });
            }
        }
        // One connection is accepted per wake; others keep the listener readable for the next
        // poll.
        if (polled[1].revents != 0) accept_one(at);
        enforce(at);
    }
    finish();
}

// A served connection counts only while shut_at is set; a waiting one counts from its first byte
// if any, else from its opening.
ConnectionGate::Clock::time_point ConnectionGate::next_deadline() const {
    auto next = Clock::time_point::max();
    for (const auto& connection : connections_) {
        if (connection->served) {
            if (const std::int64_t at = connection->shut_at; at != 0) {
                next = std::min(next, Clock::time_point(Clock::duration(at)));
            }
        } else {
            next = std::min(next, connection->first_byte ? *connection->first_byte + limits_.request_within
                                                         : connection->opened + limits_.silent_for);
        }
    }
    return next;
}

namespace {

// Families other than IPv4 and IPv6 give an empty string.
std::string address_of(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
    }
    return text;
}

}  // namespace

// An empty client counts every connection; ones being shut to make room are not counted.
std::size_t ConnectionGate::open_count(const std::string& client) const {
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [&](const auto& c) {
        return !c->closing && (client.empty() || c->client == client);
    }));
}

// The per-client cap is checked before the total; under either, a new connection is closed when no
// room can be made. Each full warning is said only the first time.
void ConnectionGate::accept_one(Clock::time_point now) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors: a silent connection makes room, else the
        // listener rests a moment rather than wake the gate without end.
        if ((errno == EMFILE || errno == ENFILE) && !make_room()) {
            accept_paused_until_ = now + std::chrono::milliseconds(100);
        }
        return;
    }
    const std::string client = address_of(peer);
    if (open_count(client) >= limits_.per_client) {
        if (!said_client_full_) {
            said_client_full_ = true;
            report_(Severity::Warning, what_ + " has " + std::to_string(limits_.per_client) +
                                           " connections open from " + client +
                                           ", the most it keeps for one client; its oldest whose request is not "
                                           "whole are closed for its new ones, and its new ones while none is");
        }
        if (!make_room(client)) {
            close(fd);
            return;
        }
    }
    if (open_count("") >= limits_.max_connections) {
        if (!said_full_) {
            said_full_ = true;
            report_(Severity::Warning, what_ + " has " + std::to_string(limits_.max_connections) +
                                           " connections open, the most it keeps; the oldest whose request is not "
                                           "whole are closed for new ones, and new ones while none is");
        }
        if (!make_room()) {
            close(fd);
            return;
        }
    }
    connections_.push_back(std::make_shared<Connection>(fd, now, client));
}

// A served connection with shut_at set waits for a request. It has its shared socket shut and
// stays listed, uncounted, until reap closes it; a waiting one is closed and erased at once.
bool ConnectionGate::make_room(const std::string& client) {
    // The oldest first: the list is in the order they came. A request not
    // yet whole: not handed over, or served and waiting for its request.
    const auto waiting = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) {
        return !c->closing && (client.empty() || c->client == client) && (!c->served || c->shut_at != 0);
    });
    if (waiting == connections_.end()) return false;
    if ((*waiting)->served) {
        // Its thread's reads end, and it closes its side; reaped when it has.
        shutdown((*waiting)->fd, SHUT_RDWR);
        (*waiting)->shut_at = 0;
        (*waiting)->closing = true;
        return true;
    }
    close((*waiting)->fd);
    connections_.erase(waiting);
    return true;
}

// Peeks without consuming, so the serving thread reads the request from its first byte. A full
// 8192-byte buffer is handed over as it is. Otherwise the low mark moves past what was seen: 300
// bytes with no blank line wait for a 301st.
bool ConnectionGate::look_at(Connection& connection, short events, Clock::time_point now) {
    char head[kHeadLooked];
    const ssize_t n = recv(connection.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;  // gone without a request
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (!connection.first_byte) connection.first_byte = now;
    const auto size = static_cast<std::size_t>(n);
    if (!limits_.whole_head || size == sizeof head || head_complete(head, size)) {
        // The owning shared_ptr is found so the serving thread's lambda shares ownership.
        const auto it = std::find_if(connections_.begin(), connections_.end(),
                                     [&](const auto& c) { return c.get() == &connection; });
        return hand_over(*it);
    }
    // Half a head from a client that has stopped sending will never be whole.
    if (size <= connection.looked && (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    connection.looked = size;
    wake_beyond(connection.fd, size);
    return true;
}

// The gate and the thread each hold their own descriptor to one socket; the low mark is reset
// first so the thread reads any byte. The first deadline counts from the first byte. If no thread
// can be made, the duplicate is closed and false is returned.
bool ConnectionGate::hand_over(const std::shared_ptr<Connection>& connection) {
    wake_beyond(connection->fd, 0);
    const int own = fcntl(connection->fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    connection->served = true;
    connection->next_request_within = limits_.keep_alive + limits_.request_within;
    connection->shut_at = ticks(*connection->first_byte + limits_.request_within);
    try {
        // The thread writes the wake pipe after marking done so the gate reaps it without waiting
        // for another event.
        connection->thread = std::thread([this, connection, own] {
            serving = connection.get();
            serve_(own);
            serving = nullptr;
            connection->done = true;
            const char byte = 0;
            [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
        });
    } catch (const std::system_error&) {
        close(own);
        connection->served = false;
        return false;
    }
    return true;
}

// A served connection past its deadline is shut once, its deadline cleared; a waiting one past its
// deadline is closed, first answered 408 if it sent part of a head awaited whole.
void ConnectionGate::enforce(Clock::time_point now) {
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& connection = **it;
        if (connection.served) {
            const std::int64_t at = connection.shut_at;
            if (at != 0 && at <= ticks(now)) {
                // Its thread's reads end, and it closes its side.
                shutdown(connection.fd, SHUT_RDWR);
                connection.shut_at = 0;
            }
            ++it;
            continue;
        }
        const bool late = connection.first_byte ? now >= *connection.first_byte + limits_.request_within
                                                : now >= connection.opened + limits_.silent_for;
        if (!late) {
            ++it;
            continue;
        }
        if (connection.first_byte && limits_.whole_head) {
            static constexpr char kTimeout[] =
                "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
            // Non-blocking and without SIGPIPE; its result is ignored.
            [[maybe_unused]] const ssize_t n =
                send(connection.fd, kTimeout, sizeof kTimeout - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        close(connection.fd);
        it = connections_.erase(it);
    }
}

// Joins before closing, so the gate's descriptor closes only after the thread is done with its
// own.
void ConnectionGate::reap() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->served && (*it)->done) {
            (*it)->thread.join();
            close((*it)->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// Every served socket is shut before any join, so all threads' reads end together; then every
// descriptor is closed, served or not.
void ConnectionGate::finish() {
    for (const auto& connection : connections_) {
        if (connection->served) {
            shutdown(connection->fd, SHUT_RDWR);
        }
    }
    for (const auto& connection : connections_) {
        if (connection->served) connection->thread.join();
        close(connection->fd);
    }
    connections_.clear();
}

}  // namespace pondrel
