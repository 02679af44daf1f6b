// What a login costs the site: bcrypt checks bounded in number and time,
// abandoned when the client goes, a back-off for an address that keeps
// failing, and passwords bcrypt cannot check whole refused.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "web/http_message.h"
#include "web/login_checks.h"
#include "web/web_guard.h"

using namespace pondrel;

namespace {

// "right" at cost 14 (about a second a check); "abc" and 72 times "a" at cost 4.
const char kDear[] = "$2y$14$jBRA9RwHDKrFoAMFijyFoeqWgt.oE.g/ekzdYneY723f9gOVRR6Dm";
const char kAbc[] = "$2y$04$rJZLYmLMzw2dCPm8EY06Xujva.h.VBNmbo1EX/m6yF8y7m.YyWCWO";
const char kSeventyTwoA[] = "$2y$04$MOmbLQJTtu7YLOIAFYJe4unlH57vxO1U4eGI51H8Cqra7v9ig236S";

std::string basic(const std::string& credentials) {
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
    encoded.resize(static_cast<std::size_t>(size));
    return "Basic " + encoded;
}

}  // namespace

TEST(LoginChecks, AtMostSoManyRunAtOnceTheRestAreBusyOrGoneAndNeverChecked) {
    LoginChecks::Limits limits;
    limits.at_once = 1;
    limits.wait = std::chrono::milliseconds(300);
    LoginChecks checks(limits);
    std::atomic<int> checked{0}, busy{0};
    std::vector<std::thread> logins;
    for (int i = 0; i < 4; ++i) {
        logins.emplace_back([&] {
            const auto outcome = checks.check("wrong", kDear, nullptr);
            (outcome == LoginChecks::Outcome::Busy ? busy : checked) += 1;
        });
    }
    for (std::thread& login : logins) login.join();
    // One check of a second ran; the others waited their 300 ms and went.
    EXPECT_LE(checked.load(), 1);
    EXPECT_EQ(checked + busy, 4);

    // A login whose client left while it waited is not checked.
    std::thread holding([&] { checks.check("wrong", kDear, nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (checks.running() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(checks.check("right", kDear, [] { return true; }), LoginChecks::Outcome::Gone);
    holding.join();
    EXPECT_EQ(checks.check("right", kDear, nullptr), LoginChecks::Outcome::Right);
}

TEST(LoginChecks, AtAStopNoLoginWaitsForItsCheckAndTheEndWaitsForNone) {
    LoginChecks::Limits limits;
    limits.at_once = 1;
    auto checks = std::make_unique<LoginChecks>(limits);
    // One check under way (a second's), one waiting for its turn.
    std::atomic<int> busy{0};
    std::vector<std::thread> logins;
    for (int i = 0; i < 2; ++i) {
        logins.emplace_back([&] {
            if (checks->check("right", kDear, nullptr) == LoginChecks::Outcome::Busy) ++busy;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (checks->running() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(checks->running(), 1u) << "no check began";
    checks->stop();
    for (std::thread& login : logins) login.join();
    // Neither waited for its check's answer: both were told busy.
    EXPECT_EQ(busy.load(), 2);
    EXPECT_EQ(checks->check("right", kDear, nullptr), LoginChecks::Outcome::Busy);
    checks.reset();  // the check under way ends on its own
}

TEST(LoginChecks, AnAddressThatKeepsFailingBacksOffEverLongerUntilItLogsIn) {
    LoginChecks checks;
    for (int i = 0; i < 3; ++i) {
        checks.failed("192.0.2.7");
        EXPECT_EQ(checks.backing_off("192.0.2.7"), 0) << i;
    }
    checks.failed("192.0.2.7");
    EXPECT_EQ(checks.backing_off("192.0.2.7"), 1);
    for (int i = 0; i < 10; ++i) checks.failed("192.0.2.7");
    EXPECT_EQ(checks.backing_off("192.0.2.7"), 60);
    EXPECT_EQ(checks.backing_off("192.0.2.8"), 0);  // another address
    checks.succeeded("192.0.2.7");
    EXPECT_EQ(checks.backing_off("192.0.2.7"), 0);
}

TEST(WebGuard, APasswordBcryptCannotCheckWholeIsRefusedAndFailuresBackOff) {
    WebSecurity security;
    security.users = {{"alice", kAbc}, {"bob", kSeventyTwoA}};
    WebGuard guard(security);
    const auto status = [&](const std::string& credentials, const std::string& from) {
        HttpRequest request;
        request.remote_addr = from;
        if (!credentials.empty()) request.headers.emplace_back("Authorization", basic(credentials));
        HttpResponse response;
        return guard.admit(request, response) ? 200 : response.status;
    };
    const std::string a72(72, 'a');
    const struct {
        std::string credentials;
        int status;
    } cases[] = {
        {"alice:abc", 200},
        {std::string("alice:abc\0def", 13), 401},  // bcrypt would read "abc"
        {"bob:" + a72, 200},
        {"bob:" + a72 + "b", 401},  // bcrypt would read the first 72
        {"alice:wrong", 401},
        {"nobody:abc", 401},
        {"", 401},
    };
    int address = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials);
        EXPECT_EQ(status(c.credentials, "192.0.2." + std::to_string(address++)), c.status);
    }
    // Three failures from one address are free; then it backs off (429), a
    // login found right before still goes; the others' are answered.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status("alice:wrong", "198.51.100.1"), 401) << i;
    EXPECT_EQ(status("alice:wrong", "198.51.100.1"), 401);
    EXPECT_EQ(status("alice:wrong", "198.51.100.1"), 429);
    EXPECT_EQ(status("alice:abc", "198.51.100.1"), 200);
    EXPECT_EQ(status("alice:wrong", "198.51.100.2"), 401);
}
