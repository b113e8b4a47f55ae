/*
 * Tests for the dxml document class, which the assertions show wraps TinyXML. Each test builds a
 * dxml from a text, from the empty constructor or from a file. It then checks path reads (getText,
 * getInt), path writes (setText, setInt), the tab-indented print from data() and saving and
 * loading files. Paths are slash-separated element names that start at the document's top-level
 * elements; empty pieces are dropped and paths longer than PATH_MAX_LEN are refused. Documents
 * nested past DEPTH_MAX are refused whole, and the static dxml::depth text scan is compared
 * against the tree TinyXML builds. Tests share no state; their temporary files carry the process
 * id in their names.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "Posix.h"
#include "dxml.h"

namespace {

// Wraps a fragment in a params element so that every case can be read through /params/led, even
// one whose fragment holds no led element.
std::string body_with_led(const char* inner)
{
    return std::string("<params>") + inner + "</params>";
}

std::string temp_path(const char* name)
{
    // TMPDIR is used only when it is set and non-empty, otherwise /tmp. The process id in the name
    // keeps parallel runs of the test binary from sharing a file.
    const char* dir = getenv("TMPDIR");
    return std::string(dir && dir[0] ? dir : "/tmp") + "/dxmlTest." + std::to_string(getpid()) + "." + name;
}

// A path of exactly `length` characters that names nested elements "a".
std::string long_path(size_t length)
{
    std::string path;
    // Each "/a" adds two characters. For an odd length, one trailing slash fills the last
    // character, and the path walk skips it as an empty piece. Example: length 5 gives "/a/a",
    // then 4 < 5 appends "/" for "/a/a/".
    while (path.size() + 2 <= length)
        path += "/a";
    if (path.size() < length)
        path += "/";
    return path;
}

} // namespace

TEST(dxml, getIntConvertsTheLeafText)
{
    // Each row gives the params body and the expected getInt("/params/led", -99). The rows show
    // that leading spaces, a sign and digits are read up to the first non-digit, and that values
    // are clamped to the int range. A present text without digits gives 0, while a missing text or
    // a missing element gives the default.
    struct Case {
        const char* inner;
        int expected;
    } cases[] = {
        {"<led>7</led>", 7},
        {"<led>abc</led>", 0},        // a text without digits is 0, not the default
        {"<led></led>", -99},         // no child: the default
        {"<led/>", -99},
        {"<onoff>1</onoff>", -99},    // no led element at all
        {"<led> 12x</led>", 12},
        {"<led>-40</led>", -40},
        {"<led>+3</led>", 3},
        {"<led>99999999999</led>", 2147483647},
        {"<led>-99999999999</led>", -2147483647 - 1},
    };
    for (const Case& c : cases) {
        dxml doc(body_with_led(c.inner).c_str());
        // A fresh document for each row means no row sees what an earlier row parsed. The streamed
        // fragment names the failing row.
        EXPECT_EQ(doc.getInt("/params/led", -99), c.expected) << c.inner;
    }
}

TEST(dxml, getTextReturnsTheFirstChildValue)
{
    dxml doc("<params><led>7</led><onoff>0</onoff></params>");
    ASSERT_NE(doc.getText("/params/led"), nullptr);
    EXPECT_STREQ(doc.getText("/params/led"), "7");
    // The first child of params is the led element, whose value is its tag name.
    EXPECT_STREQ(doc.getText("/params"), "led");
    // A missing last piece and a wrong first piece both give nullptr without a default. With a
    // default, that pointer comes back instead, while a present element still returns its own text
    // even when that text is "0".
    EXPECT_EQ(doc.getText("/params/none"), nullptr);
    EXPECT_EQ(doc.getText("/sys/led"), nullptr);
    EXPECT_STREQ(doc.getText("/params/none", "dflt"), "dflt");
    EXPECT_STREQ(doc.getText("/params/onoff", "dflt"), "0");
}

TEST(dxml, emptyPiecesOfAPathAreSkipped)
{
    dxml doc("<params><led>5</led><a><b>6</b></a></params>");
    // The spellings differ only in leading, doubled and trailing slashes. These make empty pieces
    // that the walk drops, so each one reaches the same led element.
    const char* led_paths[] = {"/params/led", "params/led", "//params//led", "/params/led/", "params///led//"};
    for (const char* p : led_paths)
        EXPECT_EQ(doc.getInt(p, -1), 5) << p;
    EXPECT_EQ(doc.getInt("/params/a/b", -1), 6);
    // Pieces match only direct children. b lies under a, not under params, and a is not a
    // top-level element, so both reads fall back to -1.
    EXPECT_EQ(doc.getInt("/params/b", -1), -1);
    EXPECT_EQ(doc.getInt("/a/b", -1), -1);
}

TEST(dxml, pathsWithoutAPieceNeitherResolveNorCreate)
{
    // Each of these splits into empty pieces only. Reads give nullptr or the default, and writes
    // return -1.
    const char* paths[] = {"", "/", "///", "////////"};
    for (const char* p : paths) {
        dxml doc("<params><led>5</led></params>");
        EXPECT_EQ(doc.getText(p), nullptr) << '"' << p << '"';
        EXPECT_EQ(doc.getInt(p, 3), 3) << '"' << p << '"';
        EXPECT_EQ(doc.setInt(p, 1), -1) << '"' << p << '"';
        EXPECT_EQ(doc.setText(p, "x"), -1) << '"' << p << '"';
        // The print must stay the same byte for byte, which shows that a refused set created
        // nothing. A new document per path keeps one refusal from hiding another.
        EXPECT_STREQ(doc.data(), "<params>\n\t<led>5</led>\n</params>\n") << '"' << p << '"';
    }
}

TEST(dxml, nullArgumentsAreRefused)
{
    // A default-constructed document prints as the empty string. Each null path or text must come
    // back with the method's failure value (nullptr, the passed default, -1 or false) and leave
    // the document empty.
    dxml doc;
    EXPECT_EQ(doc.getText(nullptr), nullptr);
    EXPECT_EQ(doc.getInt(nullptr, 8), 8);
    EXPECT_EQ(doc.setText(nullptr, "x"), -1);
    EXPECT_EQ(doc.setText("/params/a", nullptr), -1);
    EXPECT_EQ(doc.setInt(nullptr, 1), -1);
    EXPECT_FALSE(doc.loadFile(nullptr));
    EXPECT_FALSE(doc.saveFile(nullptr));
    EXPECT_STREQ(doc.data(), "");
}

TEST(dxml, setIntOnAnEmptyDocumentPrintsThreeLines)
{
    dxml doc;
    EXPECT_STREQ(doc.data(), "");
    // setInt returns 0 on success and creates both the params root and the ok child, since neither
    // existed.
    ASSERT_EQ(doc.setInt("/params/ok", 1), 0);
    EXPECT_STREQ(doc.data(), "<params>\n\t<ok>1</ok>\n</params>\n");
    // The printer is emptied on every call, not appended to.
    EXPECT_STREQ(doc.data(), "<params>\n\t<ok>1</ok>\n</params>\n");
}

TEST(dxml, printerIndentsEachLevelWithOneTab)
{
    dxml doc;
    // Three writes share the sys root and two share talk. The expected print shows that later
    // writes append new children after existing ones in call order, with one tab per nesting
    // level.
    ASSERT_EQ(doc.setText("/sys/talk/building", "12"), 0);
    ASSERT_EQ(doc.setInt("/sys/talk/unit", -3), 0);
    ASSERT_EQ(doc.setInt("/sys/switch", 0), 0);
    EXPECT_STREQ(doc.data(),
                 "<sys>\n"
                 "\t<talk>\n"
                 "\t\t<building>12</building>\n"
                 "\t\t<unit>-3</unit>\n"
                 "\t</talk>\n"
                 "\t<switch>0</switch>\n"
                 "</sys>\n");

    // An empty element read from text prints in TinyXML's self-closing form, with a space before
    // the slash.
    dxml parsed("<params><a/><b>1</b></params>");
    EXPECT_STREQ(parsed.data(), "<params>\n\t<a />\n\t<b>1</b>\n</params>\n");
}

TEST(dxml, setReplacesAllChildrenAndReusesTheFirstElement)
{
    dxml doc;
    ASSERT_EQ(doc.setText("/params/name", "first"), 0);
    // Writing the same path twice leaves a single name element: the second set replaces its text
    // rather than adding a sibling.
    ASSERT_EQ(doc.setText("/params/name", "second"), 0);
    EXPECT_STREQ(doc.getText("/params/name"), "second");
    EXPECT_STREQ(doc.data(), "<params>\n\t<name>second</name>\n</params>\n");

    // An element with nested children becomes a leaf; a duplicate name keeps the first.
    dxml nested("<params><a><x>1</x><y>2</y></a><a>9</a></params>");
    ASSERT_EQ(nested.setInt("/params/a", 4), 0);
    // The first a loses both x and y and holds only 4. The second a, which the path never reached,
    // keeps its 9.
    EXPECT_STREQ(nested.data(), "<params>\n\t<a>4</a>\n\t<a>9</a>\n</params>\n");
}

TEST(dxml, setOnAnotherRootAddsASecondTopLevelElement)
{
    dxml doc("<sys><x>1</x></sys>");
    // There is no top-level params, so the set adds one after sys rather than under it. Reads of
    // either root still resolve in the resulting two-root document.
    ASSERT_EQ(doc.setInt("/params/a", 2), 0);
    EXPECT_STREQ(doc.data(), "<sys>\n\t<x>1</x>\n</sys>\n<params>\n\t<a>2</a>\n</params>\n");
    EXPECT_EQ(doc.getInt("/sys/x", -1), 1);
    EXPECT_EQ(doc.getInt("/params/a", -1), 2);
}

TEST(dxml, onlyElementsMatchAPiece)
{
    // A comment or a text whose value reads like the piece is not the element.
    dxml commented("<params><!--led--><led>7</led></params>");
    EXPECT_EQ(commented.getInt("/params/led", -1), 7);

    dxml text("<params>led</params>");
    // The text node "led" is not an element, so the read fails. The set then adds a real led
    // element beside that text, and the read finds it.
    EXPECT_EQ(text.getText("/params/led"), nullptr);
    ASSERT_EQ(text.setText("/params/led", "1"), 0);
    EXPECT_STREQ(text.getText("/params/led"), "1");
    EXPECT_NE(strstr(text.data(), "<led>1</led>"), nullptr) << text.data();
}

TEST(dxml, textIsEscapedAndBytesArePassedThrough)
{
    dxml doc;
    // The value holds every character that needs escaping in XML text. The first check shows only
    // that a raw less-than does not reach the print; re-parsing the print must give back the exact
    // original string.
    ASSERT_EQ(doc.setText("/params/t", "a<b&c>\"d\""), 0);
    std::string printed = doc.data();
    EXPECT_EQ(printed.find("a<b"), std::string::npos) << printed;
    dxml back(printed.c_str());
    EXPECT_STREQ(back.getText("/params/t"), "a<b&c>\"d\"");

    // Legacy encoding: bytes above 0x7F are neither decoded nor checked.
    dxml raw("<params><n>\xE4\xF6 \xC3\xA4</n></params>");
    EXPECT_STREQ(raw.getText("/params/n"), "\xE4\xF6 \xC3\xA4");
}

TEST(dxml, bodiesThatAreNotXmlGiveDefaults)
{
    // Null, empty, plain text, broken markup and a lone end tag. None of them yields an element,
    // so each read takes the default or nullptr.
    const char* bodies[] = {nullptr, "", "hello", "<<<", "</params>"};
    for (const char* b : bodies) {
        dxml doc(b);
        EXPECT_EQ(doc.getInt("/params/led", 42), 42) << (b ? b : "(null)");
        EXPECT_EQ(doc.getText("/params/led"), nullptr) << (b ? b : "(null)");
    }
    // A leading XML declaration and the surrounding whitespace must not hide the params root.
    dxml declared("<?xml version=\"1.0\"?>\n<params>\n\t<led>3</led>\n</params>\n");
    EXPECT_EQ(declared.getInt("/params/led", 42), 3);
}

TEST(dxml, pathLengthLimit)
{
    // The size check pins PATH_MAX_LEN at 511 characters, and a path of exactly that size must be
    // accepted by both set and get.
    std::string ok = long_path(dxml::PATH_MAX_LEN);
    ASSERT_EQ(ok.size(), 511u);
    dxml doc;
    ASSERT_EQ(doc.setInt(ok.c_str(), 5), 0);
    EXPECT_EQ(doc.getInt(ok.c_str(), -1), 5);

    // One more character is refused, even when the path would resolve without it.
    std::string over = ok + "/";
    ASSERT_EQ(over.size(), 512u);
    EXPECT_EQ(doc.getText(over.c_str()), nullptr);
    EXPECT_EQ(doc.getInt(over.c_str(), -1), -1);
    EXPECT_EQ(doc.setInt(over.c_str(), 6), -1);
    // The earlier value is unchanged, so the refused setInt wrote nothing.
    EXPECT_EQ(doc.getInt(ok.c_str(), -1), 5);

    // A path far past the limit, with no slash at all, must be refused by both the write and the
    // read.
    std::string huge(100000, 'p');
    EXPECT_EQ(doc.setText(huge.c_str(), "x"), -1);
    EXPECT_EQ(doc.getText(huge.c_str()), nullptr);
}

TEST(dxml, saveAndLoadRoundTrip)
{
    std::string path = temp_path("round.xml");
    dxml out;
    ASSERT_EQ(out.setText("/sys/talk/server", "192.168.1.10"), 0);
    ASSERT_EQ(out.setInt("/sys/talk/unit", 7), 0);
    ASSERT_TRUE(out.saveFile(path.c_str()));

    // The file printer indents with four spaces.
    std::string file;
    vsim::read_file(path, &file);
    // Each target starts with a newline, so it only matches at the start of a line. The file has
    // four spaces before talk and eight before unit, unlike the tabs of data().
    EXPECT_NE(file.find("\n    <talk>"), std::string::npos) << file;
    EXPECT_NE(file.find("\n        <unit>7</unit>"), std::string::npos) << file;

    dxml in;
    ASSERT_TRUE(in.loadFile(path.c_str()));
    EXPECT_STREQ(in.getText("/sys/talk/server"), "192.168.1.10");
    EXPECT_EQ(in.getInt("/sys/talk/unit", -1), 7);
    unlink(path.c_str());

    // Writing into a directory that does not exist must make saveFile return false.
    EXPECT_FALSE(out.saveFile("/nonexistent-dir-of-dxml-test/x.xml"));
}

TEST(dxml, failedLoadNeverKeepsThePreviousDocument)
{
    std::string good = temp_path("good.xml");
    std::string bad = temp_path("bad.xml");
    {
        dxml w("<sys><a>1</a></sys>");
        ASSERT_TRUE(w.saveFile(good.c_str()));
        FILE* f = fopen(bad.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("<sys><b>2</b><<<", f);
        fclose(f);
    }

    dxml doc("<params><led>1</led></params>");
    // A load that fails because the file is missing must also drop the document parsed by the
    // constructor. Both the print and the old led read become empty.
    EXPECT_FALSE(doc.loadFile(temp_path("missing.xml").c_str()));
    EXPECT_STREQ(doc.data(), "");
    EXPECT_EQ(doc.getInt("/params/led", -1), -1);

    ASSERT_TRUE(doc.loadFile(good.c_str()));
    EXPECT_EQ(doc.getInt("/sys/a", -1), 1);
    // The bad file starts well-formed but ends in broken markup. Its failed load must also drop
    // the sys tree from the previous good load, not keep or merge it.
    EXPECT_FALSE(doc.loadFile(bad.c_str()));
    EXPECT_EQ(doc.getInt("/sys/a", -1), -1);
    unlink(good.c_str());
    unlink(bad.c_str());
}

TEST(dxml, documentsOnDifferentThreadsStayIndependent)
{
    const int threads = 8;
    const int rounds = 2000;
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        // Each thread owns its dxml and writes under a root named by its index, cycling through 16
        // keys so later rounds overwrite earlier ones. wrong[t] is touched only by thread t, so
        // the vector needs no lock.
        pool.emplace_back([t, &wrong] {
            dxml doc;
            std::string base = "/root" + std::to_string(t) + "/level" + std::to_string(t);
            for (int i = 0; i < rounds; i++) {
                std::string path = base + "/k" + std::to_string(i % 16);
                if (doc.setInt(path.c_str(), i) != 0 || doc.getInt(path.c_str(), -1) != i)
                    wrong[t]++;
            }
            // A path this document never wrote must not resolve here. For the last thread it is
            // exactly the first thread's /root0/level0/k0.
            std::string other = "/root" + std::to_string((t + 1) % threads) + "/level0/k0";
            if (doc.getText(other.c_str()) != nullptr)
                wrong[t]++;
        });
    }
    for (std::thread& th : pool)
        th.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

namespace {

// Wraps inner in the given number of nested a elements, so led sits levels + 1 deep. For example,
// nested(2) gives <a><a><led>1</led></a></a>.
std::string nested(int levels, const std::string& inner = "<led>1</led>")
{
    std::string text;
    for (int i = 0; i < levels; i++)
        text += "<a>";
    text += inner;
    for (int i = 0; i < levels; i++)
        text += "</a>";
    return text;
}

// Documents whose elements nest one level deeper than the bound, each hiding the
// nesting behind a construct that a plain look for tags would read otherwise than
// the parser does.
std::vector<std::string> hidden_nesting()
{
    // opens is DEPTH_MAX + 1 unclosed a tags. Each text below places them after a construct that
    // makes a naive tag count misjudge where markup ends.
    const int over = dxml::DEPTH_MAX + 1;
    std::string opens;
    for (int i = 0; i < over; i++)
        opens += "<a>";
    return {
        nested(over),
        // A quoted declaration value holding '>' and the start of a comment.
        "<?xml version=\"a>b<!--\" ?>" + opens + "-->",
        "<?XML version='x>y<![CDATA[' ?>" + opens + "]]>",
        // Character references that the parser reads through the last '#' or 'x'
        // before their ';', past the markup between.
        "<b>&#x<!--x1;" + opens + "--></b>",
        "<b>&#<!--#1;" + opens + "--></b>",
        "<b c=\"&#x\"<!--x1;\">" + opens + "--></b>",
        // Unknown tags end at the first '>', whatever quotes they hold.
        "<!DOCTYPE \">" + opens + "\">",
        "<?pi \">" + opens,
        // Attribute values quoted either way, and unquoted.
        "<b c='\"' d=\"'\">" + opens + "</b>",
        "<b c=x>" + opens + "</b>",
        // End tags above the root change nothing.
        "</x></y>" + opens,
    };
}

}  // namespace

TEST(dxml, documentsNestedBeyondTheBoundAreRefusedWhole)
{
    // nested(DEPTH_MAX - 1) puts led at exactly DEPTH_MAX levels. This is the deepest document
    // that must still load and be readable.
    dxml deepest(nested(dxml::DEPTH_MAX - 1).c_str());
    std::string path;
    for (int i = 0; i < dxml::DEPTH_MAX - 1; i++)
        path += "/a";
    EXPECT_EQ(deepest.getInt((path + "/led").c_str(), -1), 1) << "the bound itself is taken";

    for (const std::string& text : hidden_nesting()) {
        SCOPED_TRACE(text);
        // Only the constructor runs while stderr is captured, so the single line checked is its
        // own refusal message.
        testing::internal::CaptureStderr();
        dxml doc(text.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        // The refusal is whole: the print is empty, and neither an a root nor a b root survives.
        EXPECT_STREQ(doc.data(), "");
        EXPECT_EQ(doc.getText("/a"), nullptr);
        EXPECT_EQ(doc.getText("/b"), nullptr);
        EXPECT_EQ(err, "dxml::dxml nesting too deep\n");
    }
}

// What the parser does not read as elements does not count: comments, CDATA sections,
// unknown tags, attribute values and character references.
TEST(dxml, markupTheParserSkipsDoesNotCount)
{
    std::string deep;
    // deep has DEPTH_MAX + 1 opening tags, enough to pass the bound if they were counted. Each
    // body hides them where the parser builds no elements, so led must still read as 1.
    for (int i = 0; i <= dxml::DEPTH_MAX; i++)
        deep += "<a>";
    const std::string bodies[] = {
        "<params><!--" + deep + "--><led>1</led></params>",
        "<params><![CDATA[" + deep + "]]><led>1</led></params>",
        "<!DOCTYPE x><?pi x?><params><led>1</led></params>",
        "<params x=\"" + deep + "\" y='" + deep + "'><led>1</led></params>",
        "<?xml version=\"" + deep + "\"?><params><led>1</led></params>",
        "<params>&#60;&#x3C;&lt;<led>1</led></params>",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        dxml doc(body.c_str());
        EXPECT_EQ(doc.getInt("/params/led", -1), 1);
    }
}

TEST(dxml, filesNestedBeyondTheBoundAreRefused)
{
    std::string path = temp_path("deep.xml");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // nested(DEPTH_MAX) inside sys puts led at DEPTH_MAX + 2 levels. The load must fail, name the
    // path in its message and empty the document.
    fputs(("<sys><talk><building>3</building></talk>" + nested(dxml::DEPTH_MAX) + "</sys>").c_str(), f);
    fclose(f);
    dxml doc("<params><led>1</led></params>");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(doc.loadFile(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dxml::loadFile " + path + " nesting too deep\n");
    EXPECT_STREQ(doc.data(), "");

    // One level less, the same file loads.
    f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Here sys, DEPTH_MAX - 2 levels of a and then led give exactly DEPTH_MAX levels, so the file
    // must load.
    fputs(("<sys><talk><building>3</building></talk>" + nested(dxml::DEPTH_MAX - 2) + "</sys>").c_str(), f);
    fclose(f);
    ASSERT_TRUE(doc.loadFile(path.c_str()));
    EXPECT_EQ(doc.getInt("/sys/talk/building", -1), 3);
    unlink(path.c_str());
}

namespace {

// Element nesting of a document as TinyXML built it.
int tree_depth(const TiXmlNode* node)
{
    // Counts only element children, so comments, text and declarations add no level. A document
    // with one empty root element gives 1, and the TiXmlDocument itself adds none.
    int deepest = 0;
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) {
        if (c->ToElement() == nullptr)
            continue;
        int d = 1 + tree_depth(c);
        if (d > deepest)
            deepest = d;
    }
    return deepest;
}

}  // namespace

// Texts made of pieces of every construct, in random order (the same every run): the
// depth the scan finds is never below the nesting the parser builds, and equals it for
// well-formed documents.
TEST(dxml, depthScanNeverSeesLessThanTheParserBuilds)
{
    // Fragments of every construct the scan must follow. Many are unterminated, stray quotes or
    // references with no digits, so random joins produce malformed text.
    const char* pieces[] = {
        "<a>", "</a>", "<b/>", "<c d='1'>", "</c>", "<e f=\"x\" g=h>", "</e>", "<!--", "-->", "<![CDATA[",
        "]]>", "<?xml version=\"", "<?XML encoding='", "\"", "'", "?>", ">", "<!X", "<?p", "&#x", "&#",
        "x1;", "#1;", ";", "&#12;", "&#x1F;", "&amp;", "=", " ", "\n", "t", "<", "/>", "</", "<\xE4>",
        "<_u>", "</_u>", "<k l=>",
    };
    const int count = sizeof(pieces) / sizeof(pieces[0]);
    unsigned seed = 12345;
    // A linear congruential generator with a fixed seed, so the 20000 texts are the same every
    // run. The bits above the shift are used because the low bits of such a generator repeat
    // quickly.
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 16) % unsigned(n));
    };
    int taken = 0;
    for (int round = 0; round < 20000; round++) {
        std::string text;
        int length = 1 + next(40);
        for (int i = 0; i < length; i++)
            text += pieces[next(count)];
        int scanned = dxml::depth(text.c_str());
        // Texts the scan already puts past the bound are skipped. Every other text is parsed, and
        // its TinyXML tree must be no deeper than the scan's count.
        if (scanned > dxml::DEPTH_MAX)
            continue;
        taken++;
        TiXmlDocument doc;
        // The legacy encoding takes bytes above 0x7F as they are, as in the earlier byte
        // pass-through test.
        doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
        int built = tree_depth(&doc);
        ASSERT_GE(scanned, built) << text;
    }
    // At least a quarter of the rounds must reach the comparison, so the check cannot pass by
    // skipping nearly everything.
    EXPECT_GT(taken, 5000);

    const char* formed[] = {
        "<params><led>1</led></params>",
        "<?xml version=\"1.0\"?><sys><talk><building>3</building></talk><panel/></sys>",
        "<a><!-- <b><c> --><d x='<e>'><f/></d></a>",
    };
    // Expected depths: params/led is 2, and sys/talk/building is 3, with the declaration adding
    // nothing. In the last text, the tags inside the comment and the attribute do not count,
    // leaving a/d/f at 3.
    const int depths[] = {2, 3, 3};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(dxml::depth(formed[i]), depths[i]) << formed[i];
}
