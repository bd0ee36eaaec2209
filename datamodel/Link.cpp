/*
 * Writes and reads the links by which stored items name each other, both as Poco documents and as
 * BSON bytes, and keeps the table of link fields. An array writer names each element through
 * elementName and hands it to the single-link write. Reading goes the other way:
 * orderedElementNames settles the order, then readId takes the id out of each element. The table
 * is built on first use; the readers and writers here do not consult it.
 */
#include "datamodel/Link.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace DataModel
{
namespace
{

// Signs and points disqualify a name, so "-1" counts as text, as does the empty name. The cast
// matters because std::isdigit is undefined for negative char values.
bool isDecimal(std::string_view name)
{
    return !name.empty() &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Compares two decimal texts by value without converting them (any length).
bool decimalLess(std::string_view a, std::string_view b)
{
    // For an empty or all-zero text the search gives npos, on which substr would throw. The min
    // turns it into the length, so "000" becomes an empty view, the smallest value.
    const std::string_view da = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view db = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros the longer number is the larger, so "9" sorts before "10"; equal
    // lengths can be compared as text.
    if (da.size() != db.size())
        return da.size() < db.size();
    if (da != db)
        return da < db;
    // Equal values with different padding still need a fixed order: "01" comes before "1".
    return a < b;
}

bool elementNameLess(std::string_view a, std::string_view b)
{
    const bool numericA = isDecimal(a);
    const bool numericB = isDecimal(b);
    if (numericA && numericB)
        return decimalLess(a, b);
    // Comparing mixed pairs as text would form a cycle: "9" before "10" by value, but "10" before
    // "1a" and "1a" before "9" as text. Sorting needs a consistent order, so numbers go first.
    if (numericA != numericB)
        return numericA;
    return a < b;
}

// Sorts names into element order. Stored arrays are mostly in that order already: they are
// then left as they are, which is what the stable sort would give them.
void sortElementNames(std::vector<std::string>& names)
{
    if (!std::is_sorted(names.begin(), names.end(), elementNameLess))
        std::stable_sort(names.begin(), names.end(), elementNameLess);
}

}  // namespace

std::vector<std::string> orderedElementNames(const Poco::MongoDB::Document& array)
{
    std::vector<std::string> names;
    array.elementNames(names);
    sortElementNames(names);
    return names;
}

std::vector<std::string> orderedElementNames(const Mongo::BsonView& array)
{
    std::vector<std::string> names;
    array.forEach([&names](const Mongo::BsonField& field) { names.emplace_back(field.name); });
    sortElementNames(names);
    return names;
}

namespace Cfg
{

void Link::write(Poco::MongoDB::Document& document, const std::string& key, const std::string& type,
                 const std::string& id)
{
    // Written for every link of every item stored: the texts go into their elements with one
    // copy each (Document::add takes its value by copy first).
    Poco::MongoDB::Document::Ptr link = new Poco::MongoDB::Document;
    // Keep "type" before "id": storeAndList adds a version's link with $addToSet, and MongoDB
    // takes sub-documents with another field order for different values.
    link->addElement(new Poco::MongoDB::ConcreteElement<std::string>("type", type));
    link->addElement(new Poco::MongoDB::ConcreteElement<std::string>("id", id));
    document.add(key, link);
}

void Link::writeArray(Poco::MongoDB::Document& document, const std::string& key,
                      const std::string& type, const std::vector<std::string>& ids, Names names)
{
    Poco::MongoDB::Array::Ptr array = new Poco::MongoDB::Array();
    // An empty id list still stores an empty array under key, not a missing field.
    for (std::size_t i = 0; i < ids.size(); ++i)
        write(*array, elementName(static_cast<unsigned>(i), names), type, ids[i]);
    document.add(key, array);
}

void Link::write(Mongo::BsonWriter& document, std::string_view key, const std::string& type,
                 const std::string& id)
{
    document.beginDocument(key);
    document.string("type", type);
    document.string("id", id);
    document.end();
}

void Link::writeArray(Mongo::BsonWriter& document, std::string_view key, const std::string& type,
                      const std::vector<std::string>& ids, Names names)
{
    document.beginArray(key);
    for (std::size_t i = 0; i < ids.size(); ++i)
        write(document, elementName(static_cast<unsigned>(i), names), type, ids[i]);
    document.end();
}

std::string Link::elementName(unsigned index, Names names)
{
    // Written for every link of every item stored: no formatted call.
    std::string text = std::to_string(index);
    // Index 42 becomes "0000000042". The length test keeps the unsigned subtraction from wrapping.
    if (names == Names::ZeroPadded && text.size() < 10)
        text.insert(0, 10 - text.size(), '0');
    return text;
}

std::string Link::readId(const Poco::MongoDB::Document& link)
{
    return link.get<std::string>("id");
}

std::vector<std::string> Link::readArray(const Poco::MongoDB::Document& array)
{
    std::vector<std::string> ids;
    // Names decide the order only: elements "0", "2" and "10" fill positions 0, 1 and 2 of the
    // result.
    for (const auto& name : orderedElementNames(array))
        ids.push_back(readId(*array.get<Poco::MongoDB::Document::Ptr>(name)));
    return ids;
}

std::vector<std::string> Link::readArray(const Poco::MongoDB::Document& document,
                                         const std::string& key)
{
    return readArray(*document.get<Poco::MongoDB::Array::Ptr>(key));
}

std::string Link::readId(const Mongo::BsonView& link)
{
    return Mongo::BsonLookup(link).string("id");
}

std::vector<std::string> Link::readArray(const Mongo::BsonView& array)
{
    std::vector<std::string> ids;
    Mongo::BsonLookup links(array);
    for (const auto& name : orderedElementNames(array))
        ids.push_back(readId(links.document(name).view()));
    return ids;
}

const std::vector<LinkField>& LinkField::all()
{
    static const std::vector<LinkField> fields = []
    {
        // Holder and field together identify a row: "_measurements" alone appears under three
        // holders.
        std::vector<LinkField> made{
            {"study", "_versions", "version", true},
            {"study", "_active-version", "version", false},
            {"version", "_schedules", "schedule", true},
            {"version", "_unscheduled-events", "unscheduled-event", true},
            {"version", "_audit-entries", "audit-log", true},
            {"schedule", "_elements", "element", true},
            {"element", "_scheduled-events", "scheduled-event", true},
            {"element", "_reference-point", "scheduled-event", false},
            {"scheduled-event", "_measurements", "measurement", true},
            {"scheduled-event", "_widgets", "widget", true},
            {"unscheduled-event", "_measurements", "measurement", true},
            {"unscheduled-event", "_widgets", "widget", true},
            {"widget", "_measurements", "measurement", true},
            {"audit-log", "_link", "", false},
        };
        // Every item of a version names it.
        for (const char* holder : {"schedule", "element", "scheduled-event", "unscheduled-event",
                                   "measurement", "widget", "audit-log"})
            made.push_back({holder, "_version", "version", false});
        return made;
    }();
    return fields;
}

const LinkField* LinkField::find(const std::string& holder, const std::string& field)
{
    // Both texts must match exactly, underscore included. The result points into the static table,
    // so it stays valid while the program runs and is not the caller's to delete.
    for (const LinkField& known : all())
    {
        if (known.holder == holder && known.field == field)
            return &known;
    }
    return nullptr;
}

}  // namespace Cfg
}  // namespace DataModel
