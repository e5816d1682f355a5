// The supervisor against the fake OpenVPN: launch, the management dialogue and shutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/debug.h"
#include "base/random.h"
#include "platform/platform.h"
#include "tunnel/credentials.h"
#include "tunnel_support.h"

namespace tarn::tunnel {
namespace {

namespace fs = std::filesystem;
using test::FakeOpenVPN;
using test::waitFor;
using test::waitLog;
using test::waitState;

// The first test compares the profile.ovpn on disk with this text, so it also states that the
// profile reaches OpenVPN unchanged. Options the tunnel adds travel on the command line instead.
constexpr const char* kProfile = "client\nremote fw.example.com 443\nreneg-sec 0\n";
// What the tunnel writes straight after the management password, byte for byte. Tests compare the
// raw stream with it, so the order of the commands and the two releases at the end are part of the
// expectation.
constexpr const char* kBlock = "state on\nbytecount 2\nlog on\nhold release\nhold release\n";

// The script of a well-behaved OpenVPN up to the credentials request.
const std::string kUpToAuth =
    "call\n"
    "expect hold release\n"
    "send >HOLD:Waiting for hold release:0\n"
    "expect hold release\n"
    "send >STATE:1700000000,WAIT,,,,,,\n"
    "send >PASSWORD:Need 'Auth' username/password\n";
// The same, on to the tunnel's report that it is up.
const std::string kUpToConnected = kUpToAuth +
                                   "expect password\n"
                                   "send >STATE:1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n";

// One whole run: Connect returns while OpenVPN is still starting, the status then follows the
// management lines, and Disconnect returns once the process has ended and its folder is gone. The
// checks in between look at what was handed over: arguments, files and the raw bytes on the
// socket.
TEST(TunnelFake, ConnectsFollowsAndDisconnects) {
    // The script mixes in lines that do not parse: one with no leading '>', a STATE with no body,
    // a STATE with a single field and a BYTECOUNT with three numbers. The dialogue has to get past
    // them, because the well-formed reports that the test waits for come afterwards.
    FakeOpenVPN fake(kUpToAuth +
                     "expect password\n"
                     "send >STATE:1700000001,AUTH,,,,,,\n"
                     "send garbage\n"
                     "send >STATE\n"
                     "send >STATE:CONNECTED\n"
                     "send >BYTECOUNT:1,2,3\n"
                     "send >STATE:1700000002,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194,,\n"
                     "send >BYTECOUNT:1234,5678\n"
                     "send >LOG:1700000003,I,message, with, commas\n"
                     "send >LOG:no commas at all\n"
                     "out plain output\r\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw1", kProfile, {"alice", "pa\"ss\\word", ""}, false));
    // Connect leaves the status at its starting values, so they can be read without waiting for a
    // state report from OpenVPN.
    auto s = t.Status();
    EXPECT_EQ(s.State, tunnel::State::Connecting);
    EXPECT_EQ(s.Detail, "iniciando");
    EXPECT_EQ(s.Gateway, "gw1");

    // The byte count is sent after the CONNECTED report and lines are handled in order, so once
    // 1234 shows, the state, addresses and start time are settled too. The log lines come later in
    // the script and are waited for separately.
    ASSERT_TRUE(waitFor([&] { return t.Status().BytesIn == 1234; })) << test::dumpLogs(t);
    s = t.Status();
    EXPECT_EQ(s.State, tunnel::State::Connected);
    EXPECT_EQ(s.Detail, "connected");
    EXPECT_EQ(s.LocalIP, "10.8.0.6");
    EXPECT_EQ(s.Remote, "198.51.100.7");
    EXPECT_EQ(s.BytesOut, 5678);
    EXPECT_TRUE(s.Since.has_value());
    // A log line's text begins after its second comma and keeps later commas:
    // "1700000003,I,message, with, commas" is logged as "message, with, commas". A body with no
    // comma is logged whole.
    EXPECT_TRUE(waitLog(t, " message, with, commas"));
    EXPECT_TRUE(waitLog(t, " no commas at all"));
    EXPECT_TRUE(waitLog(t, " plain output"));

    // The command line and the two files handed over.
    const std::string dir = fake.tunnelDir();
    // The connection gets a folder of its own directly inside the temporary folder that the fake
    // provides. That is why tmpEmpty() at the end can show that the clean-up left nothing behind.
    EXPECT_TRUE(fs::path(dir).filename().string().starts_with("tarnlink-")) << dir;
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(fake.tmp()));
    const auto args = fake.recordLines("arg ");
    // An assertion rather than an expectation, since the checks below index up to args[13] and
    // would read past the end of a shorter list.
    ASSERT_EQ(args.size(), 14u);
    // First a pushed verbosity ignored, ahead of any filter of the profile.
    EXPECT_EQ(args[0], "arg --pull-filter");
    EXPECT_EQ(args[1], "arg ignore");
    EXPECT_EQ(args[2], "arg verb");
    EXPECT_EQ(args[3], "arg --config");
    EXPECT_EQ(args[4], "arg " + test::pathIn(dir, "profile.ovpn"));
    EXPECT_EQ(args[5], "arg --management");
    EXPECT_EQ(args[6], "arg 127.0.0.1");
    // The port differs from run to run, so only its being a positive number is checked. substr(4)
    // drops the "arg " that the fake puts before each argument.
    EXPECT_GT(std::stoi(args[7].substr(4)), 0);
    EXPECT_EQ(args[8], "arg " + test::pathIn(dir, "mgmt.pw"));
    // OpenVPN calls this side: nobody else can hold the port first.
    EXPECT_EQ(args[9], "arg --management-client");
    EXPECT_EQ(args[10], "arg --management-hold");
    EXPECT_EQ(args[11], "arg --management-query-passwords");
    EXPECT_EQ(args[12], "arg --auth-retry");
    EXPECT_EQ(args[13], "arg interact");
    // 33 bytes are the 32 hexadecimal digits of the password and a line feed. The password file is
    // gone by the time the tunnel is up, while the profile stays until the connection ends.
    EXPECT_TRUE(fake.recorded("pw bytes 33"));
    EXPECT_FALSE(fs::exists(test::pathIn(dir, "mgmt.pw")));
    EXPECT_EQ(test::readFile(test::pathIn(dir, "profile.ovpn")), kProfile);

    // The exact bytes written: password, the block, then the answers.
    const std::string raw = fake.raw();
    // Guards the two substr calls: the stream must be long enough to hold the password line and
    // commands after it. The comparison further down is what checks the full length.
    ASSERT_GE(raw.size(), 33u + 41u);
    const std::string pw = raw.substr(0, 32);
    EXPECT_EQ(pw.find_first_not_of("0123456789abcdef"), std::string::npos) << pw;
    // The hold announced while the block's releases were on their way is theirs to release.
    EXPECT_EQ(raw.substr(32), std::string("\n") + kBlock +
                                  "username \"Auth\" \"alice\"\n"
                                  "password \"Auth\" \"pa\\\"ss\\\\word\"\n");

