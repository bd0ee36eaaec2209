/*
 * Fixes the exact bytes of a request: an XML body from toXml, and a target made of the script path
 * and a query. Builder calls collect fields, filters, a parent, records and options for the body,
 * while parameters go into the query, after a uid that the request draws for itself. Further tests
 * cover the target with credentials masked, whether a request changes data, and whether its body
 * texts can be carried as XML. Since the uid differs between requests, the exact query comparisons
 * cut it off first.
 */
#include <Poco/NumberParser.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "edcconnector/VelmoranRequest.h"

using EdcConnector::VelmoranRequest;

namespace
{

const std::string kPath = "/scripts/pelgra.velmoran/webui/dtp.p";
const std::string kHead = "<?xml version='1.0' encoding='UTF-8'?><xmlreq>";

struct BodyCase
{
    const char* label;
    std::function<void(VelmoranRequest&)> build;
    std::string body;   // after kHead
    std::string query;  // after "uid=<n>&", or empty
};

// The query with its leading "uid=<digits>" removed; checks that uid comes first and is a
// non-negative 31-bit decimal number without leading zeros.
std::string queryAfterUid(const VelmoranRequest& request)
{
    const std::string target = request.target();
    const auto question = target.find('?');
    EXPECT_EQ(target.substr(0, question), kPath);
    const std::string query = target.substr(question + 1);
    EXPECT_EQ(query.rfind("uid=", 0), 0u) << query;
    // In "uid=17&name=logout" the '&' is at 6, so the uid is the 2 characters from 4, "17", and
    // "name=logout" is returned. Without an '&' everything after "uid=" is the uid and the result
    // is empty.
    const auto end = query.find('&');
    const std::string uid = query.substr(4, end == std::string::npos ? end : end - 4);
    EXPECT_FALSE(uid.empty());
    EXPECT_TRUE(uid == "0" || uid[0] != '0') << uid;
    // parseUnsigned64 throws on text that is no number, so such a uid fails the test as well.
    EXPECT_LE(Poco::NumberParser::parseUnsigned64(uid), 0x7FFFFFFFu);
    return end == std::string::npos ? "" : query.substr(end + 1);
}

}  // namespace

