#pragma once

#include <Poco/Logger.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/MongoDB/Element.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datamodel/Status.h"
#include "mongo/BsonCodec.h"
#include "mongo/BsonView.h"
#include "mongo/BsonWriter.h"

// Helpers that the study configuration item classes share for their stored fields and for the
// validation walk over the items they link to.
namespace DataModel::Cfg
{

// The logger of an item class (the app's items use it too), looked up once: Poco::Logger::get locks
// the registry of loggers and searches it, and items are made by the thousand. Owner is the class
// whose logger it is.
template <class Owner>
Poco::Logger& classLogger(const char* name)
{
    static Poco::Logger& logger = Poco::Logger::get(name);
    return logger;
}

// Reads a link array that an item always writes ("_versions", "_schedules", "_elements", ...).
// A document that lacks the key (one created through the JSON:API without that relationship)
// reads as an empty list, so that it does not make the whole version unloadable; a value that is
// not an array, or a malformed link inside it, still throws as Link::readArray does.
std::vector<std::string> readStoredLinkArray(const Poco::MongoDB::Document& document,
                                             const std::string& key);
std::vector<std::string> readStoredLinkArray(Mongo::BsonLookup& document, std::string_view key);

// Reads a link array that may be absent or of another type (an event's or widget's
// "_measurements"); both read as an empty list. Malformed links inside an array throw.
std::vector<std::string> readOptionalLinkArray(const Poco::MongoDB::Document& document,
                                               const std::string& key);
std::vector<std::string> readOptionalLinkArray(Mongo::BsonLookup& document, std::string_view key);

// The validation message for a link to a missing item: "Failed to locate '<collection>.<id>'".
std::string failedToLocate(const std::string& collection, const std::string& id);

// The capture server's occasion number of a scheduled event or schedule element, stored as an
// int64 holding the 32 bits unsigned. Any other type, or a negative value, reads as 0.
int readOccasionNumber(const Poco::MongoDB::Document& document);
void writeOccasionNumber(Poco::MongoDB::Document& document, int number);
int readOccasionNumber(Mongo::BsonLookup& document);
void writeOccasionNumber(Mongo::BsonWriter& document, int number);

// The int32 under key, 0 when it is missing or of another type (Document::get with a default).
Poco::Int32 readInt32(Mongo::BsonLookup& document, std::string_view key);

// Reads an optional embedded document into a new T (default-constructed, then T::fromMongoDB);
// null when the key is absent or holds another type (a BSON null in particular).
template <typename T>
std::shared_ptr<T> readSubDocument(const Poco::MongoDB::Document& document, const std::string& key)
{
    if (!document.isType<Poco::MongoDB::Document::Ptr>(key))
    {
        return nullptr;
    }
    auto value = std::make_shared<T>();
    value->fromMongoDB(*document.get<Poco::MongoDB::Document::Ptr>(key));
    return value;
}

// As readSubDocument, from a document's bytes: the sub-document is decoded for T::fromMongoDB.
template <typename T>
std::shared_ptr<T> readSubDocument(Mongo::BsonLookup& document, std::string_view key)
{
    const Mongo::BsonField field = document.find(key);
    if (!field.is<Poco::MongoDB::Document::Ptr>())
    {
        return nullptr;
    }
    const Mongo::BsonView bytes = field.document();
    auto value = std::make_shared<T>();
    value->fromMongoDB(*Mongo::BsonCodec::decode(bytes.data(), bytes.size()));
    return value;
}

// Appends value (T::toMongoDB) as an embedded document under key, or a BSON null without one.
template <typename Ptr>
void writeSubDocument(Poco::MongoDB::Document& document, const std::string& key, const Ptr& value)
{
    if (value)
    {
        value->toMongoDB(document.addNewDocument(key));
    }
    else
    {
        document.add(key, Poco::MongoDB::NullValue());
    }
}

// As writeSubDocument, written as bytes: the sub-document T::toMongoDB makes, encoded.
template <typename Ptr>
void writeSubDocument(Mongo::BsonWriter& document, std::string_view key, const Ptr& value)
{
    if (!value)
    {
        document.null(key);
        return;
    }
    Poco::MongoDB::Document fields;
    value->toMongoDB(fields);
    document.document(key, Mongo::BsonCodec::encode(fields));
}

// Validates the items that ids name, in order. find gives the item of an id (null when it is
// missing); missing is told each missing id and answers whether the walk goes on. Answers false
// as soon as the walk stops, by missing or by an item's own check.
template <typename Find, typename Missing>
bool validateLinked(const std::vector<std::string>& ids, Find find, Missing missing,
                    const std::string& context, bool& ok, EdcConnector::Status& status)
{
    for (const std::string& id : ids)
    {
        const auto item = find(id);
        if (!item)
        {
            if (!missing(id))
            {
                return false;
            }
        }
        else if (!item->validate(context, ok, status))
        {
            return false;
        }
    }
    return true;
}

}  // namespace DataModel::Cfg
