/*
 * Ties a schedule to its elements, and each element to its scheduled events, by lists of ids whose
 * objects live in the database. Adding a child records its id, hands down the parent's version id
 * and registers the child. Validation later resolves the ids through the database, and remapIds
 * rewrites them when items get new ones. Elements can be stored through Poco documents or through
 * BSON, with the same keys on both paths, while the schedule uses Poco documents here.
 */
#include "datamodel/StudySchedule.h"

#include <Poco/Format.h>
#include <Poco/MongoDB/Element.h>

#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/ItemHelpers.h"
#include "datamodel/Link.h"

namespace DataModel::Cfg
{

ScheduleElement::ScheduleElement(Database* database, const std::string& name,
                                 const std::string& description)
    : SequenceItem(database, name, description, collectionName),
      logger_(classLogger<ScheduleElement>("DataModel.Cfg.ScheduleElement"))
{
}

std::shared_ptr<ScheduleElement> ScheduleElement::create(Database* database)
{
    return createNamed(database, "", "");
}

// The database is used at once to register the new element, so it must not be null.
std::shared_ptr<ScheduleElement> ScheduleElement::createNamed(Database* database,
                                                              const std::string& name,
                                                              const std::string& description)
{
    auto element = std::make_shared<ScheduleElement>(database, name, description);
    database->addScheduleElement(element);
    return element;
}

// The event takes the element's branch and version id as they are at this moment. Set both on the
// element first: a later setBranch on it does not reach events already added.
void ScheduleElement::addScheduledEvent(const std::shared_ptr<ScheduledEvent>& event,
                                        bool isReference)
{
    if (!event)
    {
        logger_.error(Poco::format("[%s] refused to add a null scheduled event", name()));
        return;
    }
    const std::string id = event->id();
    scheduledEventIds_.push_back(id);
    event->setBranch(branch());
    event->setVersionId(versionId());
    if (isReference)
    {
        // The first reference event wins. A later one is logged and does not replace it, yet it
        // stays in the list and is registered like an ordinary event.
        if (!referencePoint_.empty())
        {
            logger_.error(Poco::format("[%s] already contains a reference event", name()));
        }
        else
        {
            referencePoint_ = id;
        }
    }
    database()->addScheduledEvent(event);
}

bool ScheduleElement::copyTo(ScheduleElement& other) const
{
    // The ids are copied unchanged, so the copy still names the source's events until remapIds is
    // run on it.
    other.referencePoint_ = referencePoint_;
    other.scheduledEventIds_ = scheduledEventIds_;
    // The occasion number is the capture server's: a copy keeps it.
    other.number_ = number_;
    return SequenceItem::copyTo(other);
}

bool ScheduleElement::validate(const std::string& context, bool& ok, EdcConnector::Status& status)
{
    if (!SequenceItem::validate(context, ok, status))
    {
        return false;
    }
    Database& database = *this->database();
    // The failure is reported through ok and status; the returned true does not mean that the
    // event was found.
    const auto missing = [&](const std::string& id)
    {
        recordFailure(context, failedToLocate(ScheduledEvent::collectionName, id), ok, &status);
        return true;
    };
    // An element without a reference point is valid. One that names an event the database does not
    // hold is a failure, and the listed events are checked even then.
    if (!referencePoint_.empty() && !database.findScheduledEventById(referencePoint_))
    {
        missing(referencePoint_);
    }
    return validateLinked(
        scheduledEventIds_,
        [&](const std::string& id) { return database.findScheduledEventById(id); }, missing,
        context, ok, status);
}

void ScheduleElement::remapIds(const IdMap& oldToNew)
{
    SequenceItem::remapIds(oldToNew);
    for (std::string& id : scheduledEventIds_)
    {
        remapId(id, oldToNew);
    }
    // The reference point repeats an id from the list above, so it has to be remapped with it;
    // otherwise it would go on naming the old event.
    remapId(referencePoint_, oldToNew);
}

void ScheduleElement::fromMongoDB(const Poco::MongoDB::Document& document)
{
    SequenceItem::fromMongoDB(document);
    if (document.isType<Poco::MongoDB::Document::Ptr>("_reference-point"))
    {
        referencePoint_ =
            Link::readId(*document.get<Poco::MongoDB::Document::Ptr>("_reference-point"));
    }
    const auto ids = readStoredLinkArray(document, "_scheduled-events");
    // Appends to what the element already lists, so it should be empty before reading. A null or
    // missing reference point likewise leaves the current one in place.
    scheduledEventIds_.insert(scheduledEventIds_.end(), ids.begin(), ids.end());
    // Read back like a scheduled event's number, so that loading and copying keep it.
    number_ = readOccasionNumber(document);
}

// Mirrors fromMongoDB over a BSON lookup, with readFields in place of the base's fromMongoDB. A
// field added to one reader is needed in the other, or the element would depend on the path it was
// loaded by.
void ScheduleElement::fromBson(Mongo::BsonLookup& document)
{
    SequenceItem::readFields(document);
    const Mongo::BsonField referencePoint = document.find("_reference-point");
    if (referencePoint.is<Poco::MongoDB::Document::Ptr>())
    {
        referencePoint_ = Link::readId(referencePoint.document());
    }
    const auto ids = readStoredLinkArray(document, "_scheduled-events");
    scheduledEventIds_.insert(scheduledEventIds_.end(), ids.begin(), ids.end());
    number_ = readOccasionNumber(document);
}

void ScheduleElement::toMongoDB(Poco::MongoDB::Document& document)
{
    SequenceItem::toMongoDB(document);
    // No reference point is written as an explicit null, so the key is present in the stored
    // element either way.
    if (referencePoint_.empty())
    {
        document.add("_reference-point", Poco::MongoDB::NullValue());
    }
    else
    {
        Link::write(document, "_reference-point", ScheduledEvent::collectionName, referencePoint_);
    }
    Link::writeArray(document, "_scheduled-events", ScheduledEvent::collectionName,
                     scheduledEventIds_);
    writeOccasionNumber(document, number_);
}

// Writes the same keys in the same order as toMongoDB, null reference point included, so that
// either reader can load the result.
void ScheduleElement::toBson(Mongo::BsonWriter& document)
{
    SequenceItem::writeFields(document);
    if (referencePoint_.empty())
    {
        document.null("_reference-point");
    }
    else
    {
        Link::write(document, "_reference-point", ScheduledEvent::collectionName, referencePoint_);
    }
    Link::writeArray(document, "_scheduled-events", ScheduledEvent::collectionName,
                     scheduledEventIds_);
    writeOccasionNumber(document, number_);
}

StudySchedule::StudySchedule(Database* database, const std::string& name,
                             const std::string& description)
    : SequenceItem(database, name, description, collectionName),
      logger_(classLogger<StudySchedule>("DataModel.Cfg.StudySchedule"))
{
}

std::shared_ptr<StudySchedule> StudySchedule::create(Database* database)
{
    return createNamed(database, "", "");
}

std::shared_ptr<StudySchedule> StudySchedule::createNamed(Database* database,
                                                          const std::string& name,
                                                          const std::string& description)
{
    auto schedule = std::make_shared<StudySchedule>(database, name, description);
    database->addStudySchedule(schedule);
    return schedule;
}

void StudySchedule::addElement(const std::shared_ptr<ScheduleElement>& element)
{
    if (!element)
    {
        logger_.error(Poco::format("[%s] refused to add a null schedule element", name()));
        return;
    }
    elementIds_.push_back(element->id());
    // Only the version id is handed down; the element keeps its own branch. Events took their
    // version id when they joined the element and are not updated here, so add an element to its
    // schedule before giving it events.
    element->setVersionId(versionId());
    database()->addScheduleElement(element);
}

bool StudySchedule::copyTo(StudySchedule& other) const
{
    // As with an element's events, these ids name the source's elements until they are remapped.
    other.elementIds_ = elementIds_;
    return SequenceItem::copyTo(other);
}

bool StudySchedule::validate(const std::string& context, bool& ok, EdcConnector::Status& status)
{
    if (!SequenceItem::validate(context, ok, status))
    {
        return false;
    }
    Database& database = *this->database();
    return validateLinked(
        elementIds_, [&](const std::string& id) { return database.findScheduleElementById(id); },
        [&](const std::string& id)
        {
            // A listed element that the database lacks makes the schedule invalid, unlike a
            // version that is not loaded in StudyInfo::validate.
            recordFailure(context, failedToLocate(ScheduleElement::collectionName, id), ok,
                          &status);
            return true;
        },
        context, ok, status);
}

void StudySchedule::remapIds(const IdMap& oldToNew)
{
    SequenceItem::remapIds(oldToNew);
    for (std::string& id : elementIds_)
    {
        remapId(id, oldToNew);
    }
}

void StudySchedule::fromMongoDB(const Poco::MongoDB::Document& document)
{
    SequenceItem::fromMongoDB(document);
    const auto ids = readStoredLinkArray(document, "_elements");
    // Keeps the stored order and adds to the ids already held, so a schedule is read once into an
    // empty item.
    elementIds_.insert(elementIds_.end(), ids.begin(), ids.end());
}

void StudySchedule::toMongoDB(Poco::MongoDB::Document& document)
{
    SequenceItem::toMongoDB(document);
    Link::writeArray(document, "_elements", ScheduleElement::collectionName, elementIds_);
}

}  // namespace DataModel::Cfg