    // Disconnect blocks until OpenVPN has ended, so the status, the folder and the fake's record
    // can be checked right after it with no waiting.
    t.Disconnect();
    s = t.Status();
    EXPECT_EQ(s.State, tunnel::State::Idle);
    EXPECT_EQ(s.Detail, "");
    EXPECT_EQ(s.LocalIP, "10.8.0.6");  // kept until the next Connect
    EXPECT_TRUE(fake.recorded("recv signal SIGTERM"));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fake.tmpEmpty());
}

TEST(TunnelFake, FilesHandedOverAreOwnerOnly) {
    if (test::underWine()) {
        GTEST_SKIP() << "Wine keeps no access lists of its own on files: it derives them from "
                        "the Unix permission bits, so an owner-only folder cannot be shown";
    }
    FakeOpenVPN fake("call\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw1", kProfile, {"alice", "pw", ""}, false));
    // The password file is deleted early in a connection, so its mode has to be noted by the fake
    // while it reads the file. The mode lines are checked without a further wait, which relies on
    // the fake recording them before the byte count.
    ASSERT_TRUE(fake.waitRecorded("pw bytes 33")) << fake.record();
    // 384 is 6 * 64: read and write for the owner, and no bits for the group or others.
    EXPECT_TRUE(fake.recorded("mode profile 384")) << fake.record();  // 0600
    EXPECT_TRUE(fake.recorded("mode pw 384")) << fake.record();
    t.Disconnect();
}

