/*
 * Checks how a parsed XML reply is read through chained views: parsed() turns a text into a
 * response, and the tests go from there to record sets, records and fields. A lookup by name that
 * fails gives no null pointer but an element whose isError() is true and whose text() is the
 * error, and lookups on such an element pass that error on. A miss also marks the view it was
 * asked of, so tests that compare error states fetch their views anew. The broader tests take
 * Poco's own path search, or single lookups made one after the other, as the reference.
 */
#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/Exception.h>
#include <Poco/SAX/InputSource.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "edcconnector/VelmoranResponse.h"

using EdcConnector::VelmoranResponse;

namespace
{

// The stream is a local that is gone once the response is returned, so the tests also rely on
// parse() having taken all it needs from it. A parser exception passes straight through to the
// calling test.
VelmoranResponse parsed(const std::string& xml)
{
    VelmoranResponse response;
    std::istringstream body(xml);
    response.parse(body);
    return response;
}

// Both record sets hold a "timeout", 30 and then 99, so a search over the whole reply shows which
// one wins, while "late" is in the second set alone.
const std::string kLogin =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xmldata status=\"SUCCESS\">"
    "<recordset name=\"login\"><record name=\"login\" id=\"1\">"
    "<field name=\"session-id\">S1</field><field name=\"timeout\">30</field></record></recordset>"
    "<recordset name=\"other\"><record name=\"other\" id=\"2\">"
    "<field name=\"timeout\">99</field><field name=\"late\">L</field></record></recordset>"
    "</xmldata>";

// The third record has no field, to bring out a failed lookup during a walk. No whitespace stands
// between the records, so child index and record index agree: pro.1 is 0 and pro.3 is 2.
const std::string kProtocols =
    "<xmldata status=\"SUCCESS\"><recordset name=\"Protocol\">"
    "<record name=\"Protocol\" id=\"pro.1\"><field name=\"CanChangeStudyDesign\">yes</field>"
    "</record><record name=\"Protocol\" id=\"pro.2\"><field name=\"CanChangeStudyDesign\">no"
    "</field></record><record name=\"Protocol\" id=\"pro.3\"/></recordset></xmldata>";

}  // namespace

TEST(VelmoranResponseTest, SuccessNeedsStatusSuccessAndNoErrorMessage)
{
    // Names and values are compared with case, so "success" and "Status" fail. An error message
    // counts wherever it stands among the direct children of the root, even after an info message
    // and text, but not inside another element such as <x>, nor with the type "Error", nor under a
    // namespace prefix.
    const struct
    {
        const char* xml;
        bool success;
    } cases[] = {
        {"<xmldata status=\"SUCCESS\"/>", true},
        {"<xmldata status=\"SUCCESS\"><message type=\"info\" id=\"X\">hi</message></xmldata>",
         true},
        {"<xmldata status=\"SUCCESS\"><message type=\"error\" id=\"X\">no</message></xmldata>",
         false},
        {"<xmldata status=\"FAILURE\"/>", false},
        {"<xmldata/>", false},
        {"<other status=\"SUCCESS\"/>", false},
        {"<xmldata status=\"success\"/>", false},
        {"<xmldata Status=\"SUCCESS\"/>", false},
        {"<x:xmldata xmlns:x=\"urn:x\" status=\"SUCCESS\"/>", false},
        {"<!--c--><?xmldata pi?><xmldata status=\"SUCCESS\"/><?xmldata after?>", true},
        {"<xmldata status=\"SUCCESS\"><message type=\"info\"/>text<message type=\"error\"/>"
         "</xmldata>",
         false},
        {"<xmldata status=\"SUCCESS\"><x><message type=\"error\"/></x></xmldata>", true},
        {"<xmldata status=\"SUCCESS\"><message id=\"error\"/><message type=\"Error\"/>"
         "<?message type='error'?></xmldata>",
         true},
        {"<xmldata status=\"SUCCESS\"><x:message xmlns:x=\"urn:x\" type=\"error\"/></xmldata>",
         true},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(parsed(c.xml).isSuccess(), c.success) << c.xml;
        // The same as the path lookups that define it.
        std::istringstream body(c.xml);
        const EdcConnector::ReplyDocument document(body);
        EXPECT_EQ(c.success, document.document().findPath("xmldata[@status='SUCCESS'") &&
                                 !document.document().findPath("xmldata/message[@type='error']"))
            << c.xml;
    }
}