// The body has an order of its own, whatever order the calls came in: fields, filters, parent,
// records, options. The comparison is strict down to the blank in "<field name='a' >", so a change
// of spacing or quoting in toXml shows up here.
TEST(VelmoranRequestTest, BodyAndQueryAreWrittenExactly)
{
    const BodyCase cases[] = {
        {"query parameters only",
         [](VelmoranRequest& r)
         {
             r.addParameter("name", "logout");
             r.addParameter("session", "S1");
         },
         "</xmlreq>", "name=logout&session=S1"},
        {"fields and filters in order",
         [](VelmoranRequest& r)
         {
             r.addField("protocol-id,CanChangeStudyDesign");
             r.addFilter("EQ", "tavo-enabled", "yes");
             r.addFilter("LOOKUP", "prot-phase", "DEF,EXE,DAT,ANA,FIN");
         },
         "<fields>protocol-id,CanChangeStudyDesign</fields>"
         "<filter op='EQ' field='tavo-enabled'>yes</filter>"
         "<filter op='LOOKUP' field='prot-phase'>DEF,EXE,DAT,ANA,FIN</filter></xmlreq>",
         ""},
        {"field entries joined by commas",
         [](VelmoranRequest& r)
         {
             r.addField("value");
             r.addField("data-type");
         },
         "<fields>value,data-type</fields></xmlreq>", ""},
        {"parent without id is left out", [](VelmoranRequest& r) { r.setParent("", "pro"); },
         "</xmlreq>", ""},
        {"parent replaced by a later call",
         [](VelmoranRequest& r)
         {
             r.setParent("PRO-1", "pro");
             r.setParent("sch.1", "sch");
         },
         "<parent id='sch.1' type='sch'/></xmlreq>", ""},
        {"record without attributes",
         [](VelmoranRequest& r) { r.addRecord("", "", "")->addField("a", "1"); },
         "<record><field name='a' >1</field></record></xmlreq>", ""},
        {"records, parent and options in their fixed order",
         [](VelmoranRequest& r)
         {
             // Added first, the option still comes out last. Records keep the order of their
             // calls, so the new values of 123 precede the old ones. The event's empty id drops
             // the attribute, while the option's empty value still gives an element.
             r.addOption("DCforSCM", "");
             auto* fresh = r.addRecord("measurement", "123", "new");
             fresh->addField("value", "72");
             fresh->addField("unit", "kg");
             r.addRecord("measurement", "123", "old")->addField("value", "70");
             r.addRecord("event", "", "new");
             r.setParent("scm.1", "scm");
             r.addField("value");
         },
         "<fields>value</fields><parent id='scm.1' type='scm'/>"
         "<record name='measurement' id='123' status='new'><field name='value' >72</field>"
         "<field name='unit' >kg</field></record>"
         "<record name='measurement' id='123' status='old'><field name='value' >70</field>"
         "</record><record name='event' status='new'></record>"
         "<option name='DCforSCM'></option></xmlreq>",
         ""},
        {"caller texts are XML-escaped",
         [](VelmoranRequest& r)
         {
             // Attributes are written in single quotes, so an unescaped apostrophe in "f'x" would
             // end the value early.
             r.addField("a&b");
             r.addFilter("EQ", "f'x", "<v>\"&'");
             r.setParent("p&1", "t<");
             r.addRecord("n'", "i\"", "s>")->addField("x&", "1 < 2 & 'q'");
             r.addOption("o\"", "a>b");
         },
         "<fields>a&amp;b</fields><filter op='EQ' field='f&apos;x'>&lt;v&gt;&quot;&amp;&apos;"
         "</filter><parent id='p&amp;1' type='t&lt;'/>"
         "<record name='n&apos;' id='i&quot;' status='s&gt;'><field name='x&amp;' >"
         "1 &lt; 2 &amp; &apos;q&apos;</field></record><option name='o&quot;'>a&gt;b</option>"
         "</xmlreq>",
         ""},
        {"query values: reserved characters encoded, '+' encoded, others kept",
         [](VelmoranRequest& r)
         {
             // An '&' left as it is would start another parameter, and a bare '+' is commonly read
             // back as a blank. Bytes outside ASCII are encoded one by one, so C3 A9 becomes
             // %C3%A9.
             r.addParameter("userid", "a&b=c/d?e#f");
             r.addParameter("password", "p+w d%");
             r.addParameter("x", ",:;'()!*@$~-_.");
             r.addParameter("y", "<>{}|\\\"^`");
             r.addParameter("z", "\xC3\xA9\t");
         },
         "</xmlreq>",
         "userid=a%26b%3Dc%2Fd%3Fe%23f&password=p%2Bw%20d%25&x=,:;'()!*@$~-_."
         "&y=%3C%3E%7B%7D%7C%5C%22%5E%60&z=%C3%A9%09"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        VelmoranRequest request(kPath);
        c.build(request);
        EXPECT_EQ(request.toXml(), kHead + c.body);
        EXPECT_EQ(queryAfterUid(request), c.query);
    }
}

// Both uids are read right after construction, so a uid exists, readable as a parameter, before
// any target is built.
TEST(VelmoranRequestTest, SuccessiveRequestsDrawDifferentUids)
{
    VelmoranRequest first(kPath);
    VelmoranRequest second(kPath);
    EXPECT_NE(first.parameter("uid"), second.parameter("uid"));
}

TEST(VelmoranRequestTest, TargetWritesTheScriptPathAsTheUriClassDoes)
{
    const std::string paths[] = {kPath,          "/a b/c%41d",     "/x?old=1",   "/x#part",
                                 "/caf\xc3\xa9", "http://h:1/p?q", "relative/p", ""};
    for (const std::string& path : paths)
    {
        VelmoranRequest request(path);
        request.addParameter("name", "a b");
        // The target as a URI with the parameters' query writes it.
        const std::string target = request.target();
        Poco::URI uri(path);
        uri.setRawQuery(target.substr(target.find('?') + 1));
        EXPECT_EQ(target, uri.getPathAndQuery()) << path;
        EXPECT_EQ(request.maskedTarget(), target) << path;
    }
}

// Masking goes by parameter name: userid stays readable, while password, pwd, new-password and
// session have their values replaced by a fixed ***, which does not even show the length.
TEST(VelmoranRequestTest, MaskedTargetHidesCredentialValuesOnly)
{
    VelmoranRequest request(kPath);
    request.addParameter("name", "login");
    request.addParameter("userid", "alice");
    request.addParameter("password", "secret+1");
    request.addParameter("pwd", "pw1");
    request.addParameter("new-password", "pw2");
    request.addParameter("session", "S1");
    const std::string masked = request.maskedTarget();
    EXPECT_EQ(masked.substr(masked.find("&name=")),
              "&name=login&userid=alice&password=***&pwd=***&new-password=***&session=***");
    // The part before name holds the uid, so it must stay the same from one call to the next and
    // pass through masking unchanged.
    EXPECT_EQ(masked.substr(0, masked.find("&name=")),
              request.target().substr(0, request.target().find("&name=")));
}

// Name and mode both count: u and c mark a change, r and w do not, and changepassword is a change
// even without a mode.
TEST(VelmoranRequestTest, ChangesDataForUpdatesCreationsAndPasswordChanges)
{
    const struct
    {
        std::string name;
        std::string mode;
        bool changes;
    } cases[] = {
        {"measurement", "u", true}, {"event", "c", true},     {"changepassword", "", true},
        {"protocol", "r", false},   {"protocol", "w", false}, {"validate-pid", "", false},
        {"login", "", false},
    };
    for (const auto& c : cases)
    {
        VelmoranRequest request(kPath);
        request.addParameter("name", c.name);
        // An empty mode in the table means that the request has no such parameter, not one with an
        // empty value.
        if (!c.mode.empty())
            request.addParameter("mode", c.mode);
        EXPECT_EQ(request.changesData(), c.changes) << c.name << " " << c.mode;
    }
}

TEST(VelmoranRequestTest, XmlTextsAreWellFormedUtf8OfXmlCharacters)
{
    using namespace std::string_literals;
    // Several rows sit on either side of a limit: ED 9F BF is the last character before the
    // surrogates and ED A0 80 the first surrogate; F4 8F BF BF is the highest code point and F4 90
    // 80 80 would be the next. The NUL row needs the s suffix, because a plain literal would end
    // at the NUL and test just "a".
    const struct
    {
        std::string text;
        bool carriable;
    } cases[] = {
        {"", true},
        {"plain & <escaped> 'text'", true},
        {"tab\tline\ncarriage\r", true},
        {"\x7F", true},              // DEL is an XML 1.0 character
        {"\xC3\xA9", true},          // U+00E9
        {"\xED\x9F\xBF", true},      // U+D7FF
        {"\xEE\x80\x80", true},      // U+E000
        {"\xEF\xBF\xBD", true},      // U+FFFD
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"a\0b"s, false},            // NUL
        {"\x01", false},             // other C0 controls
        {"\x1B[2J", false},
        {"\x1F", false},
        {"\x80", false},  // a lone continuation byte
        {"\xC3", false},  // a sequence cut short
        {"\xE2\x82", false},
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xEF\xBF\xBE", false},      // U+FFFE
        {"\xEF\xBF\xBF", false},      // U+FFFF
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"ok\xC3\xA9\x01", false},  // a bad character after good ones
    };
    for (const auto& c : cases)
        EXPECT_EQ(VelmoranRequest::isXmlText(c.text), c.carriable)
            << testing::PrintToString(c.text);
}

