/*
 * Tests the helpers that take an HTTP request apart: token pairs, path segments, query parameters,
 * content types and the JSON body, along with the texts written for the audit. Most tests are
 * tables of input and expected output, with the input added to the failure message. Body tests go
 * through readText, which wraps a text in a stream, and nested() supplies bodies of an exact
 * depth. Refusals show in three ways: a false return, a BodyResult, or an exception when the text
 * is no JSON object or the stream fails.
 */
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <tuple>
#include <vector>

#include "connectors/RequestReader.h"

namespace
{
using Pairs = RequestReader::Pairs;
using Result = RequestReader::BodyResult;

// Gives a text with exactly depth levels, the outermost an object and the others arrays: nested(3)
// is {"a":[[1]]}. The second loop counts down so that the brace of level 0 closes last. A depth of
// 0 gives the inner text alone, which is no object.
std::string nested(int depth, const std::string& inner = "1")
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += i == 0 ? "{\"a\":" : "[";
    text += inner;
    for (int i = depth - 1; i >= 0; --i)
        text += i == 0 ? "}" : "]";
    return text;
}

// The default of -1 is what Poco gives as the length of a request that declares none, so the
// limits have to hold by what is read from the stream.
Result readText(const std::string& text, RequestReader::Struct& body, std::streamsize declared = -1)
{
    std::istringstream in(text);
    return RequestReader::readJsonObject(in, declared, body);
}
}  // namespace

TEST(RequestReader, TokenPairsSplitAtTheFirstEqualsSign)
{
    // Only the first "=" splits, so "b=c=d" gives the value "c=d" and "x==" keeps its padding. A
    // piece without a name or a value is dropped: of "a=;=b;c;d= ;e=5" only e is left. Repeated
    // names stay, in order.
    const std::vector<std::pair<std::string, Pairs>> cases{
        {"a=1;b=2;", {{"a", "1"}, {"b", "2"}}},
        {"  a = 1 ;; \t b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=x==;b=c=d;", {{"a", "x=="}, {"b", "c=d"}}},
        {"a=;=b;c;d= ;e=5", {{"e", "5"}}},
        {"a=1;a=2", {{"a", "1"}, {"a", "2"}}},
        {"a = x y ;", {{"a", "x y"}}},
        {"", {}},
    };
    for (const auto& [token, expected] : cases)
        EXPECT_EQ(RequestReader::tokenPairs(token), expected) << token;
}

TEST(RequestReader, TrimmedPiecesDropWhatIsEmpty)
{
    using Pieces = std::vector<std::string>;
    // Unlike tokenPairs, this splits at each separator: "k = v =w" gives three pieces.
    const std::vector<std::tuple<std::string, char, Pieces>> cases{
        {"a, b,,c", ',', {"a", "b", "c"}},
        {" ,\t, ", ',', {}},
        {"", ',', {}},
        {"5f0c_ tp.1 _x", '_', {"5f0c", "tp.1", "x"}},
        {"k = v =w", '=', {"k", "v", "w"}},
    };
    for (const auto& [text, separator, expected] : cases)
        EXPECT_EQ(RequestReader::trimmedPieces(text, separator), expected) << text;
}

TEST(RequestReader, PathSegmentsAreDecodedOneByOne)
{
    // The path is split before it is decoded, so "c%2Fd" stays one segment, "c/d". A "+" is kept
    // as it is, other than in a query. The path ends at "?" or "#", which is why the broken escape
    // in "/x?y=%zz" does no harm here.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"/api/config/session", {"api", "config", "session"}},
        {"/api/config/session/", {"api", "config", "session"}},
        {"//api///config", {"api", "config"}},
        {"/a%20b/c%2Fd/+", {"a b", "c/d", "+"}},
        {"/a?b/c", {"a"}},
        {"/a#b/c", {"a"}},
        {"/x?y=%zz", {"x"}},
        {"/", {}},
    };
    for (const auto& [target, expected] : cases)
    {
        std::vector<std::string> segments;
        EXPECT_TRUE(RequestReader::pathSegments(target, segments)) << target;
        EXPECT_EQ(segments, expected) << target;
    }
    // An escape needs two hex digits. One bad segment refuses the whole target, even after a good
    // one as in "/ok/%g0".
    for (const std::string target : {"/a%zz", "/a%4", "/a%", "/ok/%g0"})
    {
        std::vector<std::string> segments;
        EXPECT_FALSE(RequestReader::pathSegments(target, segments)) << target;
    }
}

