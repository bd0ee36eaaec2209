#pragma once

#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>

#include <string>
#include <string_view>
#include <vector>

#include "mongo/BsonView.h"
#include "mongo/BsonWriter.h"

namespace DataModel
{

// The element names of a BSON array (or any document) in the order in which the data model reads
// them: names that are decimal numbers by their value ("9" before "10", "0000000002" after
// "0000000001"), then any other names in text order. Every array the data model reads is walked
// in this order, whatever the names it was written with.
std::vector<std::string> orderedElementNames(const Poco::MongoDB::Document& array);
std::vector<std::string> orderedElementNames(const Mongo::BsonView& array);

namespace Cfg
{

// The two link formats of the stored items.
//
// A link is a sub-document {"type": <collection name>, "id": <24 hex digits>}, "type" first.
// A link array is a BSON array holding one link per id, in list order; its element names are the
// index, written with ten zero-padded digits ("0000000000", ...) or, where a stored format asks
// for it, as the plain decimal index ("0", "1", ...). Readers do not depend on the names' style.
class Link
{
public:
    enum class Names
    {
        ZeroPadded,  // "%010u"
        Plain        // "%u"
    };

    // Appends key: {"type": type, "id": id}.
    static void write(Poco::MongoDB::Document& document, const std::string& key,
                      const std::string& type, const std::string& id);

    // Appends key: [ {"type": type, "id": ids[0]}, ... ].
    static void writeArray(Poco::MongoDB::Document& document, const std::string& key,
                           const std::string& type, const std::vector<std::string>& ids,
                           Names names = Names::ZeroPadded);

    // As the two above, written as bytes.
    static void write(Mongo::BsonWriter& document, std::string_view key, const std::string& type,
                      const std::string& id);
    static void writeArray(Mongo::BsonWriter& document, std::string_view key,
                           const std::string& type, const std::vector<std::string>& ids,
                           Names names = Names::ZeroPadded);

    // The name of array element index in the given style.
    static std::string elementName(unsigned index, Names names = Names::ZeroPadded);

    // The "id" of a link sub-document: Poco::NotFoundException when missing, Poco::BadCastException
    // ("Invalid type mismatch!") when not a string. "type" is not read.
    static std::string readId(const Poco::MongoDB::Document& link);

    // The ids of a link array, in the order of orderedElementNames. Each element must be a
    // sub-document (else Poco::BadCastException) with a string "id" (see readId).
    static std::vector<std::string> readArray(const Poco::MongoDB::Document& array);

    // The ids of the required link array under key: Poco::NotFoundException when the key is
    // missing, Poco::BadCastException when it is not an array; then as readArray.
    static std::vector<std::string> readArray(const Poco::MongoDB::Document& document,
                                              const std::string& key);

    // As readId and readArray, from a document's bytes.
    static std::string readId(const Mongo::BsonView& link);
    static std::vector<std::string> readArray(const Mongo::BsonView& array);
};

// The link fields the stored items hold: for each collection of documents and each field (with
// its "_"), the collection its links name and whether it is one link (or null) or a list of them.
// The data model reads and writes exactly these; other writers (the JSON:API) are held to them.
struct LinkField
{
    std::string holder;  // the collection of the documents that hold the field
    std::string field;
    std::string target;  // empty: a link to a document of any collection
    bool many;

    // The field of the holder's documents; null when they have no such link field.
    static const LinkField* find(const std::string& holder, const std::string& field);
    static const std::vector<LinkField>& all();
};

}  // namespace Cfg
}  // namespace DataModel