TEST(VelmoranResponseTest, MessageIsTheFirstMessageElement)
{
    auto failing = parsed(
        "<xmldata status=\"FAILURE\"><message type=\"error\" id=\"SESSION\">expired</message>"
        "<message type=\"error\" id=\"X\">second</message></xmldata>");
    auto message = failing.message();
    // isError() speaks of the lookup and not of the message: this one has the type "error", yet it
    // was found, so text() gives its content.
    EXPECT_FALSE(message->isError());
    EXPECT_EQ(message->text(), "expired");
    EXPECT_EQ(message->attribute("id"), "SESSION");

    auto silent = parsed("<xmldata status=\"FAILURE\"/>");
    // With no message to find, the result is still an element that can be dereferenced, and its
    // text names the path that failed.
    EXPECT_TRUE(silent.message()->isError());
    EXPECT_EQ(silent.message()->text(), "could not resolve : xmldata/message");
}

TEST(VelmoranResponseTest, RecordAndFieldLookupsReadTheReply)
{
    auto response = parsed(kLogin);
    auto record = response.recordSet("login")->record("login");
    EXPECT_EQ(record->attribute("id"), "1");
    EXPECT_EQ(record->field("session-id")->text(), "S1");
    EXPECT_EQ(record->field("timeout")->text(), "30");
    EXPECT_FALSE(record->isError());

    // Any record of any record set, first match in document order.
    EXPECT_EQ(response.field("timeout")->text(), "30");
    // The first record set has no "late", so the search must go on into the second one.
    EXPECT_EQ(response.field("late")->text(), "L");
    auto missing = response.field("none");
    EXPECT_TRUE(missing->isError());
    // The name stands without quotes here, unlike in the error of a lookup on one record, which
    // reads field[@name='x'].
    EXPECT_EQ(missing->text(), "could not resolve : xmldata/recordset/record/field[@name=none]");
}

TEST(VelmoranResponseTest, FailedLookupsCarryTheirErrorDownTheChain)
{
    auto response = parsed(kLogin);
    auto record = response.recordSet("login")->record("login");

    auto field = record->field("x");
    EXPECT_TRUE(field->isError());
    EXPECT_EQ(field->text(), "could not resolve xPath : field[@name='x']");

    // An absent attribute gives an empty text and no exception. To tell it from an attribute that
    // is present but empty, a caller has to ask isError() afterwards, on a view that had no
    // earlier miss.
    EXPECT_EQ(record->attribute("colour"), "");
    EXPECT_TRUE(record->isError());
    // The record's text is that of its fields with nothing between them, "S1" and "30". A view in
    // error can thus return ordinary text, so text() alone does not reveal a failure.
    EXPECT_EQ(record->text(), "S130");  // a view with a node keeps showing its node's text

    auto noRecord = response.recordSet("login")->record("nobody");
    EXPECT_TRUE(noRecord->isError());
    EXPECT_EQ(noRecord->text(), "could not resolve xPath : record[@name='nobody']");
    // The field reports the record's error and not one of its own, so the text still names the
    // step that failed first, the record 'nobody'.
    auto noField = noRecord->field("session-id");
    EXPECT_TRUE(noField->isError());
    EXPECT_EQ(noField->text(), noRecord->text());
    EXPECT_EQ(noField->attribute("name"), "");

    // The response is a temporary destroyed at the end of this statement, so the field must be
    // able to give its error text without it. The error is that of the record set, the first step
    // that failed.
    auto fieldOfMiss = parsed("<xmldata status=\"SUCCESS\"/>").recordSet("login")->field("f");
    EXPECT_EQ(fieldOfMiss->text(), "could not resolve : xmldata/recordset[@name='login']");
}

TEST(VelmoranResponseTest, OneRecordSetPerResponseWhateverTheName)
{
    auto hitFirst = parsed(kLogin);
    auto login = hitFirst.recordSet("login");
    // This compares pointers: the set obtained for "login" is returned again, although the reply
    // does hold a set named "other". Reading a second set by its name takes another response.
    EXPECT_EQ(hitFirst.recordSet("other"), login);

    auto missFirst = parsed(kLogin);
    auto miss = missFirst.recordSet("absent");
    EXPECT_TRUE(miss->isError());
    EXPECT_EQ(miss->text(), "could not resolve : xmldata/recordset[@name='absent']");
    // A miss is kept just as a hit is: the reply has a "login" set, yet after the request for
    // "absent" the failed set comes back.
    EXPECT_EQ(missFirst.recordSet("login"), miss);
}

