#include "web/connection_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "loopback_listener.h"
#include "web/http_server.h"

namespace pondrel {
namespace {

// A connection from `from` (any address of the loopback net: each is a client of its own).
int connect_to(int port, const char* from = "127.0.0.1") {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return s;
}

// What the server sends `s` until it closes it (a generous deadline for each part).
std::string read_until_closed(int s) {
    std::string got;
    pollfd p{s, POLLIN, 0};
    char buffer[512];
    while (poll(&p, 1, 20000) == 1) {
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "the server kept the connection open";
    return got;
}

bool closed_or_answered(int s) {
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST(ConnectionGate, SlowAndIdleClientsHoldNoAnswerOfAnother) {
    std::mutex mutex;
    std::vector<std::string> said;
    const int port = testing_support::free_loopback_port();
    HttpServer server("127.0.0.1:" + std::to_string(port), "the page", {}, nullptr,
                      [&](Severity, const std::string& line) {
                          std::lock_guard<std::mutex> lock(mutex);
                          said.push_back(line);
                      });
    server.routes().get("/", [](const HttpRequest&, HttpResponse& response) {
        response.set_content("page", "text/plain");
    });
    server.start();

    // From one client 200 that say nothing; from another 50 that send their
    // heads a byte a second; from a third 200 that send one byte each and
    // nothing more, as one client taking every connection would.
    std::vector<int> idle, slow, hogs;
    for (int i = 0; i < 200; ++i) idle.push_back(connect_to(port, "127.0.0.2"));
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 50; ++i) {
        slow.push_back(connect_to(port, "127.0.0.3"));
        ASSERT_EQ(send(slow.back(), head.data(), 1, MSG_NOSIGNAL), 1);
    }
    for (int i = 0; i < 200; ++i) {
        hogs.push_back(connect_to(port, "127.0.0.4"));
        ASSERT_EQ(send(hogs.back(), head.data(), 1, MSG_NOSIGNAL), 1);
    }
    std::mutex pace_mutex;
    std::condition_variable pace;
    bool done = false;
    std::thread trickle([&] {
        std::unique_lock<std::mutex> lock(pace_mutex);
        for (std::size_t sent = 1; sent + 1 < head.size(); ++sent) {
            if (pace.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) return;
            for (const int s : slow) send(s, head.data() + sent, 1, MSG_NOSIGNAL);
        }
    });

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(20);
    client.set_read_timeout(20);
    const auto answer = client.Get("/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "page");
    // Answered while every slow client still trickles: none was cut to make way.
    for (const int s : slow) EXPECT_FALSE(closed_or_answered(s));

    // A head not whole within 5 s of its first byte is refused; the oldest
    // connections of a client at its cap made room, which was said once.
    EXPECT_EQ(read_until_closed(slow.front()).rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u);
    EXPECT_EQ(read_until_closed(idle.front()), "");
    EXPECT_EQ(read_until_closed(hogs.front()), "");
    {
        std::lock_guard<std::mutex> lock(pace_mutex);
        done = true;
    }
    pace.notify_all();
    trickle.join();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "the page on 127.0.0.1:" + std::to_string(port) +
                           " has 64 connections open from 127.0.0.2, the most it keeps for one client; its oldest "
                           "whose request is not whole are closed for its new ones, and its new ones while none is");
    for (const auto* group : {&idle, &slow, &hogs}) {
        for (const int s : *group) close(s);
    }
}

// A listening socket of the test's and a gate in front of a server that
// answers one request per line ("ping\n" -> "pong\n"), with short limits.
class GateTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
        ASSERT_EQ(listen(listener_, 64), 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    // Limits of seconds, which a busy machine keeps as a quiet one does.
    void start(std::size_t per_client = 64, std::size_t max_connections = 512) {
        ConnectionGate::Limits limits;
        limits.request_within = std::chrono::seconds(2);
        limits.silent_for = std::chrono::seconds(2);
        limits.keep_alive = std::chrono::seconds(2);
        limits.per_client = per_client;
        limits.max_connections = max_connections;
        limits.whole_head = false;  // as for TLS: served from its first byte
        gate_ = std::make_unique<ConnectionGate>(listener_, limits, serve, [](Severity, const std::string&) {},
                                                 "the test");
        gate_->start();
    }
    void TearDown() override {
        gate_.reset();
        close(listener_);
    }
    static void serve(int fd) {
        std::string line;
        char c;
        while (recv(fd, &c, 1, 0) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            ConnectionGate::request_read();
            send(fd, "pong\n", 5, MSG_NOSIGNAL);
            ConnectionGate::request_answered();
            line.clear();
        }
        close(fd);
    }
    int listener_ = -1;
    int port_ = 0;
    std::unique_ptr<ConnectionGate> gate_;
};

TEST_F(GateTest, ConnectionsThatStallAreClosedAndThoseThatSpeakAreAnswered) {
    start();
    const int silent = connect_to(port_);
    const int stalled = connect_to(port_);
    ASSERT_EQ(send(stalled, "pi", 2, MSG_NOSIGNAL), 2);  // served, but never read whole
    const int speaking = connect_to(port_);
    ASSERT_EQ(send(speaking, "ping\nping\n", 10, MSG_NOSIGNAL), 10);
    EXPECT_EQ(read_until_closed(silent), "");
    EXPECT_EQ(read_until_closed(stalled), "");
    // Its answers, then its close once no request followed in time.
    EXPECT_EQ(read_until_closed(speaking), "pong\npong\n");
    for (const int s : {silent, stalled, speaking}) close(s);
}

TEST_F(GateTest, OneClientCannotTakeEveryConnection) {
    // As for TLS, connections are served from their first byte: one client's
    // connections that each sent a byte are all served, none silent.
    start(4, 8);
    const auto ping = [&](const char* from) {
        const int s = connect_to(port_, from);
        std::string got;
        if (send(s, "ping\n", 5, MSG_NOSIGNAL) == 5) {
            pollfd p{s, POLLIN, 0};
            char buffer[8];
            if (poll(&p, 1, 20000) == 1) {
                const ssize_t n = recv(s, buffer, sizeof buffer, 0);
                if (n > 0) got.assign(buffer, static_cast<std::size_t>(n));
            }
        }
        close(s);
        return got;
    };
    std::vector<int> hogs;
    for (int i = 0; i < 10; ++i) {
        hogs.push_back(connect_to(port_, "127.0.0.2"));
        ASSERT_EQ(send(hogs.back(), "p", 1, MSG_NOSIGNAL), 1);
    }
    // Its own oldest made room for its newest; another client is answered.
    EXPECT_EQ(read_until_closed(hogs.front()), "");
    EXPECT_EQ(ping("127.0.0.1"), "pong\n");
    // At the cap of all: the oldest not yet whole, of whichever client, makes room.
    for (int i = 0; i < 4; ++i) {
        hogs.push_back(connect_to(port_, "127.0.0.3"));
        ASSERT_EQ(send(hogs.back(), "p", 1, MSG_NOSIGNAL), 1);
    }
    EXPECT_EQ(ping("127.0.0.1"), "pong\n");
    for (const int s : hogs) close(s);
}

}  // namespace
}  // namespace pondrel