// After a refusal the tunnel itself stops OpenVPN, which then reports EXITING and ends with code
// 1. Neither of these may replace the refusal as LastError, because it is the message that tells
// the user what to correct.
TEST(TunnelFake, RefusalIsStickyThroughExit) {
    FakeOpenVPN fake(kUpToAuth +
                     "expect password\n"
                     "send >PASSWORD:Verification Failed: 'Auth'\n"
                     "expect signal SIGTERM\n"
                     "send >STATE:1700000005,EXITING,auth-failure,,,,,\n"
                     "exit 1\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "wrong", ""}, false));
    // Error by itself can show while OpenVPN is still being stopped. An empty Detail along with it
    // marks the end of the run, and the check of the temporary folder just below depends on that.
    ASSERT_TRUE(waitFor([&] {
        return t.Status().Detail == "" && t.Status().State == tunnel::State::Error;
    })) << test::dumpLogs(t);
    auto s = t.Status();
    EXPECT_EQ(s.LastError, "autenticação recusada (usuário, senha ou código MFA)");
    EXPECT_TRUE(fake.tmpEmpty());
    // Disconnecting a tunnel that has already failed leaves the Error state in place instead of
    // turning it into Idle.
    t.Disconnect();
    EXPECT_EQ(t.Status().State, tunnel::State::Error);

    // A new Connect replaces the whole status and empties the log.
    fake.setScript("call\nexpect hold release\nsend >STATE:1,CONNECTED,SUCCESS,1.2.3.4,5.6.7.8\n");
    ASSERT_TRUE(t.Connect("gw2", kProfile, {"alice", "right", ""}, false));
    s = t.Status();
    EXPECT_EQ(s.State, tunnel::State::Connecting);
    EXPECT_EQ(s.Detail, "iniciando");
    EXPECT_EQ(s.Gateway, "gw2");
    EXPECT_EQ(s.LastError, "");
    // Both views of the log start afresh: the stored lines are gone and the running total is back
    // at 0.
    EXPECT_TRUE(t.Logs().empty());
    EXPECT_EQ(t.LogsCounted().total, 0u);
    ASSERT_TRUE(waitState(t, tunnel::State::Connected));
}

// The text after ">FATAL:" becomes LastError word for word and is also logged with "FATAL" before
// it. The exit with code 1 that follows must not replace it with the general message about the
// exit status.
TEST(TunnelFake, FatalLineFails) {
    FakeOpenVPN fake(
        "call\n"
        "expect hold release\n"
        "send >FATAL:Cannot open TUN/TAP dev /dev/net/tun\n"
        "exit 1\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"u", "p", ""}, false));
    ASSERT_TRUE(waitLog(t, " FATAL Cannot open TUN/TAP dev /dev/net/tun"));
    ASSERT_TRUE(waitFor([&] { return t.Status().Detail.empty(); }));
    const auto s = t.Status();
    EXPECT_EQ(s.State, tunnel::State::Error);
    EXPECT_EQ(s.LastError, "Cannot open TUN/TAP dev /dev/net/tun");
}

// OpenVPN answered, wrote its FATAL line and ended, and the connection was shut down before the
// dialogue read any of it: the next command cannot be written, and the lines that arrived are
// still handled.
TEST(TunnelFake, FatalLineReadAfterAWriteFails) {
#ifdef _WIN32
    GTEST_SKIP() << "a socket shut down on Windows gives nothing more to read";
#else
    using namespace std::chrono_literals;
    // A loopback connection made by hand takes the place of a running OpenVPN: "ours" is the end
    // the dialogue uses, "theirs" plays OpenVPN. This gives the test control over what has arrived
    // at the moment the socket is shut down, which a separate process could not guarantee.
    const auto listener = platform::tcpListenLoopback();
    ASSERT_TRUE(listener);
    const auto ours = platform::tcpConnect("127.0.0.1", platform::listenerPort(**listener), 5s);
    ASSERT_TRUE(ours);
    const auto theirs = platform::acceptWithin(**listener, 5s);
    // Two checks in one: the outer value says that waiting worked, the inner one that a caller
    // actually came within the time.
    ASSERT_TRUE(theirs && *theirs);
    auto mc = std::make_shared<MgmtConn>();
    mc->sock = *ours;
    // The password goes out first, while the socket can still be written, so that the "ENTER
    // PASSWORD:SUCCESS" line has a command to answer. After the shutdown below, this write would
    // fail.
    ASSERT_TRUE(mc->command("0123456789abcdef"));
    ASSERT_TRUE(platform::socketWrite(**theirs,
                                      "ENTER PASSWORD:SUCCESS: password is correct\r\n"
                                      ">INFO:OpenVPN Management Interface Version 5\r\n"
                                      ">FATAL:Cannot open TUN/TAP dev /dev/net/tun\r\n"));
    // Waits until the lines have arrived here before the socket is shut down. What is already in
    // the receive buffer stays readable afterwards, whereas shutting down sooner could lose the
    // lines the test is about.
    ASSERT_TRUE(platform::socketReadable(**ours, 5s).value_or(false));
    platform::socketShutdown(**ours);

    Tunnel t;
    // Runs the dialogue on this thread. It returns when the connection is finished, so the status
    // can be read at once.
    TunnelTestAccess::dialogue(t, mc);
    const auto s = t.Status();
    EXPECT_EQ(s.State, tunnel::State::Error);
    EXPECT_EQ(s.LastError, "Cannot open TUN/TAP dev /dev/net/tun");
    EXPECT_TRUE(waitLog(t, " FATAL Cannot open TUN/TAP dev /dev/net/tun"));
#endif
}

// The listener that OpenVPN calls on the helper's path holds many waiting callers: others that
// call first cannot have OpenVPN's own call refused.
TEST(TunnelFake, HelperListenerQueuesManyCallers) {
    using namespace std::chrono_literals;
    const auto listener = platform::tcpListenLoopback();
    ASSERT_TRUE(listener);
    // Holds the callers' ends open until the count is done. If they were closed as the loop went
    // on, the queue would no longer consist of waiting callers.
    std::vector<std::shared_ptr<platform::Socket>> callers;
    // Nobody accepts while these 64 calls are made, so they succeed only as far as the listener's
    // queue has room. With a short queue, a later connect would fail or use up its two seconds.
    for (int i = 0; i < 64; ++i) {
        auto c = platform::tcpConnect("127.0.0.1", platform::listenerPort(**listener), 2s);
        ASSERT_TRUE(c) << "caller " << i << ": " << c.error().message();
        callers.push_back(std::move(*c));
    }
    std::size_t accepted = 0;
    // Empties the queue. The loop ends when a wait of one second brings no further caller, or on
    // an error, and the count shows whether a call that seemed to succeed was dropped.
    for (;;) {
        const auto s = platform::acceptWithin(**listener, 1s);
        if (!s || !*s) break;
        ++accepted;
    }
    EXPECT_EQ(accepted, callers.size());
}

// Before the tunnel has been up, two RECONNECTING reports are tolerated and the third ends the
// attempt, with OpenVPN told to stop. Without this limit, a wrong port or certificate would leave
// the user at "reconnecting" with no error to read.
TEST(TunnelFake, ThirdReconnectBeforeConnectedGivesUp) {
    struct Case {
        const char* reason;
        const char* want;
    };
    // tls-error has a message of its own that points to the likely cause. The other reason has
    // none and is quoted in a general message, as "(connection-reset)" shows.
    const Case cases[] = {
        {"tls-error",
         "falha na negociação TLS com o firewall (certificado recusado ou porta errada) — veja "
         "o registro"},
        {"connection-reset", "não foi possível estabelecer o túnel (connection-reset)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // The reason is the third field of the report, for instance
        // ">STATE:1,RECONNECTING,tls-error,,,,,".
        const std::string rec = std::string(">STATE:1,RECONNECTING,") + c.reason + ",,,,,\n";
        FakeOpenVPN fake("call\nexpect hold release\nsend " + rec + "send " + rec +
                         "send >LOG:1,I,two sent\n"
                         "waitfile third\n"
                         "send " +
                         rec + "expect signal SIGTERM\nexit 0\n");
        Tunnel t;
        ASSERT_TRUE(t.Connect("gw", kProfile, {"u", "p", ""}, false));
        // The log line is sent behind the first two reports, so seeing it means both were handled.
        // The fake then waits for the file "third", which keeps the third report from arriving
        // before the intermediate status has been checked.
        ASSERT_TRUE(waitLog(t, " two sent"));
        auto s = t.Status();
        EXPECT_EQ(s.State, tunnel::State::Connecting);
        EXPECT_EQ(s.Detail, "reconnecting");
        fake.go("third");
        ASSERT_TRUE(waitFor([&] { return t.Status().Detail.empty(); })) << test::dumpLogs(t);
        s = t.Status();
        EXPECT_EQ(s.State, tunnel::State::Error);
        EXPECT_EQ(s.LastError, c.want);
        EXPECT_TRUE(fake.recorded("recv signal SIGTERM"));
    }
}

// The counterpart of the limit above: once CONNECTED was reported, three RECONNECTING reports in a
// row leave the tunnel in Reconnecting, with no error and no stop sent. A connection that worked
// is left to recover by itself.
TEST(TunnelFake, ReconnectsAfterConnectedAreNotCounted) {
    FakeOpenVPN fake(
        "call\n"
        "expect hold release\n"
        "send >STATE:1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n"
        "send >STATE:2,RECONNECTING,ping-restart,,\n"
        "send >STATE:3,RECONNECTING,ping-restart,,\n"
        "send >STATE:4,RECONNECTING,ping-restart,,\n"
        "send >LOG:1,I,done\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"u", "p", ""}, false));
    ASSERT_TRUE(waitLog(t, " done"));
    const auto s = t.Status();
    EXPECT_EQ(s.State, tunnel::State::Reconnecting);
    EXPECT_EQ(s.Detail, "reconnecting");
    EXPECT_EQ(s.LastError, "");
    EXPECT_FALSE(fake.recorded("recv signal SIGTERM"));
}

// The code given to Connect answers the first request and is then used up. Sending it again at the
// second request would repeat a one-time code, so the tunnel sets NeedCode and holds its answer
// until SubmitCode brings another.
TEST(TunnelFake, MfaCodeIsUsedOnceThenAskedAgain) {
    FakeOpenVPN fake(
        "call\n"
        "expect hold release\n"
        "send >PASSWORD:Need 'Auth' username/password/SC:1,Código\n"
        "expect password\n"
        "send >PASSWORD:Need 'Auth' username/password/SC:1,Código\n"
        "send >LOG:1,I,asked again\n"
        "expect password\n"
        "send >STATE:1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "s3cret", "123456"}, true));
    ASSERT_TRUE(waitLog(t, " asked again"));
    ASSERT_TRUE(waitFor([&] { return t.Status().NeedCode; }));
    EXPECT_EQ(t.Status().Detail, "informe um novo código MFA");
    // One password so far: the second request was read but not answered. In the answer, "s3cret"
    // and "123456" are base64-encoded separately, giving czNjcmV0 and MTIzNDU2.
    auto pw = fake.recordLines("recv password ");
    ASSERT_EQ(pw.size(), 1u);
    EXPECT_EQ(pw[0], "recv password \"Auth\" \"SCRV1:czNjcmV0:MTIzNDU2\"");

    // SubmitCode clears NeedCode before it returns. The new answer pairs the password kept from
    // Connect with the new code, and the user name is sent a second time as well, since the
    // request asks for both.
    ASSERT_TRUE(t.SubmitCode("654321"));
    EXPECT_FALSE(t.Status().NeedCode);
    ASSERT_TRUE(waitState(t, tunnel::State::Connected));
    pw = fake.recordLines("recv password ");
    ASSERT_EQ(pw.size(), 2u);
    EXPECT_EQ(pw[1], "recv password \"Auth\" \"SCRV1:czNjcmV0:NjU0MzIx\"");
    EXPECT_EQ(fake.recordLines("recv username ").size(), 2u);
}

// OpenVPN for Windows loses a command line that arrives while it still executes the one before
// (it reads its input again while writing out the answer or a log line), which stalled every
// connection under Wine: the password behind the user name went missing. Each command waits
// for the answer to the one before, however late it comes: the commands at the start, the
// credentials given at the start and those with a code handed over afterwards.
TEST(TunnelFake, EachCommandWaitsForTheAnswerToTheOneBefore) {
    // One row is one connection. The request is put into the fake's script as it stands, and
    // "password" is the single answer the fake must have recorded by the end.
    struct Case {
        const char* name;
        const char* request;
        Credentials creds;
        bool mfa;
        const char* code;  // handed over once the tunnel asks for one
        const char* password;
    };
    // The first row has its credentials ready when the request comes. The second starts with mfa
    // set and no code, so its answer goes out from SubmitCode instead, and that path has to keep
    // the same pace. Its SC part follows a space, where the test above has a slash, and both lead
    // to the SCRV1 form.
    const Case cases[] = {
        {"plain",
         ">PASSWORD:Need 'Auth' username/password",
         {"alice", "s3cret", ""},
         false,
         "",
         "recv password \"Auth\" \"s3cret\""},
        {"static challenge",
         ">PASSWORD:Need 'Auth' username/password SC:1,Código",
         {"alice", "s3cret", ""},
         true,
         "654321",
         "recv password \"Auth\" \"SCRV1:czNjcmV0:NjU0MzIx\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenVPN fake(std::string("slow-commands 150\n"
                                     "call\n"
                                     "expect hold release\n"
                                     "send ") +
                         c.request +
                         "\n"
                         "expect password\n"
                         "send >STATE:1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n");
        Tunnel t;
        ASSERT_TRUE(t.Connect("gw", kProfile, c.creds, c.mfa));
        if (*c.code != '\0') {
            ASSERT_TRUE(waitFor([&] { return t.Status().NeedCode; })) << fake.record();
            ASSERT_TRUE(t.SubmitCode(c.code));
        }
        ASSERT_TRUE(waitState(t, tunnel::State::Connected)) << fake.record() << test::dumpLogs(t);
        // The fake notes "input during" when a line reaches it while it is still busy with the one
        // before. A single such note means that the tunnel did not wait for an answer.
        EXPECT_EQ(fake.record().find("input during"), std::string::npos) << fake.record();
        EXPECT_EQ(fake.recordLines("recv password "), std::vector<std::string>{c.password});
        t.Disconnect();
    }
}

// OpenVPN writes most answers in two writes and holds the second until the first is
// acknowledged. Were the acknowledgement delayed, each command would wait for the system's
// delay timer (at least 40 ms on Linux) before the next could go out; acknowledged at once, the
// wait is the time it takes to read a line. The hold that OpenVPN announces at the start is
// released by the two releases sent then, not by a third.
TEST(TunnelFake, SplitAnswersAreAcknowledgedAtOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "the fake measures acknowledgements through Linux's TCP_INFO; Wine's sockets "
                    "are Linux's and take no acknowledgement setting from a Windows program";
#endif
    // "split-answers" comes before the rest of the script so that it is in force from the first
    // answer on, the one to the password included.
    FakeOpenVPN fake("split-answers\n" + kUpToConnected);
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "s3cret", ""}, false));
    ASSERT_TRUE(waitState(t, tunnel::State::Connected)) << fake.record() << test::dumpLogs(t);
    t.Disconnect();

    // The password, and every command after "log on" (two releases, the credentials, the stop).
    std::vector<long> waits;
    // "ack wait " is nine characters long, so substr(9) leaves the number. The lines are collected
    // after Disconnect so that the stop command is among them.
    for (const auto& line : fake.recordLines("ack wait "))
        waits.push_back(std::stol(line.substr(9)));
    // A password, two releases, two credential lines and a stop would make six waits. Asking for
    // at least five keeps the median below from resting on one or two values, or from indexing an
    // empty list.
    ASSERT_GE(waits.size(), 5u) << fake.record();
    // Sorted so that the middle element is the median. The limit of 20 is half the 40 ms named
    // above: immediate acknowledgements stay well below it, delayed ones cannot.
    std::sort(waits.begin(), waits.end());
    // The median stands for the dialogue: one wait stretched by a busy machine does not move it.
    EXPECT_LT(waits[waits.size() / 2], 20) << fake.record();
    EXPECT_EQ(fake.recordLines("recv hold release").size(), 2u) << fake.record();
}

// Here the fake reads both opening releases before it announces its hold, so neither can count for
// it and a third must follow. Without that third release OpenVPN would wait at the hold and the
// tunnel would not come up.
TEST(TunnelFake, HoldAnnouncedAfterTheReleasesIsReleasedOnce) {
    FakeOpenVPN fake(
        "call\n"
        "expect hold release\n"
        "expect hold release\n"
        "send >HOLD:Waiting for hold release:10\n"
        "expect hold release\n"
        "send >STATE:1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "pw", ""}, false));
    ASSERT_TRUE(waitState(t, tunnel::State::Connected)) << fake.record();
    t.Disconnect();
    EXPECT_EQ(fake.recordLines("recv hold release").size(), 3u) << fake.record();
}

// A restart's hold names the pause OpenVPN's own pacing asks for, and stands in for it: the
// release waits that long, the status says when the next attempt goes, and a Disconnect in the
// meantime stops at once with no release sent.
TEST(TunnelFake, HoldAfterARestartIsReleasedOnceItsPauseIsOver) {
    using namespace std::chrono_literals;
    // The script stops at "waitfile restart" while connected, so the test can note the time before
    // the restart is reported. The pause is the number at the end of the HOLD line.
    const auto script = [](int pause) {
        // Both releases of the start are read before the start's hold, which then asks for a
        // third: three releases in all before the restart, whatever the timing.
        return "call\n"
               "expect hold release\n"
               "expect hold release\n"
               "send >HOLD:Waiting for hold release:0\n"
               "expect hold release\n"
               "send >STATE:1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n"
               "waitfile restart\n"
               "send >STATE:2,RECONNECTING,connection-reset,,,,,\n"
               "send >HOLD:Waiting for hold release:" +
               std::to_string(pause) +
               "\n"
               "expect hold release\n"
               "send >STATE:3,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n";
    };
    const auto releases = [](const FakeOpenVPN& f) {
        return f.recordLines("recv hold release").size();
    };
    // The two runs differ in their pause. Two seconds are short enough to sit out; sixty are long
    // enough that a Disconnect which waited for the end would be noticed.
    for (const bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "Disconnect during the pause" : "the pause runs out");
        FakeOpenVPN fake(script(disconnect ? 60 : 2));
        Tunnel t;
        // Seen to fail once under Wine on an overloaded machine, without its reason: it is
        // printed now.
        const auto started = t.Connect("gw", kProfile, {"alice", "pw", ""}, false);
        ASSERT_TRUE(started) << started.error().message() << "\n" << test::dumpLogs(t);
        ASSERT_TRUE(waitState(t, tunnel::State::Connected)) << fake.record();
        // Taken before the restart is triggered, so the announced time cannot lie earlier than
        // this plus the pause. The check below allows one second less than that: 1 of 2 seconds,
        // or 59 of 60.
        const auto before = std::chrono::system_clock::now();
        fake.go("restart");
        ASSERT_TRUE(waitFor([&] { return t.Status().RetryAt.has_value(); })) << fake.record();
        auto s = t.Status();
        EXPECT_EQ(s.State, tunnel::State::Reconnecting);
        EXPECT_TRUE(s.Detail.starts_with("nova tentativa às ")) << s.Detail;
        EXPECT_GE(*s.RetryAt, before + (disconnect ? 59s : 1s));
        EXPECT_NE(statusJson(s).find("\"retry_at\":\""), std::string::npos);
        // The status already names the next attempt, yet the count stands at the three releases of
        // the start, so the hold is known but not yet released.
        EXPECT_EQ(releases(fake), 3u) << fake.record();
        if (disconnect) {
            const auto start = std::chrono::steady_clock::now();
            t.Disconnect();
            // Thirty seconds is half the pause, so a Disconnect that slept until the release was
            // due would fail here. Afterwards RetryAt is cleared, because no further attempt is
            // coming.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
            EXPECT_EQ(t.Status().State, tunnel::State::Idle);
            EXPECT_FALSE(t.Status().RetryAt.has_value());
            EXPECT_EQ(releases(fake), 3u) << fake.record();
            continue;
        }
        // Looks once more inside the two-second pause. The fourth release may follow only when the
        // pause is over, and the fake reports CONNECTED again after reading it.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(releases(fake), 3u) << "released before the pause was over";
        ASSERT_TRUE(waitFor([&] { return t.Status().Detail == "connected"; })) << fake.record();
        EXPECT_EQ(releases(fake), 4u) << fake.record();
        EXPECT_FALSE(t.Status().RetryAt.has_value());
        t.Disconnect();
    }
}

// A code may be handed over before OpenVPN asks for credentials. It is kept, not sent, and goes
// into the answer when the request comes, without NeedCode holding things up.
TEST(TunnelFake, CodeSubmittedEarlyWaitsForTheRequest) {
    FakeOpenVPN fake(
        "call\n"
        "expect hold release\n"
        "send >LOG:1,I,ready\n"
        "waitfile ask\n"
        "send >PASSWORD:Need 'Auth' username/password\n"
        "expect password\n"
        "send >STATE:1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "pw", ""}, true));
    // Once "ready" is logged, the dialogue is running and the fake is waiting for the file "ask".
    // SubmitCode is therefore called before the request, whatever the timing.
    ASSERT_TRUE(waitLog(t, " ready"));
    ASSERT_TRUE(t.SubmitCode("777777"));
    fake.go("ask");
    ASSERT_TRUE(waitState(t, tunnel::State::Connected));
    const auto pw = fake.recordLines("recv password ");
    ASSERT_EQ(pw.size(), 1u);
    // The request carries no SC part; the SCRV1 form follows from the mfa flag passed to Connect.
    // "pw" becomes cHc= and "777777" becomes Nzc3Nzc3, with the padding kept.
    EXPECT_EQ(pw[0], "recv password \"Auth\" \"SCRV1:cHc=:Nzc3Nzc3\"");
}

// Management commands end at a line feed, so this code would close the password line early and
// have "signal SIGTERM" read as a command of its own. SubmitCode refuses it before anything is
// written, and NeedCode stays set so that another code can be given.
TEST(TunnelFake, UnsafeCodeIsRefusedAndNothingSent) {
    FakeOpenVPN fake(kUpToAuth + "send >LOG:1,I,asked\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "pw", ""}, true));
    ASSERT_TRUE(waitFor([&] { return t.Status().NeedCode; }));
    const auto r = t.SubmitCode("12\nsignal SIGTERM");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "o código MFA contém um caractere de controle, que não pode ser enviado ao OpenVPN");
    EXPECT_TRUE(t.Status().NeedCode);
    ASSERT_TRUE(waitLog(t, " asked"));
    EXPECT_TRUE(fake.recordLines("recv username").empty());
    EXPECT_FALSE(fake.recorded("recv signal SIGTERM"));
}

// Connect checks the credentials before it touches its state: the status remains Idle, the log is
// empty and the fake's record shows that no process was started.
TEST(TunnelFake, UnsafeCredentialsNeverStartOpenVPN) {
    FakeOpenVPN fake("call\n");
    Tunnel t;
    const auto r = t.Connect("gw", kProfile, {"bob\nsignal SIGTERM", "pw", ""}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "o usuário contém um caractere de controle, que não pode ser enviado ao OpenVPN");
    EXPECT_EQ(t.Status().State, tunnel::State::Idle);
    EXPECT_TRUE(t.Logs().empty());
    EXPECT_EQ(fake.record(), "");
}

TEST(TunnelCredentials, ChecksControlBytesAndOpenVPNLimits) {
    // The inputs are std::string and not plain character pointers because one password contains a
    // NUL byte, at which a pointer's text would end.
    struct Case {
        const char* name;
        std::string user, pass, code;
        bool mfa;
        const char* want;  // empty: accepted
    };
    // Exactly at the limit. One more byte, as in max + "a", must be refused, so the two rows
    // together fix the limit at 256 inclusive.
    const std::string max(256, 'a');
    // Control bytes are refused in all three values, DEL (0x7f) and tab among them, whereas the
    // bytes of accented UTF-8 letters pass. The limits count bytes. With mfa set, the length of
    // the encoded answer matters as well: a 181-byte password is acceptable by itself, but with a
    // six-digit code the answer is 6 + 244 + 1 + 8 = 259 bytes.
    const Case cases[] = {
        {"plain", "alice", "p\"a\\s s", "", false, ""},
        {"utf-8 is fine", "joão", "senha ção", "123456", true, ""},
        {"line feed in password", "a", "p\nx", "", false,
         "a senha contém um caractere de controle, que não pode ser enviado ao OpenVPN"},
        {"carriage return in user", "a\r", "p", "", false,
         "o usuário contém um caractere de controle, que não pode ser enviado ao OpenVPN"},
        {"tab in password", "a", "p\tx", "", false,
         "a senha contém um caractere de controle, que não pode ser enviado ao OpenVPN"},
        {"DEL in code", "a", "p", "12\x7f", true,
         "o código MFA contém um caractere de controle, que não pode ser enviado ao OpenVPN"},
        {"NUL in password", "a", std::string("p\0x", 3), "", false,
         "a senha contém um caractere de controle, que não pode ser enviado ao OpenVPN"},
        {"256-byte user and password", max, max, "", false, ""},
        {"257-byte user", max + "a", "p", "", false,
         "o usuário passa de 256 bytes, o limite do OpenVPN"},
        {"257-byte password", "a", max + "a", "", false,
         "a senha passa de 256 bytes, o limite do OpenVPN"},
        // "SCRV1:" + 240 + ":" + 8 = 255 bytes; 181 bytes of password need 244.
        {"longest password with a six-digit code", "a", std::string(180, 'p'), "123456", true, ""},
        {"response too long", "a", std::string(181, 'p'), "123456", true,
         "a senha com o código MFA passa de 256 bytes na resposta ao desafio, o limite do "
         "OpenVPN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = checkCredentials({c.user, c.pass, c.code}, c.mfa);
        if (std::string(c.want).empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.want);
        }
    }
}

// Checks the two text forms without a connection. mgmtQuote puts a backslash before each quote and
// backslash, so a"b\c becomes "a\"b\\c" with its outer quotes. scrv1 encodes its two parts
// separately, keeps the base64 padding ("ab" gives YWI=) and leaves both fields empty for empty
// input.
TEST(TunnelMgmt, QuotingAndStaticChallenge) {
    EXPECT_EQ(mgmtQuote("plain"), "\"plain\"");
    EXPECT_EQ(mgmtQuote("a\"b\\c\\\"d"), "\"a\\\"b\\\\c\\\\\\\"d\"");
    EXPECT_EQ(mgmtQuote(""), "\"\"");
    EXPECT_EQ(scrv1("s3cret", "123456"), "SCRV1:czNjcmV0:MTIzNDU2");
    EXPECT_EQ(scrv1("", ""), "SCRV1::");
    EXPECT_EQ(scrv1("ab", "x"), "SCRV1:YWI=:eA==");
    // Sixteen random bytes give 32 lower-case hexadecimal digits, the same shape as the management
    // password checked in the first test.
    const auto h = randHex(16);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 32u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// This script has no "call", so OpenVPN ends while the tunnel is still waiting for the management
// connection. The exit status becomes the error, and the waiting side must give up without adding
// a failure of its own.
TEST(TunnelFake, ExitWithCodeOneBeforeManagement) {
    FakeOpenVPN fake("out starting up\nexit 1\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"u", "p", ""}, false));
    ASSERT_TRUE(waitFor(
        [&] { return t.Status().State == tunnel::State::Error && t.Status().Detail.empty(); }));
    EXPECT_EQ(t.Status().LastError, "OpenVPN encerrou: exit status 1");
    EXPECT_TRUE(fake.tmpEmpty());
    // The management connector ends without a message of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto lines = t.Logs();
    // The one line is OpenVPN's own output. The pause before it gives a late message from the
    // connector time to show up and fail the count.
    ASSERT_EQ(lines.size(), 1u) << test::dumpLogs(t);
    EXPECT_TRUE(lines[0].ends_with(" starting up"));
}

// After the tunnel has been up, an exit with code 0 is a normal end and leaves Idle. The sleep in
// the script keeps Connected in place long enough for the polling waitState to see it.
TEST(TunnelFake, ExitWithCodeZeroEndsIdle) {
    FakeOpenVPN fake(
        "call\nexpect hold release\nsend >STATE:1,CONNECTED,SUCCESS,1.2.3.4,5.6.7.8\n"
        "sleep 200\nexit 0\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"u", "p", ""}, false));
    ASSERT_TRUE(waitState(t, tunnel::State::Connected));
    ASSERT_TRUE(waitState(t, tunnel::State::Idle));
    EXPECT_EQ(t.Status().Detail, "");
    EXPECT_TRUE(fake.tmpEmpty());
}

// An OpenVPN that ends by itself before the tunnel came up failed, whatever its exit code.
TEST(TunnelFake, EarlyExitWithCodeZeroIsAFailure) {
    // Two ways to end early with code 0: without calling the management port, and after announcing
    // EXITING over it. Neither reported CONNECTED, so both must give the same error, where the
    // test above ends Idle with the same exit code.
    const char* scripts[] = {
        "out options listed\nexit 0\n",
        "call\nexpect hold release\nsend >STATE:1,EXITING,exit-with-notification,,\nexit 0\n",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        FakeOpenVPN fake(script);
        Tunnel t;
        ASSERT_TRUE(t.Connect("gw", kProfile, {"u", "p", ""}, false));
        ASSERT_TRUE(waitFor([&] {
            return t.Status().State == tunnel::State::Error && t.Status().Detail.empty();
        })) << t.Status().State
            << test::dumpLogs(t);
        EXPECT_EQ(t.Status().LastError, "OpenVPN encerrou antes de conectar");
        EXPECT_TRUE(fake.tmpEmpty());
    }
}

// An OpenVPN that calls and then says nothing leaves this side ungreeted: the connection fails
// after 10 seconds, with nothing sent, and OpenVPN is stopped.
TEST(TunnelFake, UngreetedManagementConnectionFails) {
    // "connect" opens the connection but sends no greeting, unlike the "call" of the other
    // scripts.
    FakeOpenVPN fake("connect\n");
    const auto start = std::chrono::steady_clock::now();
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "secret", ""}, false));
    ASSERT_TRUE(waitFor(
        [&] { return t.Status().State == tunnel::State::Error && t.Status().Detail.empty(); },
        std::chrono::seconds(20)))
        << test::dumpLogs(t);
    // Shows that the tunnel really waited for a greeting and did not fail at once. The clock
    // starts before Connect, and nine seconds leave some room below the ten of the limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_EQ(t.Status().LastError, "a interface de gerência do OpenVPN não respondeu");
    // The password is held back until the other side has greeted, so a silent caller learns
    // nothing from the connection.
    EXPECT_EQ(fake.raw(), "") << "nothing was sent";
    EXPECT_TRUE(waitFor([&] { return fake.tmpEmpty(); })) << "OpenVPN was stopped";
}

TEST(TunnelFake, StartFailureIsWrapped) {
    // A file with OpenVPN's name that cannot be run makes the search succeed and the launch fail,
    // which is a different path from not finding OpenVPN.
    test::TempDir pf;
    fs::create_directories(pf.path() + "/OpenVPN/bin");
    FakeOpenVPN::writeText(pf.path() + "/OpenVPN/bin/" + platform::openvpnFileName(),
                           "not a program");
    FakeOpenVPN fake("");
    // Set after the fake is created so that this folder, not the fake's, is the one found. Being
    // declared later, it is also undone first, which puts the environment back in the right order.
    test::ScopedEnv env("ProgramFiles", pf.path());
    Tunnel t;
    const auto r = t.Connect("gw", kProfile, {"u", "p", ""}, false);
    ASSERT_FALSE(r);
    const auto s = t.Status();
    EXPECT_EQ(s.State, tunnel::State::Error);
    // Connect returns the bare cause, while the status and the log carry it behind the prefix. The
    // check that the returned message lacks the prefix keeps a caller that adds its own wording
    // from repeating it.
    EXPECT_EQ(s.LastError, "não foi possível iniciar o OpenVPN: " + r.error().message());
    EXPECT_FALSE(r.error().message().starts_with("não foi possível"));
    ASSERT_EQ(t.Logs().size(), 1u);
    EXPECT_TRUE(t.Logs()[0].ends_with(" erro: " + s.LastError));
    EXPECT_TRUE(fake.tmpEmpty());
}

// Checks the last three parts of the path, OpenVPN/bin and the platform's file name, which is the
// layout below the program folder. What lies above them depends on the fake's temporary folder.
TEST(TunnelFake, FindOpenVPNPrefersProgramFiles) {
    FakeOpenVPN fake("");
    const auto p = findOpenVPN();
    ASSERT_TRUE(p);
    const fs::path found(*p);
    EXPECT_EQ(found.filename(), platform::openvpnFileName()) << *p;
    EXPECT_EQ(found.parent_path().filename(), "bin") << *p;
    EXPECT_EQ(found.parent_path().parent_path().filename(), "OpenVPN") << *p;
}

// A refused Connect must leave the running connection as it was: the gateway stays "gw" and the
// log is the same before and after. The fake's script sends nothing after "up", so the two copies
// of the log can be compared exactly.
TEST(TunnelFake, SecondConnectIsRefusedWhileRunning) {
    FakeOpenVPN fake("call\nexpect hold release\nsend >LOG:1,I,up\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"u", "p", ""}, false));
    ASSERT_TRUE(waitLog(t, " up"));
    const auto before = t.Logs();
    const auto r = t.Connect("other", kProfile, {"u2", "p2", ""}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "já existe uma conexão ativa");
    EXPECT_EQ(t.Status().Gateway, "gw");
    EXPECT_EQ(t.Logs(), before);
    t.Disconnect();
}

TEST(TunnelFake, OverlappingConnectsStartOneProcess) {
    FakeOpenVPN fake("call\n");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Tunnel t;
        // Releases both threads together so that their Connect calls overlap. Which of them wins
        // is left open; the checks below accept either.
        test::StartGate gate(2);
        Result<void> r1, r2;
        std::thread a([&] {
            gate.arriveAndWait();
            r1 = t.Connect("a", kProfile, {"u", "p", ""}, false);
        });
        std::thread b([&] {
            gate.arriveAndWait();
            r2 = t.Connect("b", kProfile, {"u", "p", ""}, false);
        });
        a.join();
        b.join();
        const auto said = [](const Result<void>& r) {
            return r ? std::string("started") : r.error().message();
        };
        // Exactly one of the two must have started: has_value() being equal would mean two
        // successes or two refusals. The loser gets the same message as a Connect made during an
        // established connection.
        ASSERT_NE(r1.has_value(), r2.has_value())
            << "a: " << said(r1) << "\nb: " << said(r2) << "\n"
            << test::dumpLogs(t) << "\nfake's record:\n"
            << fake.record();
        const auto& refused = r1 ? r2 : r1;
        EXPECT_EQ(refused.error().message(), "já existe uma conexão ativa");
        // Stopping politely needs the management connection.
        ASSERT_TRUE(waitFor(
            [&] { return fake.recordLines("recv hold release").size() > std::size_t(round); }));
        t.Disconnect();
        EXPECT_EQ(t.Status().State, tunnel::State::Idle);
    }
    // The record runs on through the rounds and a started process adds one "--config" argument, so
    // five rounds must give five. A second process started in some round would show as a sixth.
    EXPECT_EQ(fake.recordLines("arg --config").size(), 5u);
}

// One Tunnel serves three connections in a row. Disconnect must leave nothing that makes the next
// Connect take the old one for still active.
TEST(TunnelFake, ReconnectAfterEndReusesTunnel) {
    FakeOpenVPN fake(
        "call\nexpect hold release\nsend >STATE:1,CONNECTED,SUCCESS,1.2.3.4,5.6.7.8\n");
    Tunnel t;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(t.Connect("gw", kProfile, {"u", "p", ""}, false));
        ASSERT_TRUE(waitState(t, tunnel::State::Connected));
        t.Disconnect();
        EXPECT_EQ(t.Status().State, tunnel::State::Idle);
    }
}

// With "ignore-term" the fake records the stop but keeps running, so Disconnect has to end the
// process by force once its eight seconds of patience are over. The result is still Idle and a
// removed folder, as after a polite stop.
TEST(TunnelFake, IgnoredSigtermIsForcedAfterEightSeconds) {
    FakeOpenVPN fake(
        "call\n"
        "ignore-term\n"
        "expect hold release\n"
        "send >STATE:1,CONNECTED,SUCCESS,1.2.3.4,5.6.7.8\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"u", "p", ""}, false));
    ASSERT_TRUE(waitState(t, tunnel::State::Connected));
    const auto start = std::chrono::steady_clock::now();
    t.Disconnect();
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that OpenVPN got its full time to stop, less 100 ms for clock
    // differences. The upper one leaves six seconds for the forced end on a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(7900));
    EXPECT_LT(took, std::chrono::seconds(14));
    EXPECT_EQ(t.Status().State, tunnel::State::Idle);
    EXPECT_TRUE(fake.recorded("recv signal SIGTERM"));
    EXPECT_TRUE(fake.tmpEmpty());
}

// A Disconnect while OpenVPN starts: whether it comes before the management connection is there
// or while OpenVPN is about to ask for the credentials, the stop is all that OpenVPN receives
// after it, a late CONNECTED report does not bring the tunnel back up, and the tunnel ends idle
// with OpenVPN gone.
TEST(TunnelFake, DisconnectDuringStartSendsOnlyTheStop) {
    struct Case {
        const char* name;
        std::string script;
        const char* waitFor;  // the record line after which Disconnect is called; "": at once
        std::string sentAfterPassword;
    };
    // In the first row OpenVPN calls after Disconnect has begun: it gets the password and the
    // stop, and the usual opening block is left out. In the second the block has gone out already.
    // What the fake sends then would normally draw a release, the credentials or an error, and
    // must draw nothing.
    const Case cases[] = {
        {"before the management connection", "sleep 500\ncall\n", "", "signal SIGTERM\n"},
        {"before the credentials request",
         "call\n"
         "expect hold release\n"
         "waitfile go\n"
         "send >HOLD:Waiting for hold release:0\n"
         "send >PASSWORD:Need 'Auth' username/password\n"
         "send >PASSWORD:Verification Failed: 'Auth'\n"
         "send >STATE:1700000002,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194,,\n"
         "sleep 300\n",
         "recv hold release", std::string(kBlock) + "signal SIGTERM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenVPN fake(c.script);
        Tunnel t;
        ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "secret", ""}, false));
        if (*c.waitFor != '\0') {
            ASSERT_TRUE(fake.waitRecorded(c.waitFor)) << fake.record();
        }
        const auto start = std::chrono::steady_clock::now();
        // Disconnect blocks until OpenVPN has ended, so it runs on its own thread while this one
        // watches the Disconnecting state.
        std::thread stop([&] { t.Disconnect(); });
        ASSERT_TRUE(waitFor([&] { return t.Status().State == tunnel::State::Disconnecting; }));
        if (*c.waitFor != '\0') {
            // Given only after Disconnecting has been seen, so the script's remaining lines are
            // certain to arrive during the shutdown and not before it.
            fake.go("go");
            ASSERT_TRUE(waitLog(t, "estado CONNECTED informado durante o encerramento; ignorado"))
                << test::dumpLogs(t);
            EXPECT_EQ(t.Status().State, tunnel::State::Disconnecting);
        }
        stop.join();
        // Five seconds is below the eight after which the tunnel uses force, so passing means that
        // the stop command was enough.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
            << "OpenVPN obeyed the stop rather than being forced";
        const auto st = t.Status();
        EXPECT_EQ(st.State, tunnel::State::Idle);
        // The second script also reports a failed verification during the shutdown. It must not
        // surface as an error, since the user had already asked to stop.
        EXPECT_EQ(st.LastError, "");
        const long pid = fake.pid();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(platform::processMark(pid), "") << "OpenVPN is gone";
        const std::string raw = fake.raw();
        ASSERT_GE(raw.size(), 33u) << raw;
        // Position 32 is the line feed after the password's 32 digits. Comparing from there to the
        // end shows that nothing else was sent, before the stop or behind it.
        EXPECT_EQ(raw.substr(32), "\n" + c.sentAfterPassword);
        EXPECT_TRUE(fake.tmpEmpty());
    }
}

