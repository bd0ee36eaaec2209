/*
 * Keeps a study version as lists of child ids and carries it between memory and MongoDB. The
 * version holds the ids of its schedules, unscheduled events and audit entries, not the objects:
 * those are registered in the database, where validate looks them up again. The adders therefore
 * list the child's id, make this version the owner and then register the child. When ids change,
 * remapIds rewrites the same lists that toMongoDB stores as links and fromMongoDB fills.
 */
#include "datamodel/StudyVersion.h"

#include <Poco/MongoDB/Element.h>

#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/ItemHelpers.h"
#include "datamodel/Link.h"
#include "datamodel/StudySchedule.h"

namespace DataModel::Cfg
{

StudyVersion::StudyVersion(Database* database, const std::string& name,
                           const std::string& description)
    : CollectionItem(database, name, description, collectionName),
      logger_(classLogger<StudyVersion>("DataModel.Cfg.StudyVersion"))
{
}

std::shared_ptr<StudyVersion> StudyVersion::create(Database* database)
{
    return createNamed(database, "", "");
}

std::shared_ptr<StudyVersion> StudyVersion::createNamed(Database* database, const std::string& name,
                                                        const std::string& description)
{
    auto version = std::make_shared<StudyVersion>(database, name, description);
    database->addStudyVersion(version);
    return version;
}

void StudyVersion::setState(const std::string& state)
{
    // A refused request leaves the state as it was and tells the caller nothing; one who needs to
    // know asks allowsStateChange first or compares state() afterwards.
    if (allowsStateChange(state_, state))
    {
        state_ = state;
    }
}

bool StudyVersion::allowsStateChange(const std::string& held, const std::string& requested)
{
    // From "Draft", a request for "Published" makes publish true. From "Published" the same
    // request finds neither allowed start and gives false, while "Invalid" passes the second test
    // whatever state is held.
    const bool publish = requested == "Published" && (held == "Draft" || held == "Invalid");
    return publish || requested == "Invalid";
}

void StudyVersion::addSchedule(const std::shared_ptr<StudySchedule>& schedule)
{
    if (!schedule)
    {
        return;
    }
    // The id is listed and the owner set before the registration, so the database receives a child
    // that already points to this version.
    scheduleIds_.push_back(schedule->id());
    schedule->setVersionId(id());
    database()->addStudySchedule(schedule);
}

void StudyVersion::addUnscheduledEvent(const std::shared_ptr<UnscheduledEvent>& event)
{
    if (!event)
    {
        return;
    }
    unscheduledEventIds_.push_back(event->id());
    event->setVersionId(id());
    database()->addUnscheduledEvent(event);
}

void StudyVersion::addAuditEntry(const std::shared_ptr<AuditEntry>& entry)
{
    if (!entry)
    {
        return;
    }
    auditEntryIds_.push_back(entry->id());
    entry->setVersionId(id());
    database()->addAuditEntry(entry);
}

void StudyVersion::addNamedAuditEntry(const std::string& name, const std::string& text)
{
    addAuditEntry(AuditEntry::createNamed(database(), name, text));
}

void StudyVersion::addLinkedAuditEntry(const std::string& name, const std::string& text,
                                       const std::shared_ptr<CollectionItem>& item)
{
    addAuditEntry(AuditEntry::createLinked(database(), name, text, item));
}

bool StudyVersion::copyTo(StudyVersion& other) const
{
    // The lists are copied as ids, so both versions name the same children until remapIds gives
    // the copy new ones. The storing mark stays behind as well as the state.
    other.scheduleIds_ = scheduleIds_;
    other.unscheduledEventIds_ = unscheduledEventIds_;
    other.auditEntryIds_ = auditEntryIds_;
    other.studyCenterName_ = studyCenterName_;
    other.studyCenterPhone_ = studyCenterPhone_;
    return CollectionItem::copyTo(other);
}

bool StudyVersion::validate(const std::string& context, bool& ok, EdcConnector::Status& status)
{
    if (!CollectionItem::validate(context, ok, status))
    {
        return false;
    }
    // The bad state is recorded without leaving, so missing children of an "Invalid" version are
    // still looked for.
    if (state_ == "Invalid")
    {
        recordFailure(context, "Invalid state for StudyVersion 'Invalid'", ok, &status);
    }
    Database& database = *this->database();
    // A child that is missing stops the walk: the version cannot be checked any further.
    const auto missing = [&](const char* collection)
    {
        // The collection name is captured by value because it is a parameter of the outer lambda,
        // which has returned by the time this handler runs. The other captures belong to validate
        // and outlive it.
        return [&, collection](const std::string& id)
        {
            recordFailure(context, failedToLocate(collection, id), ok, &status);
            return false;
        };
    };
    // The lists are walked in this order, and a false result from one keeps the later ones from
    // being looked at.
    return validateLinked(
               scheduleIds_,
               [&](const std::string& id) { return database.findStudyScheduleById(id); },
               missing(StudySchedule::collectionName), context, ok, status) &&
           validateLinked(
               unscheduledEventIds_,
               [&](const std::string& id) { return database.findUnscheduledEventById(id); },
               missing(UnscheduledEvent::collectionName), context, ok, status) &&
           validateLinked(
               auditEntryIds_,
               [&](const std::string& id) { return database.findAuditEntryById(id); },
               missing(AuditEntry::collectionName), context, ok, status);
}

void StudyVersion::remapIds(const IdMap& oldToNew)
{
    CollectionItem::remapIds(oldToNew);
    // The loop runs over pointers to the lists, so the members themselves are changed and the
    // order of the ids stays.
    for (auto* ids : {&scheduleIds_, &unscheduledEventIds_, &auditEntryIds_})
    {
        for (std::string& id : *ids)
        {
            remapId(id, oldToNew);
        }
    }
}

void StudyVersion::fromMongoDB(const Poco::MongoDB::Document& document)
{
    CollectionItem::fromMongoDB(document);
    // The value held serves as the default: a new version read from a document without "state"
    // stays "Draft". The stored text is assigned directly, not through setState, since loading is
    // no transition.
    state_ = document.get<std::string>("state", state_);
    studyCenterName_ = document.get<std::string>("study-center-name", studyCenterName_);
    studyCenterPhone_ = document.get<std::string>("study-center-phone", studyCenterPhone_);
    for (const auto& [key, ids] : {std::make_pair("_schedules", &scheduleIds_),
                                   std::make_pair("_unscheduled-events", &unscheduledEventIds_),
                                   std::make_pair("_audit-entries", &auditEntryIds_)})
    {
        const auto read = readStoredLinkArray(document, key);
        // The ids read are appended to those already listed, so the lists match the document only
        // if they were empty before.
        ids->insert(ids->end(), read.begin(), read.end());
    }
}

void StudyVersion::toMongoDB(Poco::MongoDB::Document& document)
{
    CollectionItem::toMongoDB(document);
    document.add("state", state_);
    document.add("study-center-name", studyCenterName_);
    document.add("study-center-phone", studyCenterPhone_);
    // "_schedules" has always been stored with plain decimal element names.
    Link::writeArray(document, "_schedules", StudySchedule::collectionName, scheduleIds_,
                     Link::Names::Plain);
    Link::writeArray(document, "_unscheduled-events", UnscheduledEvent::collectionName,
                     unscheduledEventIds_);
    Link::writeArray(document, "_audit-entries", AuditEntry::collectionName, auditEntryIds_);
    // Without a mark the field is left out altogether, not written as an empty text.
    if (!storingMark_.empty())
        document.add(storingField, storingMark_);
}

}  // namespace DataModel::Cfg