TEST(RequestReader, QueryParametersKeepOrderAndRepeats)
{
    // Here, too, decoding follows the split: "a=%41%2b%3D" gives "A+=", where the decoded "=" and
    // "+" are plain characters, while a raw "+" becomes a blank. The empty piece in "a&&b=" counts
    // as a pair with an empty name and value.
    const std::vector<std::pair<std::string, Pairs>> cases{
        {"/p", {}},
        {"/p?", {}},
        {"/p?a=1&b=x+y&a=2", {{"a", "1"}, {"b", "x y"}, {"a", "2"}}},
        {"/p?a&&b=", {{"a", ""}, {"", ""}, {"b", ""}}},
        {"/p?a=%41%2b%3D&%62=c=d", {{"a", "A+="}, {"b", "c=d"}}},
        {"/p?a=1#b=2", {{"a", "1"}}},
    };
    for (const auto& [target, expected] : cases)
    {
        Pairs parameters;
        EXPECT_TRUE(RequestReader::queryParameters(target, parameters)) << target;
        EXPECT_EQ(parameters, expected) << target;
    }
    // A broken escape refuses the target whether it stands in a name, as in "%=1", or in a value,
    // and also when the pairs before it were good.
    for (const std::string target : {"/p?password=%zzsecret", "/p?a=%4", "/p?%=1", "/p?a=1&b=%"})
    {
        Pairs parameters;
        EXPECT_FALSE(RequestReader::queryParameters(target, parameters)) << target;
    }
}

TEST(RequestReader, AuditTargetsNameTheParametersReadAndHideCredentialValues)
{
    struct Case
    {
        std::string target;
        std::vector<std::string> read;
        std::string expected;
    };
    // A parameter is shown only if it is in the read list, once, at its first place in the target:
    // for "b=2&a=1&b=3" the second b is gone. Texts stay undecoded, as "S%20" does, but names are
    // compared decoded, so "pass%77ord" counts as password and its value becomes "***". When no
    // parameter is left, the "?" goes as well.
    const std::vector<Case> cases{
        {"/api/config/session", {}, "/api/config/session"},
        {"/api/config/session?password=abc&x=1", {}, "/api/config/session"},
        {"/p?", {"a"}, "/p"},
        {"/api/config/remove?otp=1&study-id=S%20&api_key=k&version-id=all&study-id=T",
         {"study-id", "version-id"},
         "/api/config/remove?study-id=S%20&version-id=all"},
        {"/p?b=2&a=1&b=3#frag", {"a", "b", "a"}, "/p?b=2&a=1"},
        {"/p?pass%77ord=x%zz&&password&a%zz=1", {"password", "a%zz"}, "/p?pass%77ord=***"},
        {"/p?pin=1234&c=3", {"pin", "c"}, "/p?pin=***&c=3"},
    };
    for (const auto& [target, read, expected] : cases)
        EXPECT_EQ(RequestReader::auditTarget(target, read), expected) << target;
}

TEST(RequestReader, AQueryValueIsTheFirstOfItsNameAndNeverEmpty)
{
    // Names are case-sensitive, so "B" is no match for "b", and "A" is missing.
    const Pairs query{{"a", "1"}, {"b", ""}, {"a", "2"}, {"B", "3"}};
    struct Case
    {
        std::string key;
        std::string given;  // the value on entry, a default when not empty
        bool found;
        std::string value;
        std::string refusal;
    };
    // A default helps only when the name is absent: c keeps "default", but b, which is present
    // without a value, is refused and its default is cleared. The first a wins, so the value is
    // "1" and not "2".
    const std::vector<Case> cases{
        {"a", "", true, "1", ""},
        {"a", "default", true, "1", ""},
        {"b", "", false, "", "b has no value"},
        {"b", "default", false, "", "b has no value"},
        {"c", "", false, "", "c missing"},
        {"c", "default", true, "default", ""},
        {"A", "", false, "", "A missing"},
    };
    for (const Case& c : cases)
    {
        // The same variable carries the default in and the result out, so it is set anew for each
        // case.
        std::string value = c.given;
        std::string refusal;
        EXPECT_EQ(RequestReader::queryValue(query, c.key, value, refusal), c.found) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
        EXPECT_EQ(refusal, c.refusal) << c.key;
    }
}