TEST(VelmoranResponseTest, ForEachWalksEveryChildAndStopsAtFalse)
{
    auto response = parsed(kProtocols);
    std::vector<std::string> seen;
    EXPECT_TRUE(response.recordSet("Protocol")
                    ->forEach(
                        [&](VelmoranResponse::Record& record, unsigned index)
                        {
                            // The field lookup fails for pro.3, but the walk does not end there,
                            // since it is the callback's return value that stops it. The error
                            // text lands in the list like any other text.
                            seen.push_back(std::to_string(index) + ":" + record.attribute("id") +
                                           ":" + record.field("CanChangeStudyDesign")->text());
                            return true;
                        }));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "0:pro.1:yes", "1:pro.2:no",
                        "2:pro.3:could not resolve xPath : field[@name='CanChangeStudyDesign']"}));

    unsigned calls = 0;
    // The same set can be walked again. The callback turns down the first of the three records, so
    // forEach() returns false and the count stays at 1.
    EXPECT_FALSE(response.recordSet("Protocol")
                     ->forEach(
                         [&](VelmoranResponse::Record&, unsigned)
                         {
                             ++calls;
                             return false;
                         }));
    EXPECT_EQ(calls, 1u);
}

TEST(VelmoranResponseTest, ForEachOnNothingReturnsTrueWithoutCalls)
{
    auto calls = 0;
    auto count = [&](VelmoranResponse::Record&, unsigned)
    {
        ++calls;
        // Returning false makes a stray call show up twice: the count would rise above 0 and
        // forEach() would return false instead of true.
        return false;
    };
    auto empty = parsed("<xmldata status=\"SUCCESS\"><recordset name=\"Protocol\"/></xmldata>");
    EXPECT_TRUE(empty.recordSet("Protocol")->forEach(count));
    auto miss = parsed("<xmldata status=\"SUCCESS\"/>");
    // A set that was not found behaves like an empty one here, so a result of true does not prove
    // that the set exists.
    EXPECT_TRUE(miss.recordSet("Protocol")->forEach(count));
    EXPECT_EQ(calls, 0);
}

TEST(VelmoranResponseTest, WhitespaceBetweenRecordsCountsAsChildren)
{
    auto response = parsed(
        "<xmldata status=\"SUCCESS\"><recordset name=\"Protocol\">\n  "
        "<record name=\"Protocol\" id=\"pro.1\"/>\n</recordset></xmldata>");
    std::vector<std::string> ids;
    response.recordSet("Protocol")
        ->forEach(
            [&](VelmoranResponse::Record& record, unsigned)
            {
                // The attribute has to be read before isError() is asked, because it is this
                // failed lookup on a whitespace node that marks the view.
                const std::string id = record.attribute("id");
                ids.push_back(record.isError() ? "error" : id);
                return true;
            });
    // The set has three children: the line break and spaces before the record, the record, and the
    // line break after it. Code that goes by index therefore finds the record at 1 in a formatted
    // reply and at 0 in a compact one.
    EXPECT_EQ(ids, (std::vector<std::string>{"error", "pro.1", "error"}));

    auto text = response.recordSet("Protocol")->item(0);
    text->attribute("id");
    EXPECT_EQ(text->text(), "\n  ");
    EXPECT_EQ(response.recordSet("Protocol")->item(1)->attribute("id"), "pro.1");

    auto set = response.recordSet("Protocol");
    // The children have the indexes 0 to 2, so 3 is the first one past the end. The miss marks the
    // set as well as the element it returns.
    auto beyond = set->item(3);
    EXPECT_TRUE(beyond->isError());
    EXPECT_EQ(beyond->text(), "index out of range : 3");
    EXPECT_TRUE(set->isError());
}

TEST(VelmoranResponseTest, WithoutDocument)
{
    VelmoranResponse response;
    // Before parse() there are two ways to fail: these calls throw, while recordSet() returns an
    // element in error that can be chained further.
    EXPECT_THROW(response.isSuccess(), Poco::NullPointerException);
    EXPECT_THROW(response.message(), Poco::NullPointerException);
    EXPECT_THROW(response.field("x"), Poco::NullPointerException);
    auto set = response.recordSet("login");
    EXPECT_EQ(set->text(), "no document available : xmldata/recordset[@name='login']");
    EXPECT_TRUE(set->record("login")->isError());
}

