/*
 * Decides from two flags whether a single version may be removed, and holds the refusal texts
 * shared by the paths that change versions. It reads no database, so the answer is only as current
 * as the flags passed in.
 */
#include "connectors/VersionRules.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

const std::string VersionRules::duplicateName = "Duplicate names for versions are not allowed";
const std::string VersionRules::madeByCommands =
    "a version is made by an import, copy or sync through /api/config";

VersionRules::Refusal VersionRules::refuseRemoval(const std::string& database,
                                                  const std::string& versionId, bool published,
                                                  bool active)
{
    Refusal refusal;
    // Published is tested first: a version both published and active gets 403, not 409.
    if (published)
        refusal = {403, Poco::format("Failed to delete: '%s'; state is '%s'.", database,
                                     std::string("Published"))};
    else if (active)
        // Patients are served the active version: without it none could activate.
        refusal = {409, "the version is the study's active version"};
    else
        return refusal;
    // Reached by refusals only; an allowed removal has already returned with status 0.
    Poco::Logger::get("VersionRules")
        .warning(Poco::format("Refused to remove the version '%s' of '%s': %s", versionId, database,
                              refusal.message));
    return refusal;
}
