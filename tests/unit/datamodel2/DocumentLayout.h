#pragma once

#include <Poco/MongoDB/Document.h>
#include <Poco/MongoDB/ObjectId.h>

#include <map>
#include <string>
#include <vector>

#include "datamodel/CollectionItem.h"

namespace Testing
{

// The layout of a stored document: its element names in order, each with its BSON type number
// ("name:2,description:2,...").
inline std::string layoutOf(const Poco::MongoDB::Document& document)
{
    std::vector<std::string> names;
    document.elementNames(names);
    std::string layout;
    for (const std::string& name : names)
    {
        layout +=
            (layout.empty() ? "" : ",") + name + ":" + std::to_string(document.get(name)->type());
    }
    return layout;
}

// The document the store writes for an item: "_id" first, then the item's own keys.
inline Poco::MongoDB::Document storedDocumentOf(DataModel::Cfg::CollectionItem& item)
{
    Poco::MongoDB::Document document;
    document.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(item.id())));
    item.toMongoDB(document);
    return document;
}

// The expected layout of each collection for the items of the fixture study named in the
// comments (BSON types: 2 string, 3 document, 4 array, 7 ObjectId, 8 bool, 10 null, 16 int32,
// 18 int64).
inline const std::map<std::string, std::string>& fixtureLayouts()
{
    static const std::string base = "_id:7,name:2,description:2,edc-information:10";
    static const std::string sequenced = base + ",_version:3,branch:2,sequence:18";
    static const std::map<std::string, std::string> layouts = {
        // the study item (with "edc-information")
        {"study",
         "_id:7,name:2,description:2,edc-information:3,study:2,_active-version:10,"
         "_versions:4"},
        {"version", base + ",state:2,study-center-name:2,study-center-phone:2,_schedules:4,"
                           "_unscheduled-events:4,_audit-entries:4"},
        {"schedule", sequenced + ",_elements:4"},
        {"element", sequenced + ",_reference-point:3,_scheduled-events:4,number:18"},
        // the first scheduled event: no condition, a notification
        {"scheduled-event", sequenced + ",enabled:8,condition:10,_measurements:4,_widgets:4,"
                                        "window:3,notification:3,execution-time:16,"
                                        "reference-time:16,number:18"},
        // the unscheduled event, with its condition
        {"unscheduled-event", sequenced + ",enabled:8,condition:3,_measurements:4,_widgets:4"},
        // the date measurement
        {"measurement", sequenced + ",type:2,type-information:3"},
        // the default widget of the date measurement
        {"widget", sequenced + ",type:2,app-information:10,condition:10,"
                               "number-of-measurements:18,_measurements:4,type-information:4"},
        {"audit-log", base + ",_version:3,_link:3,time:2"},
    };
    return layouts;
}

}  // namespace Testing