TEST(VelmoranResponseTest, MalformedBodyRaisesTheParserException)
{
    // The second text opens its root and does not close it, so a reply cut short raises an
    // exception instead of yielding a partial document.
    for (const char* body : {"not xml", "<xmldata status=\"SUCCESS\">", ""})
    {
        VelmoranResponse response;
        std::istringstream stream(body);
        EXPECT_THROW(response.parse(stream), Poco::Exception) << body;
    }
}

// Named children of every kind, for the lookups by name.
const std::string kNamedChildren =
    "<xmldata status=\"SUCCESS\" xmlns:x=\"urn:x\"><recordset name=\"s\">"
    "<record name=\"r\" id=\"1\">between<field>unnamed</field><field name=\"\">empty</field>"
    "<x:field name=\"a\">prefixed tag</x:field><other name=\"a\">other tag</other>"
    "<group><field name=\"a\">nested</field></group><field name=\"a\">first a</field>"
    "<field name=\"a\">second a</field><field x:name=\"b\">prefixed name</field>"
    "<field name=\"b\" x:name=\"c\">b</field><field name=\"it's\">quoted</field>"
    "<field name=\"A\"><![CDATA[upper]]> case</field><record name=\"a\">record a</record>"
    "<record name=\"a\">second record a</record><field name=\"a/b\">slash</field>"
    "<field name=\"a]b\">bracket</field><field name=\"a[b\">open</field><?field pi?>"
    "<field name=\"'q'\">quotes</field><field name=\"na'me\">inner quote</field>"
    "<field name=\"na\" id=\"x\">na</field><field name=\"]\">closing</field>"
    "</record></recordset></xmldata>";

TEST(VelmoranResponseTest, NamedLookupsFindWhatTheirPathFinds)
{
    const std::string& xml = kNamedChildren;
    auto response = parsed(xml);
    std::istringstream body(xml);
    Poco::XML::InputSource source(body);
    Poco::XML::DOMParser parser;
    // This document and Poco's path search are the reference. The caller owns the parsed document,
    // here through the AutoPtr, and the nodes found in it are borrowed, so it has to outlive the
    // comparisons.
    Poco::AutoPtr<Poco::XML::Document> document = parser.parse(&source);
    Poco::XML::Node* recordNode = document->getNodeByPath("xmldata/recordset/record");
    // An assertion and not an expectation, since the loop below dereferences this pointer.
    ASSERT_NE(recordNode, nullptr);

    for (const std::string tag : {"field", "record"})
    {
        for (const std::string name :
             {"a",   "b",   "c",   "x:name", "",      "it's", "it", "A",      "none", "a/b",
              "a]b", "a[b", "'q'", "q",      "na'me", "na",   "]",  "a][@id", "'",    "''"})
        {
            SCOPED_TRACE(tag + " " + name);
            // The name goes into the path as it is, quotes and brackets included, so a name such
            // as "a][@id" tests that the lookup and the path search read such a text alike.
            const std::string path = tag + "[@name='" + name + "']";
            Poco::XML::Node* expected = recordNode->getNodeByPath(path);
            // Fetched anew for each name, because a miss marks the record: the error left by "it"
            // must not reach the check for "A".
            auto record = response.recordSet("s")->record("r");
            // The conversion gives both branches one pointer type, so the checks below serve
            // fields and records alike.
            auto found = tag == "field"
                             ? std::shared_ptr<VelmoranResponse::Element>(record->field(name))
                             : record->record(name);
            EXPECT_EQ(found->isError(), expected == nullptr);
            EXPECT_EQ(found->text(),
                      expected ? expected->innerText() : "could not resolve xPath : " + path);
            EXPECT_EQ(record->isError(), expected == nullptr);
        }
    }
    // The reply-wide field lookup puts the name into its path unquoted, whatever it holds.
    for (const std::string name : {"a", "b", "a/b", "a]b", "a[b", "'q'", "na'me", "]", "", "a][@id",
                                   "a]/x", "none", "a'", "x:name"})
    {
        SCOPED_TRACE(name);
        const std::string path = "xmldata/recordset/record/field[@name=" + name + "]";
        Poco::XML::Node* expected = document->getNodeByPath(path);
        auto found = response.field(name);
        EXPECT_EQ(found->isError(), expected == nullptr);
        EXPECT_EQ(found->text(), expected ? expected->innerText() : "could not resolve : " + path);
    }
}

