// The patient connector's capture-server ids of the measurements of scheduled events, read from
// the BSON of the finds in place: a study's widgets and measurements are most of its bytes, and
// the list needs one link array of each widget and one text of each measurement.

#include <Poco/Format.h>
#include <bson/bson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "datamodel/Database.h"
#include "datamodel/ItemHelpers.h"
#include "datamodel/KeyVal.h"
#include "datamodel/Measurement.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/ObjectId.h"
#include "edcconnector/VelmoranPatientConnector.h"
#include "mongo/BsonCodec.h"

namespace EdcConnector
{
namespace
{

using DataModel::Cfg::ScheduledEvent;
using EventList = std::vector<std::shared_ptr<ScheduledEvent>>;

// What a find handed over, by the 12 bytes of each document's id: added in any order, then
// sorted once (seal) and looked up. A sorted vector rather than a hash map: a list holds tens of
// thousands, and each entry of a map is an allocation of its own.
template <class Value>
class ByIdBytes
{
public:
    void add(std::string id, Value value)
    {
        entries_.emplace_back(std::move(id), std::move(value));
    }
    void seal()
    {
        std::sort(entries_.begin(), entries_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // The value of id, or null; only after seal.
    const Value* find(const std::string& id) const
    {
        const auto found = std::lower_bound(entries_.begin(), entries_.end(), id,
                                            [](const auto& entry, const std::string& key)
                                            { return entry.first < key; });
        return found != entries_.end() && found->first == id ? &found->second : nullptr;
    }

private:
    std::vector<std::pair<std::string, Value>> entries_;
};

// Sets field on the document's top-level field of that name; false when there is none.
bool findField(const Mongo::BsonBytes& document, const char* name, bson_iter_t& field)
{
    return bson_iter_init_from_data(&field, document.data, document.length) &&
           bson_iter_find(&field, name);
}

// The 12 bytes of the document's "_id", or "" when it is no object id.
std::string idBytesOf(const Mongo::BsonBytes& document)
{
    bson_iter_t field;
    if (!findField(document, "_id", field) || !BSON_ITER_HOLDS_OID(&field))
        return {};
    return std::string(reinterpret_cast<const char*>(bson_iter_oid(&field)->bytes), 12);
}

Poco::MongoDB::Document::Ptr decoded(const Mongo::BsonBytes& document)
{
    return Mongo::BsonCodec::decode(document.data, document.length);
}

// Whether the array element's name is the one Link::writeArray gives the index'th link, plain
// or zero-padded to ten digits (Link::elementName), compared without making either text.
bool isLinkName(const char* name, unsigned index)
{
    char plain[16];
    const std::size_t digits =
        static_cast<std::size_t>(std::to_chars(plain, plain + sizeof plain, index).ptr - plain);
    const std::size_t length = std::strlen(name);
    if (length == digits)
        return std::memcmp(name, plain, digits) == 0;
    constexpr std::size_t padded = 10;
    return length == padded && digits < padded &&
           std::all_of(name, name + padded - digits, [](char c) { return c == '0'; }) &&
           std::memcmp(name + padded - digits, plain, digits) == 0;
}

// The ids of the links in the array at field, as written by Link::writeArray; false for any
// other form, which the caller then reads through the document classes.
bool readLinkIds(bson_iter_t& field, std::vector<std::string>& ids)
{
    bson_iter_t element;
    if (!bson_iter_recurse(&field, &element))
        return false;
    for (unsigned index = 0; bson_iter_next(&element); ++index)
    {
        bson_iter_t id;
        if (!isLinkName(bson_iter_key(&element), index) || !BSON_ITER_HOLDS_DOCUMENT(&element) ||
            !bson_iter_recurse(&element, &id) || !bson_iter_find(&id, "id") ||
            !BSON_ITER_HOLDS_UTF8(&id))
            return false;
        std::uint32_t length = 0;
        const char* text = bson_iter_utf8(&id, &length);
        ids.emplace_back(text, length);
    }
    return true;
}

// The widget's measurement ids as readOptionalLinkArray reads them.
std::vector<std::string> measurementLinksOf(const Mongo::BsonBytes& widget)
{
    bson_iter_t field;
    if (!findField(widget, "_measurements", field) || !BSON_ITER_HOLDS_ARRAY(&field))
        return {};
    std::vector<std::string> ids;
    if (readLinkIds(field, ids))
        return ids;
    return DataModel::Cfg::readOptionalLinkArray(*decoded(widget), "_measurements");
}

// The sub-document's text "id", when every value of it is one KeyVal takes and "id" is a text
// given once; false otherwise, for KeyVal itself to read.
bool readCaptureId(bson_iter_t& information, std::string& id)
{
    bool found = false;
    while (bson_iter_next(&information))
    {
        const bson_type_t type = bson_iter_type(&information);
        if (type != BSON_TYPE_DOUBLE && type != BSON_TYPE_UTF8 && type != BSON_TYPE_BOOL &&
            type != BSON_TYPE_INT32 && type != BSON_TYPE_INT64)
            return false;
        if (std::string_view(bson_iter_key(&information)) != "id")
            continue;
        if (found || type != BSON_TYPE_UTF8)
            return false;
        std::uint32_t length = 0;
        const char* text = bson_iter_utf8(&information, &length);
        id.assign(text, length);
        found = true;
    }
    return true;
}

// The "id" of the measurement's "edc-information", as KeyVal reads it ("" without one).
std::string captureIdOf(const Poco::MongoDB::Document& measurement)
{
    DataModel::KeyVal information;
    information.readElement(measurement, "edc-information");
    return information.get("id", "");
}

std::string captureIdOf(const Mongo::BsonBytes& measurement)
{
    bson_iter_t field;
    bson_iter_t information;
    if (!findField(measurement, "edc-information", field) || !BSON_ITER_HOLDS_DOCUMENT(&field))
        return {};
    std::string id;
    if (bson_iter_recurse(&field, &information) && readCaptureId(information, id))
        return id;
    return captureIdOf(*decoded(measurement));
}

std::vector<std::string> widgetIdsOf(const EventList& events)
{
    std::vector<std::string> ids;
    for (const auto& event : events)
        ids.insert(ids.end(), event->widgetIds().begin(), event->widgetIds().end());
    return ids;
}

// Appends the ids of the measurements that the events' conditions name; a condition without a
// document fails where it is resolved, as it would without a prefetch.
void addConditionMeasurementIds(const EventList& events, std::vector<std::string>& ids)
{
    for (const auto& event : events)
    {
        if (const auto& condition = event->condition(); condition && condition->object())
            condition->collectMeasurementIds(ids);
    }
}

}  // namespace

bool VelmoranPatientConnector::collectScheduledMeasurementIds(
    const std::string&, const std::string&, const std::string& studyId,
    const std::vector<std::shared_ptr<ScheduledEvent>>& events, std::string& ids, Status&)
{
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    collectScheduledMeasurementIds(connection, studyId, events, ids);
    return true;
}

void VelmoranPatientConnector::collectScheduledMeasurementIds(
    DataModel::Cfg::MongoConnection& connection, const std::string& studyId,
    const std::vector<std::shared_ptr<ScheduledEvent>>& events, std::string& ids)
{
    using DataModel::Cfg::Measurement;
    using DataModel::Cfg::Widget;
    ids.clear();
    // What the finds did not hand over (not stored, or prefetched before) is read as a document;
    // an item that cannot be read is left out: the capture server then judges the timepoint by
    // the measurements that are there, not by a list cut short.
    const auto read = [&](const std::string& collection, const std::string& id)
    {
        std::string error;
        auto document = connection.readDocumentById(studyId, collection, id, error);
        if (!document)
            logger_.warning(error);
        return document;
    };
    const std::vector<std::string> widgetIds = widgetIdsOf(events);
    ByIdBytes<std::vector<std::string>> linksOf;
    connection.prefetchFieldsEach(studyId, Widget::collectionName, widgetIds, {"_measurements"},
                                  [&](const Mongo::BsonBytes& widget)
                                  {
                                      linksOf.add(idBytesOf(widget), measurementLinksOf(widget));
                                      return false;
                                  });
    linksOf.seal();
    std::vector<std::string> measurementIds;
    for (const auto& widgetId : widgetIds)
    {
        if (const auto* links = linksOf.find(DataModel::objectIdBytes(widgetId)))
            measurementIds.insert(measurementIds.end(), links->begin(), links->end());
        else if (const auto widget = read(Widget::collectionName, widgetId))
        {
            const auto stored = DataModel::Cfg::readOptionalLinkArray(*widget, "_measurements");
            measurementIds.insert(measurementIds.end(), stored.begin(), stored.end());
        }
    }
    // The conditions' reads take their measurements from the same find, kept as documents.
    std::vector<std::string> prefetched = measurementIds;
    addConditionMeasurementIds(events, prefetched);
    std::vector<std::string> conditionIds;
    for (auto id = prefetched.begin() + static_cast<std::ptrdiff_t>(measurementIds.size());
         id != prefetched.end(); ++id)
        conditionIds.push_back(DataModel::objectIdBytes(*id));
    std::sort(conditionIds.begin(), conditionIds.end());
    ByIdBytes<std::string> captureIds;
    connection.prefetchFieldsEach(
        studyId, Measurement::collectionName, prefetched, {"edc-information"},
        [&](const Mongo::BsonBytes& measurement)
        {
            std::string id = idBytesOf(measurement);
            const bool kept = std::binary_search(conditionIds.begin(), conditionIds.end(), id);
            captureIds.add(std::move(id), captureIdOf(measurement));
            return kept;
        });
    captureIds.seal();
    for (const auto& measurementId : measurementIds)
    {
        if (const auto* id = captureIds.find(DataModel::objectIdBytes(measurementId)))
            ids.append(*id).append(",");
        else if (const auto measurement = read(Measurement::collectionName, measurementId))
            ids.append(captureIdOf(*measurement)).append(",");
    }
    if (!ids.empty())
        ids.pop_back();
}

}  // namespace EdcConnector
