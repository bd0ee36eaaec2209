/*
 * Keeps a study's list of version ids and its active version consistent while versions are added,
 * removed, checked and stored. The item holds ids only; the version objects are registered with
 * the database and looked up there by id when validate runs. The id "_" stands for no active
 * version in memory and is stored as null.
 */
#include "datamodel/StudyInfo.h"

#include <Poco/Format.h>
#include <Poco/MongoDB/Element.h>

#include <algorithm>

#include "datamodel/Database.h"
#include "datamodel/ItemHelpers.h"
#include "datamodel/Link.h"
#include "datamodel/StudyVersion.h"

namespace DataModel::Cfg
{

StudyInfo::StudyInfo(Database* database, const std::string& name, const std::string& description)
    : CollectionItem(database, name, description, collectionName),
      logger_(classLogger<StudyInfo>("DataModel.Cfg.StudyInfo"))
{
}

std::shared_ptr<StudyInfo> StudyInfo::create(Database* database)
{
    auto study = std::make_shared<StudyInfo>(database, "", "");
    database->addStudyInfo(study);
    return study;
}

void StudyInfo::addVersion(const std::shared_ptr<StudyVersion>& version)
{
    if (!version)
    {
        return;
    }
    versionIds_.push_back(version->id());
    database()->addStudyVersion(version);
}

// Uses currentId() where addVersion uses id(), and edits just this item's list and active id; the
// version is not taken out of the database here. Removing "a" from a, b, a leaves b.
void StudyInfo::removeVersion(const std::shared_ptr<StudyVersion>& version)
{
    if (!version)
    {
        return;
    }
    const std::string id = version->currentId();
    versionIds_.erase(std::remove(versionIds_.begin(), versionIds_.end(), id), versionIds_.end());
    if (activeVersionId_ == id)
    {
        activeVersionId_ = "_";
    }
}

bool StudyInfo::copyTo(StudyInfo& other) const
{
    other.activeVersionId_ = activeVersionId_;
    other.versionIds_ = versionIds_;
    return CollectionItem::copyTo(other);
}

bool StudyInfo::validate(const std::string& context, bool& ok, EdcConnector::Status& status)
{
    if (!CollectionItem::validate(context, ok, status))
    {
        return false;
    }
    Database& database = *this->database();
    // An active version that is not loaded is worth a warning only: ok and status stay as they
    // are, and the listed versions are still checked.
    if (hasActiveVersion() && !database.findStudyVersionById(activeVersionId_))
    {
        logger_.warning(Poco::format("Active version '%s' was not loaded, skippin validation",
                                     activeVersionId_));
    }
    return validateLinked(
        versionIds_,
        [&](const std::string& id)
        {
            auto version = database.findStudyVersionById(id);
            if (version)
            {
                logger_.information(Poco::format("Version '%s' was loaded: validation", id));
            }
            return version;
        },
        [&](const std::string& id)
        {
            // Returns true without touching ok, so a version that is not loaded does not count
            // against the study.
            logger_.warning(Poco::format("Version '%s' was not loaded: skippin validation", id));
            return true;
        },
        context, ok, status);
}

void StudyInfo::fromMongoDB(const Poco::MongoDB::Document& document)
{
    CollectionItem::fromMongoDB(document);
    if (document.isType<Poco::MongoDB::Document::Ptr>("_active-version"))
    {
        activeVersionId_ =
            Link::readId(*document.get<Poco::MongoDB::Document::Ptr>("_active-version"));
    }
    // The ids are appended, not replaced, and an active id is overwritten only by a stored link.
    // Reading is therefore meant for a fresh item; a second read into the same one would list its
    // versions twice.
    const auto ids = readStoredLinkArray(document, "_versions");
    versionIds_.insert(versionIds_.end(), ids.begin(), ids.end());
}

void StudyInfo::toMongoDB(Poco::MongoDB::Document& document)
{
    CollectionItem::toMongoDB(document);
    document.add("study", databaseName());
    if (hasActiveVersion())
    {
        Link::write(document, "_active-version", StudyVersion::collectionName, activeVersionId_);
    }
    else
    {
        // Reading skips a null, so a fresh item keeps its "_" and the state survives a round trip.
        document.add("_active-version", Poco::MongoDB::NullValue());
    }
    Link::writeArray(document, "_versions", StudyVersion::collectionName, versionIds_);
}

}  // namespace DataModel::Cfg
