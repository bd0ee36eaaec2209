#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Binary.h>
#include <Poco/MongoDB/JavaScriptCode.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/MongoDB/RegularExpression.h>
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <functional>

#include "mongo/BsonCodec.h"
#include "mongo/BsonView.h"
#include "mongo/MongoException.h"
#include "tests/support/AllTypesDocument.h"

namespace
{

using Poco::MongoDB::Array;
using Poco::MongoDB::Binary;
using Poco::MongoDB::Document;
using Poco::MongoDB::JavaScriptCode;
using Poco::MongoDB::ObjectId;
using Poco::MongoDB::RegularExpression;

using Testing::idHex;
using Testing::someMillis;

std::string bytesOf(const bson_t& bson)
{
    return std::string(reinterpret_cast<const char*>(bson_get_data(&bson)), bson.len);
}

// Every type the documents hold, written by libbson as the reference encoder.
std::string referenceBytes()
{
    bson_t doc = BSON_INITIALIZER;
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, idHex);
    const uint8_t binary[] = {0, 1, 2, 0xff};

    bson_append_oid(&doc, "_id", -1, &oid);
    bson_append_double(&doc, "double", -1, -2.5);
    bson_append_utf8(&doc, "string", -1, "Ümlaut", -1);
    bson_t child;
    bson_append_document_begin(&doc, "document", -1, &child);
    bson_append_utf8(&child, "type", -1, "version", -1);
    bson_append_utf8(&child, "id", -1, idHex, -1);
    bson_append_document_end(&doc, &child);
    bson_append_array_begin(&doc, "links", -1, &child);
    bson_append_int32(&child, "0000000000", -1, 7);
    bson_append_int32(&child, "0000000001", -1, 8);
    bson_append_array_end(&doc, &child);
    bson_append_binary(&doc, "binary", -1, BSON_SUBTYPE_USER, binary, sizeof binary);
    bson_append_bool(&doc, "bool", -1, true);
    bson_append_date_time(&doc, "when", -1, someMillis);
    bson_append_date_time(&doc, "before1970", -1, -1500);
    bson_append_null(&doc, "null", -1);
    bson_append_regex(&doc, "regex", -1, "^a.*z$", "i");
    bson_append_code(&doc, "code", -1, "function() { return 1; }");
    bson_append_int32(&doc, "int32", -1, -42);
    bson_append_timestamp(&doc, "timestamp", -1, 1700000000, 5);
    bson_append_int64(&doc, "int64", -1, 1LL << 40);
    std::string bytes = bytesOf(doc);
    bson_destroy(&doc);
    return bytes;
}

TEST(BsonCodec, EncodesEveryTypeAsLibbsonDoes)
{
    EXPECT_EQ(Mongo::BsonCodec::encode(Testing::allTypesDocument()), referenceBytes());
}

TEST(BsonCodec, DecodesEveryTypeAndEncodesTheSameBytes)
{
    const std::string bytes = referenceBytes();
    Document::Ptr doc = Mongo::BsonCodec::decode(bytes);

    std::vector<std::string> names;
    doc->elementNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"_id", "double", "string", "document", "links",
                                               "binary", "bool", "when", "before1970", "null",
                                               "regex", "code", "int32", "timestamp", "int64"}));
    EXPECT_EQ(doc->get<ObjectId::Ptr>("_id")->toString(), idHex);
    EXPECT_EQ(doc->get<std::string>("string"), "Ümlaut");
    EXPECT_EQ(doc->get<Document::Ptr>("document")->get<std::string>("type"), "version");
    std::vector<std::string> linkNames;
    doc->get<Array::Ptr>("links")->elementNames(linkNames);
    EXPECT_EQ(linkNames, (std::vector<std::string>{"0000000000", "0000000001"}));
    EXPECT_EQ(doc->get<Binary::Ptr>("binary")->subtype(), 0x80);
    EXPECT_EQ(doc->get<Poco::Timestamp>("when").epochMicroseconds(), someMillis * 1000);
    EXPECT_EQ(doc->get<Poco::Timestamp>("before1970").epochMicroseconds(), -1500 * 1000);
    EXPECT_TRUE(doc->isType<Poco::MongoDB::NullValue>("null"));
    EXPECT_EQ(doc->get<RegularExpression::Ptr>("regex")->getOptions(), "i");
    EXPECT_EQ(doc->get<Poco::MongoDB::BSONTimestamp>("timestamp").inc, 5);
    EXPECT_EQ(doc->get<Poco::Int64>("int64"), Poco::Int64(1) << 40);

    EXPECT_EQ(Mongo::BsonCodec::encode(*doc), bytes);
}

