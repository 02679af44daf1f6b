#include "delivery/http_push.h"

#include <httplib.h>

namespace pondrel {

std::unique_ptr<httplib::ClientImpl> http_client(const PushServer& server) {
    std::unique_ptr<httplib::ClientImpl> client;
    if (server.tls) {
        auto secure = std::make_unique<httplib::SSLClient>(server.host, server.port);
        if (server.ca_file) secure->set_ca_cert_path(server.ca_file->c_str());
        secure->enable_server_certificate_verification(true);
        client = std::move(secure);
    } else {
        client = std::make_unique<httplib::ClientImpl>(server.host, server.port);
    }
    client->set_connection_timeout(5);
    client->set_read_timeout(30);
    client->set_write_timeout(30);
    client->set_keep_alive(true);
    // A request's head and body go in two writes: without this, each waits for
    // the server's delayed acknowledgement of the first.
    client->set_tcp_nodelay(true);
    return client;
}

std::string answered(int status, std::string body) {
    if (body.size() > 300) body = body.substr(0, 300) + "...";
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    return "answers " + std::to_string(status) + (body.empty() ? "" : ": " + body);
}

}  // namespace pondrel
