/*
 * Tests for BusBody: build turns key=value words into a <params> XML body, flatten turns such a
 * body back into space-separated pairs, and quote escapes and shortens a value for display. The
 * built body is read back with dxml, so its values are checked independently of flatten.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BusBody.h"
#include "dxml.h"

using vsim::BusBody;

TEST(BusBody, BuildsParamsInTheGivenOrder)
{
    std::string body, error;
    // The body is checked two ways: dxml reads each value by its path, and string positions show
    // that the elements follow the order of the words.
    ASSERT_TRUE(BusBody::build({"onoff=1", "index=0", "mute=0"}, &body, &error)) << error;
    dxml doc(body.c_str());
    EXPECT_EQ(doc.getInt("/params/onoff", -1), 1);
    EXPECT_EQ(doc.getInt("/params/index", -1), 0);
    EXPECT_EQ(doc.getInt("/params/mute", -1), 0);
    EXPECT_LT(body.find("onoff"), body.find("index"));
    EXPECT_LT(body.find("index"), body.find("mute"));
    EXPECT_EQ(BusBody::flatten(body), "onoff=1 index=0 mute=0");
}

TEST(BusBody, NestedKeysAndAwkwardValuesSurviveTheRoundTrip)
{
    std::string body, error;
    // A slash in a key nests elements, so c0/d reads back as /params/c0/d. Flatten quotes values
    // with spaces, markup characters or nothing in them, and leaves plain digits bare.
    ASSERT_TRUE(BusBody::build({"c0/d=9876543", "c0/a=1", "text=a <b> & \"c\"", "time=2024-02-29 13:05:09", "empty="},
                               &body, &error))
        << error;
    dxml doc(body.c_str());
    EXPECT_STREQ(doc.getText("/params/text"), "a <b> & \"c\"");
    EXPECT_EQ(doc.getInt("/params/c0/d", 0), 9876543);
    EXPECT_EQ(BusBody::flatten(body),
              "c0/d=9876543 c0/a=1 text=\"a <b> & \\\"c\\\"\" time=\"2024-02-29 13:05:09\" empty=\"\"");
}

TEST(BusBody, NoPairsGiveAnEmptyBody)
{
    // The body starts as "stale", so the test shows that build replaces its output rather than
    // appending to it.
    std::string body = "stale", error;
    ASSERT_TRUE(BusBody::build({}, &body, &error));
    EXPECT_EQ(body, "");
    EXPECT_EQ(BusBody::flatten(""), "");
}

TEST(BusBody, RefusesWordsThatAreNoKeyValuePair)
{
    // Each bad word comes after a valid pair, so one bad word fails the whole list. The words have
    // no '=', an empty key, a leading digit, an empty or doubled slash segment, a space or '<' in
    // the key, or a segment that starts with a digit.
    const char* words[] = {"onoff", "=1", "1a=2", "a//b=1", "/a=1", "a/=1", "a b=1", "a<b=1", "c0/1=2"};
    for (const char* w : words) {
        std::string body = "stale", error;
        EXPECT_FALSE(BusBody::build({"led=1", w}, &body, &error)) << w;
        EXPECT_FALSE(error.empty()) << w;
    }
}

TEST(BusBody, FlattenShowsTextThatIsNoXmlQuoted)
{
    // Text that does not parse, including markup that is never closed, comes back as one quoted
    // string. An empty <params/> flattens to nothing.
    EXPECT_EQ(BusBody::flatten("not xml"), "\"not xml\"");
    EXPECT_EQ(BusBody::flatten("<params><a>1</a>"), "\"<params><a>1</a>\"");
    EXPECT_EQ(BusBody::flatten("<params><a>say \"hi\"</a></params>"), "a=\"say \\\"hi\\\"\"");
    EXPECT_EQ(BusBody::flatten("<params/>"), "");
}

TEST(BusBody, QuoteEscapesAndCuts)
{
    EXPECT_EQ(BusBody::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // Control bytes show as C escapes or \x hex. The second argument cuts the value to that many
    // characters and marks the cut with "...". A value of exactly that length is not marked.
    EXPECT_EQ(BusBody::quote(std::string("\x01\t\r\x7f", 4)), "\"\\x01\\t\\r\\x7f\"");
    EXPECT_EQ(BusBody::quote("abcdef", 3), "\"abc...\"");
    EXPECT_EQ(BusBody::quote("abc", 3), "\"abc\"");
}