// Another local program that calls the management port before OpenVPN does is sent nothing and
// dropped; OpenVPN's own call is taken after it.
TEST(TunnelFake, StrangerOnTheManagementPortGetsNothing) {
    FakeOpenVPN fake("stranger\n" + kUpToConnected);
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "secret", ""}, false));
    // The fake calls only once its stranger has (within 60 s: a program started under Wine on a
    // busy machine can take long).
    ASSERT_TRUE(waitState(t, tunnel::State::Connected, std::chrono::seconds(90)))
        << fake.record() << test::dumpLogs(t);
    EXPECT_TRUE(fake.recorded("stranger connected")) << fake.record();
    // Waits until the stranger has finished before looking for bytes it received; checked earlier,
    // an empty list would prove little. The refusal is logged so that the user can see that
    // another program called.
    ASSERT_TRUE(fake.waitRecorded("stranger done"));
    EXPECT_TRUE(fake.recordLines("stranger recv").empty()) << fake.record();
    EXPECT_TRUE(test::logHas(t, " gerência: uma conexão de outro programa foi recusada"));
    t.Disconnect();
}

// An output line without an end in sight must not fill memory or stall the reader, or OpenVPN
// would block on its own output. It is cut into pieces of 65536 bytes that are logged as separate
// lines, and the line behind it still arrives.
TEST(TunnelFake, OverlongOutputLineKeepsDraining) {
    FakeOpenVPN fake("outlong 200000\nout after the long line\ncall\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"u", "p", ""}, false));
    ASSERT_TRUE(waitLog(t, " after the long line")) << t.Logs().size();
    ASSERT_TRUE(fake.waitRecorded("recv hold release"));
    const auto lines = t.Logs();
    // 200000 bytes make three full pieces and one of 200000 - 196608 = 3392 bytes; with the line
    // after them that is five. The 9 in the sizes below is the prefix that a logged line carries
    // before its text.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].size(), 9u + 65536u);
    EXPECT_EQ(lines[3].size(), 9u + (200000u - 3 * 65536u));
    t.Disconnect();
}

// Runs only in a child process started with TARNLINK_DEBUG=1 by the test below.
TEST(TunnelFake, DebugEchoChild) {
    // In a normal run of the whole suite the switch is off and this test skips itself.
    if (!debugSwitch()) GTEST_SKIP() << "runs only with TARNLINK_DEBUG=1";
    FakeOpenVPN fake("call\nexpect hold release\nsend >LOG:1,I,hello\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"u", "p", ""}, false));
    // With the switch on, lines from the management connection are also logged as received, behind
    // "mgmt< ". The greeting's answer is among them, and the usual log entry for the same message
    // still appears.
    ASSERT_TRUE(waitLog(t, " mgmt< >LOG:1,I,hello"));
    ASSERT_TRUE(waitLog(t, " hello"));
    EXPECT_TRUE(waitLog(t, " mgmt< ENTER PASSWORD:SUCCESS: password is correct"));
    t.Disconnect();
}

TEST(TunnelFake, DebugSwitchEchoesManagementLines) {
    // The variable is set for a separate process, so the other tests in this one go on without the
    // echo.
    test::RunOptions opts;
    opts.env = {{"TARNLINK_DEBUG", "1"}};
    const auto r = test::runProcess(
        {platform::executablePath(), "--gtest_filter=TunnelFake.DebugEchoChild"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The exit code is not enough: a child whose test was skipped also ends with 0. The count of
    // one passed test shows that it really ran with the switch on.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarn::tunnel
