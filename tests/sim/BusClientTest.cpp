// The simulation side's bus requester: it finds the port from the protocol's endpoint
// table, writes the request as the protocol does and takes only answers in the
// protocol's form. Each test runs in a sandbox of its own.

#include "BusClient.h"

#include <string>
#include <vector>

#include "BusPeer.h"
#include "vsim_test.h"

// The client picks the port from the path's first segment: here /face goes to 9861 and /ui to
// 9801, where the two peers listen.
TEST(BusClient, RequestReachesThePathsEndpointInTheProtocolsForm)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        vsim::BusPeer face(9861), ui(9801);
        ASSERT_TRUE(face.ok() && ui.ok());
        // request returns the peer's status code, and answer() keeps the body, whether there was
        // one, and the whole datagram.
        face.set_answer(201, "<params><a>1</a></params>");
        vsim::BusClient client;
        EXPECT_EQ(client.request("/face/detect", "<params><id>7</id></params>"), 201);
        EXPECT_EQ(client.answer().body, "<params><a>1</a></params>");
        EXPECT_TRUE(client.answer().has_body);
        EXPECT_EQ(client.answer().raw, "MSG/1.0 201 OK\r\n\r\n<params><a>1</a></params>");
        // The ui peer has no answer set, so it replies 200 with an empty body.
        EXPECT_EQ(client.request("/ui/x", ""), 200);
        EXPECT_EQ(client.answer().body, "");
        // A path that only begins with an endpoint's letters goes to that endpoint, whose
        // application has no handler for it.
        EXPECT_EQ(client.request("/uix", ""), 400);

        // messages() records each datagram as received: "POST path MSG/1.0", a blank line, then
        // the body.
        std::vector<vsim::BusMessage> got = face.messages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].raw, "POST /face/detect MSG/1.0\r\n\r\n<params><id>7</id></params>");
        got = ui.messages();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].raw, "POST /ui/x MSG/1.0\r\n\r\n");
        EXPECT_EQ(got[1].raw, "POST /uix MSG/1.0\r\n\r\n");
        // Only the ui peer counts a rejected request: the /uix one its application had no handler
        // for.
        EXPECT_TRUE(face.rejects().entries().empty());
        EXPECT_EQ(ui.rejects().count(), 1u);
    });
}

TEST(BusClient, RequestsThatCannotGoAndAnswersThatDoNotCome)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        vsim::BusPeer talk(9800);
        ASSERT_TRUE(talk.ok());
        // 100 is the answer timeout in milliseconds, as the text from why(NO_ANSWER) shows.
        vsim::BusClient client(100);
        // These are refused before anything is sent: a path without a leading slash, a path with a
        // space, a path that names no endpoint, and a body that cannot fit in one datagram.
        EXPECT_EQ(client.request("talk/x", ""), vsim::BusClient::BAD_PATH);
        EXPECT_EQ(client.request("/talk/a b", ""), vsim::BusClient::BAD_PATH);
        EXPECT_EQ(client.request("/nowhere/x", ""), vsim::BusClient::NO_ENDPOINT);
        std::string big(vsim::bus::DATAGRAM_MAX, 'x');
        EXPECT_EQ(client.request("/talk/x", big), vsim::BusClient::TOO_LONG);
        EXPECT_TRUE(talk.messages().empty()) << "nothing may have been sent";
        EXPECT_EQ(client.why(vsim::BusClient::NO_ENDPOINT), "the path names no bus endpoint");

        // A silent peer receives the request but never answers, so the client gives up after its
        // timeout.
        talk.set_silent(true);
        EXPECT_EQ(client.request("/talk/x", ""), vsim::BusClient::NO_ANSWER);
        EXPECT_EQ(client.why(vsim::BusClient::NO_ANSWER), "no answer within 100 ms");
        // Nobody at all at the endpoint.
        EXPECT_EQ(client.request("/media/x", ""), vsim::BusClient::NO_ANSWER);
    });
}

TEST(BusClient, OnlyAnswersInTheProtocolsFormAreTaken)
{
    // why holds a piece of the text that why(MALFORMED) must contain, and is checked only when the
    // result is MALFORMED.
    struct Case {
        std::string answer;
        int result;
        const char* why;  // for MALFORMED
    } cases[] = {
        {"MSG/1.0 200 OK\r\n\r\n", 200, ""},
        {"MSG/1.0 400 OK\r\n\r\n", 400, ""},
        {"MSG/1.0 200 OK\r\n\r\n<params><x>1</x></params>", 200, ""},
        {"MSG/1.0 200 OK", vsim::BusClient::MALFORMED, "no blank line after the status line"},
        {"MSG/1.0 200 OK\r\n", vsim::BusClient::MALFORMED, "the status line \"MSG/1.0 200 OK\\r\\n\""},
        {"MSG/1.0 200 Busy\r\n\r\n", vsim::BusClient::MALFORMED, "the status line \"MSG/1.0 200 Busy\""},
        {"ANY 201 WORDS\r\n\r\n", vsim::BusClient::MALFORMED, "the status line"},
        {"MSG/1.0 abc OK\r\n\r\n", vsim::BusClient::MALFORMED, "the status line"},
        {"MSG/1.0 -7 OK\r\n\r\n", vsim::BusClient::MALFORMED, "the status line"},
        {"MSG/1.0 200 OK\r\n\r\nnot xml", vsim::BusClient::MALFORMED, "the body is not XML"},
        {"MSG/1.0 200 OK\r\n\r\n<sys/>", vsim::BusClient::MALFORMED, "root element is <sys>"},
    };
    vsim_run(vsim::Options(), [&](vsim::Sandbox&) {
        vsim::BusPeer security(9830);
        ASSERT_TRUE(security.ok());
        vsim::BusClient client;
        // One client serves every case. A taken answer needs a status line of MSG/1.0, a
        // non-negative number and OK, then a blank line, then a body that is empty or XML with a
        // params root. answer().raw keeps the datagram even when it is refused.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.answer);
            security.set_raw_answer(c.answer);
            int rc = client.request("/security/io", "<params/>");
            EXPECT_EQ(rc, c.result);
            EXPECT_EQ(client.answer().raw, c.answer);
            if (rc == vsim::BusClient::MALFORMED) {
                EXPECT_NE(client.why(rc).find(c.why), std::string::npos) << client.why(rc);
            }
        }
    });
}
