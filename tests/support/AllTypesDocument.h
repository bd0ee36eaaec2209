#pragma once

#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Binary.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/MongoDB/JavaScriptCode.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/MongoDB/RegularExpression.h>

namespace Testing
{

inline const char* const idHex = "5f1a2b3c4d5e6f7a8b9c0d1e";
inline const Poco::Int64 someMillis = 1700000000123;  // a UTC datetime with milliseconds

// A document with one element of every BSON type the document classes hold, an array whose
// elements are named as stored links are ("0000000000", ...), and a date before 1970.
inline Poco::MongoDB::Document allTypesDocument()
{
    using namespace Poco::MongoDB;
    Document doc;
    doc.add("_id", ObjectId::Ptr(new ObjectId(idHex)));
    doc.add("double", -2.5);
    doc.add("string", std::string("Ümlaut"));
    doc.addNewDocument("document").add("type", "version").add("id", idHex);
    Array::Ptr links = new Array;
    links->add("0000000000", 7).add("0000000001", 8);
    doc.add("links", links);
    const unsigned char binary[] = {0, 1, 2, 0xff};
    doc.add("binary", Binary::Ptr(new Binary(binary, sizeof binary, 0x80)));
    doc.add("bool", true);
    doc.add("when", Poco::Timestamp(someMillis * 1000));
    doc.add("before1970", Poco::Timestamp(-1500 * 1000));
    doc.add("null", NullValue());
    doc.add("regex", RegularExpression::Ptr(new RegularExpression("^a.*z$", "i")));
    JavaScriptCode::Ptr code = new JavaScriptCode;
    code->setCode("function() { return 1; }");
    doc.add("code", code);
    doc.add("int32", Poco::Int32(-42));
    BSONTimestamp stamp;
    stamp.ts = Poco::Timestamp::fromEpochTime(1700000000);
    stamp.inc = 5;
    doc.add("timestamp", stamp);
    doc.add("int64", Poco::Int64(1) << 40);
    return doc;
}

}  // namespace Testing
