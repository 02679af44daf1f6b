/*
 * Adds a GET /metrics route whose handler collects the shared collectable anew on each request and
 * sends it in Prometheus' text format.
 */
#include "monitoring/metrics_page.h"

#include "web/http_message.h"


#include <prometheus/text_serializer.h>

namespace pondrel {

void serve_metrics(HttpRoutes& server, std::shared_ptr<prometheus::Collectable> metrics) {
    server.get("/metrics", [metrics](const HttpRequest&, HttpResponse& response) {
        const prometheus::TextSerializer text;
        response.set_content(text.Serialize(metrics->Collect()), "text/plain; version=0.0.4; charset=utf-8");
    });
}

}  // namespace pondrel
