// The bus protocol as the simulation side writes it: endpoints, paths, and the exact
// form of requests and answers.

#include "BusProto.h"

#include <gtest/gtest.h>

#include <string>

using namespace vsim;

// The lookup matches by plain string prefix, so "/uiextra" falls to /ui's port 9801. Case counts,
// so "/UI/key" has no endpoint, and neither "/" nor "" matches any entry.
TEST(BusProto, EndpointOfAPathIsTheFirstPrefixInTheTable)
{
    struct Case {
        const char* path;
        int port;  // -1: none
    } cases[] = {
        {"/ui/key/open", 9801}, {"/control/led", 9804}, {"/talk", 9800},     {"/uiextra", 9801},
        {"/security/io", 9830}, {"/exApp/io", 9850},    {"/face/x", 9861},   {"/settings/a", 9833},
        {"/nowhere/x", -1},     {"/", -1},              {"", -1},            {"/UI/key", -1},
    };
    for (const Case& c : cases) {
        const bus::Endpoint* e = bus::endpoint_of(c.path);
        EXPECT_EQ(e ? e->port : -1, c.port) << c.path;
    }
}

TEST(BusProto, EndpointsByNameAndPort)
{
    // endpoint_named wants the whole name exactly: a path below it or a cut-short name gives null.
    ASSERT_NE(bus::endpoint_named("/control"), nullptr);
    EXPECT_EQ(bus::endpoint_named("/control")->port, 9804);
    EXPECT_EQ(bus::endpoint_named("/control/led"), nullptr);
    EXPECT_EQ(bus::endpoint_named("/contro"), nullptr);
    ASSERT_NE(bus::endpoint_at(9850), nullptr);
    EXPECT_STREQ(bus::endpoint_at(9850)->path, "/exApp");
    EXPECT_EQ(bus::endpoint_at(9806), nullptr);
    // Every endpoint is found again by its name and its port.
    for (const bus::Endpoint& e : bus::ENDPOINTS) {
        // Each table entry must come back as the same object, by address, from all three lookups.
        EXPECT_EQ(bus::endpoint_named(e.path), &e);
        EXPECT_EQ(bus::endpoint_at(e.port), &e);
        EXPECT_EQ(bus::endpoint_of(std::string(e.path) + "/x"), &e);
    }
}

TEST(BusProto, PathsBelowAnEndpoint)
{
    // Dereferenced without a check, so the table must hold "/ui".
    const bus::Endpoint& ui = *bus::endpoint_named("/ui");
    struct Case {
        const char* path;
        bool below;
    } cases[] = {
        {"/ui/w350/key", true}, {"/ui/x", true}, {"/ui", false}, {"/ui/", false},
        {"/uiextra", false},    {"/uix/key", false}, {"/talk/x", false}, {"ui/x", false},
    };
    // below is stricter than endpoint_of: it needs "/ui/" followed by at least one more character.
    // So "/ui", "/ui/", "/uiextra" and the relative "ui/x" are all outside.
    for (const Case& c : cases)
        EXPECT_EQ(bus::below(ui, c.path), c.below) << c.path;
}

// A valid path starts with '/', holds no space, control byte or DEL, and has at most 127
// characters: "/" plus 126 'a' passes, one more fails.
TEST(BusProto, ValidPaths)
{
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"/control/led", true},
        {"/", true},
        {"control/led", false},
        {"", false},
        {"/control/ led", false},
        {"/control/\x01", false},
        {"/control/\x7f", false},
        {"/" + std::string(126, 'a'), true},
        {"/" + std::string(127, 'a'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bus::valid_path(c.path), c.ok) << c.path;
}

// The status text is always "OK", even for code 400, and an empty body still ends with the blank
// line.
TEST(BusProto, RequestAndAnswerText)
{
    EXPECT_EQ(bus::request("/control/led", "<params><led>1</led></params>"),
              "POST /control/led MSG/1.0\r\n\r\n<params><led>1</led></params>");
    EXPECT_EQ(bus::request("/ui/x", ""), "POST /ui/x MSG/1.0\r\n\r\n");
    EXPECT_EQ(bus::answer(200, ""), "MSG/1.0 200 OK\r\n\r\n");
    EXPECT_EQ(bus::answer(400, "<params/>"), "MSG/1.0 400 OK\r\n\r\n<params/>");
}

TEST(BusProto, SplitAtTheFirstBlankLine)
{
    // Only the first CRLF CRLF separates head from body; later blank lines stay in the body.
    bus::Split s = bus::split("POST /a MSG/1.0\r\n\r\nx\r\n\r\ny");
    EXPECT_EQ(s.head, "POST /a MSG/1.0");
    EXPECT_TRUE(s.has_body);
    EXPECT_EQ(s.body, "x\r\n\r\ny");
    // A separator followed by nothing still counts as a body, which tells it apart from a missing
    // separator.
    s = bus::split("POST /a MSG/1.0\r\n\r\n");
    EXPECT_TRUE(s.has_body);
    EXPECT_EQ(s.body, "");
    // Bare LF LF is no separator, so the whole text becomes the head.
    s = bus::split("POST /a MSG/1.0\n\nx");
    EXPECT_FALSE(s.has_body);
    EXPECT_EQ(s.head, "POST /a MSG/1.0\n\nx");
}

// Only "MSG/1.0", one space, digits, one space, "OK" is accepted. Signs, extra spaces, other
// reason text and numbers too large for an int are refused.
TEST(BusProto, OnlyTheExactStatusLineIsAnAnswer)
{
    struct Case {
        const char* head;
        int code;  // -1: not an answer
    } cases[] = {
        {"MSG/1.0 200 OK", 200},
        {"MSG/1.0 400 OK", 400},
        {"MSG/1.0 503 OK", 503},
        {"MSG/1.0 200 Busy", -1},
        {"MSG/1.1 200 OK", -1},
        {"MSG/1.0  200 OK", -1},
        {"MSG/1.0 200 OK ", -1},
        {"MSG/1.0 200 OK extra", -1},
        {" MSG/1.0 200 OK", -1},
        {"MSG/1.0 -7 OK", -1},
        {"MSG/1.0 +7 OK", -1},
        {"MSG/1.0 abc OK", -1},
        {"MSG/1.0 9999999999 OK", -1},
        {"MSG/1.0 200", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        // code is read only when answer_head succeeds, so an unset out-value is never compared.
        int code = -1;
        bool ok = bus::answer_head(c.head, &code);
        EXPECT_EQ(ok ? code : -1, c.code) << c.head;
    }
}

TEST(BusProto, OnlyTheExactRequestLineIsARequest)
{
    EXPECT_TRUE(bus::request_head("POST /ui/x MSG/1.0", "/ui/x"));
    EXPECT_FALSE(bus::request_head("POST /ui/x MSG/1.1", "/ui/x"));
    EXPECT_FALSE(bus::request_head("POST  /ui/x MSG/1.0", "/ui/x"));
    EXPECT_FALSE(bus::request_head("POST /ui/x MSG/1.0 more", "/ui/x"));
    EXPECT_FALSE(bus::request_head("post /ui/x MSG/1.0", "/ui/x"));
    // A trailing CRLF fails, so the head must be passed without its line end, as split leaves it.
    EXPECT_FALSE(bus::request_head("POST /ui/x MSG/1.0\r\n", "/ui/x"));
}
