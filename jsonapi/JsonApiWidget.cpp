// A widget's measurements and their type information are read side by side by the patient app:
// the writes of a widget keep its "type-information" and "number-of-measurements" paired with
// its "_measurements".

#include <Poco/Format.h>
#include <Poco/MongoDB/ObjectId.h>

#include <map>

#include "datamodel/DataType.h"
#include "datamodel/Database.h"
#include "datamodel/Link.h"
#include "datamodel/Measurement.h"
#include "datamodel/ObjectId.h"
#include "datamodel/Widget.h"
#include "jsonapi/JsonApiHelper.h"
#include "mongo/PooledClient.h"

namespace
{
using Poco::MongoDB::Array;
using Poco::MongoDB::Document;

const char* const kList = "_measurements";
const char* const kPaired = "type-information";
const char* const kCount = "number-of-measurements";

// Tests presence, not value: a field written as an explicit null is there and counts as written,
// so "_measurements" set to null goes on as an emptied list.
bool has(const Document& document, const std::string& name)
{
    return !document.get(name).isNull();
}

// The ids of a stored or written list of links; none for null or no list.
std::vector<std::string> listedIds(const Document& document)
{
    if (!document.isType<Array::Ptr>(kList))
        return {};
    return DataModel::Cfg::Link::readArray(*document.get<Array::Ptr>(kList));
}

// The entries of a stored "type-information" in the data model's order.
std::vector<Poco::MongoDB::Element::Ptr> pairedEntries(const Document& document)
{
    // The entries come out by position, so entry n belongs to the nth id that listedIds gives for
    // the same widget. A null or missing field gives no entries.
    std::vector<Poco::MongoDB::Element::Ptr> entries;
    if (!document.isType<Array::Ptr>(kPaired))
        return entries;
    const Array& array = *document.get<Array::Ptr>(kPaired);
    for (const std::string& name : DataModel::orderedElementNames(array))
        entries.push_back(array.Document::get(name));
    return entries;
}

// Null or anything else that is no array counts as 0, so a written null passes pairWidgetLists
// only for a widget left without measurements.
std::size_t pairedCount(const Document& fields)
{
    if (!fields.isType<Array::Ptr>(kPaired))
        return 0;
    return DataModel::orderedElementNames(*fields.get<Array::Ptr>(kPaired)).size();
}

// Either integer width is accepted, as a number may arrive as 32 or 64 bits: 3 matches a count of
// 3 in both. A count held as a double or as text is refused.
bool isCount(const Document& fields, std::size_t count)
{
    const auto expected = static_cast<Poco::Int64>(count);
    if (fields.isType<Poco::Int32>(kCount))
        return fields.get<Poco::Int32>(kCount) == expected;
    return fields.isType<Poco::Int64>(kCount) && fields.get<Poco::Int64>(kCount) == expected;
}

// The type information the data model gives the default widget of a measurement of that kind:
// none for a measurement without one of the eight data types, or with limits it cannot read.
Document::Ptr defaultTypeInformation(const Document& stored)
{
    try
    {
        // The measurement is rebuilt in a database object of its own, which lives only for this
        // call. It is declared first so that it is destroyed after the objects made from it.
        DataModel::Cfg::Database scratch("widget-pairing");
        const auto measurement = DataModel::Cfg::Measurement::create(&scratch);
        measurement->fromMongoDB(stored);
        const int type = measurement->dataType().code();
        // The codes from DATE to ENUM are taken as one unbroken range, both ends included. A code
        // outside it returns before a widget is created.
        if (type < DataModel::DataType::DATE || type > DataModel::DataType::ENUM)
            return nullptr;
        const auto widget = DataModel::Cfg::Widget::createForMeasurement(measurement);
        const auto information = widget ? widget->typeInformation(0) : nullptr;
        if (!information)
            return nullptr;
        Document::Ptr written = new Document;
        information->toMongoDB(*written);
        return written;
    }
    catch (const Poco::Exception&)
    {
        return nullptr;
    }
}
}  // namespace

// Writing one of the three fields is enough: the other two then have to be checked or derived as
// well.
bool JsonApiHelper::writesWidgetLists(const std::string& collection,
                                      const Poco::MongoDB::Document& fields)
{
    return collection == DataModel::Cfg::Widget::collectionName &&
           (has(fields, kList) || has(fields, kPaired) || has(fields, kCount));
}

// The stored count is not asked for, since pairWidgetLists works it out from the list.
void JsonApiHelper::addWidgetLists(Poco::MongoDB::Document& projection)
{
    projection.add(kList, static_cast<Poco::Int32>(1));
    projection.add(kPaired, static_cast<Poco::Int32>(1));
}

