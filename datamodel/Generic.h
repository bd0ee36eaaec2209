#pragma once

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "datamodel/ObjectId.h"

namespace EdcConnector
{
class Status;
}

namespace DataModel
{

namespace Cfg
{
class SequenceItem;
}

// A free-form JSON document that the web front end writes and the patient app reads: a widget's
// app information, and (as DataModel::Condition) the condition of a widget or an event. It is
// stored as a MongoDB sub-document of its owner. Owners hold it by std::shared_ptr; the JSON
// object is shared through POCO's reference-counted pointer, so a change made through object()
// changes the held document. A copy is deep: a copy and its source never share nested objects
// or arrays, so rewriting ids in a copy leaves the source as it was.
class Generic
{
public:
    // Receives a member's key and its value as text; answers true when it changed the text.
    using Visitor = std::function<bool(const std::string& key, std::string& text)>;

    Generic() = default;
    // Throws Poco::NullPointerException when the source holds no JSON object.
    Generic(const Generic& other);
    // Throws Poco::NullPointerException when the source holds no JSON object; the held object
    // then stays as it was.
    Generic& operator=(const Generic& other);
    virtual ~Generic() = default;

    // The held object (shared); null when none is held.
    Poco::JSON::Object::Ptr object() const { return object_; }

    // Holds the stored-value conversion of the document in place of any earlier object.
    void fromMongoDB(const Poco::MongoDB::Document& document);
    // Appends the held object's members to the document; does nothing when none is held.
    void toMongoDB(Poco::MongoDB::Document& document) const;

    // Accepts every document.
    virtual bool validate(const std::string& context, bool& ok, EdcConnector::Status& status);

    // The stored-value conversion of BSON into JSON.
    static Poco::JSON::Object::Ptr documentToJson(const Poco::MongoDB::Document& document);
    static Poco::JSON::Array::Ptr arrayToJson(const Poco::MongoDB::Array& array);

    // JSON into BSON: object members in ascending byte order of their names, array elements
    // under their decimal index ("0", "1", ...). Booleans, 32- and 64-bit integers, other
    // numbers, strings, nested objects and arrays, empty values and UTC timestamps keep their
    // kind; an integer of any other width throws Poco::BadCastException; any other value is
    // left out.
    static void objectToBson(const Poco::JSON::Object::Ptr& object,
                             Poco::MongoDB::Document& document);
    static void arrayToBson(const Poco::JSON::Array::Ptr& array, Poco::MongoDB::Array& bson);

    // Offers every scalar member, at every depth, to the visitor and writes changed texts back
    // in place. Object members come in ascending byte order of their names; array elements in
    // index order under their decimal index as key. A changed number that no longer parses
    // throws Poco::SyntaxException; members changed before stay changed.
    static void walk(Poco::JSON::Object::Ptr object, const Visitor& visitor);
    static void walk(Poco::JSON::Array::Ptr array, const Visitor& visitor);

protected:
    // The held object, or Poco::NullPointerException when none is held.
    const Poco::JSON::Object::Ptr& requireObject() const;

private:
    Poco::JSON::Object::Ptr object_;
};

// The condition of a widget or an event. The service never evaluates it: it only collects the
// measurement ids it names and rewrites the item ids it names when a study is copied.
class Condition : public Generic
{
public:
    Condition() = default;
    Condition(const Condition& other) = default;
    Condition& operator=(const Condition& other) = default;
    explicit Condition(const Generic& other) : Generic(other) {}

    // Appends, in walk order and with repetitions, the text of every scalar member named
    // "measurement" and returns the size of ids afterwards. Throws Poco::NullPointerException
    // when no JSON object is held.
    std::size_t collectMeasurementIds(std::vector<std::string>& ids) const;

    // Replaces in place every value under "schedule", "element", "scheduledEvent",
    // "unscheduledEvent" or "measurement" that is a key of the map. Throws
    // Poco::NullPointerException when no JSON object is held.
    void remapIds(const IdMap& oldToNew);

    // The check that the validation of a widget or an event applies to its condition: each
    // measurement the condition names must be in the item's database and must not come after the
    // item (SequenceItem::isBefore). fail receives the message of each failing id, in order; the
    // check always goes on. The item must belong to a database.
    void check(const Cfg::SequenceItem& item,
               const std::function<void(const std::string& message)>& fail) const;
};

}  // namespace DataModel