TEST(BsonCodec, ViewReadsTheFieldsTheDecodedDocumentHolds)
{
    const std::string bytes = referenceBytes();
    Document::Ptr doc = Mongo::BsonCodec::decode(bytes);
    Mongo::BsonLookup view(Mongo::BsonView::checked(bytes.data(), bytes.size()));

    std::vector<std::string> names;
    doc->elementNames(names);
    std::vector<std::string> viewed;
    view.view().forEach([&](const Mongo::BsonField& field) { viewed.emplace_back(field.name); });
    EXPECT_EQ(viewed, names);
    for (const std::string& name : names)
        EXPECT_EQ(view.find(name).type, doc->get(name)->type()) << name;

    EXPECT_EQ(view.find("_id").objectIdHex(), idHex);
    EXPECT_EQ(view.string("string"), doc->get<std::string>("string"));
    EXPECT_EQ(view.document("document").string("type"), "version");
    EXPECT_EQ(view.find("double").number(), doc->get<double>("double"));
    EXPECT_EQ(view.find("bool").boolean(), doc->get<bool>("bool"));
    EXPECT_EQ(view.find("int32").int32(), doc->get<Poco::Int32>("int32"));
    EXPECT_EQ(view.find("int64").int64(), doc->get<Poco::Int64>("int64"));
    std::vector<std::string> linkNames;
    view.array("links").view().forEach([&](const Mongo::BsonField& field)
                                       { linkNames.emplace_back(field.name); });
    EXPECT_EQ(linkNames, (std::vector<std::string>{"0000000000", "0000000001"}));

    // The failures of Document::get.
    EXPECT_EQ(view.find("missing").type, 0);
    EXPECT_THROW(view.string("missing"), Poco::NotFoundException);
    EXPECT_THROW(view.string("int32"), Poco::BadCastException);
    EXPECT_THROW(view.document("links"), Poco::BadCastException);
    EXPECT_THROW(view.array("document"), Poco::BadCastException);
}

TEST(BsonCodec, KeepsDuplicateNamesAndTheirOrder)
{
    Document doc;
    doc.add("b", 1).add("a", 2).add("b", 3);
    Document::Ptr back = Mongo::BsonCodec::decode(Mongo::BsonCodec::encode(doc));
    std::vector<std::string> names;
    back->elementNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(Mongo::BsonCodec::encode(*back), Mongo::BsonCodec::encode(doc));
}

// libbson's bson_t carries an alignment attribute that std::function's signature would drop.
struct Target
{
    bson_t* doc;
};

struct RefusedType
{
    const char* typeName;
    std::function<void(Target)> append;
};