TEST(VelmoranRequestTest, EveryBodyTextIsCheckedForXmlButNotTheQuery)
{
    // XML 1.0 cannot hold this control character even as a character reference, so escaping would
    // not make it fit.
    const std::string bad = "x\x02";
    // Each entry puts the bad text in exactly one place, so a position that the check misses shows
    // up by itself. A new builder call that writes into the body needs its own entry.
    const std::function<void(VelmoranRequest&)> parts[] = {
        [&](VelmoranRequest& r) { r.addField(bad); },
        [&](VelmoranRequest& r) { r.addFilter(bad, "f", "v"); },
        [&](VelmoranRequest& r) { r.addFilter("EQ", bad, "v"); },
        [&](VelmoranRequest& r) { r.addFilter("EQ", "f", bad); },
        [&](VelmoranRequest& r) { r.setParent(bad, "enl"); },
        [&](VelmoranRequest& r) { r.setParent("P", bad); },
        [&](VelmoranRequest& r) { r.addRecord(bad, "1", "new"); },
        [&](VelmoranRequest& r) { r.addRecord("m", bad, "new"); },
        [&](VelmoranRequest& r) { r.addRecord("m", "1", bad); },
        [&](VelmoranRequest& r) { r.addRecord("m", "1", "new")->addField(bad, "v"); },
        [&](VelmoranRequest& r) { r.addRecord("m", "1", "new")->addField("value", bad); },
        [&](VelmoranRequest& r) { r.addOption(bad, "v"); },
        [&](VelmoranRequest& r) { r.addOption("DCforSCM", bad); },
    };
    int index = 0;
    for (const auto& part : parts)
    {
        VelmoranRequest request(kPath);
        // A good text comes first, so a check that looked at the first text alone would not pass.
        request.addField("value");
        part(request);
        EXPECT_FALSE(request.hasOnlyXmlTexts()) << "part " << index++;
    }
    VelmoranRequest request(kPath);
    request.addParameter("pwd", bad);  // percent-encoded in the query, so it can travel
    request.addRecord("m", "1", "new")->addField("value", "72\t\xC3\xA9");
    EXPECT_TRUE(request.hasOnlyXmlTexts());
}
