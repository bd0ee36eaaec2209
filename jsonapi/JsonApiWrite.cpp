#include <Poco/Format.h>
#include <Poco/RegularExpression.h>

#include "datamodel/ObjectId.h"
#include "datamodel/StudyInfo.h"
#include "jsonapi/JsonApiHelper.h"
#include "mongo/MongoClient.h"

bool JsonApiHelper::checkRelationName(const std::string& relation)
{
    // The name becomes a field name of "$set" or "$pull": no operators, paths or the id.
    static const Poco::RegularExpression linkField("^_[a-z0-9-]+$");
    if (relation != "_id" && linkField.match(relation))
        return true;
    setError(400, "failed to resolve requested URI");
    return false;
}

bool JsonApiHelper::checkWrite(const Mongo::WriteResult& result, const char* titleFormat)
{
    if (result.succeeded())
        return true;
    setError(500, Poco::format(titleFormat, result.errorMessage));
    return false;
}

bool JsonApiHelper::createDocument(const std::string& database, const std::string& collection,
                                   const Poco::Dynamic::Struct<std::string>& body, std::string& id)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       id = DataModel::generateObjectId();
                       Poco::MongoDB::Document created;
                       created.add("_id", DataModel::toObjectId(id));
                       if (!bodyToDocument(body, collection, created, ""))
                           return false;
                       if (!isAcceptableDatabase(database))
                       {
                           setError(404, notFound, linkBase() + "/" + database + "/" + collection);
                           return false;
                       }
                       if (!insertChecked(database, collection, created))
                           return false;
                       if (!generateDocumentByKeyValue(database, collection, "_id", id))
                           return false;
                       status = 201;
                       return true;
                   });
}

bool JsonApiHelper::insertChecked(const std::string& database, const std::string& collection,
                                  const Poco::MongoDB::Document& created)
{
    const std::unique_ptr<Mongo::MongoClient> client = newClient();
    if (!checkLinkTargets(*client, database, created))
        return false;
    // Lower-case "internal", unlike the other writes: clients compare the titles as they stand.
    return checkWrite(client->insert(database, collection, created), "internal db error: '%s'");
}

bool JsonApiHelper::checkedUpdate(const std::string& database, const std::string& collection,
                                  const std::string& key, const std::string& value,
                                  const Poco::MongoDB::Document& update,
                                  const DataModel::Cfg::StudyInfo* study,
                                  Poco::MongoDB::Document::Ptr* changed)
{
    Poco::MongoDB::Document selector;
    // A selector that can match nothing changes nothing; the read-back answers 404.
    if (!keySelector(database, key, value, selector))
        return true;
    const std::unique_ptr<Mongo::MongoClient> client = newClient();
    const auto& set = *update.get<Poco::MongoDB::Document::Ptr>("$set");
    if (!checkLinkTargets(*client, database, set))
        return false;
    Poco::MongoDB::Document condition;
    if (study && collection == DataModel::Cfg::StudyInfo::collectionName &&
        !checkStudyLinks(set, *study, condition))
        return false;
    if (condition.empty())
    {
        // The write answers with the document as it is then: no read of it after.
        if (changed)
            return checkWrite(
                client->findAndModify(database, collection, selector, update, *changed));
        return checkWrite(client->update(database, collection, selector, update));
    }

    Poco::MongoDB::Document conditioned;
    std::vector<std::string> names;
    for (const auto* part : {&selector, &condition})
    {
        names.clear();
        part->elementNames(names);
        for (const std::string& name : names)
            conditioned.addElement(part->get(name));
    }
    const Mongo::WriteResult result = client->update(database, collection, conditioned, update);
    if (!checkWrite(result))
        return false;
    // Found, but no longer as the request read it: another writer changed the list meanwhile.
    if (result.matched == 0 && client->findOne(database, collection, selector))
    {
        setError(409, "the study's versions changed meanwhile; read the study again");
        return false;
    }
    return true;
}

bool JsonApiHelper::updateDocumentByKeyValue(const std::string& database,
                                             const std::string& collection, const std::string& key,
                                             const std::string& value,
                                             const Poco::Dynamic::Struct<std::string>& body,
                                             const DataModel::Cfg::StudyInfo* study)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       Poco::MongoDB::Document update;
                       Poco::MongoDB::Document& set = update.addNewDocument("$set");
                       if (!bodyToDocument(body, collection, set, key == "_id" ? value : ""))
                           return false;
                       Poco::MongoDB::Document::Ptr changed;
                       if (!checkedUpdate(database, collection, key, value, update, study,
                                          key == "_id" ? &changed : nullptr))
                           return false;
                       if (!changed)
                           return generateDocumentByKeyValue(database, collection, key, value);
                       reset();
                       answerWith(database, collection, changed);
                       return true;
                   });
}

bool JsonApiHelper::updateRelation(const std::string& database, const std::string& collection,
                                   const std::string& id, const std::string& relation,
                                   const Poco::Dynamic::Struct<std::string>& body,
                                   const DataModel::Cfg::StudyInfo* study)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       if (!checkRelationName(relation))
                           return false;
                       Poco::MongoDB::Document update;
                       Poco::MongoDB::Document& set = update.addNewDocument("$set");
                       if (!relationshipToDocument(relation, body, set))
                           return false;
                       if (!checkedUpdate(database, collection, "_id", id, update, study))
                           return false;
                       return generateRelation(database, collection, id, relation);
                   });
}

bool JsonApiHelper::deleteDocumentByKeyValue(const std::string& database,
                                             const std::string& collection, const std::string& key,
                                             const std::string& value)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            Poco::MongoDB::Document selector;
            if (keySelector(database, key, value, selector) &&
                !checkWrite(newClient()->remove(database, collection, selector)))
                return false;
            reset();
            status = 204;
            logger.information(Poco::format("DeleteDocument '%s/%s/%s'", database, collection,
                                            key == "_id" ? value : std::string()));
            return true;
        });
}

bool JsonApiHelper::deleteRelation(const std::string& database, const std::string& collection,
                                   const std::string& id, const std::string& relation,
                                   const std::string& relatedId)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            reset();
            if (!checkRelationName(relation))
                return false;
            Poco::MongoDB::Document selector;
            if (!keySelector(database, "_id", id, selector))
                return true;  // names no document: nothing to remove
            Poco::MongoDB::Document update;
            update.addNewDocument("$pull").addNewDocument(relation).add("id", relatedId);
            logger.information(Poco::format("Update '%s/%s' {%s,%s}", database, collection,
                                            selector.toString(), update.toString()));
            return checkWrite(newClient()->update(database, collection, selector, update));
        });
}
