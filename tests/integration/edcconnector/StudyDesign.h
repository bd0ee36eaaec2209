#pragma once

#include <Poco/Dynamic/Var.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "datamodel/CollectionItem.h"
#include "datamodel/Database.h"
#include "datamodel/KeyVal.h"
#include "datamodel/StudyInfo.h"
#include "edcconnector/VelmoranConfigConnector.h"
#include "edcconnector/VelmoranStudyImporter.h"
#include "tests/support/VelmoranFake.h"

namespace Testing
{

// A value map as "key=value;..." in key order, numbers with ten significant digits; "null"
// for none.
inline std::string describe(const std::shared_ptr<DataModel::KeyVal>& values)
{
    if (!values)
        return "null";
    std::string text;
    values->forEach(
        [&text](const std::string& key, const Poco::Dynamic::Var& value)
        {
            std::string shown = value.convert<std::string>();
            if (value.type() == typeid(double))
            {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.10g", value.extract<double>());
                shown = buffer;
            }
            text += (text.empty() ? "" : ";") + key + "=" + shown;
        });
    return text;
}

// The items of a database that came from the capture-server record with that id.
inline std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> itemsOfRecord(
    const DataModel::Cfg::Database& database, const std::string& recordId)
{
    std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> all;
    database.allItems(all);
    std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> found;
    for (const auto& item : all)
    {
        if (item->edcInformation("id", "") == recordId)
            found.push_back(item);
    }
    return found;
}

// The item of class T that came from the capture-server record with that id, or null.
template <class T>
std::shared_ptr<T> itemOfRecord(const DataModel::Cfg::Database& database,
                                const std::string& recordId)
{
    for (const auto& item : itemsOfRecord(database, recordId))
    {
        if (auto typed = std::dynamic_pointer_cast<T>(item))
            return typed;
    }
    return nullptr;
}

// Imports a study design from the fake as the configuration connector does: logs in as the
// demo designer and runs one importer into a database holding the study item.
class DesignImport
{
public:
    explicit DesignImport(VelmoranFake& fake) : connector_(fake.settings()) {}

    std::string login()
    {
        std::string session;
        int timeout = 0;
        EdcConnector::Status status;
        if (!connector_.login("designer", "design+pw", session, timeout, status))
            throw std::runtime_error("login failed: " + status.getMessage());
        return session;
    }

    // A database named after the study's record that holds the study item studyId.
    static std::unique_ptr<DataModel::Cfg::Database> prepared(const std::string& studyId = "DEMO-1")
    {
        auto database = std::make_unique<DataModel::Cfg::Database>("pro.demo1");
        DataModel::Cfg::StudyInfo::create(database.get())->setName(studyId);
        return database;
    }

    bool run(DataModel::Cfg::Database& database, bool createWidgets, EdcConnector::Status& status,
             const std::string& studyId = "DEMO-1", const std::string& version = "v1")
    {
        const std::string session = login();
        EdcConnector::VelmoranStudyImporter importer(connector_, connector_.settings().dtpPath,
                                                     session, status);
        importer.setCreateWidgets(createWidgets);
        return importer.requestStudy(studyId, version, database);
    }

    EdcConnector::VelmoranConfigConnector& connector() { return connector_; }

private:
    EdcConnector::VelmoranConfigConnector connector_;
};

}  // namespace Testing
