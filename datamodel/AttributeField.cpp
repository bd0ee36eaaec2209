#include "datamodel/AttributeField.h"

#include <algorithm>

namespace DataModel::Cfg
{

const std::vector<AttributeField>& AttributeField::all()
{
    using K = Kind;
    static const std::vector<AttributeField> fields = []
    {
        std::vector<AttributeField> made;
        const auto add = [&](std::initializer_list<const char*> holders, const char* attribute,
                             Kind readAs, bool takesNull)
        {
            for (const char* holder : holders)
                made.push_back({holder, attribute, readAs, takesNull});
        };
        // Every item (CollectionItem).
        const auto items = {"study",           "version",           "schedule",    "element",
                            "scheduled-event", "unscheduled-event", "measurement", "widget"};
        add(items, "name", K::Text, false);
        add(items, "description", K::Text, false);
        add(items, "edc-information", K::Object, true);
        // A version (StudyVersion).
        add({"version"}, "state", K::Text, false);
        add({"version"}, "study-center-name", K::Text, false);
        add({"version"}, "study-center-phone", K::Text, false);
        // The items with a place in a sequence (SequenceItem).
        const auto sequenced = {"schedule",          "element",     "scheduled-event",
                                "unscheduled-event", "measurement", "widget"};
        add(sequenced, "branch", K::Text, false);
        add(sequenced, "sequence", K::Int64, false);
        // The occasion number of an element and a scheduled event.
        add({"element", "scheduled-event"}, "number", K::Int64, false);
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

std::string AttributeField::takes() const
{
    // By Kind, in its order.
    static const char* const kinds[] = {"a text",     "a boolean", "an integer",
                                        "an integer", "an object", "a list"};
    const std::string kindText = kinds[static_cast<int>(kind)];
    return nullable ? kindText + " or null" : kindText;
}

}  // namespace DataModel::Cfg