// Fills set with what is to be sent in place of fields. Fields other than the three are copied
// over; the three are checked against the list as it will be after the write. On false the 400 is
// already set and set is only partly filled, so it must not be sent.
bool JsonApiHelper::pairWidgetLists(Mongo::PooledClient& client, const std::string& database,
                                    const Poco::MongoDB::Document& stored,
                                    const Poco::MongoDB::Document& fields,
                                    Poco::MongoDB::Document& set)
{
    std::vector<std::string> names;
    fields.elementNames(names);
    for (const std::string& name : names)
    {
        if (name != kList && name != kPaired && name != kCount)
            set.addElement(fields.get(name));
    }
    const bool writesList = has(fields, kList);
    // A written list replaces the stored one, so it decides the expected length. With three stored
    // measurements and only "type-information" written, three entries are needed; with a list of
    // two written too, two are.
    const std::vector<std::string> ids = listedIds(writesList ? fields : stored);
    if (has(fields, kPaired) && pairedCount(fields) != ids.size())
    {
        setError(400, Poco::format("'%s' of a widget holds one entry per measurement: %z",
                                   std::string(kPaired), ids.size()));
        return false;
    }
    if (has(fields, kCount) && !isCount(fields, ids.size()))
    {
        setError(400, Poco::format("'%s' of a widget is the count of its measurements: %z",
                                   std::string(kCount), ids.size()));
        return false;
    }
    if (writesList)
        set.addElement(fields.get(kList));
    // Written entries are taken by position as they come. Only a list written without them has its
    // entries worked out.
    if (has(fields, kPaired))
        set.addElement(fields.get(kPaired));
    else if (writesList && ids.empty())
        set.add(kPaired, Poco::MongoDB::NullValue());  // as the data model writes no entries
    else if (writesList)
        set.add(kPaired, pairedWith(client, database, stored, ids));
    // Set on each successful pass, even if the request wrote no count, so that it cannot lag
    // behind the list.
    set.add(kCount, static_cast<Poco::Int64>(ids.size()));
    return true;
}

// Builds one entry per id, in the order of ids. Stored ids a, b with entries A, B and a written
// list b, c, a give B, the default for c, A.
Poco::MongoDB::Array::Ptr JsonApiHelper::pairedWith(Mongo::PooledClient& client,
                                                    const std::string& database,
                                                    const Poco::MongoDB::Document& stored,
                                                    const std::vector<std::string>& ids)
{
    // A measurement the widget keeps keeps its entry (the first one left of its id, so that a
    // measurement listed twice keeps both); the others get their kind's default.
    std::multimap<std::string, Poco::MongoDB::Element::Ptr> kept;
    const std::vector<std::string> storedIds = listedIds(stored);
    const std::vector<Poco::MongoDB::Element::Ptr> entries = pairedEntries(stored);
    // Stored entries may be fewer than the stored ids; the ids beyond them are kept with a null
    // pointer, which is written as null below.
    for (std::size_t n = 0; n < storedIds.size(); ++n)
        kept.emplace(storedIds[n], n < entries.size() ? entries[n] : nullptr);
    std::vector<Poco::MongoDB::ObjectId::Ptr> added;
    for (const std::string& listed : ids)
    {
        // Only ids new to the widget need a lookup. Text that is no object id cannot be looked up
        // and ends as null in the result.
        if (kept.count(listed) == 0 && DataModel::isObjectIdText(listed))
            added.push_back(DataModel::toObjectId(listed));
    }
    std::map<std::string, Document::Ptr> defaults;
    if (!added.empty())
    {
        for (const auto& measurement :
             client.findByIds(database, DataModel::Cfg::Measurement::collectionName, added))
            defaults[DataModel::objectIdText(*measurement->get<Poco::MongoDB::ObjectId::Ptr>(
                "_id"))] = defaultTypeInformation(*measurement);
    }
    Array::Ptr paired = new Array;
    for (const std::string& listed : ids)
    {
        const std::string name = std::to_string(paired->size());
        // Equal keys of a multimap stay in the order of insertion, so lower_bound gives the
        // earliest entry left. Erasing it below hands the next one to the next listing of the same
        // id.
        const auto found = kept.lower_bound(listed);
        if (found != kept.end() && found->first == listed)
        {
            if (found->second)
                appendRenamed(*paired, name, found->second);
            else
                paired->add(name, Poco::MongoDB::NullValue());
            kept.erase(found);
            continue;
        }
        // An id for which no measurement was found has no default yet; the subscript then yields a
        // null pointer, and the place is filled with null to keep the positions aligned.
        const Document::Ptr information = defaults[listed];
        if (information)
            paired->add(name, information);
        else
            paired->add(name, Poco::MongoDB::NullValue());
    }
    return paired;
}
