#pragma once

#include <Poco/Logger.h>

#include <memory>
#include <string>
#include <vector>

#include "datamodel/CollectionItem.h"

namespace DataModel::Cfg
{

class StudyVersion;

// The one item of a study database's "study" collection: the ordered ids of the study's
// configuration versions (duplicates allowed) and the id of the active version ("_" for none).
// It is the root of validation. Its ids are never remapped, also not by Database::clone.
class StudyInfo : public CollectionItem
{
public:
    static constexpr const char* collectionName = "study";

    StudyInfo(Database* database, const std::string& name, const std::string& description);

    // The study item, registered in database (which must not be null).
    static std::shared_ptr<StudyInfo> create(Database* database);

    // Lists the version's id (assigned first; also when listed already) and registers the version
    // in this item's database.
    void addVersion(const std::shared_ptr<StudyVersion>& version);
    // Drops every entry equal to the version's stored id; when that id is the active version,
    // the study is left without an active version ("_"), so it never names a removed version.
    void removeVersion(const std::shared_ptr<StudyVersion>& version);

    const std::vector<std::string>& versionIds() const { return versionIds_; }
    std::size_t versionCount() const { return versionIds_.size(); }
    std::string activeVersionId() const { return activeVersionId_; }
    bool hasActiveVersion() const { return activeVersionId_ != "_"; }

    bool copyTo(StudyInfo& other) const;

    // Validates each listed version that the database holds; versions not loaded are logged and
    // skipped, never a failure.
    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status) override;
    // A "_versions" that is not an array, or malformed links, throw; a missing one reads empty.
    void fromMongoDB(const Poco::MongoDB::Document& document) override;
    void toMongoDB(Poco::MongoDB::Document& document) override;

private:
    Poco::Logger& logger_;
    std::string activeVersionId_ = "_";
    std::vector<std::string> versionIds_;
};

}  // namespace DataModel::Cfg