TEST(BsonCodec, RefusesTypesTheDocumentsCannotHoldNamingThem)
{
    bson_decimal128_t decimal;
    bson_decimal128_from_string("1.5", &decimal);
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, idHex);
    const std::vector<RefusedType> cases = {
        {"decimal128", [&](Target t) { bson_append_decimal128(t.doc, "v", -1, &decimal); }},
        {"min key", [](Target t) { bson_append_minkey(t.doc, "v", -1); }},
        {"max key", [](Target t) { bson_append_maxkey(t.doc, "v", -1); }},
        {"undefined", [](Target t) { bson_append_undefined(t.doc, "v", -1); }},
        {"symbol", [](Target t) { bson_append_symbol(t.doc, "v", -1, "s", -1); }},
        {"DBPointer", [&](Target t) { bson_append_dbpointer(t.doc, "v", -1, "c", &oid); }},
        {"code with scope",
         [](Target t)
         {
             bson_t scope = BSON_INITIALIZER;
             bson_append_code_with_scope(t.doc, "v", -1, "x", &scope);
             bson_destroy(&scope);
         }},
    };
    for (const RefusedType& refused : cases)
    {
        bson_t doc = BSON_INITIALIZER;
        bson_t child;
        bson_append_document_begin(&doc, "nested", -1, &child);
        refused.append(Target{&child});
        bson_append_document_end(&doc, &child);
        const std::string bytes = bytesOf(doc);
        bson_destroy(&doc);
        try
        {
            Mongo::BsonCodec::decode(bytes);
            ADD_FAILURE() << refused.typeName << " was accepted";
        }
        catch (const Mongo::UnsupportedTypeException& e)
        {
            EXPECT_NE(e.message().find(refused.typeName), std::string::npos) << e.message();
            try
            {
                Mongo::BsonCodec::check(bytes.data(), bytes.size());
                ADD_FAILURE() << refused.typeName << " passed the check";
            }
            catch (const Mongo::UnsupportedTypeException& checked)
            {
                EXPECT_EQ(checked.message(), e.message());
            }
        }
    }
}

TEST(BsonCodec, RefusesMalformedInput)
{
    const std::string good = referenceBytes();
    std::string badLength = good;
    badLength[0] = static_cast<char>(badLength[0] + 1);
    std::string unterminated = good;
    unterminated.back() = 'x';
    std::string badString = Mongo::BsonCodec::encode(Document().add("s", "abc"));
    badString[7] = 100;  // the string's length, far past the end
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 3)},
        {"length past the end", badLength},
        {"not terminated", unterminated},
        {"trailing bytes", good + "x"},
        {"string past the end", badString},
    };
    for (const auto& [what, bytes] : cases)
    {
        EXPECT_THROW(Mongo::BsonCodec::decode(bytes), Poco::DataFormatException) << what;
        EXPECT_THROW(Mongo::BsonCodec::check(bytes.data(), bytes.size()), Poco::DataFormatException)
            << what;
    }
}

TEST(BsonCodec, NestsEncodedFieldsAsTheWholeDocumentEncodes)
{
    const Document fields = Testing::allTypesDocument();
    const std::string encoded = Mongo::BsonCodec::encode(fields);

    Document set;
    auto& inner = set.addNewDocument("$set");
    std::vector<std::string> names;
    fields.elementNames(names);
    for (const std::string& name : names)
        inner.addElement(fields.get(name));
    EXPECT_EQ(Mongo::BsonCodec::nested("$set", encoded), Mongo::BsonCodec::encode(set));

    const std::string empty = Mongo::BsonCodec::encode(Document());
    Document emptySet;
    emptySet.addNewDocument("$set");
    EXPECT_EQ(Mongo::BsonCodec::nested("$set", empty), Mongo::BsonCodec::encode(emptySet));

    for (const std::string& notADocument : {std::string(), encoded.substr(1), encoded + "x"})
        EXPECT_THROW(Mongo::BsonCodec::nested("$set", notADocument), Poco::DataFormatException);
}

TEST(BsonCodec, RefusesNamesWithNulAndNullPointers)
{
    EXPECT_THROW(Mongo::BsonCodec::encode(Document().add(std::string("a\0b", 3), 1)),
                 Poco::InvalidArgumentException);
    EXPECT_THROW(Mongo::BsonCodec::encode(Document().add("d", Document::Ptr())),
                 Poco::InvalidArgumentException);
}

}  // namespace
