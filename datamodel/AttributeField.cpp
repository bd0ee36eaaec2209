#include "datamodel/AttributeField.h"

#include <Poco/Format.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <limits>

namespace DataModel::Cfg
{

const std::vector<AttributeField>& AttributeField::all()
{
    using K = Kind;
    static const std::vector<AttributeField> fields = []
    {
        std::vector<AttributeField> made;
        const auto addRange = [&](std::initializer_list<const char*> holders, const char* attribute,
                                  Kind readAs, bool takesNull, Poco::Int64 least, Poco::Int64 most)
        {
            for (const char* holder : holders)
                made.push_back({holder, attribute, readAs, takesNull, least, most});
        };
        const auto add = [&](std::initializer_list<const char*> holders, const char* attribute,
                             Kind readAs, bool takesNull)
        {
            addRange(holders, attribute, readAs, takesNull, std::numeric_limits<Poco::Int32>::min(),
                     std::numeric_limits<Poco::Int32>::max());
        };
        // Every item (CollectionItem); a null name or description reads as the empty text.
        const auto items = {"study",           "version",           "schedule",    "element",
                            "scheduled-event", "unscheduled-event", "measurement", "widget"};
        add(items, "name", K::Text, true);
        add(items, "description", K::Text, true);
        add(items, "edc-information", K::Object, true);
        // A version (StudyVersion); a null state would read as a new version's.
        add({"version"}, "state", K::Text, false);
        add({"version"}, "study-center-name", K::Text, true);
        add({"version"}, "study-center-phone", K::Text, true);
        // The items with a place in a sequence (SequenceItem): the sequence is read as an
        // unsigned 32-bit number (its low 32 bits).
        const auto sequenced = {"schedule",          "element",     "scheduled-event",
                                "unscheduled-event", "measurement", "widget"};
        add(sequenced, "branch", K::HexText, false);
        addRange(sequenced, "sequence", K::Int64, false, 0,
                 std::numeric_limits<Poco::UInt32>::max());
        // The occasion number of an element and a scheduled event, read as an unsigned 32-bit
        // number too (a negative one as 0).
        addRange({"element", "scheduled-event"}, "number", K::Int64, false, 0,
                 std::numeric_limits<Poco::UInt32>::max());
        // The events (Event, ScheduledEvent); the patients' queries ask for "enabled": true.
        add({"scheduled-event", "unscheduled-event"}, "enabled", K::Boolean, false);
        add({"scheduled-event", "unscheduled-event", "widget"}, "condition", K::Object, true);
        add({"scheduled-event"}, "window", K::Object, true);
        add({"scheduled-event"}, "notification", K::Object, true);
        add({"scheduled-event"}, "execution-time", K::Int32, false);
        add({"scheduled-event"}, "reference-time", K::Int32, false);
        // A widget and a measurement.
        add({"widget", "measurement"}, "type", K::Text, false);
        add({"widget"}, "app-information", K::Object, true);
        add({"widget"}, "type-information", K::List, true);
        add({"measurement"}, "type-information", K::Object, true);
        return made;
    }();
    return fields;
}

const AttributeField* AttributeField::find(const std::string& holder, const std::string& name)
{
    const auto& fields = all();
    const auto found = std::find_if(fields.begin(), fields.end(),
                                    [&](const AttributeField& known)
                                    { return known.holder == holder && known.name == name; });
    return found == fields.end() ? nullptr : &*found;
}

bool AttributeField::readsText(const std::string& text) const
{
    unsigned parsed = 0;
    // As SequenceItem reads a branch.
    return kind != Kind::HexText || Poco::NumberParser::tryParseHex(text, parsed);
}

bool AttributeField::readsInteger(Poco::Int64 value) const
{
    return value >= least && value <= most;
}

std::string AttributeField::takes() const
{
    // By Kind, in its order.
    static const char* const kinds[] = {"a text",     "a hexadecimal text", "a boolean",
                                        "an integer", "an integer",         "an object",
                                        "a list"};
    std::string kindText = kinds[static_cast<int>(kind)];
    const bool integer = kind == Kind::Int32 || kind == Kind::Int64;
    if (integer && (least != std::numeric_limits<Poco::Int32>::min() ||
                    most != std::numeric_limits<Poco::Int32>::max()))
        kindText += Poco::format(" from %Ld to %Ld", least, most);
    return nullable ? kindText + " or null" : kindText;
}

}  // namespace DataModel::Cfg