TEST(VelmoranResponseTest, FieldTextsReadWhatFieldLookupsReadOneByOne)
{
    auto response = parsed(kNamedChildren);
    // {"b", "none", "a"} breaks off midway: the text of "b" is kept, the error is that of "none",
    // and "a" is not read. {"a", "a"} asks for one field twice. {"na", "]", "a/b", "a[b"} departs
    // from document order, so the texts must follow the order of the names.
    const std::vector<std::vector<std::string>> cases = {
        {},       {"a", "b", "A"},      {"na", "]", "a/b", "a[b"}, {"a", "a"}, {"b", "none", "a"},
        {"none"}, {"a", "it's", "'q'"}, {"x:name", "a"},
    };
    for (const std::string recordName : {"r", "missing"})
    {
        for (const auto& names : cases)
        {
            SCOPED_TRACE(recordName + " " + std::to_string(names.size()));
            // The reference is a loop of single lookups that ends at the first miss. It has a
            // record view of its own, so its error does not touch the one that fieldTexts() gets.
            auto oneByOne = response.recordSet("s")->record(recordName);
            std::vector<std::string> expected;
            std::string expectedError;
            for (const std::string& name : names)
            {
                auto field = oneByOne->field(name);
                if (field->isError())
                {
                    expectedError = field->text();
                    break;
                }
                expected.push_back(field->text());
            }
            auto record = response.recordSet("s")->record(recordName);
            // The old entry shows that fieldTexts() replaces the contents and does not append to
            // them.
            std::vector<std::string> texts = {"stale"};
            auto missing = record->fieldTexts(names, texts);
            EXPECT_EQ(texts, expected);
            // A null result means that no name was missed. This holds for an empty list even on
            // the missing record: nothing is looked up, so nothing fails.
            EXPECT_EQ(missing ? missing->text() : "", expectedError);
            EXPECT_EQ(missing != nullptr, !expectedError.empty());
            EXPECT_EQ(record->isError(), oneByOne->isError());
            EXPECT_EQ(record->text(), oneByOne->text());
        }
    }
}

TEST(VelmoranResponseTest, ChildrenOfEveryKindReadAsTheDomReadsThem)
{
    // The set has five children: a space, a comment, a processing instruction, a CDATA section and
    // the record. The record's text joins "a", "b" and the CDATA "c" to "abc" and leaves out the
    // comment and the instruction.
    const std::string xml =
        "<xmldata status=\"SUCCESS\"><recordset name=\"s\"> <!--note--><?pi data?>"
        "<![CDATA[raw]]><record name=\"r\">a<!--c-->b<?p q?><![CDATA[c]]></record>"
        "</recordset></xmldata>";
    auto response = parsed(xml);
    std::vector<std::string> seen;
    response.recordSet("s")->forEach(
        [&](VelmoranResponse::Record& record, unsigned index)
        {
            const std::string id = record.attribute("name");
            seen.push_back(std::to_string(index) + "[" + record.text() + "][" + id + "]" +
                           (record.isError() ? "error" : ""));
            return true;
        });
    EXPECT_EQ(seen, (std::vector<std::string>{"0[ ][]error", "1[][]error", "2[][]error",
                                              "3[raw][]error", "4[abc][r]"}));
    auto comment = response.recordSet("s")->item(1);
    // The comment is a real node, so this miss marks the view but is not passed on: the field
    // lookup below fails with a message of its own.
    comment->attribute("name");
    EXPECT_TRUE(comment->isError());
    EXPECT_TRUE(comment->field("x")->isError());
    EXPECT_EQ(comment->field("x")->text(), "could not resolve xPath : field[@name='x']");
}

TEST(VelmoranResponseTest, RepliesStayReadableAfterLaterOnesAndMoves)
{
    std::vector<VelmoranResponse> responses(3);
    for (std::size_t i = 0; i < responses.size(); ++i)
    {
        std::istringstream body(i == 1 ? kProtocols : kLogin);
        responses[i].parse(body);
        // Each response gets its record set before it is moved, so the reads at the end go through
        // sets obtained while the response was at its old place.
        responses[i].recordSet(i == 1 ? "Protocol" : "login");
    }
    // Asking for more than the capacity forces a new allocation, which relocates all the
    // responses.
    responses.reserve(responses.capacity() + 1);
    EXPECT_EQ(responses[0].recordSet("login")->record("login")->field("timeout")->text(), "30");
    EXPECT_EQ(responses[1].recordSet("Protocol")->record("Protocol")->attribute("id"), "pro.1");
    EXPECT_EQ(responses[2].recordSet("login")->record("login")->field("session-id")->text(), "S1");
}
