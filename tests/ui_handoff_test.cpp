// The hand-off's check of a running instance over real HTTP, on both systems: only an answer that
// proves the token counts, the token never travels, and a peer that says nothing is not waited
// for.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "ui/api.h"
#include "ui/handoff.h"
#include "ui/http.h"
#include "ui/server.h"

namespace tarn::ui {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "00112233445566778899aabbccddeeff";

// A local peer that answers every request through `answer`, with the requests it was sent.
class Peer {
  public:
    explicit Peer(Handler answer) {
        const auto p = http_.listenLoopback();
        port_ = p.value_or(0);
        http_.serve(
            [this, answer = std::move(answer)](const Request& r, Answer& w) {
                {
                    std::lock_guard lock(mu_);
                    seen_.push_back(r);
                }
                answer(r, w);
            },
            [](const Request&) { return Treatment{}; });
    }

    int port() const { return port_; }
    std::vector<Request> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

  private:
    mutable std::mutex mu_;  // guards seen_
    std::vector<Request> seen_;
    int port_ = 0;
    HttpServer http_;  // last: it stops, and its handlers end, before the rest goes
};

// An answer of `status` whose body holds `proof`, padded with blanks to `size` bytes.
Handler answering(int status, std::function<std::string(const Request&)> proof,
                  std::size_t size = 0) {
    return [=](const Request& r, Answer& w) {
        w.status = status;
        w.set("Content-Type", "application/json");
        w.body = "{\"proof\":\"" + proof(r) + "\"}";
        if (w.body.size() < size) w.body.append(size - w.body.size(), ' ');
    };
}

std::string rightProof(const Request& r) {
    return pingProof(kToken, r.challenge);
}

TEST(HandOff, OnlyAnAnswerThatProvesTheTokenCounts) {
    struct Case {
        const char* name;
        Handler answer;
        bool proves;
    };
    const Case cases[] = {
        {"the instance holding the token", answering(200, rightProof), true},
        {"the proof within 15 KiB of answer", answering(200, rightProof, 15 * 1024), true},
        {"the proof in an answer over 16 KiB", answering(200, rightProof, 16 * 1024), false},
        {"the proof with another status", answering(403, rightProof), false},
        {"an instance holding another token",
         answering(200, [](const Request& r) { return pingProof(kToken + "0", r.challenge); }),
         false},
        {"the proof in upper case",
         answering(200,
                   [](const Request& r) {
                       std::string p = rightProof(r);
                       for (char& c : p) c = static_cast<char>(std::toupper(c));
                       return p;
                   }),
         false},
        {"the proof of another challenge",
         answering(200, [](const Request&) { return pingProof(kToken, std::string(64, 'a')); }),
         false},
        {"an empty proof", answering(200, [](const Request&) { return std::string(); }), false},
        {"no proof at all",
         [](const Request&, Answer& w) {
             w.set("Content-Type", "application/json");
             w.body = "{\"ok\":true}\n";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.answer);
        ASSERT_GT(peer.port(), 0);
        EXPECT_EQ(instanceProves(peer.port(), kToken, 2s), c.proves);
    }
}

TEST(HandOff, AsksWithAFreshChallengeAndNeverSendsTheToken) {
    Peer peer(answering(200, rightProof));
    ASSERT_GT(peer.port(), 0);
    EXPECT_TRUE(instanceProves(peer.port(), kToken, 2s));
    EXPECT_TRUE(instanceProves(peer.port(), kToken, 2s));
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/api/ping");
        EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(peer.port()));
        EXPECT_EQ(r.token, "");
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(validChallenge(r.challenge)) << r.challenge;
        EXPECT_EQ(r.challenge.find(kToken), std::string::npos);
    }
    EXPECT_NE(seen[0].challenge, seen[1].challenge);
}

// A peer that takes the request and never answers, and a port where nothing listens.
TEST(HandOff, GivesUpWithinItsTime) {
    Peer silent([](const Request& r, Answer& w) {
        std::this_thread::sleep_for(2s);
        answering(200, rightProof)(r, w);
    });
    ASSERT_GT(silent.port(), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(instanceProves(silent.port(), kToken, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "the answer was waited for";

    const auto closed = platform::freePort();
    ASSERT_TRUE(closed);
    EXPECT_FALSE(instanceProves(*closed, kToken, 300ms));
}

// An interface started with the session that cannot connect says so beside its proof, and one
// that can asks it to quit and waits until it is gone; an ordinary instance says nothing.
TEST(HandOff, ALimitedInstanceSaysSoAndQuitsWhenAsked) {
    for (const bool isLimited : {false, true}) {
        SCOPED_TRACE(isLimited ? "limited" : "ordinary");
        auto s = newServer({}, kToken);
        s->limited = isLimited;
        auto http = std::make_unique<HttpServer>();
        const int port = http->listenLoopback().value_or(0);
        ASSERT_GT(port, 0);
        http->serve(routes(*s, port), triage(*s, port));
        // What the supervising loop does on a quit: the server stops.
        std::thread supervisor([&] {
            s->quit.wait();
            http->stop();
        });
        bool limited = !isLimited;
        EXPECT_TRUE(instanceProves(port, kToken, 2s, &limited));
        EXPECT_EQ(limited, isLimited);
        EXPECT_FALSE(instanceQuits(port, std::string(32, 'f'), 2s))
            << "a wrong token quits nothing";
        EXPECT_FALSE(s->quit.isSet());
        EXPECT_TRUE(instanceQuits(port, kToken, 5s));
        EXPECT_TRUE(s->quit.isSet());
        supervisor.join();
        EXPECT_FALSE(instanceProves(port, kToken, 300ms));
    }
}

}  // namespace
}  // namespace tarn::ui
