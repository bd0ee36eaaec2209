// The patient connector's capture-server ids of the measurements of scheduled events, read from
// the BSON of the finds in place: a study's widgets and measurements are most of its bytes, and
// the list needs one link array of each event and widget and one text of each measurement.

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <bson/bson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "datamodel/Database.h"
#include "datamodel/ItemHelpers.h"
#include "datamodel/KeyVal.h"
#include "datamodel/Measurement.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/ObjectId.h"
#include "datamodel/ObjectIdKey.h"
#include "edcconnector/VelmoranPatientConnector.h"
#include "mongo/BsonCodec.h"

namespace EdcConnector
{
namespace
{

using DataModel::Cfg::ScheduledEvent;
using EventList = std::vector<std::shared_ptr<ScheduledEvent>>;

// What a find handed over, by each document's id: added in any order, then sorted once (seal) and
// looked up. A sorted vector rather than a hash map: a list holds tens of thousands, and each
// entry of a map is an allocation of its own.
template <class Value>
class ById
{
public:
    void add(const DataModel::ObjectIdKey& id, Value value)
    {
        entries_.emplace_back(id, std::move(value));
    }
    void seal()
    {
        std::sort(entries_.begin(), entries_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // The value of id, or null; only after seal.
    const Value* find(const DataModel::ObjectIdKey& id) const
    {
        const auto found = std::lower_bound(entries_.begin(), entries_.end(), id,
                                            [](const auto& entry, const DataModel::ObjectIdKey& key)
                                            { return entry.first < key; });
        return found != entries_.end() && found->first == id ? &found->second : nullptr;
    }
    // The value of the id's text, or null.
    const Value* find(const std::string& id) const
    {
        const auto key = DataModel::ObjectIdKey::ofText(id);
        return key ? find(*key) : nullptr;
    }

private:
    std::vector<std::pair<DataModel::ObjectIdKey, Value>> entries_;
};

// A run of the links of one widget in a list of them all.
struct LinkRange
{
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Sets field on the document's top-level field of that name; false when there is none.
bool findField(const Mongo::BsonBytes& document, const char* name, bson_iter_t& field)
{
    return bson_iter_init_from_data(&field, document.data, document.length) &&
           bson_iter_find(&field, name);
}

// The key of the document's "_id"; a prefetch hands over only documents whose "_id" is an object
// id.
DataModel::ObjectIdKey idKeyOf(const Mongo::BsonBytes& document)
{
    bson_iter_t field;
    if (!findField(document, "_id", field) || !BSON_ITER_HOLDS_OID(&field))
        throw Poco::DataFormatException("a prefetched document without an object id");
    return DataModel::ObjectIdKey(bson_iter_oid(&field)->bytes);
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

// Appends the ids of the document's link array under key, as readOptionalLinkArray reads them,
// when it has the form Link::writeArray gives it or is not there; false (ids as they were) for any
// other form.
bool readLinksInPlace(const Mongo::BsonBytes& document, const char* key,
                      std::vector<std::string>& ids)
{
    bson_iter_t field;
    if (!findField(document, key, field) || !BSON_ITER_HOLDS_ARRAY(&field))
        return true;
    const std::size_t before = ids.size();
    if (readLinkIds(field, ids))
        return true;
    ids.resize(before);
    return false;
}

// Appends the widget's measurement ids as readOptionalLinkArray reads them.
void appendMeasurementLinks(const Mongo::BsonBytes& widget, std::vector<std::string>& ids)
{
    if (readLinksInPlace(widget, "_measurements", ids))
        return;
    const auto stored = DataModel::Cfg::readOptionalLinkArray(*decoded(widget), "_measurements");
    ids.insert(ids.end(), stored.begin(), stored.end());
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
    collectScheduledMeasurementIds(connection, studyId, events, widgetIdsOf(events), ids);
    return true;
}

void VelmoranPatientConnector::loadListedEvents(DataModel::Cfg::MongoConnection& connection,
                                                const Poco::MongoDB::Document& selector,
                                                const std::vector<std::string>& fields,
                                                DataModel::Cfg::Database& database,
                                                EventList& events, WidgetLinks& widgetLinks)
{
    // The links read in place, by document in the order found; none for a document whose item
    // reads them itself.
    std::vector<std::optional<std::vector<std::string>>> inPlace;
    const std::size_t first = events.size();
    connection.loadScheduledEventFieldsEach(selector, fields, "_widgets", events, database,
                                            [&](const Mongo::BsonBytes& event)
                                            {
                                                std::vector<std::string> ids;
                                                if (!readLinksInPlace(event, "_widgets", ids))
                                                {
                                                    inPlace.emplace_back();
                                                    return false;
                                                }
                                                inPlace.emplace_back(std::move(ids));
                                                return true;
                                            });
    for (std::size_t index = first; index < events.size(); ++index)
    {
        auto& links = inPlace[index - first];
        widgetLinks[events[index].get()] = links ? std::move(*links) : events[index]->widgetIds();
    }
}

void VelmoranPatientConnector::collectScheduledMeasurementIds(
    DataModel::Cfg::MongoConnection& connection, const std::string& studyId,
    const std::vector<std::shared_ptr<ScheduledEvent>>& events,
    const std::vector<std::string>& widgetIds, std::string& ids)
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
    // Every widget's links in one list, each widget's a run of it.
    std::vector<std::string> links;
    links.reserve(widgetIds.size());
    ById<LinkRange> linksOf;
    // The whole list, not its links' ids: a projection on "_measurements.id" would leave out an
    // entry that is no link, which the widget's own read refuses.
    connection.prefetchFieldsEach(studyId, Widget::collectionName, widgetIds, {"_measurements"},
                                  [&](const Mongo::BsonBytes& widget)
                                  {
                                      LinkRange range{links.size(), 0};
                                      appendMeasurementLinks(widget, links);
                                      range.end = links.size();
                                      linksOf.add(idKeyOf(widget), range);
                                      return false;
                                  });
    linksOf.seal();
    // The listed measurements first, then those the events' conditions name: the conditions'
    // reads take theirs from the same find, kept as documents.
    std::vector<std::string> measurementIds;
    measurementIds.reserve(links.size());
    for (const auto& widgetId : widgetIds)
    {
        if (const auto* range = linksOf.find(widgetId))
        {
            const auto begin = links.begin();
            measurementIds.insert(measurementIds.end(),
                                  begin + static_cast<std::ptrdiff_t>(range->begin),
                                  begin + static_cast<std::ptrdiff_t>(range->end));
        }
        else if (const auto widget = read(Widget::collectionName, widgetId))
        {
            const auto stored = DataModel::Cfg::readOptionalLinkArray(*widget, "_measurements");
            measurementIds.insert(measurementIds.end(), stored.begin(), stored.end());
        }
    }
    const std::size_t listed = measurementIds.size();
    addConditionMeasurementIds(events, measurementIds);
    std::vector<DataModel::ObjectIdKey> conditionIds;
    for (std::size_t index = listed; index < measurementIds.size(); ++index)
    {
        if (const auto key = DataModel::ObjectIdKey::ofText(measurementIds[index]))
            conditionIds.push_back(*key);
    }
    std::sort(conditionIds.begin(), conditionIds.end());
    // The conditions' reads need the whole "edc-information"; the list alone needs its "id".
    const std::string information = conditionIds.empty() ? "edc-information.id" : "edc-information";
    ById<std::string> captureIds;
    connection.prefetchFieldsEach(
        studyId, Measurement::collectionName, measurementIds, {information},
        [&](const Mongo::BsonBytes& measurement)
        {
            const DataModel::ObjectIdKey id = idKeyOf(measurement);
            captureIds.add(id, captureIdOf(measurement));
            return std::binary_search(conditionIds.begin(), conditionIds.end(), id);
        });
    captureIds.seal();
    for (std::size_t index = 0; index < listed; ++index)
    {
        const std::string& measurementId = measurementIds[index];
        if (const auto* id = captureIds.find(measurementId))
            ids.append(*id).append(",");
        else if (const auto measurement = read(Measurement::collectionName, measurementId))
            ids.append(captureIdOf(*measurement)).append(",");
    }
    if (!ids.empty())
        ids.pop_back();
}

}  // namespace EdcConnector