TEST(RequestReader, ContentTypesAreFoundAsSubstrings)
{
    // The search ignores what follows the type, such as a charset, but it is case-sensitive.
    const auto json = [](const std::string& type) {
        return RequestReader::namesType(type, {"application/json", "application/vnd.api+json"});
    };
    EXPECT_TRUE(json("application/json"));
    EXPECT_TRUE(json("application/json; charset=utf-8"));
    EXPECT_TRUE(json("application/vnd.api+json;ext=x"));
    EXPECT_FALSE(json("Application/JSON"));
    EXPECT_FALSE(json("text/plain"));
    EXPECT_FALSE(json(""));
}

TEST(RequestReader, BodiesAreReadAsOneBoundedJsonObject)
{
    // The text around the padding takes 8 bytes, 6 for {"a":" and 2 for "}, so the padded body is
    // exactly maxBodySize long and one more "x" goes over it.
    const std::string padding(RequestReader::maxBodySize - 8, 'x');
    struct Case
    {
        std::string text;
        Result result;
        std::size_t members;
    };
    // An empty body reads as an object without members. Brackets within a string do not count
    // towards the depth, and an escaped quote does not end that string, so the fifth case stays
    // within the limit. A refused body leaves no members.
    const std::vector<Case> cases{
        {"", Result::read, 0},
        {R"({"data":{"username":"u","password":"p"},"n":[1,{"a":2}]})", Result::read, 2},
        {nested(RequestReader::maxJsonDepth), Result::read, 1},
        {nested(RequestReader::maxJsonDepth + 1), Result::tooDeep, 0},
        {nested(RequestReader::maxJsonDepth, R"("[[[[{{{{\"]]")"), Result::read, 1},
        {nested(1000), Result::tooDeep, 0},
        {R"({"a":")" + padding + R"("})", Result::read, 1},
        {R"({"a":")" + padding + R"(x"})", Result::tooLarge, 0},
    };
    // Makes sure that the case at index 6 really sits on the limit; it has to follow when cases
    // are added before it.
    ASSERT_EQ(cases[6].text.size(), static_cast<std::size_t>(RequestReader::maxBodySize));
    for (const Case& c : cases)
    {
        RequestReader::Struct body;
        EXPECT_EQ(readText(c.text, body), c.result) << c.text.substr(0, 80);
        EXPECT_EQ(body.size(), c.members) << c.text.substr(0, 80);
    }
}

TEST(RequestReader, ObjectsOfTextsReadAsThoseOfAnyOtherFormDo)
{
    // The bodies of patient writes, read without POCO's parser, and their near relatives that
    // it reads: each comes out as the same members, by the same texts.
    using Members = std::map<std::string, std::string>;
    const std::vector<std::pair<std::string, Members>> cases{
        {R"({"value":"iVBORw0KGgo=","mime-type":"image/png"})",
         {{"value", "iVBORw0KGgo="}, {"mime-type", "image/png"}}},
        {" \r\n{ \"a\" :\t\"x y\" , \"b\":\"\" }\n ", {{"a", "x y"}, {"b", ""}}},
        {"{}", {}},
        {R"({"a":"x\u0041\n","b":"y"})", {{"a", "xA\n"}, {"b", "y"}}},  // escapes
        {R"({"a":"x","a":"y"})", {{"a", "y"}}},                         // a name twice
        {R"({"a":"ü","b":"y"})", {{"a", "ü"}, {"b", "y"}}},             // beyond ASCII
        {R"({"a":"x","n":5,"t":true,"z":null})", {{"a", "x"}, {"n", "5"}, {"t", "true"}}},
    };
    for (const auto& [text, expected] : cases)
    {
        RequestReader::Struct body;
        ASSERT_EQ(readText(text, body), Result::read) << text;
        Members members;
        for (const auto& [name, value] : body)
        {
            // A null has no text to convert to, so it is left out of members and checked through
            // the size of the body instead.
            if (!value.isEmpty())
                members[name] = value.convert<std::string>();
        }
        EXPECT_EQ(members, expected) << text;
        // The comparison adds 1 for the text with a null: three members with texts and the null
        // make 4.
        EXPECT_EQ(body.size(), expected.size() + (text.find("null") != std::string::npos)) << text;
    }
    // These come close to the plain objects of texts above, with a comma too many, a second
    // object, a missing brace or colon, a stray bracket and a raw tab within a string. None may
    // pass as a shorter or repaired object.
    for (const std::string text : {R"({"a":"x",})", R"({"a":"x"} {)", R"({"a":"x")", R"({"a" "x"})",
                                   R"({"a":"x"]})", "{\"a\":\"x\ty\"}"})
    {
        RequestReader::Struct body;
        EXPECT_THROW(readText(text, body), Poco::Exception) << text;
    }
}

TEST(RequestReader, ADeclaredLengthAboveTheLimitIsRefusedUnread)
{
    // The stream holds only two bytes, so the refusal can come from the declared length alone, and
    // the read position of 0 shows that nothing was taken from it.
    std::istringstream in("{}");
    RequestReader::Struct body;
    EXPECT_EQ(RequestReader::readJsonObject(in, RequestReader::maxBodySize + 1, body),
              Result::tooLarge);
    EXPECT_EQ(in.tellg(), 0);
}

TEST(RequestReader, BodiesThatAreNoJsonObjectThrow)
{
    // Arrays, strings and numbers are valid JSON but no object, and "{} {" has more text after its
    // object.
    for (const std::string text : {"[1,2]", "\"text\"", "17", "{\"a\":", "nope", "{} {"})
    {
        RequestReader::Struct body;
        EXPECT_THROW(readText(text, body), Poco::Exception) << text;
    }
}

TEST(RequestReader, ParserTextsAreNotPassedOnButStreamFailuresAre)
{
    // The parser's text would quote a byte of the body.
    RequestReader::Struct body;
    // The text of the exception matters here, which EXPECT_THROW would not compare. ADD_FAILURE
    // covers the case that nothing is thrown.
    try
    {
        readText(R"({"password":secret})", body);
        ADD_FAILURE() << "no exception";
    }
    catch (const Poco::Exception& exc)
    {
        EXPECT_EQ(exc.displayText(), "JSON Exception: the body is no JSON object");
    }

    // A body that the connection cut short fails every read of it.
    struct CutShort : std::streambuf
    {
        int_type underflow() override { throw Poco::Net::MessageException("body cut short"); }
    } buffer;
    std::istream in(&buffer);
    // An istream catches what its buffer throws and merely sets badbit, unless badbit is in its
    // exception mask. Only with this line does the MessageException come through to the caller.
    in.exceptions(std::ios::badbit);
    EXPECT_THROW(RequestReader::readJsonObject(in, 10, body), Poco::Net::MessageException);
}

TEST(RequestReader, AuditTextsLeaveOutCredentialsAtAnyDepth)
{
    RequestReader::Struct body;
    ASSERT_EQ(readText(R"({"data":{"username":"u","Password":"p1"},"PASSWORD":"p2",
                          "list":[{"password":"p3","k":1},[{"Pwd":"p4","session-id":"s"}]]})",
                       body),
              Result::read);
    // Credentials go together with their names, whatever their case: "Password", "PASSWORD" and
    // "Pwd" are all left out, as is "session-id". The object that held just such members stays as
    // an empty one, so the shape of the list remains visible.
    const std::string text = RequestReader::auditText(body);
    EXPECT_EQ(text, R"({ "data": { "username": "u" }, "list": [ { "k": 1 }, [ {  } ] ] })");
    EXPECT_EQ(RequestReader::auditText(RequestReader::Struct()), "{  }");
}
