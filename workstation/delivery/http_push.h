// What the destinations that push over HTTP share: a client for a server
// (http or https, the server's certificate checked, by a CA file of the
// user's where given; 5 s to connect, 30 s to read or write; kept alive),
// and a server's refusal said in one line. Any thread; a client is used by
// one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace httplib {
class ClientImpl;
}

namespace pondrel {

struct PushServer {
    std::string host;
    int port = 0;
    bool tls = false;
    std::optional<std::string> ca_file;
};

std::unique_ptr<httplib::ClientImpl> http_client(const PushServer& server);

// "answers 500: TEXT": the status and at most 300 bytes of the answer's
// body, without its closing line ends.
std::string answered(int status, std::string body);

}  // namespace pondrel
